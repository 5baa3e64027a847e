/*
 * Adapts the firewall's run events to the agent's metrics. Each run becomes an outcome label with
 * its duration. Each set size is stored with the wall time at which it was reported.
 */
#include "agent/run_metrics.hpp"

#include <chrono>

namespace vyn::agent {

using namespace vyn::firewall;

namespace {

std::string_view outcomeLabel(process::RunOutcome outcome) {
  switch (outcome) {
    case process::RunOutcome::Ok:
      return "ok";
    case process::RunOutcome::Killed:
      return "killed";
    case process::RunOutcome::NotFound:
      return "not_found";
    // Leaves the switch for the shared return, which also covers a value outside the enumeration.
    case process::RunOutcome::Failed:
      break;
  }
  return "failed";
}

// Holds metrics by reference, so they must outlive the observer; the clock is co-owned.
class MetricsObserver final : public RunObserver {
 public:
  MetricsObserver(metrics::AgentMetrics& metrics, std::shared_ptr<const TimeSource> time)
      : metrics_(metrics), time_(std::move(time)) {}

  void Ran(std::string_view operation, process::RunOutcome outcome, double seconds) override {
    metrics_.NftRun(operation, outcomeLabel(outcome), seconds);
  }
  // The time goes out as fractional seconds since the clock's epoch: 1500 ms after it gives 1.5.
  void SetSize(std::string_view set, std::int64_t elements) override {
    metrics_.SetElements(
        set, elements, std::chrono::duration<double>(time_->WallNow().time_since_epoch()).count());
  }

 private:
  metrics::AgentMetrics& metrics_;
  const std::shared_ptr<const TimeSource> time_;
};

}  // namespace

std::shared_ptr<RunObserver> ObserveRuns(metrics::AgentMetrics& metrics,
                                         std::shared_ptr<const TimeSource> time) {
  return std::make_shared<MetricsObserver>(metrics, std::move(time));
}

}  // namespace vyn::agent
