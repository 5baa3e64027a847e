#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "json/text_list.hpp"

namespace vyn::json {

// A list of texts that remembers whether it was given at all.
using OptionalStrings = std::optional<std::vector<std::string>>;
// The same, compact, as a request's list is bound.
using OptionalTexts = std::optional<TextList>;

// Binds the first JSON value of body into a record whose one field is a list of strings under
// key. The value is syntax-checked whole (ScanFirstValue) before anything is filled. null at
// the top level leaves the list absent; the key matches exactly first, then regardless of
// letter case, the last occurrence wins; a null list is absent, a null element is "". Any other
// kind of value is a type mismatch, reported as
// "json: cannot unmarshal <kind> into ..." naming record.key (or the record for the body as a
// whole) and the expected type; the first mismatch is reported after the whole value was read.
//
// extras, when given, name more members of the record whose values the caller judges itself:
// each is matched like key (exactly or regardless of letter case, the last occurrence wins, null
// is absent) and handed back whatever its kind. Their values never cause an error here.
struct RawMember {
  std::string_view key;
  char kind = 0;          // the first byte of the value ('"', '{', '[', 't', 'f', '-' or a
                          // digit); 0 when the member is absent
  std::string_view text;  // a number's literal; empty for other kinds
  std::string string;     // a string's value, decoded; empty for other kinds
  bool present() const { return kind != 0; }
  // The value when it is a number written as an integer (no fraction, no exponent) in the
  // 64-bit range.
  std::optional<std::int64_t> Integer() const;
};
Result<OptionalTexts> BindStringList(std::string_view body, std::string_view record,
                                     std::string_view key, std::span<RawMember> extras = {});

}  // namespace vyn::json
