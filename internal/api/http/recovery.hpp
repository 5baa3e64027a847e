#pragma once

#include <boost/stacktrace/stacktrace.hpp>

#include <stdexcept>
#include <string>

#include "api/http/context.hpp"
#include "common/log.hpp"

namespace vyn::http {

// A failure that keeps the stack of the place that raised it, so that the recovery report
// shows where it arose rather than where it was caught.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& what) : std::runtime_error(what) {}
  const boost::stacktrace::stacktrace& Trace() const { return trace_; }

 private:
  boost::stacktrace::stacktrace trace_;
};

// Frames as "file:line (0xaddr)" lines, each followed by the function and its source line
// when the source can be read.
std::string FormatStack(const boost::stacktrace::stacktrace& st);

// The request line and headers joined by CR LF, with the Authorization value hidden.
std::string DumpRequest(const Request& req);

// The logger of recovery reports: red, on standard error, one entry at a time.
Logger& RecoveryLog();

// Catches any failure raised by the rest of the chain: a broken connection gets a short report
// and no answer; anything else a full report and 500 with an empty body (unless an answer was
// already rendered).
HandlerFunc Recovery(Logger& log);

}  // namespace vyn::http
