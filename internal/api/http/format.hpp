#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyn::http {

// A duration as text: 0s, 850ns, 1.5µs, 12.345678ms, 2.000123s, 1m5s, 1h0m3s.
std::string DurationText(std::chrono::nanoseconds d);

// A text in double quotes with backslash escapes for quotes, backslashes, control and
// non-printable characters and bytes that are not valid UTF-8.
std::string QuoteText(std::string_view s);

// Pads s with blanks to width characters (not bytes); never cuts.
std::string PadLeft(std::string_view s, size_t width);
std::string PadRight(std::string_view s, size_t width);

// "YYYY/MM/DD - HH:MM:SS" in local time.
std::string AccessLogTime(std::time_t t);

}  // namespace vyn::http
