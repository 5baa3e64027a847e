/*
 * Builds each entry in full before taking the lock, then gives it to the sink in a single call, so
 * formatting in one thread does not hold up another.
 */
#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vyn {

std::string FormatLogTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Logger::Logger(Sink sink, std::string prefix, Clock clock)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::time(nullptr); };
}

void Logger::Print(std::string_view message) {
  std::string line;
  // The 20 covers the 19 characters of the time and the blank, the 1 a line feed.
  line.reserve(prefix_.size() + 20 + message.size() + 1);
  line += prefix_;
  line += FormatLogTime(clock_());
  line += ' ';
  line += message;
  // back() is valid even for an empty message, as the time and the blank are already there.
  if (line.back() != '\n') line += '\n';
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
    // After a short write only the unwritten rest goes into the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Logger::Sink FdSink(int fd) {
  return [fd](std::string_view entry) { WriteAll(fd, entry); };
}

Logger& Log() {
  static Logger logger(FdSink(2));
  return logger;
}

}  // namespace vyn
