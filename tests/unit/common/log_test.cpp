/*
 * Checks that each log entry is dated and ends in one line feed, and that lines from several
 * threads stay whole. Entries go to a callback that keeps them in memory.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace vyn {
namespace {

TEST(Logger, LineFormAndSingleLineFeed) {
  std::vector<std::string> entries;
  // The fixed clock fills in local time and lets mktime settle daylight saving, so the expected
  // date holds in other time zones too.
  Logger log([&](std::string_view e) { entries.emplace_back(e); }, "",
             [] {
               std::tm tm{};
               tm.tm_year = 2026 - 1900;
               tm.tm_mon = 11;
               tm.tm_mday = 5;
               tm.tm_hour = 7;
               tm.tm_min = 3;
               tm.tm_sec = 9;
               tm.tm_isdst = -1;
               return std::mktime(&tm);
             });
  log.Print("Server stopped");
  log.Print("already ends\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "2026/12/05 07:03:09 Server stopped\n");
  EXPECT_EQ(entries[1], "2026/12/05 07:03:09 already ends\n");
}

TEST(Logger, ConcurrentLinesStayWhole) {
  std::string all;
  // The string has no lock, so the logger itself must keep the callback from running in two
  // threads at once.
  Logger log([&](std::string_view e) { all += e; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Print(std::string(50, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (a{50}|b{50}|c{50}|d{50})\n)");
  size_t pos = 0, count = 0;
  while (pos < all.size()) {
    // A missing final line feed makes end 0, and the match below then fails instead of looping.
    size_t end = all.find('\n', pos) + 1;
    ASSERT_TRUE(std::regex_match(all.substr(pos, end - pos), line)) << all.substr(pos, end - pos);
    pos = end;
    ++count;
  }
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace vyn
