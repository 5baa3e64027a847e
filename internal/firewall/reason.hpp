#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/bind.hpp"

namespace vyn::firewall {

// The longest comment the kernel keeps with an element.
constexpr std::size_t kMaxReason = 128;

// Whether a text may be a block's reason: well-formed UTF-8 of 1 to kMaxReason bytes with no
// control character and no double quote. nft takes the reason as a quoted comment, in which a
// quote cannot be escaped: it would end the comment and let the rest be read as nft commands.
bool IsReason(std::string_view text);

// A request's "reason": absent, null or "" for none, else a string IsReason takes. Anything
// else is an Invalid error that names the field.
Result<std::optional<std::string>> ParseReason(const json::RawMember& member);

// What follows a network in an nft element list to store the reason with it:
// ` comment "spam run"`. Empty for none. The reason must be one IsReason takes.
std::string CommentSuffix(const std::optional<std::string>& reason);

}  // namespace vyn::firewall
