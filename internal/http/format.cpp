#include "http/format.hpp"

#include <cstdio>
#include <ctime>

namespace vyn::http {
namespace {

// Writes v (with `prec` decimal places implied) dropping trailing zeros and a bare point.
std::string fixed(std::uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  if (digits.size() <= static_cast<size_t>(prec)) {
    digits.insert(0, static_cast<size_t>(prec) + 1 - digits.size(), '0');
  }
  std::string intPart = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? intPart : intPart + "." + frac;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  std::uint64_t u =
      neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fixed(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = fixed(u, 6) + "ms";
  } else {
    std::uint64_t secNs = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    std::uint64_t hours = mins / 60;
    mins %= 60;
    if (hours) out += std::to_string(hours) + "h";
    if (hours || mins) out += std::to_string(mins) + "m";
    out += fixed(secNs, 9) + "s";
  }
  return neg ? "-" + out : out;
}

void AppendPadLeft(std::string& out, std::string_view s, size_t width) {
  size_t n = runeCount(s);
  if (n < width) out.append(width - n, ' ');
  out.append(s);
}

void AppendPadRight(std::string& out, std::string_view s, size_t width) {
  size_t n = runeCount(s);
  out.append(s);
  if (n < width) out.append(width - n, ' ');
}

std::string PadLeft(std::string_view s, size_t width) {
  std::string out;
  AppendPadLeft(out, s, width);
  return out;
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out;
  AppendPadRight(out, s, width);
  return out;
}

std::string_view AccessLogTime(std::time_t t) {
  // Every request logs the time; the text changes once a second.
  thread_local std::time_t last = -1;
  thread_local char buf[64];
  if (t != last) {
    std::tm tm{};
    localtime_r(&t, &tm);
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d - %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = t;
  }
  return buf;
}

}  // namespace vyn::http
