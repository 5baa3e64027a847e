#pragma once

#include <string>
#include <string_view>

namespace vyn {

// A text in double quotes with backslash escapes for quotes, backslashes, control and
// non-printable characters (\a \b \f \n \r \t \v, \xHH, \uHHHH, \UHHHHHHHH) and for bytes that
// are not valid UTF-8 (\xHH), so that a log line or a message shows exactly what was received.
std::string QuoteText(std::string_view s);
// The same, appended to out.
void AppendQuotedText(std::string& out, std::string_view s);

}  // namespace vyn
