/*
 * Registers metrics, feeds them and compares what Expose returns with the expected text, first on
 * one thread and then with many threads counting into a single series.
 */
#include <gtest/gtest.h>

#include <thread>

#include "metrics/registry.hpp"

namespace vyn::metrics {
namespace {

TEST(Registry, WritesTheTextFormat) {
  Registry r;
  // The help text and the label values follow different rules: both escape backslash and newline,
  // but a double quote is escaped only inside a label value.
  CounterVec& requests =
      r.Counter("t_requests_total", "Requests \\ by \"code\".\nSecond line.", {"route", "code"});
  HistogramVec& seconds = r.Histogram("t_seconds", "Durations.", {"op"}, {0.5, 1});
  // With no label names the series is written without braces, as t_up 1.
  r.Gauge("t_up", "Up.", {}, [] { return std::vector<std::pair<Values, double>>{{{}, 1}}; });
  requests.Add({"/a\"b\\c\nd", "200"});
  requests.Add({"/a\"b\\c\nd", "200"}, 2);
  seconds.Observe({"list"}, 0.25);
  seconds.Observe({"list"}, 0.5);  // a bound is inclusive
  seconds.Observe({"list"}, 3);

  // Buckets are cumulative: 0.25 and 0.5 fall under 0.5, the bucket for 1 repeats that 2, and the
  // observation of 3 shows only in +Inf. The sum is 0.25 + 0.5 + 3 = 3.75. The counter's 3 is one
  // plain Add plus one of 2.
  EXPECT_EQ(r.Expose(),
            "# HELP t_requests_total Requests \\\\ by \"code\".\\nSecond line.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\\\"b\\\\c\\nd\",code=\"200\"} 3\n"
            "# HELP t_seconds Durations.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{op=\"list\",le=\"0.5\"} 2\n"
            "t_seconds_bucket{op=\"list\",le=\"1\"} 2\n"
            "t_seconds_bucket{op=\"list\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{op=\"list\"} 3.75\n"
            "t_seconds_count{op=\"list\"} 3\n"
            "# HELP t_up Up.\n"
            "# TYPE t_up gauge\n"
            "t_up 1\n");
}

// Each thread counts into its own shard; a scrape must see every count.
TEST(Registry, CountsFromManyThreadsAddUp) {
  Registry r;
  CounterVec& c = r.Counter("t_total", "T.", {"k"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) c.Add({"x"});
    });
  }
  // How far the threads have got is unknown here, so only the header of this text is checked, not
  // its count.
  std::string seen = r.Expose();  // a scrape while they count
  // Joining first means that every Add has finished before the final scrape, which must then show
  // 20 * 1000 = 20000.
  for (auto& t : threads) t.join();
  EXPECT_NE(seen.find("# TYPE t_total counter"), std::string::npos);
  EXPECT_NE(r.Expose().find("t_total{k=\"x\"} 20000\n"), std::string::npos) << r.Expose();
}

}  // namespace
}  // namespace vyn::metrics
