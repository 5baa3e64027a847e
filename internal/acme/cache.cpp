#include "acme/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vyn::acme {
namespace {

Error sysError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + strerrordesc_np(err));
}

// Unique per process and call, so that concurrent writers never share a temporary file.
std::string tempSuffix() {
  static std::atomic<unsigned> counter{0};
  return ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

}  // namespace

std::string DirCache::path(std::string_view key) const {
  std::string name;
  for (char c : key) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_' || c == '+';
    name += keep ? c : '_';
  }
  if (name.empty() || name[0] == '.') name = "_" + name;
  return dir_ + "/" + name;
}

Result<std::optional<std::string>> DirCache::Get(std::string_view key) const {
  std::string p = path(key);
  // Not following a link, and not waiting on a FIFO whose writer never comes: only a regular
  // file of a sane size is read at all.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // Entry names come from server names: one too long to be a file name was never stored.
    if (errno == ENOENT || errno == ENAMETOOLONG) return std::optional<std::string>();
    if (errno == ELOOP) return Error("open " + p + ": a symbolic link, not a regular file");
    return sysError("open", p, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("stat", p, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + p + ": not a regular file");
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxEntry) {
    ::close(fd);
    return Error("read " + p + ": entry too large");
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysError("read", p, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may still grow while it is read.
    if (data.size() > kMaxEntry) {
      ::close(fd);
      return Error("read " + p + ": entry too large");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Status DirCache::Put(std::string_view key, std::string_view data) const {
  std::string p = path(key);
  // What Get would refuse must never be written: a restart could not read its own cache.
  if (data.size() > kMaxEntry) return Error("write " + p + ": entry too large");
  std::string tmp = p + tempSuffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return sysError("open", tmp, errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return sysError("write", tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysError("fsync", tmp, err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), p.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", tmp, err);
  }
  return std::nullopt;
}

Status DirCache::Delete(std::string_view key) const {
  std::string p = path(key);
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sysError("remove", p, errno);
  return std::nullopt;
}

}  // namespace vyn::acme
