/*
 * Turns bytes from an HTTP/2 client into per-stream state and a queue of events, and submitted
 * answers into bytes to send. Feed runs nghttp2's receive callbacks synchronously; they fill the
 * stream records and queue events, which the caller collects with TakeEvents and follows up
 * through TakeRequest, OpenBody and TakeBody. Answer, Reset and GoAway merely queue frames, so
 * nothing leaves until TakeOutput is called, and that call runs callbacks too, which can close
 * streams and queue further events. The records, the event queue, the count of pending output and
 * the clock value now_ are shared by both directions without a lock, so calls must not overlap.
 */
#include "http/h2_core.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace vyn::http {

struct H2Core::Stream {
  std::int32_t id = 0;
  http::Request req;
  std::size_t headerBytes = 0;
  bool headerTooLarge = false;
  // Set when the head starts and not moved by later data: the read timeout covers head and opened
  // body together.
  TimePoint begun{};
  bool headDone = false;
  bool requestTaken = false;
  // Kept apart because TakeRequest moves req away before Answer needs to know.
  bool headMethod = false;

  std::string body;
  std::size_t unconsumed = 0;  // received, not yet given back to the flow-control windows
  bool bodyOpen = false;
  bool complete = false;  // END_STREAM received
  bool tooLarge = false;

  bool answered = false;
  // RST_STREAM is queued. The record stays in the map until nghttp2 reports the stream closed.
  bool reset = false;
  bool closedTold = false;  // the Closed event went out already
  TimePoint writeDeadline = kNever;
  std::vector<std::string> headerStore;  // kept alive until nghttp2 has sent the headers
  // The answer's body: its own, or one shared with other answers, which costs no memory of its
  // own and so does not count against the bound on pending output.
  std::string respBody;
  std::shared_ptr<const std::string> respShared;
  std::size_t respOffset = 0;

  std::string_view AnswerBody() const {
    return respShared ? std::string_view(*respShared) : respBody;
  }
  // Relies on respOffset never passing the size of respBody; otherwise the unsigned subtraction
  // would wrap.
  std::size_t OwnedPending() const { return respShared ? 0 : respBody.size() - respOffset; }
};

namespace {
H2Core& core(void* user) { return *static_cast<H2Core*>(user); }
}  // namespace

