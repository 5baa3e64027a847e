#include "async/line_batch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <thread>
#include <vector>

namespace vyn::async {
namespace {

namespace asio = boost::asio;

// A descriptor that keeps every write apart: each write is one message at the other end.
class Writes {
 public:
  Writes() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds_), 0); }
  ~Writes() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int Fd() const { return fds_[0]; }
  std::vector<std::string> Taken() {
    std::vector<std::string> out;
    char buf[64 * 1024];
    for (ssize_t n; (n = recv(fds_[1], buf, sizeof buf, 0)) > 0;) out.emplace_back(buf, n);
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string lineOf(std::size_t n, char c) { return std::string(n - 1, c) + "\n"; }

// Each request of a turn writes its line from a handler of its own, as the access log does.
std::vector<std::string> oneTurn(Writes& w, const std::vector<std::string>& lines) {
  asio::io_context io;
  for (const auto& line : lines) {
    asio::post(io, [&io, &w, line] { WriteBatched(io.get_executor(), w.Fd(), line); });
  }
  io.run();
  return w.Taken();
}

TEST(LineBatch, ATurnsLinesLeaveTogetherWithinTheAtomicSize) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::size_t> writeSizes;
  };
  std::vector<std::string> many(100, lineOf(100, 'a'));
  const Row rows[] = {
      {"one line when idle", {lineOf(80, 'a')}, {80}},
      {"three lines in one write", {lineOf(80, 'a'), lineOf(90, 'b'), lineOf(70, 'c')}, {240}},
      // 40 lines of 100 bytes fit in 4096, the next ones start a write of their own.
      {"a hundred lines, cut at lines", many, {4000, 4000, 2000}},
      {"a line too long for one batch goes alone",
       {lineOf(100, 'a'), lineOf(5000, 'b'), lineOf(100, 'c')},
       {100, 5000, 100}},
      {"exactly the atomic size", {lineOf(4000, 'a'), lineOf(96, 'b')}, {4096}},
  };
  for (const auto& row : rows) {
    Writes w;
    auto writes = oneTurn(w, row.lines);
    std::vector<std::size_t> sizes;
    std::string joined, expected;
    for (const auto& s : writes) {
      sizes.push_back(s.size());
      joined += s;
      EXPECT_EQ(s.back(), '\n') << row.name;
    }
    for (const auto& l : row.lines) expected += l;
    EXPECT_EQ(sizes, row.writeSizes) << row.name;
    EXPECT_EQ(joined, expected) << row.name;
  }
}

// A loop stopped with its write still queued loses no line, and the next loop's lines are
// written too; a thread that ends writes what it gathered.
TEST(LineBatch, NoLineIsLostWhenTheLoopStopsOrTheThreadEnds) {
  Writes w;
  {
    asio::io_context io;
    asio::post(io, [&] {
      WriteBatched(io.get_executor(), w.Fd(), "first\n");
      io.stop();
    });
    io.run();
  }
  EXPECT_EQ(w.Taken(), std::vector<std::string>{"first\n"});
  EXPECT_EQ(oneTurn(w, {"second\n"}), std::vector<std::string>{"second\n"});

  std::thread([&] {
    asio::io_context never;
    WriteBatched(never.get_executor(), w.Fd(), "third\n");
  }).join();
  EXPECT_EQ(w.Taken(), std::vector<std::string>{"third\n"});
}

}  // namespace
}  // namespace vyn::async
