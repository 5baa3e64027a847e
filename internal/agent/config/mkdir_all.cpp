#include "agent/config/mkdir_all.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/sys_error.hpp"

namespace vyn::config {

namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error MkdirError(const std::string& path, int err) { return SysError("mkdir", path, err); }

}  // namespace

Status MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return MkdirError(path, ENOTDIR);
  }

  // Parent first, so a failure names the innermost directory that could not be made.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end > 0) {
    if (auto err = MakeDirAll(path.substr(0, end), mode)) return err;
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile, or the path ends in "." or "..".
    if (IsDir(path)) return std::nullopt;
    return MkdirError(path, err);
  }
  return std::nullopt;
}

}  // namespace vyn::config
