/*
 * Forwards nft run results and set sizes to the agent's metrics, naming each outcome with a fixed
 * label and stamping each size with the current time in seconds.
 */
#include "firewall/run_metrics.hpp"

#include <chrono>

namespace vyn::firewall {

namespace {

std::string_view outcomeLabel(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Ok:
      return "ok";
    case RunOutcome::Killed:
      return "killed";
    case RunOutcome::NotFound:
      return "not_found";
    case RunOutcome::Failed:
      // Leaves the switch for the shared return below, which also gives a label to a value outside
      // the listed cases.
      break;
  }
  return "failed";
}

class MetricsObserver final : public RunObserver {
 public:
  explicit MetricsObserver(metrics::AgentMetrics& metrics) : metrics_(metrics) {}

  void Ran(std::string_view operation, RunOutcome outcome, double seconds) override {
    metrics_.NftRun(operation, outcomeLabel(outcome), seconds);
  }
  void SetSize(std::string_view set, std::int64_t elements) override {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    metrics_.SetElements(set, elements, std::chrono::duration<double>(now).count());
  }

 private:
  // Not owned: the metrics must outlive every shared_ptr to this observer.
  metrics::AgentMetrics& metrics_;
};

}  // namespace

std::shared_ptr<RunObserver> ObserveRuns(metrics::AgentMetrics& metrics) {
  return std::make_shared<MetricsObserver>(metrics);
}

}  // namespace vyn::firewall
