#pragma once

#include <memory>
#include <string_view>

#include "base/log.hpp"
#include "base/time_source.hpp"

namespace vyn::agent {

// A logger with the agent's date and time for the errors of the public TLS port, whose lines
// of failed handshakes are limited per reason (HandshakeLogLimit) by time. The port's routine
// failures (http::RoutineFailure) never reach it.
std::unique_ptr<Logger> createFilteredLogger(std::shared_ptr<const TimeSource> time);

}  // namespace vyn::agent
