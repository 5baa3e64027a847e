/*
 * Runs the rest of a handler chain and turns what it throws into a log entry and, where an answer
 * is still possible, a 500. The exception is kept, then rethrown to read its text and error code,
 * which together with the client's state pick the short or the full report. The helpers build the
 * text of those reports; the stack formatter also reads source files from disk.
 */
#include "http/recovery.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/system/system_error.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "http/format.hpp"

namespace vyn::http {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Lines count from 1, and 0 means unknown. The file is read from its start for each frame; one
// that can't be opened or is too short gives an empty text.
std::string sourceLine(const std::string& file, size_t line) {
  if (file.empty() || line == 0) return {};
  std::ifstream in(file);
  std::string text;
  for (size_t n = 1; std::getline(in, text); ++n) {
    if (n == line) {
      return std::string(Trim(text, " \t\r"));
    }
  }
  return {};
}

bool isBrokenConnection(const boost::system::error_code& ec) {
  return ec == boost::asio::error::broken_pipe || ec == boost::asio::error::connection_reset;
}

}  // namespace

std::string FormatStack(const boost::stacktrace::stacktrace& st) {
  std::string out;
  for (const auto& f : st) {
    std::string file = f.source_file();
    size_t line = f.source_line();
    char head[64];
    // The longest text is 43 characters with 64-bit values (20 decimal digits, 16 hex digits and
    // the fixed signs), so it fits with its terminator.
    std::snprintf(head, sizeof head, ":%zu (0x%zx)\n", line, reinterpret_cast<size_t>(f.address()));
    out += file.empty() ? "???" : file;
    out += head;
    std::string src = sourceLine(file, line);
    if (!src.empty()) {
      out += '\t';
      out += f.name();
      out += ": ";
      out += src;
      out += '\n';
    }
  }
  return out;
}

std::string DumpRequest(const Request& req) {
  std::string out;
  out.append(req.method_string().data(), req.method_string().size());
  out += ' ';
  out.append(req.target().data(), req.target().size());
  // Every version but 1.0 is shown as HTTP/1.1.
  out += req.version() == 10 ? " HTTP/1.0" : " HTTP/1.1";
  for (const auto& h : req) {
    out += "\r\n";
    std::string_view name(h.name_string().data(), h.name_string().size());
    // Header names are case-insensitive, and HTTP/2 sends them in lower case.
    if (beast::iequals(name, "Authorization")) {
      out += name;
      out += ": *";
    } else {
      out += name;
      out += ": ";
      out.append(h.value().data(), h.value().size());
    }
  }
  return out;
}

Logger& RecoveryLog() {
  // The prefix switches the terminal to red, so each report must end with kReset or later output
  // stays red.
  static Logger log(FdSink(2), "\n\n\x1b[31m");
  return log;
}

HandlerFunc Recovery(Logger& log, std::shared_ptr<const TimeSource> time) {
  // The logger is captured by reference and must outlive the handler; the time source is shared.
  return [&log, time = std::move(time)](Context& c) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await c.Next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;

    // Stays as the text when the thrown object does not derive from std::exception.
    std::string what = "unknown failure";
    std::string stack;
    boost::system::error_code code;
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      what = e.what();
      code = e.code();
      stack = FormatStack(boost::stacktrace::stacktrace());
    } catch (const std::exception& e) {
      what = e.what();
      stack = FormatStack(boost::stacktrace::stacktrace());
    } catch (...) {
      stack = FormatStack(boost::stacktrace::stacktrace());
    }

    // The client is gone (and the handler's wait was cancelled for it), or writing to it
    // failed: a short report, and nothing is sent.
    if (isBrokenConnection(code) || c.ClientGone()) {
      std::string dump = DumpRequest(c.Req());
      log.Print(LogLevel::Error, what + "\n" + dump + std::string(kReset));
      c.Errors().push_back(what);
      c.Abort();
      c.Resp().suppress = true;
      c.Resp().closeConnection = true;
      co_return;
    }
    std::string report =
        "[Recovery] " + std::string(AccessLogTime(time->WallSeconds())) + " panic recovered:\n";
    // The request's headers reach the full report in debug mode only.
    if (c.Debug()) report += DumpRequest(c.Req()) + "\n";
    report += what + "\n" + stack + std::string(kReset);
    log.Print(LogLevel::Error, report);
    // An answer already rendered keeps its status and body; the failure then shows only in the
    // log.
    if (!c.Resp().written) {
      c.Abort();
      c.Resp().status = 500;
      c.Resp().ClearBody();
      c.Resp().written = true;
    }
  };
}

}  // namespace vyn::http
