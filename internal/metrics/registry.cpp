/*
 * Counts events per label combination and renders the families as text. An update joins its label
 * values into one key and adds under the lock of its thread's shard. A scrape walks the families
 * in the order they were registered, merges the shards of a counter or histogram by key and splits
 * each key back into label values. Gauges store nothing here: their callback is run during the
 * scrape.
 */
#include "metrics/registry.hpp"

#include <atomic>
#include <charconv>
#include <cmath>

namespace vyn::metrics {

namespace detail {

// A thread draws its number on its first call and keeps it for life; with 16 shards the 17th
// thread shares shard 0 with the first. Relaxed order is enough, since the counter publishes no
// other data.
std::size_t ShardOfThisThread() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// Each value is followed by '\0', the last one too, so empty values survive: "a" and "" give
// "a\0\0", which Split turns back into two values.
std::string_view Key(LabelValues values) {
  thread_local std::string key;
  key.clear();
  for (std::string_view v : values) {
    key += v;
    key += '\0';
  }
  return key;
}

// Treats '\0' as an end mark, not a separator, so an empty key gives no values rather than one
// empty value.
Values Split(const std::string& key) {
  Values values;
  std::size_t begin = 0, end;
  while ((end = key.find('\0', begin)) != std::string::npos) {
    values.push_back(key.substr(begin, end - begin));
    begin = end + 1;
  }
  return values;
}

}  // namespace detail

void CounterVec::Add(LabelValues values, double amount) {
  Shard& shard = shards_[detail::ShardOfThisThread()];
  std::string_view key = detail::Key(values);
  std::lock_guard lock(shard.mu);
  // The transparent comparison finds the key without building a string. Only the first use of a
  // label combination in this shard copies it, which it must, as the thread's buffer is
  // overwritten by the next call.
  auto it = shard.values.find(key);
  if (it == shard.values.end()) it = shard.values.emplace(std::string(key), 0.0).first;
  it->second += amount;
}

// Shards are locked one after another, so the sums are not of a single instant: an update to a
// shard already visited shows at the next scrape.
std::map<std::string, double> CounterVec::collect() const {
  std::map<std::string, double> sum;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, value] : shard.values) sum[key] += value;
  }
  return sum;
}

void HistogramVec::Observe(LabelValues values, double value) {
  // Bounds are inclusive and must ascend: with 0.1, 0.5 and 1, a value of 0.5 goes to index 1 and
  // a value of 2 to index 3, past the last bound.
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
  Shard& shard = shards_[detail::ShardOfThisThread()];
  std::string_view key = detail::Key(values);
  std::lock_guard lock(shard.mu);
  auto it = shard.values.find(key);
  if (it == shard.values.end()) it = shard.values.emplace(std::string(key), Data{}).first;
  Data& data = it->second;
  // A new entry has no buckets yet; they are sized under the lock, so collect never sees an entry
  // without them.
  if (data.buckets.empty()) data.buckets.resize(bounds_.size() + 1);
  ++data.buckets[bucket];
  data.sum += value;
  ++data.count;
}

std::map<std::string, HistogramVec::Data> HistogramVec::collect() const {
  std::map<std::string, Data> sum;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [key, data] : shard.values) {
      Data& total = sum[key];
      if (total.buckets.empty()) total.buckets.resize(bounds_.size() + 1);
      for (std::size_t i = 0; i < data.buckets.size(); ++i) total.buckets[i] += data.buckets[i];
      total.sum += data.sum;
      total.count += data.count;
    }
  }
  return sum;
}

CounterVec& Registry::Counter(std::string name, std::string help, std::vector<std::string> labels) {
  auto f = std::make_unique<Family>(Family{
      std::move(name), std::move(help), std::move(labels), Type::Counter, nullptr, nullptr, {}});
  f->counter = std::make_unique<CounterVec>();
  // Taken before f is moved away. The counter lives on the heap, so the reference stays valid as
  // families_ grows.
  CounterVec& counter = *f->counter;
  families_.push_back(std::move(f));
  return counter;
}

HistogramVec& Registry::Histogram(std::string name, std::string help,
                                  std::vector<std::string> labels, std::vector<double> bounds) {
  auto f = std::make_unique<Family>(Family{
      std::move(name), std::move(help), std::move(labels), Type::Histogram, nullptr, nullptr, {}});
  f->histogram = std::make_unique<HistogramVec>(std::move(bounds));
  HistogramVec& histogram = *f->histogram;
  families_.push_back(std::move(f));
  return histogram;
}

void Registry::Gauge(std::string name, std::string help, std::vector<std::string> labels,
                     GaugeRead read) {
  families_.push_back(
      std::make_unique<Family>(Family{std::move(name), std::move(help), std::move(labels),
                                      Type::Gauge, nullptr, nullptr, std::move(read)}));
}

namespace {

// With quotes set the text is a label value, where a double quote would end it early; help text is
// not quoted and keeps its own.
void escape(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string number(double v) {
  // to_chars would spell these "nan" and "inf", not as the text format does.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest text that reads back as the same double.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  return ec == std::errc() ? std::string(text, end) : std::string("NaN");
}

// name{a="x",b="y"} value, with an extra label (le) when given.
void writeSample(std::string& out, std::string_view name, const std::vector<std::string>& labels,
                 const Values& values, double value, std::string_view extraName = {},
                 std::string_view extraValue = {}) {
  out += name;
  if (!labels.empty() || !extraName.empty()) {
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < labels.size() && i < values.size(); ++i) {
      if (!first) out += ',';
      first = false;
      out += labels[i];
      out += "=\"";
      escape(out, values[i], true);
      out += '"';
    }
    if (!extraName.empty()) {
      if (!first) out += ',';
      out += extraName;
      out += "=\"";
      out += extraValue;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += number(value);
  out += '\n';
}

}  // namespace

// Takes no lock on families_ itself, so a registration must not run at the same time.
std::string Registry::Expose() const {
  std::string out;
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f->name;
    out += ' ';
    escape(out, f->help, false);
    out += "\n# TYPE ";
    out += f->name;
    out += f->type == Type::Counter ? " counter\n"
           : f->type == Type::Gauge ? " gauge\n"
                                    : " histogram\n";
    switch (f->type) {
      case Type::Counter:
        for (const auto& [key, value] : f->counter->collect()) {
          writeSample(out, f->name, f->labels, detail::Split(key), value);
        }
        break;
      case Type::Gauge:
        for (const auto& [values, value] : f->gauge())
          writeSample(out, f->name, f->labels, values, value);
        break;
      case Type::Histogram: {
        const std::vector<double>& bounds = f->histogram->bounds_;
        for (const auto& [key, data] : f->histogram->collect()) {
          Values values = detail::Split(key);
          std::uint64_t cumulative = 0;
          // Stored buckets are separate, written ones cumulative: counts 2, 0, 1 come out as 2, 2,
          // 3. The extra round writes +Inf, which equals the _count sample.
          for (std::size_t i = 0; i <= bounds.size(); ++i) {
            cumulative += data.buckets[i];
            writeSample(out, f->name + "_bucket", f->labels, values,
                        static_cast<double>(cumulative), "le",
                        i < bounds.size() ? number(bounds[i]) : "+Inf");
          }
          writeSample(out, f->name + "_sum", f->labels, values, data.sum);
          writeSample(out, f->name + "_count", f->labels, values, static_cast<double>(data.count));
        }
        break;
      }
    }
  }
  return out;
}

}  // namespace vyn::metrics
