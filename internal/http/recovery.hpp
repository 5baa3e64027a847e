#pragma once

#include <boost/stacktrace/stacktrace.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/time_source.hpp"
#include "http/context.hpp"

namespace vyn::http {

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
HandlerFunc Recovery(Logger& log, std::shared_ptr<const TimeSource> time = RealTime());

}  // namespace vyn::http
