#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vyn::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// A decoded JSON value. Objects keep their members in document order, duplicates included.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // String: the decoded text (invalid UTF-8 and lone surrogates become U+FFFD).
  // Number: the literal exactly as written.
  std::string text;
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object
};

// Reads data as one whole JSON document: white space may surround the value, anything else
// after it is an error. Nesting deeper than 10000 levels is an error.
Result<Value> Parse(std::string_view data);

}  // namespace vyn::json
