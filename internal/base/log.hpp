#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vyn {

// "YYYY/MM/DD HH:MM:SS" in local time.
std::string FormatLogTime(std::time_t t);
// "YYYY-MM-DDTHH:MM:SSZ" (RFC 3339, UTC): a time that reads the same on every host.
std::string FormatUTCTime(std::time_t t);

// How grave an entry is. Plain lines do not show it (their messages say "WARNING:", "ERROR" or
// "FATAL:" in words where it matters); the journal files each entry under its priority.
enum class LogLevel { Info, Warning, Error, Fatal };

// The journal dates each entry itself, takes its priority from a leading "<N>" (sd-daemon(3)),
// and ends an entry at every line feed or NUL. Journal entries are therefore "<N>message" with
// no date, and the line feeds and NULs inside a message are written as the two characters "\n"
// and "\0": a multi-line message stays one entry, and text from outside cannot start an entry
// of its own.
enum class LogStyle { Plain, Journal };

// Journal when journalStream, the value of JOURNAL_STREAM ("DEVICE:INODE" in decimal, see
// systemd.exec(5)), names the file fd is open on; otherwise Plain. The variable is inherited by
// children whose standard error may have been redirected elsewhere, so its presence alone
// proves nothing.
LogStyle StyleOfFd(std::string_view journalStream, int fd);

// A line logger: each entry is the local date and time, a blank, the message and a line feed
// (added only when missing), handed to the sink in one piece under a lock so that lines of
// different threads never interleave. In the journal style an entry is formed as LogStyle says.
class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::time_t()>;

  explicit Logger(Sink sink, std::string prefix = "", Clock clock = nullptr);

  void Print(std::string_view message) { Print(LogLevel::Info, message); }
  void Print(LogLevel level, std::string_view message);

  // Meant to be called once at start, before other threads log; later calls are safe but lines
  // being written meanwhile may take either style.
  void SetStyle(LogStyle style) { style_.store(style, std::memory_order_relaxed); }

 private:
  Sink sink_;
  std::string prefix_;
  Clock clock_;
  std::atomic<LogStyle> style_{LogStyle::Plain};
  std::mutex mu_;
};

// A sink that writes each entry with one write(2) to a file descriptor.
Logger::Sink FdSink(int fd);

// The process-wide logger on standard error.
Logger& Log();

// Convenience for the process-wide logger.
inline void LogPrint(std::string_view message) { Log().Print(message); }
inline void LogPrint(LogLevel level, std::string_view message) { Log().Print(level, message); }

// Writes all of data to fd, retrying after short writes and EINTR.
bool WriteAll(int fd, std::string_view data);

}  // namespace vyn
