#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyn::metrics {

// Label values in the order of the family's label names.
using Values = std::vector<std::string>;
// The same, as an update passes them: counting a request builds no strings.
using LabelValues = std::initializer_list<std::string_view>;

namespace detail {

// Each thread counts into a shard of its own (threads beyond the shard count share), so event
// loops never wait for each other; a scrape takes each shard's lock once and sums them.
inline constexpr std::size_t kShards = 16;
std::size_t ShardOfThisThread();

// Label values joined into one key; '\0' never appears in a value of ours. The key is built in
// a buffer of the calling thread, valid until its next call.
std::string_view Key(LabelValues values);
Values Split(const std::string& key);

}  // namespace detail

// A family of counters with labels.
class CounterVec {
 public:
  void Add(LabelValues values, double amount = 1);

 private:
  friend class Registry;
  std::map<std::string, double> collect() const;
  struct Shard {
    std::mutex mu;
    std::map<std::string, double, std::less<>> values;
  };
  mutable std::array<Shard, detail::kShards> shards_;
};

// A family of histograms with labels, all with the same bucket bounds.
class HistogramVec {
 public:
  explicit HistogramVec(std::vector<double> bounds) : bounds_(std::move(bounds)) {}
  void Observe(LabelValues values, double value);

 private:
  friend class Registry;
  struct Data {
    std::vector<std::uint64_t> buckets;  // per bound, not cumulative; the last is +Inf
    double sum = 0;
    std::uint64_t count = 0;
  };
  std::map<std::string, Data> collect() const;
  struct Shard {
    std::mutex mu;
    std::map<std::string, Data, std::less<>> values;
  };
  std::vector<double> bounds_;
  mutable std::array<Shard, detail::kShards> shards_;
};

// The metric families of the agent, written out in the Prometheus text format (version 0.0.4).
// Families are registered before serving starts; gauges are read when scraped.
class Registry {
 public:
  using GaugeRead = std::function<std::vector<std::pair<Values, double>>()>;

  CounterVec& Counter(std::string name, std::string help, std::vector<std::string> labels);
  HistogramVec& Histogram(std::string name, std::string help, std::vector<std::string> labels,
                          std::vector<double> bounds);
  void Gauge(std::string name, std::string help, std::vector<std::string> labels, GaugeRead read);

  std::string Expose() const;

 private:
  enum class Type { Counter, Histogram, Gauge };
  struct Family {
    std::string name, help;
    std::vector<std::string> labels;
    Type type;
    std::unique_ptr<CounterVec> counter;
    std::unique_ptr<HistogramVec> histogram;
    GaugeRead gauge;
  };
  std::vector<std::unique_ptr<Family>> families_;
};

// The content type of Expose's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace vyn::metrics
