#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <string_view>

namespace vyn::async {

// Lines that one event loop writes to a descriptor, gathered while the loop runs what it has
// ready and written together once it has: under load one write carries the lines of many
// requests instead of one each, and when idle a line still goes out at once.
//
// Each loop thread has a batch of its own, so no lock. A batch never grows past kAtomicWrite,
// so that the writes of several loops into one pipe (journald's) cannot interleave inside a
// line; a longer line is written alone, as it would have been anyway. What a thread has
// batched is written when it ends, however its loop stopped.
inline constexpr std::size_t kAtomicWrite = 4096;  // PIPE_BUF on Linux

// Appends lines (whole ones, each ending in a newline) to the calling thread's batch for fd;
// ex is the loop the thread runs, where the write is queued behind what is ready now.
void WriteBatched(const boost::asio::any_io_executor& ex, int fd, std::string_view lines);

}  // namespace vyn::async
