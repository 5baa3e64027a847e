#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vyn {

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string FormatLogTime(std::time_t t);

// A line logger: each entry is the local date and time, a blank, the message and a line feed
// (added only when missing), handed to the sink in one piece under a lock so that lines of
// different threads never interleave.
class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::time_t()>;

  explicit Logger(Sink sink, std::string prefix = "", Clock clock = nullptr);

  void Print(std::string_view message);

 private:
  Sink sink_;
  std::string prefix_;
  Clock clock_;
  std::mutex mu_;
};

// A sink that writes each entry with one write(2) to a file descriptor.
Logger::Sink FdSink(int fd);

// The process-wide logger on standard error.
Logger& Log();

// Convenience for the process-wide logger.
inline void LogPrint(std::string_view message) { Log().Print(message); }

// Writes all of data to fd, retrying after short writes and EINTR.
bool WriteAll(int fd, std::string_view data);

}  // namespace vyn
