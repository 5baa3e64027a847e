/*
 * Forms log entries and hands each to a sink as one string. Print picks the form by the current
 * style: a dated line, or a journal entry with a priority mark and its line breaks escaped.
 * StyleOfFd tells which style suits a descriptor, but applying it is left to the caller through
 * SetStyle. The process-wide logger writes to descriptor 2 and starts out plain.
 */
#include "base/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "base/time_source.hpp"

namespace vyn {
namespace {

std::string_view journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "<6>";
    case LogLevel::Warning:
      return "<4>";
    case LogLevel::Error:
      return "<3>";
    case LogLevel::Fatal:
      return "<2>";
  }
  // Reached only by a value outside the enumerators, which is treated as Info.
  return "<6>";
}

void appendAsOneLine(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
}

// Digits alone: a sign, a blank or anything after the number makes it some other file's name.
bool parseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "12a" stops the parse at the "a" and is refused, as is a number beyond 64 bits.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string FormatUTCTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string FormatLogTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

LogStyle StyleOfFd(std::string_view journalStream, int fd) {
  const auto colon = journalStream.find(':');
  if (colon == std::string_view::npos) return LogStyle::Plain;
  std::uint64_t device = 0, inode = 0;
  if (!parseDecimal(journalStream.substr(0, colon), device) ||
      !parseDecimal(journalStream.substr(colon + 1), inode)) {
    return LogStyle::Plain;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return LogStyle::Plain;
  // Device and inode together identify a file, so both must match; text that does not parse or a
  // failed fstat has already given Plain.
  return st.st_dev == device && st.st_ino == inode ? LogStyle::Journal : LogStyle::Plain;
}

Logger::Logger(Sink sink, std::string prefix, Clock clock)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), clock_(std::move(clock)) {
  // An empty clock is replaced here, so Print can call it without a check.
  if (!clock_) clock_ = [] { return RealTime()->WallSeconds(); };
}

void Logger::Print(LogLevel level, std::string_view message) {
  std::string line;
  if (style_.load(std::memory_order_relaxed) == LogStyle::Journal) {
    // The final line feed is the end of the entry, not part of the message.
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    // The 4 is the length of the priority mark; escapes may still make the line longer, as reserve
    // is only a hint.
    line.reserve(4 + prefix_.size() + message.size() + 1);
    line += journalPriority(level);
    appendAsOneLine(line, prefix_);
    appendAsOneLine(line, message);
    line += '\n';
  } else {
    line.reserve(prefix_.size() + 20 + message.size() + 1);
    line += prefix_;
    line += FormatLogTime(clock_());
    line += ' ';
    line += message;
    // The line already holds the date and a blank, so back() is valid even for an empty message.
    if (line.back() != '\n') line += '\n';
  }
  // The entry is built before the lock is taken, so threads wait only for the sink and not for
  // each other's formatting.
  std::lock_guard lock(mu_);
  sink_(line);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The sink keeps only the number and does not own the descriptor, which must stay open as long as
// the sink is used.
Logger::Sink FdSink(int fd) {
  return [fd](std::string_view entry) { WriteAll(fd, entry); };
}

Logger& Log() {
  static Logger logger(FdSink(2));
  return logger;
}

}  // namespace vyn
