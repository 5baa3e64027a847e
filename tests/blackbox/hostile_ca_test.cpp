// Automatic certificates from an authority that misbehaves: the agent against FakeAcme, an ACME
// server of the test's own whose knobs make it answer wrongly, slowly, hugely or not at all.
// Whatever the authority does, the API and port 80 keep answering at once, no bad certificate is
// ever served or cached, and the agent does not hammer the authority. main() moves the test into
// a network namespace of its own first: the agent must bind port 80, so one agent runs at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/agent_process.hpp"
#include "support/fake_acme.hpp"
#include "support/private_network.hpp"
#include "support/proc_net.hpp"

namespace vyn::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::system_clock;
using Leaf = FakeAcme::Leaf;

std::string setupFailure;

const std::string kDomain = "agent.example.org";
constexpr std::chrono::hours kDay{24};
const std::vector<std::string> kEcdsaClient = {"-servername", kDomain};
const std::vector<std::string> kRsaClient = {
    "-servername", kDomain,     "-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256",
    "-sigalgs",    "RSA+SHA256"};

// What a client of the API or of port 80 may wait for, whatever the authority does: the agent
// talks to it on a thread of its own.
constexpr auto kAnswerLimit = 1s;
// How long each case watches the agent. Port 80 allows one agent at a time, so the cases run
// one after another, and this keeps the whole binary within about six minutes.
constexpr auto kWatch = 20s;
// Requests to the authority in any minute, for the two certificates a case asks for (the
// renewal of the seeded ECDSA one, and a first RSA one). Each gets at most two attempts a
// minute, since a failed order backs off for a minute; an attempt makes at most 33 requests:
// the directory, a nonce and the 31 tries of one signed request that every badNonce answer
// allows (30 retries), more than a whole issuance (directory, nonce, account, order,
// authorization, finalize, download, renewal information) with its polls. kWatch is shorter
// than a minute, so what it sees cannot exceed this either.
constexpr std::size_t kMaxRequestsPerMinute = 2 * 2 * 33;
// Polls of one order within kWatch: one before the finalization and five after it, at 0, 1, 3, 7
// and 15 s (1 s doubling); an order processed for 3 s needs no more even at one poll a second.
constexpr std::size_t kMaxPollsPerOrder = 6;
// SIGTERM ends the agent within its graceful stop.
constexpr auto kGracefulStop = 15s;

std::string Seconds(Clock::duration d) {
  std::ostringstream s;
  s.precision(2);
  s << std::fixed << std::chrono::duration<double>(d).count() << " s";
  return s.str();
}

std::string Tail(const std::string& text, std::size_t n = 3000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string FirstCertificate(const std::string& text) {
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  std::size_t b = text.find(begin);
  std::size_t e = text.find(end, b);
  if (b == std::string::npos || e == std::string::npos) return "";
  return text.substr(b, e + end.size() - b) + "\n";
}

struct Handshake {
  bool ok = false;
  std::string leaf;  // fingerprint of the certificate served
  std::string output;
  // The first line of openssl's that says what went wrong.
  std::string Why() const {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(":error:") != std::string::npos || line.find("alert") != std::string::npos) {
        return line;
      }
    }
    return leaf.empty() ? "no certificate" : "handshake failed";
  }
};

// openssl s_client under a time limit: an agent that never answers fails the case, not hangs it.
Handshake Shake(int port, const std::vector<std::string>& args, Clock::duration limit = 20s) {
  std::vector<std::string> argv = {
      "timeout",
      std::to_string(std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(limit).count())),
      "openssl",
      "s_client",
      "-connect",
      "127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  Handshake h;
  int rc = RunCommand(argv, &h.output);
  std::string pem = FirstCertificate(h.output);
  if (!pem.empty()) h.leaf = Fingerprint(pem);
  h.ok = rc == 0 && !h.leaf.empty();
  return h;
}

struct Agent {
  int port = 0;
  std::string certsDir;
  std::unique_ptr<AgentProcess> proc;
  std::string Entry(const std::string& name) const { return certsDir + "/autocert/" + name; }
};

// The cache directory as the agent makes it, with entries planted by the test.
std::string CertsDir() {
  std::string dir = TempDir() + "/certs";
  fs::create_directories(dir + "/autocert");
  fs::permissions(dir + "/autocert", fs::perms::owner_all);
  return dir;
}

void Plant(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  ::chmod(path.c_str(), 0600);
}

