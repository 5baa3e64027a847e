#include "agent/log_limit.hpp"

namespace vyn::agent {
namespace {

constexpr std::string_view kHandshakeError = "http: TLS handshake error from ";

// The reason of a handshake-error entry: what follows "from <addr>: ", without the line feed.
// An address never holds ": ", so the first one after it ends it.
std::optional<std::string_view> reasonOf(std::string_view entry) {
  size_t at = entry.find(kHandshakeError);
  if (at == std::string_view::npos) return std::nullopt;
  size_t colon = entry.find(": ", at + kHandshakeError.size());
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view reason = entry.substr(colon + 2);
  if (reason.ends_with('\n')) reason.remove_suffix(1);
  return reason;
}

}  // namespace

std::optional<std::string> HandshakeLogLimit::Admit(std::string_view entry, TimePoint now) {
  auto reason = reasonOf(entry);
  if (!reason) return std::string(entry);
  if (auto it = reasons_.find(*reason); it != reasons_.end()) {
    return admit(it->second, entry, now, "more like it");
  }
  if (reasons_.size() >= kMaxReasons) {
    // Reasons that have had their line and held nothing back since may be forgotten.
    std::erase_if(reasons_, [&](const auto& r) {
      return r.second.held == 0 && now - *r.second.shownAt >= kPeriod;
    });
  }
  if (reasons_.size() < kMaxReasons) {
    auto it = reasons_.emplace(std::string(*reason), Seen{}).first;
    return admit(it->second, entry, now, "more like it");
  }
  return admit(others_, entry, now, "more with other reasons");
}

std::optional<std::string> HandshakeLogLimit::admit(Seen& seen, std::string_view entry,
                                                    TimePoint now, std::string_view heldText) {
  if (seen.shownAt && now - *seen.shownAt < kPeriod) {
    ++seen.held;
    return std::nullopt;
  }
  std::string shown(entry);
  if (seen.held > 0) {
    bool lineFeed = shown.ends_with('\n');
    if (lineFeed) shown.pop_back();
    shown += " (and " + std::to_string(seen.held) + " " + std::string(heldText) + " not shown)";
    if (lineFeed) shown += '\n';
  }
  seen.shownAt = now;
  seen.held = 0;
  return shown;
}

}  // namespace vyn::agent
