// The agent's own part of keeping a snapshot of a large set, apart from nft's listing: the
// snapshot of count IPv4 networks (every fourth expiring) encoded and written as the keeper
// writes it, then read back as --restore-sets reads it. Also writes the nft script that adds
// the same networks with the same timeouts, for the restore's reference.
//   vyn-snapshot-bench COUNT DIR
// prints: write_us=N read_us=N bytes=N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.hpp"
#include "firewall/restore.hpp"
#include "firewall/snapshot.hpp"

int main(int argc, char** argv) {
  using namespace vyn;
  using Clock = std::chrono::steady_clock;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT DIR\n", argv[0]);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  const std::string dir = argv[2];
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();

  firewall::Snapshot snapshot;
  snapshot.writtenAt = now;
  std::string script = "add element bridge vyn_firewall smtp_blocked_v4 { ";
  for (long i = 0; i < count; ++i) {
    std::string cidr = std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                       std::to_string(i % 256) + ".0/24";
    std::optional<std::int64_t> expiresAt;
    script += i == 0 ? "" : ", ";
    script += cidr;
    if (i % 4 == 0) {
      expiresAt = now + 3600 + i % 100;
      script += " timeout " + std::to_string(3600 + i % 100) + "s";
    }
    snapshot.Of(firewall::Family::IPv4).push_back({std::move(cidr), expiresAt});
  }
  script += " }\n";

  const std::string file = dir + "/snapshot.json";
  const auto t0 = Clock::now();
  if (Status err = WriteFileAtomically(file, firewall::EncodeSnapshot(snapshot), 0600)) {
    std::fprintf(stderr, "%s\n", err->Message().c_str());
    return 1;
  }
  const auto t1 = Clock::now();
  auto read = ReadRegularFile(file, firewall::kMaxSnapshotBytes);
  if (!read || !*read) return 1;
  auto decoded = firewall::DecodeSnapshot(**read);
  if (!decoded) {
    std::fprintf(stderr, "%s\n", decoded.error().Message().c_str());
    return 1;
  }
  firewall::RestorePlan plan = firewall::PlanRestore(*decoded, std::chrono::system_clock::now(),
                                                     {firewall::SetState{0, true}, {0, true}});
  const auto t2 = Clock::now();
  if (plan.report.sets[0].restored != static_cast<std::size_t>(count)) return 1;
  if (Status err = WriteFileAtomically(dir + "/restore.nft", script, 0600)) return 1;

  using us = std::chrono::microseconds;
  std::printf("write_us=%lld read_us=%lld bytes=%zu\n",
              static_cast<long long>(std::chrono::duration_cast<us>(t1 - t0).count()),
              static_cast<long long>(std::chrono::duration_cast<us>(t2 - t1).count()),
              (*read)->size());
  return 0;
}
