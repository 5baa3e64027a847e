#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_source.hpp"
#include "http/context.hpp"
#include "http/exchange.hpp"

struct nghttp2_session;

namespace vyn::http {

// The HTTP/2 protocol of one server connection, with no I/O: bytes from the client are fed
// in, requests and events are taken out, answers are submitted, and the bytes to send are
// taken out. nghttp2 keeps the protocol state; every bound against abusive clients is set
// here, in one place.
class H2Core {
 public:
  struct Settings {
    std::uint32_t maxStreams = 100;
    // Each stream's flow-control window. A body is let in beyond it only once its handler
    // asks for it; the connection's window stays at the protocol's 65,535 bytes, so all the
    // bodies of a connection that no handler asked for hold at most that much.
    std::uint32_t window = 64 * 1024;
    // Answers still to be sent on one connection. Past it a further answer is refused with
    // RST_STREAM (an answer on its own is always let through, whatever its size).
    std::size_t maxPendingOutput = 64 * 1024 * 1024;
    // Bytes of output produced per TakeOutput call.
    std::size_t outputChunk = 256 * 1024;
  };

  enum class EventKind {
    Request,  // a stream's head is complete: Head and Failure describe it
    Body,     // more of a stream's body arrived, or it ended
    Closed,   // the stream is over (reset by the client, timed out, or finished)
  };
  struct Event {
    EventKind kind;
    std::int32_t stream;
  };

  // now: when the connection began (its idle time counts from there).
  H2Core(const Limits& limits, Settings settings, TimePoint now);
  ~H2Core();
  H2Core(const H2Core&) = delete;
  H2Core& operator=(const H2Core&) = delete;

  // Feeds bytes from the client, received at now. An error means the connection is broken
  // for good (a protocol violation or a flood); the output (a GOAWAY) should still be sent
  // before closing.
  Status Feed(std::string_view data, TimePoint now);
  // Events since the last call, in order.
  std::vector<Event> TakeEvents();

  // The request of a stream whose Request event came, taken once (the handler keeps it while
  // the stream may go away). Failure tells a head over the header limit.
  struct TakenRequest {
    http::Request head;
    ParseFailure failure = ParseFailure::None;
  };
  TakenRequest TakeRequest(std::int32_t stream);

  // The body of a stream. OpenBody lets the rest of it in (the handler asks for it).
  struct BodyState {
    bool exists = false;    // the stream is still open
    bool complete = false;  // END_STREAM came
    bool tooLarge = false;  // more than the body limit arrived
    std::size_t size = 0;
  };
  void OpenBody(std::int32_t stream);
  BodyState Body(std::int32_t stream) const;
  std::string TakeBody(std::int32_t stream);

  // Queues the answer of a stream, ready at now, which must be delivered by writeDeadline;
  // past it the stream is reset and its answer dropped (Expire).
  void Answer(std::int32_t stream, Response resp, TimePoint now, TimePoint writeDeadline);
  // Ends a stream with RST_STREAM and the given HTTP/2 error code.
  void Reset(std::int32_t stream, std::uint32_t errorCode);
  // Announces that no new stream is taken; the open ones may finish.
  void GoAway();

  // Bytes to send now (at most about outputChunk); empty when there is nothing.
  std::string TakeOutput();
  bool WantsWrite() const;
  // Neither side has anything more to say: the connection can be closed.
  bool Finished() const;
  std::size_t OpenStreams() const { return streams_.size(); }
  std::size_t PendingOutput() const { return pendingOutput_; }

  // When something must happen next: the earliest of a request still arriving past the read
  // timeout, an answer not delivered by its write deadline, or the idle timeout.
  TimePoint NextDeadline() const;
  // Resets the streams past their deadlines (the handlers are told by Closed events). True
  // when the connection itself has been idle too long and should go.
  bool Expire(TimePoint now);

 private:
  struct Stream;
  friend struct H2Callbacks;

  Stream* find(std::int32_t id);
  const Stream* find(std::int32_t id) const;
  void release(Stream& s);

  const Limits& limits_;
  Settings settings_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<Event> events_;
  std::size_t pendingOutput_ = 0;
  TimePoint now_{};         // the latest time the core was told
  TimePoint lastActive_{};  // when the connection last had no stream open
  bool goneAway_ = false;
};

}  // namespace vyn::http
