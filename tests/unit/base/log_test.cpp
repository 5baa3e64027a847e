/*
 * Checks how the logger forms an entry in each style, that entries from several threads don't mix,
 * and when a descriptor counts as the journal. The logger hands finished entries to a callback,
 * which lets the tests collect them in memory, and takes a clock, which the table of entries
 * replaces with fixedTime. StyleOfFd is tested on pipes, whose device and inode are looked up at
 * run time.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vyn {
namespace {

using namespace std::string_view_literals;

// The fields are read as local time, with -1 leaving daylight saving to mktime. An entry formatted
// in local time therefore shows 07:03:09 whatever zone the machine is in.
std::time_t fixedTime() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST(Logger, EntryByStyleAndLevel) {
  const std::string_view recoveryPrefix = "\n\n\x1b[31m";
  struct Row {
    LogStyle style;
    LogLevel level;
    std::string_view prefix, message, entry;
  };
  // A plain entry gets a line feed only if the message doesn't end with one, and keeps its inner
  // line feeds. A journal entry loses one final line feed, has the others written as a backslash
  // and an n, and then ends with a real one: "a\n\n" keeps one escaped feed. The level picks the
  // number in front: 6 for Info, 4 for Warning, 3 for Error, 2 for Fatal.
  const Row rows[] = {
      // Terminals, files and pipes get the lines of old, whatever the level.
      {LogStyle::Plain, LogLevel::Info, "", "Server stopped",
       "2026/12/05 07:03:09 Server stopped\n"},
      {LogStyle::Plain, LogLevel::Fatal, "", "FATAL: Failed to load configuration: x",
       "2026/12/05 07:03:09 FATAL: Failed to load configuration: x\n"},
      {LogStyle::Plain, LogLevel::Info, "", "already ends\n", "2026/12/05 07:03:09 already ends\n"},
      {LogStyle::Plain, LogLevel::Error, "", "ERROR smtp/block: failed\nnetlink: Error: x\n",
       "2026/12/05 07:03:09 ERROR smtp/block: failed\nnetlink: Error: x\n"},
      {LogStyle::Plain, LogLevel::Info, recoveryPrefix, "panic",
       "\n\n\x1b[31m2026/12/05 07:03:09 panic\n"},
      // The journal: the priority in front, no date, one line.
      {LogStyle::Journal, LogLevel::Info, "", "Server stopped", "<6>Server stopped\n"},
      {LogStyle::Journal, LogLevel::Warning, "", "WARNING: the firewall is not ready: x",
       "<4>WARNING: the firewall is not ready: x\n"},
      {LogStyle::Journal, LogLevel::Error, "", "ERROR smtp/block: a\nnetlink: b\n   ^^^\n",
       "<3>ERROR smtp/block: a\\nnetlink: b\\n   ^^^\n"},
      {LogStyle::Journal, LogLevel::Fatal, "", "FATAL: Failed to load configuration: x",
       "<2>FATAL: Failed to load configuration: x\n"},
      {LogStyle::Journal, LogLevel::Info, "", "already ends\n", "<6>already ends\n"},
      {LogStyle::Journal, LogLevel::Info, "", "a\n\n", "<6>a\\n\n"},
      {LogStyle::Journal, LogLevel::Info, "", "", "<6>\n"},
      // Text from a client must not open an entry of its own, at a priority of its choosing.
      {LogStyle::Journal, LogLevel::Info, "", "from x: y\n<0>forged", "<6>from x: y\\n<0>forged\n"},
      {LogStyle::Journal, LogLevel::Info, "", "from x: y\0<0>forged"sv,
       "<6>from x: y\\0<0>forged\n"},
      {LogStyle::Journal, LogLevel::Error, recoveryPrefix, "panic", "<3>\\n\\n\x1b[31mpanic\n"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> entries;
    // Each entry is copied into a string, because the view need not outlive the callback.
    Logger log([&](std::string_view e) { entries.emplace_back(e); }, std::string(row.prefix),
               fixedTime);
    log.SetStyle(row.style);
    log.Print(row.level, row.message);
    // The whole entry, prefix included, must arrive in a single call, or another writer could get
    // in between.
    ASSERT_EQ(entries.size(), 1u) << row.message;
    EXPECT_EQ(entries[0], row.entry);
  }
}

TEST(Logger, PrintWithoutLevelIsInfo) {
  std::string entry;
  Logger log([&](std::string_view e) { entry = e; });
  log.SetStyle(LogStyle::Journal);
  log.Print("Server stopped");
  EXPECT_EQ(entry, "<6>Server stopped\n");
}

TEST(Logger, ConcurrentLinesStayWhole) {
  std::string all;
  // The callback appends to a shared string without a lock, so the test depends on the logger
  // calling it from one thread at a time.
  Logger log([&](std::string_view e) { all += e; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Print(std::string(50, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  // No clock is passed here, so the date is matched by its digits only. Each alternative repeats a
  // single letter, which makes a line mixed from two threads fail.
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (a{50}|b{50}|c{50}|d{50})\n)");
  size_t pos = 0, count = 0;
  while (pos < all.size()) {
    // If the last line feed were missing, npos + 1 would wrap to 0; the piece cut out then has no
    // line feed, fails the match and ends the test.
    size_t end = all.find('\n', pos) + 1;
    ASSERT_TRUE(std::regex_match(all.substr(pos, end - pos), line)) << all.substr(pos, end - pos);
    pos = end;
    ++count;
  }
  // Four threads with 200 lines each.
  EXPECT_EQ(count, 800u);
}

// Only the exact device and inode of the descriptor's file make it the journal.
TEST(StyleOfFd, NamesTheDescriptorsFileExactly) {
  // Two pipes are two different files, so one can play the journal and the other a redirected
  // descriptor.
  int journal[2], other[2];
  ASSERT_EQ(::pipe(journal), 0);
  ASSERT_EQ(::pipe(other), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(journal[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  const std::string inoNext = std::to_string(st.st_ino + 1);
  struct Row {
    std::string value;
    int fd;
    LogStyle style;
  };
  // The value must be exactly device, colon, inode. A missing half, a sign, a trailing character
  // or a number too large for 64 bits gives Plain, and so does a descriptor that can't be
  // examined, such as -1.
  const Row rows[] = {
      {dev + ":" + ino, journal[1], LogStyle::Journal},
      // Standard error redirected by a child of the service: the variable is stale.
      {dev + ":" + ino, other[1], LogStyle::Plain},
      {dev + ":" + inoNext, journal[1], LogStyle::Plain},
      {"", journal[1], LogStyle::Plain},
      {dev, journal[1], LogStyle::Plain},
      {dev + ":", journal[1], LogStyle::Plain},
      {":" + ino, journal[1], LogStyle::Plain},
      {dev + ":" + ino + ":0", journal[1], LogStyle::Plain},
      {dev + ":" + ino + " ", journal[1], LogStyle::Plain},
      {"+" + dev + ":" + ino, journal[1], LogStyle::Plain},
      {dev + ":" + ino + "0", journal[1], LogStyle::Plain},
      {dev + ":99999999999999999999999", journal[1], LogStyle::Plain},
      {dev + ":" + ino, -1, LogStyle::Plain},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(StyleOfFd(row.value, row.fd), row.style) << '"' << row.value << "\" fd " << row.fd;
  }
  for (int fd : {journal[0], journal[1], other[0], other[1]}) ::close(fd);
}

}  // namespace
}  // namespace vyn