// A certificate of the test's own in the form the agent caches it (the key, then the chain),
// with left of its 90 days still to run.
TestCA::KeyAndChain Seed(const TestCA& ca, std::chrono::hours left) {
  auto now = system_clock::now();
  return ca.NewLeaf(kDomain, KeyKind::ECDSA, now + left - 90 * kDay, now + left);
}

// An agent in automatic mode against ca, once it listens on its TLS port and on port 80.
Agent StartAgent(const std::string& certsDir, const FakeAcme& ca) {
  Agent a;
  a.port = FreePort();
  a.certsDir = certsDir;
  a.proc = std::make_unique<AgentProcess>(Env{{"API_KEY", "k"},
                                              {"API_HOST", "127.0.0.1"},
                                              {"TLS_AUTO", "true"},
                                              {"TLS_DOMAIN", kDomain},
                                              {"TLS_PORT", std::to_string(a.port)},
                                              {"CERTS_DIR", certsDir},
                                              {"ACME_DIRECTORY_URL", ca.DirectoryURL()},
                                              {"ACME_CA_FILE", ca.RootFile()}});
  EXPECT_TRUE(a.proc->WaitForStderr("ACME challenge server listening on :80\n"))
      << a.proc->Stderr();
  EXPECT_TRUE(PollUntil([&] { return TcpSockets(a.port, "0A") > 0; })) << a.proc->Stderr();
  return a;
}

struct Timed {
  int status = 0;
  int curlExit = 0;
  Clock::duration took{};
  bool Within(int expected) const { return status == expected && took < kAnswerLimit; }
  std::string Text() const {
    return (status ? std::to_string(status) : "no answer (curl " + std::to_string(curlExit) + ")") +
           " after " + Seconds(took);
  }
};

// curl's own count of the time, from its start of the exchange: on a busy machine starting curl
// itself can take longer than the agent's answer.
Timed Timing(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  Timed t;
  t.curlExit = RunCommand(argv, &out);
  std::istringstream fields(out);
  double seconds = 0;
  fields >> t.status >> seconds;
  t.took = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return t;
}

// GET /api/health over HTTPS, trusting only the authorities in trust.
Timed Health(const Agent& a, const std::string& trust) {
  std::string port = std::to_string(a.port);
  return Timing({"--resolve", kDomain + ":" + port + ":127.0.0.1", "--cacert", trust,
                 "https://" + kDomain + ":" + port + "/api/health"});
}

Timed Challenge(const std::string& token) {
  return Timing({"-H", "Host: " + kDomain, "http://127.0.0.1/.well-known/acme-challenge/" + token});
}

void ExpectGracefulStop(Agent& agent) {
  agent.proc->Signal(SIGTERM);
  auto start = Clock::now();
  auto status = agent.proc->Wait(kGracefulStop);
  EXPECT_EQ(status, std::optional<int>(0))
      << "SIGTERM ended the agent after " << Seconds(Clock::now() - start);
}

// The first few of many like faults, with their number: one line each would bury the rest.
std::string Some(const std::vector<std::string>& faults, std::size_t of) {
  std::string out = std::to_string(faults.size()) + " of " + std::to_string(of) + ":\n";
  for (std::size_t i = 0; i < faults.size() && i < 3; ++i) out += "  " + faults[i] + "\n";
  if (faults.size() > 3) out += "  ...\n";
  return out;
}

// Once per failed case, not once per failure.
void ShowAgentLog(const Agent& agent) {
  if (::testing::Test::HasFailure()) {
    std::cout << "The agent's standard error ends:\n" << Tail(agent.proc->Stderr()) << "\n";
  }
}

// What a case saw while it watched the agent.
struct Watched {
  std::vector<std::pair<std::string, Timed>> answers;  // "health at 3.20 s", ...
  std::vector<std::pair<std::string, Handshake>> ecdsa, rsa;
};

// Asks the API, port 80 and the TLS port again and again until end; RSA handshakes on a thread
// of their own, since one may wait for an issuance.
Watched Watch(const Agent& a, const std::string& trust, Clock::time_point start,
              Clock::time_point end) {
  Watched w;
  std::mutex mu;
  auto when = [&] { return " at " + Seconds(Clock::now() - start); };
  std::thread rsa([&] {
    while (Clock::now() < end) {
      auto round = Clock::now();
      std::string at = when();
      Handshake h = Shake(a.port, kRsaClient, end - Clock::now() + 1s);
      {
        std::lock_guard lock(mu);
        w.rsa.emplace_back("RSA handshake" + at, std::move(h));
      }
      // The pace of the probes, not a wait for anything.
      std::this_thread::sleep_until(round + 1s);
    }
  });
  while (Clock::now() < end) {
    auto round = Clock::now();
    Timed health = Health(a, trust);
    Timed challenge = Challenge("x");
    std::string at = when();
    Handshake ecdsa = Shake(a.port, kEcdsaClient, end - Clock::now() + 1s);
    std::lock_guard lock(mu);
    w.answers.emplace_back("health" + at, health);
    w.answers.emplace_back("port 80" + at, challenge);
    w.ecdsa.emplace_back("ECDSA handshake" + at, std::move(ecdsa));
    // The pace of the probes, not a wait for anything.
    std::this_thread::sleep_until(round + 500ms);
  }
  rsa.join();
  return w;
}

