#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/time_source.hpp"

namespace vyn::agent {

// Keeps failed TLS handshakes from flooding the log: a client can fail handshakes as fast as it
// can connect, and each failure is a line. Of the lines "... http: TLS handshake error from
// <addr>: <reason>", at most one per reason is shown in each period; the next one shown for that
// reason says how many were held back since. Other lines pass unchanged. Not synchronised: the
// logger calls it under its own lock.
class HandshakeLogLimit {
 public:
  static constexpr std::chrono::minutes kPeriod{1};
  // Reasons tracked apart. Past this many, new reasons share one count: a reason that varied
  // with what clients send could otherwise grow the table and get a line per handshake.
  static constexpr std::size_t kMaxReasons = 64;

  // The entry as it is to be written; nothing when it is held back.
  std::optional<std::string> Admit(std::string_view entry, TimePoint now);

 private:
  struct Seen {
    std::optional<TimePoint> shownAt;  // none before the first line
    std::size_t held = 0;
  };
  static std::optional<std::string> admit(Seen& seen, std::string_view entry, TimePoint now,
                                          std::string_view heldText);

  std::map<std::string, Seen, std::less<>> reasons_;
  Seen others_;
};

}  // namespace vyn::agent
