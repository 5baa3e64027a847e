#include "base/fd_limit.hpp"

#include <sys/resource.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace vyn {

namespace {

// The most descriptors the kernel lets any process have.
std::optional<rlim_t> kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long n = 0;
  if (!(in >> n) || n == 0) return std::nullopt;
  return static_cast<rlim_t>(n);
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

FdLimit RaiseFdLimit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) {
    // Unknown: the conventional default is the safe guess for sizing.
    return {1024, Error("getrlimit: " + errnoText(errno))};
  }
  if (now.rlim_cur >= now.rlim_max) return {now.rlim_cur, std::nullopt};
  rlimit wanted{now.rlim_max, now.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return {wanted.rlim_cur, std::nullopt};
  const int err = errno;
  // The kernel refuses any hard limit above its ceiling, even one left unchanged; the ceiling
  // is as much as the process can get anyway.
  if (auto ceiling = kernelCeiling();
      ceiling && *ceiling > now.rlim_cur && *ceiling < now.rlim_max) {
    wanted = {*ceiling, *ceiling};
    if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) return {wanted.rlim_cur, std::nullopt};
  }
  return {now.rlim_cur, Error("setrlimit: " + errnoText(err))};
}

}  // namespace vyn