// What a case expects of the seeded ECDSA certificate and of the first RSA one.
enum class Outcome {
  Kept,     // nothing the authority hands out may be used: the seed stays, RSA clients fail
  Renewed,  // a good new certificate replaces the seed, and RSA clients get one
  Either,   // good new certificates may come, or not yet
};

struct Row {
  std::string name;
  FakeAcme::Knobs knobs;
  Outcome outcome;
  std::chrono::hours seedLeft = 10 * kDay;  // due for renewal at once
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

FakeAcme::Knobs With(const std::function<void(FakeAcme::Knobs&)>& set) {
  FakeAcme::Knobs k;
  set(k);
  return k;
}

const std::vector<Row> kRows = {
    {"GoodPath", {}, Outcome::Renewed},
    {"WrongName", With([](auto& k) { k.leaf = Leaf::WrongName; }), Outcome::Kept},
    {"WrongKey", With([](auto& k) { k.leaf = Leaf::WrongKey; }), Outcome::Kept},
    {"ExpiredChain", With([](auto& k) { k.leaf = Leaf::Expired; }), Outcome::Kept},
    // Usable, and good for a day: renewed once, then left alone for at least an hour.
    {"OneDayChain", With([](auto& k) { k.leaf = Leaf::OneDay; }), Outcome::Renewed},
    // Waits the longest bound, an hour, so nothing is obtained while the case watches.
    {"HugeRetryAfter", With([](auto& k) {
       k.processingFor = 3s;
       k.retryAfter = "10000000000000000";
     }),
     Outcome::Kept},
    {"NegativeRetryAfter", With([](auto& k) {
       k.processingFor = 3s;
       k.retryAfter = "-5";
     }),
     Outcome::Renewed},
    {"ProcessingForever", With([](auto& k) { k.processingForever = true; }), Outcome::Kept},
    {"DeeplyNestedOrder", With([](auto& k) { k.deepJSONAt = "order"; }), Outcome::Kept},
    {"HugeDirectory", With([](auto& k) { k.hugeJSONAt = "directory"; }), Outcome::Kept},
    {"HugeChain", With([](auto& k) { k.hugeChain = true; }), Outcome::Kept},
    {"ServerErrorForever", With([](auto& k) { k.serverError = true; }), Outcome::Kept},
    {"BadNonceForever", With([](auto& k) { k.badNonce = true; }), Outcome::Kept},
    // The seed is not due by its age; the authority's window, always now, makes it so, once.
    {"RenewalWindowNow", With([](auto& k) {
       k.renewalWindow = FakeAcme::Window{-1h, -1min};
     }),
     Outcome::Renewed, 60 * kDay},
    {"SlowAnswers", With([](auto& k) { k.delay = 2s; }), Outcome::Either},
};

class HostileCA : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (!setupFailure.empty()) GTEST_SKIP() << setupFailure;
  }
  static inline TestCA seedCA_{"Seed CA"};
};

