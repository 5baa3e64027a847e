#include "http/format.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace vyn::http {
namespace {

// Appends v (with `prec` decimal places implied) dropping trailing zeros and a bare point. Every
// request's log line has a duration: no temporary strings.
void appendFixed(std::string& out, std::uint64_t v, int prec) {
  static constexpr std::uint64_t kScale[] = {1,      10,      100,      1000,      10000,
                                             100000, 1000000, 10000000, 100000000, 1000000000};
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, v / kScale[prec]).ptr;
  if (std::uint64_t frac = v % kScale[prec]; frac != 0) {
    *end++ = '.';
    for (int i = prec - 1; i >= 0; --i, frac /= 10) end[i] = static_cast<char>('0' + frac % 10);
    end += prec;
    while (end[-1] == '0') --end;
  }
  out.append(buf, end);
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
  if (neg) out += '-';
  if (u < 1000) {
    appendFixed(out, u, 0);
    out += "ns";
  } else if (u < 1000000) {
    appendFixed(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1000000000) {
    appendFixed(out, u, 6);
    out += "ms";
  } else {
    std::uint64_t secNs = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    std::uint64_t hours = mins / 60;
    mins %= 60;
    if (hours) {
      appendFixed(out, hours, 0);
      out += 'h';
    }
    if (hours || mins) {
      appendFixed(out, mins, 0);
      out += 'm';
    }
    appendFixed(out, secNs, 9);
    out += 's';
  }
  return out;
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