// nghttp2's callbacks, with access to the core's state.
struct H2Callbacks {
  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = core(user);
    // Trailers arrive as HEADERS of another category and must not replace the record of the stream
    // they end.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto s = std::make_unique<H2Core::Stream>();
      s->id = frame->hd.stream_id;
      s->begun = c.now_;
      s->req.version(20);
      c.streams_[frame->hd.stream_id] = std::move(s);
    }
    return 0;
  }

  static int header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                    size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Core::Stream* s = core(user).find(frame->hd.stream_id);
    // Fields after the head are trailers; they are dropped here.
    if (!s || s->headDone || s->headerTooLarge) return 0;
    // Compressed headers can expand enormously: the limit holds for what they decode to.
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > core(user).limits_.headerLimit) {
      s->headerTooLarge = true;
      // Frees what was collected. The stream still gets its Request event, and TakeRequest then
      // reports the failure.
      s->req = http::Request();
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    beast::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method_string(v);
    } else if (n == ":path") {
      s->req.target(v);
    } else if (n == ":authority") {
      s->req.set(bhttp::field::host, v);
    } else if (!n.empty() && n.front() != ':') {
      // Insert keeps repeated fields as separate entries. Pseudo-headers not handled above, such
      // as :scheme, are left out.
      s->req.insert(beast::string_view(n.data(), n.size()), v);
    }
    return 0;
  }

  static int frameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = core(user);
    H2Core::Stream* s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    bool ends = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->headDone = true;
      // A request without a body is complete at once and gets no separate Body event.
      s->complete = ends;
      c.events_.push_back({H2Core::EventKind::Request, s->id});
    } else if (ends && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
      // The last DATA frame, or trailers after the body, end it.
      s->complete = true;
      c.events_.push_back({H2Core::EventKind::Body, s->id});
    }
    return 0;
  }

  static int dataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                       size_t len, void* user) {
    auto& c = core(user);
    H2Core::Stream* s = c.find(id);
    if (!s || s->tooLarge) {
      // Only the connection's window is refilled; this stream's own stays used up, which limits
      // what the client can still send on it.
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    // With a limit of 1000 and 900 bytes held, a chunk of 200 drops all 1100. The credit returned
    // is the chunk plus whatever was still unconsumed, so bytes already given back are not counted
    // twice.
    if (s->body.size() + len > c.limits_.bodyLimit) {
      // Dropped at once, and the window given back so that other streams go on.
      s->tooLarge = true;
      nghttp2_session_consume_connection(session, s->unconsumed + len);
      s->unconsumed = 0;
      std::string().swap(s->body);
    } else {
      s->body.append(reinterpret_cast<const char*>(data), len);
      s->unconsumed += len;
      // Until OpenBody is called the credit is withheld, so the client stalls once a window is
      // full.
      if (s->bodyOpen) {
        nghttp2_session_consume(session, id, s->unconsumed);
        s->unconsumed = 0;
      }
    }
    // Sent for an oversized body too, so that a waiting reader wakes and sees tooLarge.
    c.events_.push_back({H2Core::EventKind::Body, id});
    return 0;
  }

  static int frameSent(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    H2Core::Stream* s = core(user).find(frame->hd.stream_id);
    // The answer is complete while the client still sends a body nobody will read: ask it to
    // stop (RFC 9113 8.1) instead of taking the rest.
    if (s && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !s->complete && !s->reset) {
      s->reset = true;
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int streamClose(nghttp2_session* session, int32_t id, uint32_t, void* user) {
    auto& c = core(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    // Flow-control credit held by a body nobody read goes back to the connection.
    if (it->second->unconsumed) nghttp2_session_consume_connection(session, it->second->unconsumed);
    bool told = it->second->closedTold;
    // Must come before the erase: it takes the unsent part of the answer off pendingOutput_.
    c.release(*it->second);
    c.streams_.erase(it);
    if (c.streams_.empty()) c.lastActive_ = c.now_;
    if (!told) c.events_.push_back({H2Core::EventKind::Closed, id});
    return 0;
  }

  // Called by nghttp2 while TakeOutput builds DATA frames. A body of 40,000 bytes read 16,384 at a
  // time goes out as 16,384, 16,384 and 7,232, the last with EOF.
  static ssize_t readAnswer(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                            uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& c = core(user);
    H2Core::Stream* s = c.find(id);
    if (!s || s->reset) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    std::string_view answer = s->AnswerBody();
    size_t n = std::min(length, answer.size() - s->respOffset);
    std::memcpy(buf, answer.data() + s->respOffset, n);
    s->respOffset += n;
    if (!s->respShared) c.pendingOutput_ -= n;
    if (s->respOffset == answer.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(s->respBody);
      s->respShared.reset();
      // Back to zero together with the emptied body, so that OwnedPending gives 0 - 0 when the
      // stream is released later.
      s->respOffset = 0;
    }
    return static_cast<ssize_t>(n);
  }
};

H2Core::H2Core(const Limits& limits, Settings settings, TimePoint now)
    : limits_(limits), settings_(settings), now_(now), lastActive_(now) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &H2Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Callbacks::streamClose);

  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open only for bodies that a handler reads.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The library's guards against floods: CONTINUATION frames per header block, streams reset
  // in a burst and per second (rapid reset), entries per SETTINGS frame, and queued control
  // answers (SETTINGS and PING acknowledgements a client provokes without reading them).
  nghttp2_option_set_max_continuations(opt, 8);
  // A client may spend 1000 resets at once; the allowance then refills at 33 a second, about 30
  // seconds from empty to full.
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  // The session keeps this as its user pointer, so the core must stay at one address. Callbacks
  // and options are copied, which is why both can be deleted right after.
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.maxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings_.window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(limits_.headerLimit)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 3);
}

