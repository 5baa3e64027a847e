#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "config/config.hpp"
#include "config/sys_error.hpp"

namespace vyn::config {

namespace {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

Status LoadEnvFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  auto assignments = ParseEnv(*text);
  if (!assignments) return Error::Wrap(path + ": ", assignments.error());

  std::map<std::string, std::string> last;
  for (auto& [name, value] : *assignments) last[name] = std::move(value);

  // Presence is decided before anything is set, so the file never overrides the environment,
  // not even a variable that is set but empty.
  std::map<std::string, bool> present;
  for (const auto& entry : last) present[entry.first] = std::getenv(entry.first.c_str()) != nullptr;

  for (const auto& [name, value] : last) {
    if (present[name]) continue;
    // A name the system refuses (the empty one) is simply left out.
    (void)::setenv(name.c_str(), value.c_str(), 0);
  }
  return std::nullopt;
}

}  // namespace vyn::config
