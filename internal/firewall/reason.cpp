/*
 * Validates a block's optional reason and writes it as an nft comment. CommentSuffix quotes the
 * text without escaping or checking it, so a reason must have passed IsReason first, as
 * ParseReason ensures for requests.
 */
#include "firewall/reason.hpp"

#include "base/utf8.hpp"

namespace vyn::firewall {

bool IsReason(std::string_view text) {
  if (text.empty() || text.size() > kMaxReason) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    char32_t cp = 0;
    const std::size_t n = DecodeUtf8(p + at, text.size() - at, cp);
    // Tests code points, not bytes, since bytes 0x80 to 0x9F also occur inside valid characters. A
    // length of 0 must end the loop, or at would never advance.
    if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"') return false;
    at += n;
  }
  return true;
}

Result<std::optional<std::string>> ParseReason(const json::RawMember& member) {
  if (!member.present() || (member.kind == '"' && member.string.empty())) {
    return std::optional<std::string>{};
  }
  if (member.kind != '"' || !IsReason(member.string)) {
    return Error("reason must be text of at most " + std::to_string(kMaxReason) +
                     " bytes, without control characters or double quotes",
                 ErrorKind::Invalid);
  }
  return std::optional<std::string>(member.string);
}

std::string CommentSuffix(const std::optional<std::string>& reason) {
  if (!reason) return {};
  return " comment \"" + *reason + "\"";
}

}  // namespace vyn::firewall