H2Core::~H2Core() { nghttp2_session_del(session_); }

// The pointer belongs to the map and holds while other streams come and go, but Feed and
// TakeOutput can close the stream and leave it dangling.
H2Core::Stream* H2Core::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const H2Core::Stream* H2Core::find(std::int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Core::release(Stream& s) {
  // Read before respShared is cleared: a partly sent shared body would otherwise look like an
  // empty own body with a nonzero offset, and wrap. A second call subtracts nothing, so Reset
  // followed by streamClose is fine. Unconsumed credit is left for streamClose to return.
  pendingOutput_ -= s.OwnedPending();
  std::string().swap(s.respBody);
  s.respShared.reset();
  std::string().swap(s.body);
  s.respOffset = 0;
}

Status H2Core::Feed(std::string_view data, TimePoint now) {
  // Set first, because the callbacks stamp streams with it during the call below.
  now_ = now;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data.data()),
                                        data.size());
  if (rv < 0) {
    // The library stops reading but says nothing to the client: a GOAWAY tells it why.
    int code = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS
                   ? NGHTTP2_ENHANCE_YOUR_CALM
                   : NGHTTP2_PROTOCOL_ERROR;
    nghttp2_session_terminate_session(session_, static_cast<uint32_t>(code));
    return Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
  }
  return std::nullopt;
}

std::vector<H2Core::Event> H2Core::TakeEvents() { return std::exchange(events_, {}); }

H2Core::TakenRequest H2Core::TakeRequest(std::int32_t id) {
  TakenRequest out;
  Stream* s = find(id);
  if (!s || s->requestTaken) return out;
  s->requestTaken = true;
  // Read before the move on the next line empties the request.
  s->headMethod = s->req.method() == bhttp::verb::head;
  out.head = std::move(s->req);
  out.head.version(11);  // the engine and the log speak of HTTP/1.1 semantics
  if (s->headerTooLarge) out.failure = ParseFailure::HeaderTooLarge;
  return out;
}

void H2Core::OpenBody(std::int32_t id) {
  Stream* s = find(id);
  if (!s || s->bodyOpen) return;
  // From here on dataChunk returns credit as bytes arrive, and the stream counts against the read
  // timeout until its body is complete.
  s->bodyOpen = true;
  if (s->unconsumed) {
    nghttp2_session_consume(session_, id, s->unconsumed);
    s->unconsumed = 0;
  }
}

H2Core::BodyState H2Core::Body(std::int32_t id) const {
  const Stream* s = find(id);
  if (!s) return {};
  return {true, s->complete, s->tooLarge, s->body.size()};
}

std::string H2Core::TakeBody(std::int32_t id) {
  Stream* s = find(id);
  return s ? std::exchange(s->body, {}) : std::string();
}