TEST_P(HostileCA, AgentStaysUpAndServesOnlyGoodCertificates) {
  const Row& row = GetParam();
  FakeAcme ca(row.knobs);
  std::string certs = CertsDir();
  TestCA::KeyAndChain seed = Seed(seedCA_, row.seedLeft);
  Plant(certs + "/autocert/" + kDomain, seed.keyPEM + seed.chainPEM);
  std::string trust = TempDir() + "/trust.pem";
  WriteFile(trust, seedCA_.CertPEM() + ca.IssuerPEM());

  auto start = Clock::now();
  Agent agent = StartAgent(certs, ca);
  Watched w = Watch(agent, trust, start, start + kWatch);

  std::vector<std::string> unanswered;
  for (const auto& [what, t] : w.answers) {
    if (!t.Within(what.starts_with("health") ? 200 : 404))
      unanswered.push_back(what + ": " + t.Text());
  }
  EXPECT_TRUE(unanswered.empty()) << "API and port 80 answers: "
                                  << Some(unanswered, w.answers.size());

  // What the agent may serve: the seed, and what the authority made well when the case allows
  // new certificates at all.
  std::map<std::string, KeyKind> good;
  std::map<std::string, std::string> refused;  // why each other one is
  std::map<KeyKind, int> made;
  for (const auto& c : ca.Issued()) {
    ++made[c.kind];
    std::string leaf = Fingerprint(c.leafPEM);
    if (c.good && row.outcome != Outcome::Kept) {
      good[leaf] = c.kind;
    } else {
      refused[leaf] = c.good ? "one obtained through an answer to refuse" : "a bad one";
    }
  }
  std::string seedLeaf = Fingerprint(seed.leafPEM);
  auto isGood = [&](const std::string& leaf, KeyKind kind) {
    auto it = good.find(leaf);
    return it != good.end() && it->second == kind;
  };
  auto which = [&](const std::string& leaf) {
    return refused.count(leaf) ? refused[leaf] : "one the authority never made";
  };
  std::vector<std::string> wrong;
  for (const auto& [what, h] : w.ecdsa) {
    if (!h.ok) {
      wrong.push_back(what + " failed: " + h.Why());
    } else if (h.leaf != seedLeaf && !isGood(h.leaf, KeyKind::ECDSA)) {
      wrong.push_back(what + " served " + which(h.leaf));
    }
  }
  EXPECT_TRUE(wrong.empty()) << "ECDSA handshakes: " << Some(wrong, w.ecdsa.size());
  wrong.clear();
  bool rsaServed = false;
  for (const auto& [what, h] : w.rsa) {
    if (h.ok && !isGood(h.leaf, KeyKind::RSA)) wrong.push_back(what + " served " + which(h.leaf));
    rsaServed = rsaServed || h.ok;
  }
  EXPECT_TRUE(wrong.empty()) << "RSA handshakes: " << Some(wrong, w.rsa.size());
  for (const std::string& entry : {kDomain, kDomain + "+rsa"}) {
    std::string cached = FirstCertificate(ReadFile(agent.Entry(entry)));
    if (cached.empty()) continue;
    std::string leaf = Fingerprint(cached);
    EXPECT_TRUE(leaf == seedLeaf || good.count(leaf)) << entry << " caches " << which(leaf);
  }

  if (row.outcome == Outcome::Renewed) {
    ASSERT_FALSE(w.ecdsa.empty());
    EXPECT_TRUE(isGood(w.ecdsa.back().second.leaf, KeyKind::ECDSA))
        << "the seed was not replaced by a new certificate";
    EXPECT_TRUE(rsaServed) << "no RSA certificate was obtained";
  }
  if (row.knobs.renewalWindow) {
    auto asked = ca.RenewalInfoAsked();
    std::string id = RenewalCertID(seed.leafPEM);
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), id) != asked.end())
        << "renewal information never asked for the seed, " << id;
  }

  // A new certificate is not renewed within the hour, and a failed order waits a minute.
  for (const auto& [kind, n] : made) {
    EXPECT_LE(n, 1) << (kind == KeyKind::RSA ? "RSA" : "ECDSA") << " certificates made";
  }
  EXPECT_LE(ca.Count(start, start + kWatch), kMaxRequestsPerMinute)
      << "requests to the authority in " << Seconds(kWatch);
  std::map<std::string, std::size_t> polls;
  for (const auto& r : ca.Requests()) {
    if (r.endpoint == "order" && r.at < start + kWatch) ++polls[r.path];
  }
  for (const auto& [order, n] : polls) {
    EXPECT_LE(n, kMaxPollsPerOrder) << "polls of " << order << " in " << Seconds(kWatch);
  }
  EXPECT_EQ(Join(ca.Violations()), "");

  ExpectGracefulStop(agent);
  ShowAgentLog(agent);
}

INSTANTIATE_TEST_SUITE_P(Authority, HostileCA, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.name; });

// Whatever sits in the cache where an entry belongs, the agent reads only a regular file of a
// sane size, without following a link or waiting for a FIFO's writer: anything else counts as
// absent.
enum class Entry { Domain, Challenge };
enum class Oddity { Fifo, Symlink, Huge };

struct CacheRow {
  std::string name;
  Entry entry;
  Oddity oddity;
};

void PrintTo(const CacheRow& row, std::ostream* os) { *os << row.name; }

class HostileCACache : public ::testing::TestWithParam<CacheRow> {
 protected:
  void SetUp() override {
    if (!setupFailure.empty()) GTEST_SKIP() << setupFailure;
  }
  static inline TestCA seedCA_{"Seed CA"};
};

