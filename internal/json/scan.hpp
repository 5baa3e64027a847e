#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vyn::json {

// Where the first JSON value of a stream lies.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

// Finds and syntax-checks the first JSON value of data the way a stream decoder does: white
// space before it is skipped and whatever follows its end is not looked at; a number at the
// top level ends at the first byte that cannot continue it. Error texts: "EOF" (nothing but
// white space), "unexpected EOF" (data ends inside the value), and
// "invalid character 'c' <context>" for a byte that cannot continue the text.
Result<Span> ScanFirstValue(std::string_view data);

// Syntax-checks data as one whole JSON document: white space may surround the value, anything
// else after it is "invalid character 'c' after top-level value", and data that is empty or ends
// inside the value is "unexpected end of JSON input". Other texts as for ScanFirstValue.
Status CheckDocument(std::string_view data);

// The quoted form of a byte used in syntax error texts: 'x', '\n', '\'', '\\', ...
std::string QuoteChar(unsigned char c);

}  // namespace vyn::json
