// The HTTP/2 core from raw client bytes: requests are taken and answered the way the session
// does, output is drained after every piece of input, and at the end the clock is moved past
// every timeout. The first input byte steers the server side:
//   bits 0-1  the size of the pieces fed (all at once, 1, 9 or 100 bytes)
//   bit 2     open each body as its request arrives (a handler that reads it)
//   bit 3     answer as soon as the head is there, not once the body is complete
//   bit 4     small limits: header list, body, pending output
//   bit 5     GOAWAY after the first request
//   bit 6     answers with a body
//   bit 7     run the timeouts at the end
// The rest is what the client sends; without the connection preface, the preface and an empty
// SETTINGS frame go first.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "http/h2_core.hpp"

namespace {

namespace http = vyn::http;
using Kind = http::H2Core::EventKind;
using namespace std::chrono_literals;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kEmptySettings("\0\0\0\x04\0\0\0\0\0", 9);

struct Server {
  std::uint8_t control;
  http::Limits limits;
  http::H2Core::Settings settings;
  vyn::TimePoint now = vyn::TimePoint(1h);
  std::unique_ptr<http::H2Core> core;
  std::set<std::int32_t> answered, closed;
  bool goneAway = false;

  explicit Server(std::uint8_t c) : control(c) {
    if (control & 0x10) {
      limits.headerLimit = 256;
      limits.bodyLimit = 1024;
      settings.maxPendingOutput = 64;
      settings.window = 512;
    }
    core = std::make_unique<http::H2Core>(limits, settings, now);
  }

  void answer(std::int32_t id) {
    if (!answered.insert(id).second) return;
    http::Response resp;
    resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    if (control & 0x40) resp.body.assign(100, 'x');
    core->Answer(id, std::move(resp), now, now + limits.writeTimeout);
  }

  void handleEvents() {
    for (const auto& e : core->TakeEvents()) {
      // Nothing follows the end of a stream; stream ids are never used twice.
      FUZZ_CHECK(!closed.contains(e.stream));
      switch (e.kind) {
        case Kind::Request: {
          auto taken = core->TakeRequest(e.stream);
          FUZZ_CHECK(taken.failure == http::ParseFailure::None ||
                     taken.failure == http::ParseFailure::HeaderTooLarge);
          if (taken.failure == http::ParseFailure::None) {
            auto method = taken.head.method_string();
            FUZZ_CHECK(fuzz::IsToken(std::string_view(method.data(), method.size())));
          }
          if (control & 0x04) core->OpenBody(e.stream);
          if ((control & 0x20) && !goneAway) {
            goneAway = true;
            core->GoAway();
          }
          if ((control & 0x08) || core->Body(e.stream).complete) answer(e.stream);
          break;
        }
        case Kind::Body: {
          auto body = core->Body(e.stream);
          if (!body.exists) break;
          FUZZ_CHECK(body.size <= limits.bodyLimit);
          FUZZ_CHECK(!body.tooLarge || body.size == 0);
          if (body.complete && !answered.contains(e.stream)) {
            FUZZ_CHECK(core->TakeBody(e.stream).size() == body.size);
            answer(e.stream);
          }
          break;
        }
        case Kind::Closed:
          closed.insert(e.stream);
          break;
      }
    }
  }

  void drain() {
    while (!core->TakeOutput().empty()) {
    }
    FUZZ_CHECK(core->PendingOutput() <= answered.size() * 100);
  }

  void expire(std::chrono::milliseconds later) {
    now += later;
    core->Expire(now);
    handleEvents();
    drain();
    // Otherwise the session's timer would fire again at once, for ever.
    FUZZ_CHECK(core->NextDeadline() > now);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Server server(data[0]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input;
  if (!rest.starts_with(kPreface)) {
    input = kPreface;
    input += kEmptySettings;
  }
  input += rest;

  static constexpr std::size_t kPieces[] = {0, 1, 9, 100};
  std::size_t piece = kPieces[data[0] & 3];
  if (piece == 0) piece = input.size();
  server.drain();
  for (std::size_t at = 0; at < input.size() && !server.core->Finished(); at += piece) {
    server.now += 1ms;
    auto broken = server.core->Feed(std::string_view(input).substr(at, piece), server.now);
    server.handleEvents();
    server.drain();
    if (broken) break;
  }
  if (server.control & 0x80) {
    server.expire(server.limits.readTimeout);
    server.expire(server.limits.writeTimeout);
    server.expire(server.limits.idleTimeout);
  }
  return 0;
}