// text at path in the form of oddity: a FIFO without a writer instead; a link to a file holding
// it elsewhere (that file's path is given back); the text padded with new lines to 2 MiB.
std::string PlantOddity(const std::string& path, Oddity oddity, const std::string& text) {
  switch (oddity) {
    case Oddity::Fifo:
      EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
      return "";
    case Oddity::Symlink: {
      std::string target = TempDir() + "/elsewhere";
      Plant(target, text);
      fs::create_symlink(target, path);
      return target;
    }
    case Oddity::Huge:
      Plant(path, text + std::string((2u << 20) - text.size(), '\n'));
      return "";
  }
  return "";
}

TEST_P(HostileCACache, OddEntryCountsAsAbsent) {
  const CacheRow& row = GetParam();
  FakeAcme ca;
  std::string certs = CertsDir();
  std::string trust = TempDir() + "/trust.pem";
  WriteFile(trust, seedCA_.CertPEM() + ca.IssuerPEM());
  const std::string token = "hostile-token";
  // Had the agent read the odd entry, it would serve this certificate, or answer this text.
  TestCA::KeyAndChain planted = Seed(seedCA_, 80 * kDay);
  std::string text = token + ".planted", target;
  if (row.entry == Entry::Domain) {
    text = planted.keyPEM + planted.chainPEM;
    target = PlantOddity(certs + "/autocert/" + kDomain, row.oddity, text);
  } else {
    Plant(certs + "/autocert/" + kDomain, planted.keyPEM + planted.chainPEM);
    target = PlantOddity(certs + "/autocert/" + token + "+http-01", row.oddity, text);
  }

  Agent agent = StartAgent(certs, ca);
  if (row.entry == Entry::Domain) {
    // Absent, so obtained afresh from the authority.
    Handshake h = Shake(agent.port, kEcdsaClient);
    auto made = ca.Issued();
    ASSERT_EQ(made.size(), 1u) << (h.ok ? "served what the authority never made" : h.Why());
    EXPECT_TRUE(h.ok) << h.Why();
    EXPECT_EQ(h.leaf, Fingerprint(made[0].leafPEM));
  } else {
    EXPECT_EQ(Shake(agent.port, kEcdsaClient).leaf, Fingerprint(planted.leafPEM));
  }
  for (int i = 0; i < 3; ++i) {
    Timed health = Health(agent, trust);
    EXPECT_TRUE(health.Within(200)) << "health: " << health.Text();
    Timed challenge = Challenge(token);
    EXPECT_TRUE(challenge.Within(404)) << "challenge: " << challenge.Text();
  }
  ExpectGracefulStop(agent);
  // Replacing the entry replaces the link, never what it leads to.
  if (!target.empty()) {
    EXPECT_EQ(ReadFile(target), text);
  }
  ShowAgentLog(agent);
}

INSTANTIATE_TEST_SUITE_P(
    Cache, HostileCACache,
    ::testing::Values(CacheRow{"DomainFifo", Entry::Domain, Oddity::Fifo},
                      CacheRow{"DomainSymlink", Entry::Domain, Oddity::Symlink},
                      CacheRow{"DomainHuge", Entry::Domain, Oddity::Huge},
                      CacheRow{"ChallengeFifo", Entry::Challenge, Oddity::Fifo},
                      CacheRow{"ChallengeSymlink", Entry::Challenge, Oddity::Symlink},
                      CacheRow{"ChallengeHuge", Entry::Challenge, Oddity::Huge}),
    [](const auto& info) { return info.param.name; });

class HostileCAStop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!setupFailure.empty()) GTEST_SKIP() << setupFailure;
  }
};

TEST_F(HostileCAStop, SigtermDuringAnIssuanceStopsGracefully) {
  FakeAcme ca(With([](auto& k) { k.processingForever = true; }));
  Agent agent = StartAgent(CertsDir(), ca);
  Handshake waiting;
  std::thread client([&] { waiting = Shake(agent.port, kEcdsaClient, 40s); });
  // In progress: finalized, and the order polled since.
  bool inProgress = PollUntil([&] {
    auto issued = ca.Issued();
    return !issued.empty() && ca.Count(issued[0].at, Clock::now(), "order") > 0;
  });
  ExpectGracefulStop(agent);
  client.join();
  EXPECT_TRUE(inProgress);
  EXPECT_FALSE(waiting.ok);
  ShowAgentLog(agent);
}

}  // namespace
}  // namespace vyn::testing

int main(int argc, char** argv) {
  vyn::testing::setupFailure = vyn::testing::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
