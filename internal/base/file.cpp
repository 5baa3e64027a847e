/*
 * Writes and reads whole files through raw descriptors, each held by a guard that closes it on
 * early returns. Writing fills and syncs a temporary file, then renames it over the target and
 * syncs the directory, in that order. Reading opens first and checks the open descriptor, so size,
 * type and permissions belong to the file whose bytes are read. System call failures come back as
 * errors naming the call and the path.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/sys_error.hpp"

namespace vyn {

namespace {

// Sole owner of a descriptor, hence not copyable; a negative value, as from a failed open, means
// there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close(2) reports a write that failed late (NFS, a full disk on some file systems).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// "a/b" gives "a", "/b" gives "/" so that the root is not lost, and a bare "b" gives ".".
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    // A write may take only part of the data, so the next round goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

Status writeSynced(int fd, std::string_view content, const std::string& path) {
  if (Status err = writeAll(fd, content, path)) return err;
  if (::fsync(fd) != 0) return SysError("fsync", path, errno);
  return std::nullopt;
}

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  // A name of its own per attempt: a temporary file left by a crash, or made by another
  // process, is never written through.
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::string temp = path + ".tmp-" + std::to_string(random() % 1'000'000'000);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return SysError("create", temp, errno);
  Status err = writeSynced(fd.get(), content, temp);
  if (!err && ::fchmod(fd.get(), mode) != 0) err = SysError("chmod", temp, errno);  // umask
  // Closed even after an earlier error, but the first error is the one reported. This comes before
  // the rename, so that a late write failure still leaves path untouched.
  if (fd.close() != 0 && !err) err = SysError("close", temp, errno);
  if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = SysError("rename", temp, errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // The new name is an entry in the directory, so syncing the file alone would not make the rename
  // survive a power cut.
  const std::string dir = directoryOf(path);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) return SysError("open", dir, errno);
  if (::fsync(dirFd.get()) != 0) return SysError("fsync", dir, errno);
  return std::nullopt;
}

Result<std::optional<std::string>> ReadRegularFile(const std::string& path, std::size_t maxBytes,
                                                   FileRules rules) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the reader before it is refused.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                                 (rules.followLinks ? 0 : O_NOFOLLOW)));
  if (fd.get() < 0) {
    // Also the result when a directory on the way is missing.
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Error("refusing " + path + ": it is a symbolic link");
    return SysError("open", path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("refusing " + path + ": not a regular file");
  if (rules.privateWrite && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error("refusing " + path + ": group or others may write it (chmod go-w)");
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return Error("refusing " + path + ": " + std::to_string(st.st_size) + " bytes, more than " +
                 std::to_string(maxBytes));
  }
  std::string content(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // One byte more than the size seen: a file that grew since is refused, not cut short.
  while (true) {
    // With maxBytes 10 and a file of 10 bytes, the full buffer grows to 11 and the next read
    // returns 0: accepted. Had the file grown, the 11th byte would arrive, the loop would stop and
    // the check below would refuse it.
    if (got == content.size()) {
      if (content.size() >= maxBytes + 1) break;
      content.resize(std::min(maxBytes + 1, content.size() + 65536));
    }
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxBytes) {
    return Error("refusing " + path + ": more than " + std::to_string(maxBytes) + " bytes");
  }
  content.resize(got);
  return std::optional<std::string>(std::move(content));
}

}  // namespace vyn
