/*
 * Takes the process variables into a map and adds those of a .env file that the map lacks.
 * MergeEnvFile reads and parses the whole file before it touches the map, so a failure leaves the
 * map as it was. Lookup and ChildEnvironment work from the map alone.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

extern char** environ;

#include "agent/config/config.hpp"
#include "base/sys_error.hpp"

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
      // A signal may interrupt read before any byte arrives; that is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is saved first.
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

Environment Environment::FromProcess() {
  std::map<std::string, std::string, std::less<>> vars;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    // The first "=" splits, so A=b=c gives A the value b=c; of repeated names emplace keeps the
    // first.
    vars.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return Environment(std::move(vars));
}

std::optional<std::string> Environment::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Environment::ChildEnvironment() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : vars_) {
    std::string_view n = name;
    if (n == "PATH" || n == "LANG" || n == "LANGUAGE" || n.starts_with("LC_")) {
      out.push_back(name + "=" + value);
    }
  }
  return out;
}

Status Environment::MergeEnvFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  auto assignments = ParseEnv(*text);
  if (!assignments) return Error::Wrap(path + ": ", assignments.error());

  // With A=1 followed by A=2 the file's value is 2; emplacing straight from the list would keep 1.
  std::map<std::string, std::string> last;
  for (auto& [name, value] : *assignments) last[name] = std::move(value);
  // Presence is decided before anything is added, so the file never overrides the
  // environment, not even a variable that is set but empty. The empty name is left out.
  for (auto& [name, value] : last) {
    if (!name.empty()) vars_.emplace(name, std::move(value));
  }
  return std::nullopt;
}

}  // namespace vyn::config
