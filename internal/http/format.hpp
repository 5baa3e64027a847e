#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.hpp"

namespace vyn::http {

// A duration as text: 0s, 850ns, 1.5µs, 12.345678ms, 2.000123s, 1m5s, 1h0m3s.
std::string DurationText(std::chrono::nanoseconds d);

using vyn::QuoteText;

// Pads s with blanks to width characters (not bytes); never cuts.
std::string PadLeft(std::string_view s, size_t width);
std::string PadRight(std::string_view s, size_t width);
// The same, appended to out.
void AppendPadLeft(std::string& out, std::string_view s, size_t width);
void AppendPadRight(std::string& out, std::string_view s, size_t width);

// "YYYY/MM/DD - HH:MM:SS" in local time.
// The text is the calling thread's own and stays valid until its next call.
std::string_view AccessLogTime(std::time_t t);

}  // namespace vyn::http