void H2Core::Answer(std::int32_t id, Response resp, TimePoint now, TimePoint writeDeadline) {
  now_ = now;
  Stream* s = find(id);
  if (!s || s->answered || s->reset) return;
  // A connection whose client does not take its answers may not pile them up; one answer
  // alone always goes, whatever its size.
  std::size_t owned = resp.sharedBody ? 0 : resp.body.size();
  // With a bound of 64 MiB, 20 MiB on top of 50 MiB pending is refused, while 100 MiB with nothing
  // pending goes through. Shared bodies have owned = 0 and pass.
  if (owned > 0 && pendingOutput_ > 0 && pendingOutput_ + owned > settings_.maxPendingOutput) {
    Reset(id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  s->answered = true;
  s->writeDeadline = writeDeadline;
  s->headerStore.clear();
  s->headerStore.push_back(std::to_string(resp.status));
  for (auto& [k, v] : resp.headers) {
    std::string name = k;
    // HTTP/2 requires lowercase field names. The unsigned cast keeps tolower defined for bytes
    // above 127.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    s->headerStore.push_back(std::move(name));
    s->headerStore.push_back(v);
  }
  // The store is now status, name and value pairs, then length. It must be full before pointers
  // into it are taken, since growth can move short strings.
  s->headerStore.push_back(std::to_string(resp.Body().size()));
  std::vector<nghttp2_nv> nva;
  auto add = [&](const std::string& n, const std::string& v) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kStatus = ":status", kLength = "content-length";
  add(kStatus, s->headerStore[0]);
  // Two headers make six entries: pairs start at 1 and 3, and the length at 5 is left for the line
  // after the loop.
  for (size_t i = 1; i + 1 < s->headerStore.size(); i += 2) {
    add(s->headerStore[i], s->headerStore[i + 1]);
  }
  add(kLength, s->headerStore.back());
  // Without a data provider the HEADERS frame itself ends the stream. A HEAD answer still
  // announces the length its body would have.
  if (s->headMethod || resp.Body().empty()) {
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    return;
  }
  s->respBody = std::move(resp.body);
  s->respShared = std::move(resp.sharedBody);
  s->respOffset = 0;
  // Uses the size taken earlier, as resp.body has been moved from.
  pendingOutput_ += owned;
  nghttp2_data_provider prd{};
  prd.read_callback = &H2Callbacks::readAnswer;
  nghttp2_submit_response(session_, id, nva.data(), nva.size(), &prd);
}

void H2Core::Reset(std::int32_t id, std::uint32_t errorCode) {
  Stream* s = find(id);
  if (!s || s->reset) return;
  s->reset = true;
  release(*s);
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, errorCode);
  // The handler is told now rather than when the frame goes out; the flag stops streamClose from
  // telling it again.
  s->closedTold = true;
  events_.push_back({EventKind::Closed, id});
}

void H2Core::GoAway() {
  if (goneAway_) return;
  goneAway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
}

std::string H2Core::TakeOutput() {
  std::string out;
  // Checked before each piece, so the result can exceed outputChunk by the last one. Each piece is
  // copied because nghttp2's buffer lasts only until the next call.
  while (out.size() < settings_.outputChunk) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  return out;
}

bool H2Core::WantsWrite() const { return nghttp2_session_want_write(session_) != 0; }

bool H2Core::Finished() const {
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

TimePoint H2Core::NextDeadline() const {
  TimePoint next = kNever;
  for (const auto& [id, s] : streams_) {
    if (s->reset) continue;
    // A body not yet asked for has no read deadline, as the client may be held back by a closed
    // window.
    if (!s->headDone || (s->bodyOpen && !s->complete)) {
      next = std::min(next, s->begun + limits_.readTimeout);
    }
    if (s->answered) next = std::min(next, s->writeDeadline);
  }
  if (streams_.empty() && !goneAway_) next = std::min(next, lastActive_ + limits_.idleTimeout);
  return next;
}

bool H2Core::Expire(TimePoint now) {
  now_ = now;
  std::vector<std::int32_t> late;
  for (const auto& [id, s] : streams_) {
    if (s->reset) continue;
    // These conditions must match NextDeadline, or a timer set from it would fire with nothing to
    // expire. A deadline equal to now counts as passed for the same reason.
    bool reading = !s->headDone || (s->bodyOpen && !s->complete);
    if ((reading && s->begun + limits_.readTimeout <= now) ||
        (s->answered && s->writeDeadline <= now)) {
      late.push_back(id);
    }
  }
  for (std::int32_t id : late) Reset(id, NGHTTP2_CANCEL);
  // Streams reset just above are still in the map, so the idle time starts once TakeOutput has
  // sent their resets and they close.
  if (streams_.empty() && lastActive_ + limits_.idleTimeout <= now) {
    GoAway();
    return true;
  }
  return false;
}

}  // namespace vyn::http
