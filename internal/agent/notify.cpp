/*
 * Sends a state string as one datagram to a Unix socket, with a new descriptor per call; failures
 * end in a logged warning, so callers get no result.
 */
#include "agent/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.hpp"

namespace vyn::agent {

void Notifier::Notify(std::string_view state) const {
  if (socket_.empty()) return;
  auto fail = [&](const std::string& why) {
    LogPrint(LogLevel::Warning,
             "WARNING: could not notify the service manager (" + std::string(state) + "): " + why);
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The size must stay below that of sun_path, so that a zero byte from addr's initialisation
  // still ends the path.
  if (socket_.size() >= sizeof addr.sun_path || (socket_[0] != '/' && socket_[0] != '@')) {
    return fail("NOTIFY_SOCKET is not a socket path");
  }
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') addr.sun_path[0] = '\0';  // an abstract name, not a file
  // Counts just the name's own bytes: in an abstract name trailing zero bytes are significant, so
  // sizeof addr would name a different socket.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(strerrordesc_np(errno));
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), length);
  // Saved first because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (sent < 0) fail(strerrordesc_np(err));
}

}  // namespace vyn::agent
