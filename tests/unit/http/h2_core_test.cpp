/*
 * Drives H2Core in memory, with the test playing the client, the handler and the clock. Server
 * owns the core and gathers its events; Pair adds a real nghttp2 client for regular traffic, and
 * Raw builds frames by hand for irregular traffic. Client bytes go in through Feed, the test
 * reacts to the events with calls such as TakeRequest, OpenBody and Answer, and TakeOutput yields
 * the bytes for the client. Events become visible to the test's queries only after collect, which
 * the helpers that move bytes call themselves; a test that calls Expire directly has to collect or
 * pump before it looks. Time moves only when a test changes now or passes another time point.
 */
#include "http/h2_core.hpp"

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <list>

namespace vyn::http {
namespace {

using namespace std::chrono_literals;
using Kind = H2Core::EventKind;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Away from the epoch, so that a deadline counted from a default TimePoint shows up as wrong.
const TimePoint kStart = TimePoint(1h);

// Each byte goes through unsigned char first: where char is signed, 0xff would otherwise widen to
// 0xffffffff and spoil the higher bytes. Nothing checks the length, so the caller must make sure
// that four bytes are there.
std::uint32_t be32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[i]));
  };
  return u(at) << 24 | u(at + 1) << 16 | u(at + 2) << 8 | u(at + 3);
}

// One frame as it went over the wire, so that tests can judge the core's output byte for byte.
struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::int32_t stream;
  std::string payload;
  std::uint32_t code() const {  // RST_STREAM's error code, GOAWAY's as well
    // A GOAWAY payload starts with the last stream's number and has the code after it, at offset
    // 4; an RST_STREAM payload is the code alone.
    return be32(payload, type == NGHTTP2_GOAWAY ? 4 : 0);
  }
  // Makes sense for GOAWAY only, whose first four bytes hold the last stream the sender took on.
  std::int32_t lastStream() const { return static_cast<std::int32_t>(be32(payload, 0)); }
};

// Cuts a byte string into frames, each a 9-byte header and its payload. A cut-off frame at the end
// fails the test through the check after the loop, so callers must pass output that was drained
// completely.
std::vector<Frame> parseFrames(std::string_view b) {
  std::vector<Frame> out;
  while (b.size() >= 9) {
    // The length has 24 bits. Four bytes are read and the lowest, which is already the type, is
    // shifted out.
    std::size_t len = be32(b, 0) >> 8;
    if (b.size() < 9 + len) break;
    // The mask clears the reserved top bit of the stream number.
    out.push_back({static_cast<std::uint8_t>(b[3]), static_cast<std::uint8_t>(b[4]),
                   static_cast<std::int32_t>(be32(b, 5) & 0x7fffffff),
                   std::string(b.substr(9, len))});
    b.remove_prefix(9 + len);
  }
  EXPECT_TRUE(b.empty()) << "a frame cut short";
  return out;
}

// The reverse of parseFrames. Nothing is checked, neither flags nor order nor payload, which is
// what lets tests build frames that break the protocol.
std::string rawFrame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                     std::string_view payload = {}) {
  std::string f;
  std::size_t len = payload.size();
  f += static_cast<char>(len >> 16);
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

// The core and every event it gave out, across calls.
struct Server {
  Server(Limits l, H2Core::Settings s) : limits(std::move(l)), core(limits, s, kStart) {}

  // Adds to what earlier calls gathered instead of replacing it, so count covers the stream's
  // whole life and can show that an event came twice.
  void collect() {
    for (const auto& e : core.TakeEvents()) events.push_back(e);
  }
  int count(Kind kind, std::int32_t id) const {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
      return e.kind == kind && e.stream == id;
    }));
  }
  bool closed(std::int32_t id) const { return count(Kind::Closed, id) > 0; }
  // The write deadline an answer made now gets.
  TimePoint due() const { return now + limits.writeTimeout; }
  // Lists streams in the order their requests were reported and keeps repeats, so comparing it
  // with a one-element vector also proves that the request was reported once. Answered streams
  // stay in the list.
  std::vector<std::int32_t> requests() const {
    std::vector<std::int32_t> ids;
    for (const auto& e : events) {
      if (e.kind == Kind::Request) ids.push_back(e.stream);
    }
    return ids;
  }

  Limits limits;  // the core keeps a reference: declared first, so it outlives the core
  H2Core core;
  std::vector<H2Core::Event> events;
  // The time handed to Feed. It stands still until a test moves it.
  TimePoint now = kStart;
};

// A real nghttp2 client wired to the core in memory.
class Pair : public Server {
 public:
  struct Seen {
    // A repeated name keeps its last value, and trailers would land here too.
    std::map<std::string, std::string> headers;
    std::string body;
    bool closed = false;
    std::uint32_t closeCode = 0;
    std::optional<std::uint32_t> rst;  // RST_STREAM received from the core
  };

  // With an initial window of 0 in clientSettings the client accepts no DATA bytes, while HEADERS
  // still pass. Tests use that to keep an answer pending for as long as they like.
  explicit Pair(Limits l = {}, H2Core::Settings s = {},
                std::vector<nghttp2_settings_entry> clientSettings = {})
      : Server(std::move(l), s) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, [](nghttp2_session*,
                                                             const nghttp2_frame* f,
                                                             const uint8_t* n, size_t nl,
                                                             const uint8_t* v, size_t vl, uint8_t,
                                                             void* user) {
      self(user).seen[f->hd.stream_id].headers[std::string(reinterpret_cast<const char*>(n), nl)] =
          std::string(reinterpret_cast<const char*>(v), vl);
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* user) {
          self(user).seen[id].body.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* user) {
          auto& s = self(user).seen[id];
          s.closed = true;
          s.closeCode = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* user) {
          auto& p = self(user);
          // Kept apart from closeCode, which is set for streams the client closes itself as well.
          // Only rst proves that the core sent a reset.
          if (f->hd.type == NGHTTP2_RST_STREAM)
            p.seen[f->hd.stream_id].rst = f->rst_stream.error_code;
          // The copied struct's pointer to opaque data is valid only during the callback. The
          // tests read just the stream number and the code.
          if (f->hd.type == NGHTTP2_GOAWAY) p.goaways.push_back(f->goaway);
          return 0;
        });
    // The session keeps this as its user pointer, so a Pair must stay where it is; that is why
    // copying is deleted below.
    nghttp2_session_client_new(&client, cbs, this);
    // The session has its own copy of the callbacks by now.
    nghttp2_session_callbacks_del(cbs);
    // Only queued here. The bytes leave with the first clientBytes call, after the connection
    // preface, which the library puts in front by itself.
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, clientSettings.data(),
                            clientSettings.size());
  }
  ~Pair() { nghttp2_session_del(client); }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  // Submits a request; a body, when given, goes as DATA frames (trailers after it, if any).
  std::int32_t submit(std::string method, std::string path, Headers extra = {},
                      std::optional<std::string> body = std::nullopt, Headers trailers = {}) {
    // Pseudo-headers have to come before ordinary fields, so the extra fields go at the end.
    Headers all = {
        {":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "example.test"}};
    all.insert(all.end(), extra.begin(), extra.end());
    auto nva = toNv(all);
    nghttp2_data_provider prd{};
    if (body) {
      // A list never moves its elements, so the address given to the library stays valid when
      // later uploads are added.
      auto& up = uploads_.emplace_back(Upload{std::move(*body), 0, std::move(trailers)});
      prd.source.ptr = &up;
      // The library calls this whenever flow control lets it send, with len as the most it can
      // take now. A large body therefore goes out in pieces, and offset remembers where the next
      // one starts.
      prd.read_callback = [](nghttp2_session* s, int32_t id, uint8_t* buf, size_t len,
                             uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
        auto& u = *static_cast<Upload*>(src->ptr);
        size_t n = std::min(len, u.data.size() - u.offset);
        std::copy_n(u.data.data() + u.offset, n, buf);
        u.offset += n;
        if (u.offset == u.data.size()) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          // With trailers the last DATA frame must not end the stream: NO_END_STREAM leaves that
          // to the HEADERS frame submitted here, which carries END_STREAM instead.
          if (!u.trailers.empty()) {
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
            auto tnv = toNv(u.trailers);
            nghttp2_submit_trailer(s, id, tnv.data(), tnv.size());
          }
        }
        return static_cast<ssize_t>(n);
      };
    }
    // The request is queued and its number fixed, but nothing is sent before clientBytes. Requests
    // past the peer's limit on concurrent streams wait inside the library.
    std::int32_t id = nghttp2_submit_request(client, nullptr, nva.data(), nva.size(),
                                             body ? &prd : nullptr, nullptr);
    EXPECT_GT(id, 0);
    return id;
  }

  // The client's pending bytes, fed to the core.
  std::string clientBytes() {
    std::string out;
    const uint8_t* data = nullptr;
    // The returned pointer is good only until the next call, so each piece is copied at once. Zero
    // means nothing is left to send, a negative value is an error; both end the loop.
    for (ssize_t n; (n = nghttp2_session_mem_send(client, &data)) > 0;) {
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return out;
  }
  void toCore(const std::string& bytes) {
    if (bytes.empty()) return;
    // A Status is true when it holds an error. Reading its message after the check is fine,
    // because gtest evaluates the streamed part only when the check fails.
    Status st = core.Feed(bytes, now);
    EXPECT_FALSE(st) << st->Message();
    collect();
  }
  // Everything the core has to say, given to the client; returns the frames.
  std::vector<Frame> toClient() {
    std::string all;
    // One TakeOutput need not give everything, so it is called until it returns nothing.
    for (std::string out; !(out = core.TakeOutput()).empty();) all += out;
    collect();
    if (!all.empty()) {
      // The library judges the core's output here: anything but the full length, a negative error
      // code included, means that it did not accept the bytes.
      ssize_t rv = nghttp2_session_mem_recv(client, reinterpret_cast<const uint8_t*>(all.data()),
                                            all.size());
      EXPECT_EQ(rv, static_cast<ssize_t>(all.size())) << nghttp2_strerror(static_cast<int>(rv));
    }
    return parseFrames(all);
  }
  // Moves bytes both ways until neither side has more to say.
  void pump() {
    // Each round feeds the client's bytes first and then delivers what the core makes of them. It
    // takes a round without bytes either way to stop, because an acknowledgement or a window
    // update may set off another exchange. The bound turns an endless exchange into a failure
    // instead of a hang.
    for (int round = 0; round < 1000; ++round) {
      std::string up = clientBytes();
      toCore(up);
      if (toClient().empty() && up.empty()) return;
    }
    ADD_FAILURE() << "the connection never went quiet";
  }

  nghttp2_session* client = nullptr;
  std::map<std::int32_t, Seen> seen;
  std::vector<nghttp2_goaway> goaways;

 private:
  struct Upload {
    std::string data;
    std::size_t offset;
    Headers trailers;
  };
  static Pair& self(void* user) { return *static_cast<Pair*>(user); }
  // The entries point into h, so h must outlive them; a temporary would leave them dangling. The
  // const_cast is there because nghttp2_nv has non-const pointers, and the library does not write
  // through them.
  static std::vector<nghttp2_nv> toNv(const Headers& h) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : h) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }

  std::list<Upload> uploads_;  // the data providers point into it
};

// A client that writes frames by hand, for what no well-behaved library would send.
class Raw : public Server {
 public:
  explicit Raw(Limits l = {}, H2Core::Settings s = {}) : Server(std::move(l), s) {
    // 4096 bytes is the protocol's default size for the header compression table, which both ends
    // must agree on.
    nghttp2_hd_deflate_new(&deflater_, 4096);
  }
  ~Raw() { nghttp2_hd_deflate_del(deflater_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // The preface and an empty SETTINGS frame; ack also acknowledges the core's SETTINGS.
  static std::string preface(bool ack = true) {
    std::string p = NGHTTP2_CLIENT_MAGIC;
    p += rawFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0);
    if (ack) p += rawFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0);
    return p;
  }
  // A request's header block, encoded with this connection's compression state.
  std::string block(std::string path = "/", Headers extra = {}) {
    Headers h = {
        {":method", "GET"}, {":scheme", "https"}, {":path", path}, {":authority", "example.test"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return encode(h);
  }
  // Takes the list as it is, without adding pseudo-headers or checking names, so malformed
  // requests can be encoded too.
  std::string encode(const Headers& h) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : h) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                      nva.data(), nva.size());
    EXPECT_GT(n, 0);
    // An error is negative and would turn into a huge size when cast. Clamping it to zero leaves
    // the failed check above as the only consequence.
    out.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return out;
  }

  // Hands the Status back instead of checking it as Pair's toCore does, because the flood tests
  // expect Feed to fail.
  Status feed(const std::string& bytes) {
    Status st = core.Feed(bytes, now);
    collect();
    return st;
  }
  // Also useful after a failed Feed: the GOAWAY that explains the end to the client is still to be
  // fetched.
  std::vector<Frame> output() {
    std::string all;
    for (std::string out; !(out = core.TakeOutput()).empty();) all += out;
    collect();
    return parseFrames(all);
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// For failure messages: the frames as "type/stream/code".
std::string describe(const std::vector<Frame>& frames) {
  std::string out;
  for (const auto& f : frames) {
    out += std::to_string(f.type) + "/" + std::to_string(f.stream);
    if (f.type == NGHTTP2_RST_STREAM || f.type == NGHTTP2_GOAWAY) {
      out += "/" + std::to_string(f.code());
    }
    out += " ";
  }
  return out;
}

// Returns the first match, or null; a negative stream matches any. The pointer goes into the
// vector passed in, so that vector must be a named one that outlives it.
const Frame* findFrame(const std::vector<Frame>& frames, std::uint8_t type,
                       std::int32_t stream = -1) {
  for (const auto& f : frames) {
    if (f.type == type && (stream < 0 || f.stream == stream)) return &f;
  }
  return nullptr;
}

// The field names are in mixed case on purpose: the client looks them up in lower case, the form
// HTTP/2 requires. No Content-Length is set, so one that arrives was added by the core.
Response answer(std::string body, int status = 200) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"X-Request-Id", "abc"}};
  r.body = std::move(body);
  return r;
}

// ---------------------------------------------------------------------------------------------

TEST(H2CoreExchange, RequestHeadGoesToTheHandlerAndTheAnswerComesBackWhole) {
  struct Row {
    std::string method;
    bool bodySent;  // a HEAD answer carries the length of the body it does not send
  };
  for (const Row& row : {Row{"GET", true}, Row{"HEAD", false}}) {
    SCOPED_TRACE(row.method);
    Pair p;
    // The repeated x-key must stay two fields and the query must stay in the target.
    std::int32_t id = p.submit(row.method, "/api/status?verbose=1",
                               {{"user-agent", "t/1"}, {"x-key", "k1"}, {"x-key", "k2"}});
    p.pump();
    ASSERT_EQ(p.requests(), std::vector<std::int32_t>{id});
    EXPECT_EQ(p.core.OpenStreams(), 1u);

    auto taken = p.core.TakeRequest(id);
    EXPECT_EQ(taken.failure, ParseFailure::None);
    EXPECT_EQ(taken.head.method_string(), row.method);
    EXPECT_EQ(taken.head.target(), "/api/status?verbose=1");
    // The Host field comes from the :authority pseudo-header; the client sent no host field.
    EXPECT_EQ(taken.head[bhttp::field::host], "example.test");
    EXPECT_EQ(taken.head["user-agent"], "t/1");
    EXPECT_EQ(taken.head.count("x-key"), 2u);
    // The head says HTTP/1.1 although it came over HTTP/2.
    EXPECT_EQ(taken.head.version(), 11u);
    // Pseudo-headers are the protocol's, not fields of the request.
    EXPECT_EQ(taken.head.count(":method"), 0u);
    EXPECT_EQ(taken.head.count(":authority"), 0u);
    // Taken once: the handler owns it from then on.
    EXPECT_EQ(p.core.TakeRequest(id).head.target(), "");

    const std::string body = R"({"success":true})";
    // The second answer comes before any output was taken, so it must neither replace the first
    // nor be added to it.
    p.core.Answer(id, answer(body, 201), p.now, p.due());
    p.core.Answer(id, answer("second"), p.now,
                  p.due());  // one answer per stream; the rest is ignored
    p.pump();
    const auto& seen = p.seen[id];
    EXPECT_EQ(seen.headers.at(":status"), "201");
    EXPECT_EQ(seen.headers.at("content-type"), "application/json");
    EXPECT_EQ(seen.headers.at("x-request-id"), "abc");
    EXPECT_EQ(seen.headers.at("content-length"), std::to_string(body.size()));
    // For HEAD the content-length checked above is still 16, the size of the body that a GET would
    // have got.
    EXPECT_EQ(seen.body, row.bodySent ? body : "");
    EXPECT_TRUE(seen.closed);
    EXPECT_EQ(seen.closeCode, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_FALSE(seen.rst);
    EXPECT_TRUE(p.closed(id));
    EXPECT_EQ(p.core.OpenStreams(), 0u);
    EXPECT_EQ(p.core.PendingOutput(), 0u);
    EXPECT_FALSE(p.core.Body(id).exists);
  }
}

TEST(H2CoreStreams, MalformedRequestNeverReachesAHandler) {
  struct Row {
    const char* name;
    Headers headers;
  };
  const Row rows[] = {
      {"no path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}}},
      {"upper case name",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"X-Key", "k"}}},
      {"connection field",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"connection", "close"}}},
  };
  // Two requests go in one piece: the malformed one on stream 1 and a good one on stream 3. The
  // first header block must still be decoded although its request is refused, or the compression
  // table would be out of step for the second.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Raw r;
    std::string bytes = Raw::preface();
    bytes += rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                      r.encode(row.headers));
    bytes +=
        rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 3, r.block());
    ASSERT_FALSE(r.feed(bytes));
    auto out = r.output();
    EXPECT_EQ(r.requests(), std::vector<std::int32_t>{3});
    const Frame* rst = findFrame(out, NGHTTP2_RST_STREAM, 1);
    ASSERT_TRUE(rst) << describe(out);
    EXPECT_EQ(rst->code(), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    // Nothing of it is left behind to keep the connection from being idle.
    EXPECT_EQ(r.core.OpenStreams(), 1u);
    EXPECT_FALSE(r.core.Body(1).exists);
  }
}

TEST(H2CoreStreams, NoMoreOpenAtOnceThanAdvertised) {
  // A client that keeps to the advertised bound: everything is served, in turns.
  {
    Pair p;
    std::vector<std::int32_t> ids;
    // 150 requests are more than the 100 streams allowed, so the rest wait in the client library
    // until answers free their places.
    for (int i = 0; i < 150; ++i) ids.push_back(p.submit("GET", "/s/" + std::to_string(i)));
    p.pump();
    EXPECT_EQ(
        nghttp2_session_get_remote_settings(p.client, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
        100u);
    std::size_t answered = 0;
    while (answered < ids.size()) {
      auto open = p.requests();
      // Without a new request the loop below would have nothing to answer and the outer loop would
      // never end.
      ASSERT_GT(open.size(), answered) << "the client stopped sending";
      EXPECT_LE(p.core.OpenStreams(), 100u);
      // The list of requests only grows, so answered serves as the index of the first one not yet
      // dealt with.
      for (; answered < open.size(); ++answered) {
        p.core.Answer(open[answered], answer("ok"), p.now, p.due());
      }
      p.pump();
    }
    for (std::int32_t id : ids) EXPECT_EQ(p.seen[id].body, "ok") << id;
    EXPECT_EQ(p.core.OpenStreams(), 0u);
  }
  // A client that ignores it. Before it has acknowledged the bound the excess is refused
  // stream by stream; once it has, the library takes the excess for a protocol error and ends
  // the connection.
  for (bool acked : {false, true}) {
    SCOPED_TRACE(acked ? "acknowledged" : "not acknowledged");
    Raw r;
    std::string bytes = Raw::preface(acked);
    // Client streams have odd numbers: 110 requests use 1 to 219, and the hundredth is 199.
    // END_STREAM is left out, so the streams stay open while their bodies are awaited.
    for (int i = 0; i < 110; ++i) {
      bytes += rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 2 * i + 1, r.block());
    }
    // Feed reports no error in either case. Where the connection ends, it shows in the GOAWAY and
    // in Finished.
    Status st = r.feed(bytes);
    EXPECT_FALSE(st) << st->Message();
    auto out = r.output();
    ASSERT_EQ(r.requests().size(), 100u);
    EXPECT_EQ(r.requests().back(), 199);
    EXPECT_EQ(r.core.OpenStreams(), 100u);
    std::vector<std::int32_t> refused;
    for (const auto& f : out) {
      if (f.type == NGHTTP2_RST_STREAM && f.code() == NGHTTP2_REFUSED_STREAM) {
        refused.push_back(f.stream);
      }
    }
    const Frame* goaway = findFrame(out, NGHTTP2_GOAWAY);
    if (!acked) {
      std::vector<std::int32_t> excess;
      // The ten streams past the bound, 201 to 219.
      for (int i = 100; i < 110; ++i) excess.push_back(2 * i + 1);
      EXPECT_EQ(refused, excess) << describe(out);
      EXPECT_FALSE(goaway) << describe(out);
      EXPECT_FALSE(r.core.Finished());
      continue;
    }
    EXPECT_TRUE(refused.empty()) << describe(out);
    ASSERT_TRUE(goaway) << describe(out);
    EXPECT_EQ(goaway->code(), static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_EQ(goaway->lastStream(), 199);
    EXPECT_TRUE(r.core.Finished());
  }
}

TEST(H2CoreBody, HeldToTheWindowUntilTheHandlerAsksForIt) {
  Pair p;
  std::string payload(200000, '\0');
  // A repeating alphabet instead of one letter, so that pieces lost or put together in the wrong
  // order change the text and fail the last comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  std::int32_t id = p.submit("POST", "/upload", {{"content-length", "200000"}}, payload);
  p.pump();
  ASSERT_EQ(p.requests(), std::vector<std::int32_t>{id});
  // Pair was built with default settings, so this is the window the core advertised.
  const std::uint32_t window = H2Core::Settings{}.window;
  auto before = p.core.Body(id);
  EXPECT_TRUE(before.exists);
  EXPECT_FALSE(before.complete);
  EXPECT_LE(before.size, window);
  // The whole window was used: the client was not held back before it.
  EXPECT_GE(before.size, window - 1);
  // Another round brings nothing new: without OpenBody the core gives no credit back.
  p.pump();
  EXPECT_EQ(p.core.Body(id).size, before.size);

  // Releases the credit of what is held and lets the rest flow, so the next pump can bring the
  // body to its end.
  p.core.OpenBody(id);
  p.pump();
  auto after = p.core.Body(id);
  EXPECT_TRUE(after.complete);
  EXPECT_FALSE(after.tooLarge);
  EXPECT_EQ(after.size, payload.size());
  EXPECT_GE(p.count(Kind::Body, id), 1);
  EXPECT_EQ(p.core.TakeBody(id), payload);
}

TEST(H2CoreBody, UnreadBodyGivesItsWindowBackWhenTheStreamEnds) {
  Pair p;
  // 200000 bytes do not fit into the window, and OpenBody is never called for this stream, so its
  // part of the connection's credit stays used up.
  std::int32_t unread = p.submit("POST", "/upload", {}, std::string(200000, 'u'));
  p.pump();
  ASSERT_GT(p.core.Body(unread).size, 0u);
  // Held, it blocks the whole connection: the window is shared by all streams.
  std::int32_t blocked = p.submit("POST", "/upload", {}, std::string(500, 's'));
  p.pump();
  EXPECT_FALSE(p.core.Body(blocked).complete);

  // Refused without being read: the credit it held goes back once the stream is over.
  p.core.Answer(unread, answer("no"), p.now, p.due());
  p.pump();
  EXPECT_TRUE(p.seen[unread].closed);
  EXPECT_FALSE(p.core.Body(unread).exists);
  EXPECT_TRUE(p.core.Body(blocked).complete);
  EXPECT_EQ(p.core.Body(blocked).size, 500u);
}

// The core gives the window back by hand; padding is never seen by it, so it must not be lost.
TEST(H2CoreBody, PaddingDoesNotUseUpTheWindow) {
  Raw r;
  ASSERT_FALSE(r.feed(Raw::preface() +
                      rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, r.block("/upload"))));
  ASSERT_EQ(r.requests(), std::vector<std::int32_t>{1});
  r.core.OpenBody(1);
  // 257 bytes of window each, one of them data: the rounds add up to more than the window.
  const std::string padded = rawFrame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1,
                                      std::string(1, '\xff') + "d" + std::string(255, '\0'));
  std::string round;
  for (int i = 0; i < 40; ++i) round += padded;
  // 8 rounds of 40 frames make 320 frames, which is 82240 bytes of window for 320 bytes of data.
  // The output is drained after each round, giving the core its chance to send window updates.
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(r.feed(round)) << i;
    auto out = r.output();
    ASSERT_FALSE(findFrame(out, NGHTTP2_GOAWAY)) << i << ": " << describe(out);
    ASSERT_FALSE(findFrame(out, NGHTTP2_RST_STREAM)) << i << ": " << describe(out);
  }
  // An empty DATA frame with END_STREAM ends the body without adding to it.
  ASSERT_FALSE(r.feed(rawFrame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1)));
  auto st = r.core.Body(1);
  EXPECT_TRUE(st.complete);
  EXPECT_EQ(r.core.TakeBody(1), std::string(320, 'd'));
}

TEST(H2CoreBody, TakenUpToTheLimitAndNotAByteMore) {
  Limits limits;
  limits.bodyLimit = 1000;
  for (std::size_t size : {std::size_t{1000}, std::size_t{1001}}) {
    SCOPED_TRACE(size);
    Pair p(limits);
    // No content-length is sent, so the core can find the excess only by counting what arrives:
    // 1000 bytes are kept, 1001 are too many.
    std::int32_t id = p.submit("POST", "/upload", {}, std::string(size, 'b'));
    p.pump();
    p.core.OpenBody(id);
    p.pump();
    auto st = p.core.Body(id);
    EXPECT_EQ(st.tooLarge, size > limits.bodyLimit);
    EXPECT_EQ(st.size, size > limits.bodyLimit ? 0 : size);
    // Even the body that was dropped counts as complete, because its end arrived.
    EXPECT_TRUE(st.complete);
  }
}

TEST(H2CoreBody, OverTheLimitIsDroppedAndTheConnectionGoesOn) {
  Limits limits;
  limits.bodyLimit = 1000;
  Pair p(limits);
  std::int32_t big =
      p.submit("POST", "/upload", {{"content-length", "100000"}}, std::string(100000, 'x'));
  p.pump();
  // A declared length over the limit is no parse failure for the core. The head is handed on with
  // its Content-Length, for the caller to judge.
  auto taken = p.core.TakeRequest(big);
  EXPECT_EQ(taken.failure, ParseFailure::None);
  EXPECT_EQ(taken.head[bhttp::field::content_length], "100000");
  p.core.OpenBody(big);
  p.pump();
  auto st = p.core.Body(big);
  EXPECT_TRUE(st.exists);
  EXPECT_TRUE(st.tooLarge);
  // Unlike the body of 1001 bytes in the test above, this one has not been sent to its end.
  EXPECT_FALSE(st.complete);
  EXPECT_EQ(st.size, 0u);  // nothing of it is kept

  // More than the connection window went to the dropped body: another upload still gets through.
  std::int32_t small = p.submit("POST", "/upload", {}, std::string(500, 's'));
  p.pump();
  EXPECT_TRUE(p.core.Body(small).complete);
  EXPECT_EQ(p.core.TakeBody(small), std::string(500, 's'));

  // Once refused, the rest of the body is not wanted.
  p.core.Answer(big, answer(limits.tooLargeBody, 413), p.now, p.due());
  p.pump();
  EXPECT_EQ(p.seen[big].headers[":status"], "413");
  EXPECT_EQ(p.seen[big].body, limits.tooLargeBody);
  // A reset with NO_ERROR after a whole answer tells the client to stop uploading while the answer
  // stays valid.
  EXPECT_EQ(p.seen[big].rst, std::optional<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(p.seen[big].closed);
  EXPECT_TRUE(p.closed(big));
}

// A body may end with trailers (HEADERS carrying END_STREAM after the DATA) instead of a last
// DATA frame; a handler reading it must not wait for the read timeout.
TEST(H2CoreBody, TrailersEndTheBody) {
  Pair p;
  std::int32_t id = p.submit("POST", "/upload", {}, std::string("hello"), {{"x-sum", "5"}});
  p.pump();
  p.core.OpenBody(id);
  p.pump();
  auto st = p.core.Body(id);
  EXPECT_EQ(st.size, 5u);
  EXPECT_TRUE(st.complete);
  // The end must raise an event of its own kind, since a handler waiting for more of the body is
  // woken by nothing else here.
  EXPECT_EQ(p.events.back().kind, Kind::Body);
}

TEST(H2CoreReset, ClientResetEndsTheStreamAndALateAnswerIsDropped) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "answer queued" : "before the answer");
    // Window 0: a queued answer stays queued until the reset.
    Pair p(Limits{}, {}, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    std::int32_t id = p.submit("GET", "/slow");
    p.pump();
    ASSERT_EQ(p.requests(), std::vector<std::int32_t>{id});
    if (queued) {
      p.core.Answer(id, answer(std::string(5000, 'a')), p.now, p.due());
      p.pump();
      EXPECT_EQ(p.seen[id].headers[":status"], "200");
      // The header block has left, because flow control covers DATA alone; the 5000 bytes of body
      // still count as pending.
      EXPECT_EQ(p.core.PendingOutput(), 5000u);
    }
    nghttp2_submit_rst_stream(p.client, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    p.pump();
    EXPECT_TRUE(p.closed(id));
    EXPECT_EQ(p.core.OpenStreams(), 0u);
    EXPECT_EQ(p.core.PendingOutput(), 0u);
    EXPECT_FALSE(p.core.Body(id).exists);

    // Both calls below name a stream that is gone. They must leave no output, no event and no
    // pending bytes behind.
    std::size_t events = p.events.size();
    p.core.Answer(id, answer("late"), p.now, p.due());
    p.core.Reset(id, NGHTTP2_CANCEL);
    EXPECT_EQ(p.core.TakeOutput(), "");
    p.collect();
    EXPECT_EQ(p.events.size(), events);
    EXPECT_EQ(p.core.PendingOutput(), 0u);

    // The connection itself is fine.
    std::int32_t next = p.submit("GET", "/next");
    p.pump();
    // The body is empty because in this connection the client's window is still 0: a single byte
    // would keep the stream open.
    p.core.Answer(next, answer(""), p.now, p.due());
    p.pump();
    EXPECT_EQ(p.seen[next].headers[":status"], "200");
    EXPECT_TRUE(p.seen[next].closed);
  }
}

// Including the ends the core decides itself (Reset, Expire, an answer past the pending bound),
// which are reported at once and must not be reported again when the RST_STREAM is out.
TEST(H2CoreEvents, EveryStreamEndsWithOneClosedEvent) {
  enum class End { Answered, ClientReset, HandlerReset, WriteTimeout, PastPendingBound };
  for (End end : {End::Answered, End::ClientReset, End::HandlerReset, End::WriteTimeout,
                  End::PastPendingBound}) {
    SCOPED_TRACE(static_cast<int>(end));
    H2Core::Settings settings;
    // Matters for PastPendingBound: the 2000 bytes for the first stream are let in because nothing
    // else is pending, and the answer after them is refused.
    settings.maxPendingOutput = 1000;
    // The zero window keeps answers with a body unsent, which both the write timeout and the
    // pending bound need. The plain answer below has no body and so finishes regardless.
    Pair p(Limits{}, settings, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    std::int32_t first = p.submit("GET", "/first");
    std::int32_t id = p.submit("GET", "/");
    p.pump();
    switch (end) {
      case End::Answered:
        p.core.Answer(id, answer(""), p.now, p.due());
        break;
      case End::ClientReset:
        nghttp2_submit_rst_stream(p.client, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        break;
      case End::HandlerReset:
        p.core.Reset(id, NGHTTP2_CANCEL);
        break;
      case End::WriteTimeout:
        p.core.Answer(id, answer("x"), p.now, p.due());
        p.pump();
        // due is worked out from the old now, so the clock lands exactly on the deadline given to
        // Answer above.
        p.now = p.due();
        p.core.Expire(p.now);
        break;
      case End::PastPendingBound:
        p.core.Answer(first, answer(std::string(2000, 'f')), p.now, p.due());
        p.core.Answer(id, answer("x"), p.now, p.due());
        break;
    }
    p.pump();
    EXPECT_TRUE(p.seen[id].closed);
    EXPECT_FALSE(p.core.Body(id).exists);
    EXPECT_EQ(p.count(Kind::Closed, id), 1);
  }
}

TEST(H2CoreFlood, ContinuationFramesPastTheBoundEndTheConnection) {
  struct Row {
    int continuations;
    bool served;
  };
  for (const Row& row : {Row{3, true}, Row{100, false}}) {
    SCOPED_TRACE(row.continuations);
    Raw r;
    std::string bytes = Raw::preface();
    // END_STREAM belongs on the HEADERS frame, while END_HEADERS is missing, so the block goes on
    // in the frames that follow.
    bytes += rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, r.block());
    for (int i = 1; i <= row.continuations; ++i) {
      // The continuations are empty. They add nothing to the size of the headers, so a limit on
      // size alone would not stop them; their number has to be bounded.
      bytes += rawFrame(NGHTTP2_CONTINUATION,
                        i == row.continuations ? NGHTTP2_FLAG_END_HEADERS : NGHTTP2_FLAG_NONE, 1);
    }
    Status st = r.feed(bytes);
    auto out = r.output();
    if (row.served) {
      EXPECT_FALSE(st) << st->Message();
      EXPECT_EQ(r.requests(), std::vector<std::int32_t>{1});
      continue;
    }
    ASSERT_TRUE(st) << describe(out);
    EXPECT_TRUE(r.requests().empty());
    // The library gives up reading; the client must still be told why.
    EXPECT_TRUE(findFrame(out, NGHTTP2_GOAWAY)) << describe(out);
  }
}

TEST(H2CoreFlood, AcknowledgementsNeverReadEndTheConnection) {
  struct Row {
    const char* name;
    std::string frame;
  };
  // Either frame obliges the receiver to send an acknowledgement. As the loop below never takes
  // the output, those answers pile up in the core.
  const Row rows[] = {
      {"SETTINGS", rawFrame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0)},
      {"PING", rawFrame(NGHTTP2_PING, NGHTTP2_FLAG_NONE, 0, std::string(8, 'p'))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Raw r;
    ASSERT_FALSE(r.feed(Raw::preface()));
    Status st;
    int sent = 0;
    std::string burst;
    for (int i = 0; i < 100; ++i) burst += row.frame;
    // The second condition keeps the test from running on if the core never gives up; the checks
    // after the loop then fail.
    while (!st && sent < 5000) {
      st = r.feed(burst);
      sent += 100;
    }
    auto out = r.output();
    ASSERT_TRUE(st) << "fed " << sent;
    // Input comes in bursts of 100, so a bound of 1000 queued answers has to show by the eleventh
    // burst at the latest.
    EXPECT_LE(sent, 1100);
    // What was queued before the end is bounded, not one answer per frame fed.
    auto acks = std::count_if(out.begin(), out.end(),
                              [](const Frame& f) { return f.flags & NGHTTP2_FLAG_ACK; });
    EXPECT_LE(acks, 1000);
    const Frame* goaway = findFrame(out, NGHTTP2_GOAWAY);
    EXPECT_TRUE(goaway) << describe(out).substr(0, 40);
    if (goaway) {
      EXPECT_EQ(goaway->code(), static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    }
  }
}

TEST(H2CoreGoAway, StreamsInFlightFinishAndNewOnesAreNotServed) {
  Pair p;
  std::int32_t a = p.submit("GET", "/a");
  std::int32_t b = p.submit("GET", "/b");
  p.pump();
  ASSERT_EQ(p.requests(), (std::vector<std::int32_t>{a, b}));

  p.core.GoAway();
  // Fetched from the core directly and held back. The client does not know of the GOAWAY yet and
  // can still send the late request.
  auto goaway = p.core.TakeOutput();
  // A request already on its way when the GOAWAY leaves.
  std::int32_t late = p.submit("GET", "/late");
  // The late stream is ignored without an error: toCore checks that Feed accepts it, and the lines
  // below that it leaves neither a request nor an open stream.
  p.toCore(p.clientBytes());
  EXPECT_EQ(p.requests(), (std::vector<std::int32_t>{a, b}));
  EXPECT_EQ(p.core.OpenStreams(), 2u);
  EXPECT_FALSE(p.core.Body(late).exists);
  ASSERT_EQ(nghttp2_session_mem_recv(p.client, reinterpret_cast<const uint8_t*>(goaway.data()),
                                     goaway.size()),
            static_cast<ssize_t>(goaway.size()));
  ASSERT_EQ(p.goaways.size(), 1u);
  // The last stream served is b. From that the client library sees that the higher stream was not
  // handled and closes it as refused, which tells its caller that it may try again.
  EXPECT_EQ(p.goaways[0].last_stream_id, b);
  EXPECT_EQ(p.goaways[0].error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_FALSE(p.core.Finished());

  // Answered in the reverse order of arrival: streams do not wait for each other.
  p.core.Answer(b, answer("bbb"), p.now, p.due());
  p.core.Answer(a, answer("aaa"), p.now, p.due());
  p.pump();
  EXPECT_EQ(p.seen[a].body, "aaa");
  EXPECT_EQ(p.seen[b].body, "bbb");
  EXPECT_EQ(p.seen[a].closeCode, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(p.seen[b].closeCode, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(p.seen[late].closed);
  EXPECT_EQ(p.seen[late].closeCode, static_cast<std::uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(p.requests(), (std::vector<std::int32_t>{a, b}));
  EXPECT_EQ(p.core.OpenStreams(), 0u);
  EXPECT_TRUE(p.core.Finished());
  EXPECT_EQ(p.goaways.size(), 1u);  // said once
}

// Three different values, so that a deadline computed from the wrong timeout cannot match by
// chance.
Limits distinctTimeouts() {
  Limits l;
  l.readTimeout = 7s;
  l.writeTimeout = 11s;
  l.idleTimeout = 13s;
  return l;
}

TEST(H2CoreDeadlines, AnswerTheClientDoesNotTakeIsReset) {
  Pair p(distinctTimeouts(), {}, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::int32_t id = p.submit("GET", "/big");
  p.pump();
  // The handler took its time: a request being handled has no deadline of the core's.
  EXPECT_EQ(p.core.NextDeadline(), kNever);
  // Far from the 11s write timeout, to show that the core goes by the deadline handed to Answer
  // and does not work out its own.
  const TimePoint deadline = kStart + 100s;
  p.core.Answer(id, answer(std::string(5000, 'z')), p.now, deadline);
  p.pump();
  EXPECT_EQ(p.seen[id].headers[":status"], "200");
  EXPECT_EQ(p.seen[id].body, "");
  EXPECT_EQ(p.core.PendingOutput(), 5000u);
  EXPECT_EQ(p.core.NextDeadline(), deadline);

  // A deadline is reached at its exact instant: one millisecond earlier nothing happens.
  EXPECT_FALSE(p.core.Expire(deadline - 1ms));
  p.collect();
  EXPECT_FALSE(p.closed(id));
  // Expire returns false even though it resets the stream. It returns true when the connection as
  // a whole is told to go, as in the idle test below.
  EXPECT_FALSE(p.core.Expire(deadline));
  p.collect();
  EXPECT_TRUE(p.closed(id));
  EXPECT_EQ(p.core.PendingOutput(), 0u);
  // Moves the clock before the pump, so that whatever the client sends in reply is fed at the time
  // of the expiry.
  p.now = deadline;
  p.pump();
  EXPECT_EQ(p.seen[id].rst, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(p.seen[id].closed);
  EXPECT_EQ(p.core.OpenStreams(), 0u);
  // From now on the connection is idle.
  EXPECT_EQ(p.core.NextDeadline(), deadline + p.limits.idleTimeout);
}

TEST(H2CoreDeadlines, IdleConnectionIsToldToGo) {
  {
    Pair p(distinctTimeouts());
    // Gets the exchange of SETTINGS over with while the clock stands still, so idle time still
    // counts from the start.
    p.pump();
    const TimePoint idle = kStart + p.limits.idleTimeout;
    EXPECT_EQ(p.core.NextDeadline(), idle);
    EXPECT_FALSE(p.core.Expire(idle - 1ms));
    EXPECT_TRUE(p.core.Expire(idle));
    p.pump();
    ASSERT_EQ(p.goaways.size(), 1u);
    EXPECT_EQ(p.goaways[0].error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    // Zero means that no stream was ever taken on.
    EXPECT_EQ(p.goaways[0].last_stream_id, 0);
    EXPECT_EQ(p.core.NextDeadline(), kNever);
    EXPECT_TRUE(p.core.Finished());
  }
  // Idle time counts from the end of the last exchange: a handler slower than the idle timeout
  // must not have its connection told to go the moment its answer is out.
  {
    Pair p(distinctTimeouts());
    // The request comes before the 13s of idleness are up, and the answer comes long after them.
    p.now = kStart + 5s;
    std::int32_t id = p.submit("GET", "/");
    p.pump();
    EXPECT_EQ(p.core.NextDeadline(), kNever);  // a stream is open
    p.now = kStart + 100s;
    p.core.Answer(id, answer("x"), p.now, p.due());
    p.pump();
    ASSERT_TRUE(p.seen[id].closed);
    // A lower bound only: the exact start of the idle time is left open as long as the full
    // timeout remains after the answer.
    EXPECT_GE(p.core.NextDeadline(), p.now + p.limits.idleTimeout);
    EXPECT_FALSE(p.core.Expire(p.now));
    EXPECT_FALSE(p.core.Expire(p.now + p.limits.idleTimeout - 1ms));
    EXPECT_TRUE(p.core.Expire(p.now + p.limits.idleTimeout));
  }
}

TEST(H2CoreDeadlines, RequestStillArrivingIsResetAfterTheReadTimeout) {
  enum class Case { HeadUnfinished, BodyOpenedUnfinished, BodyNotAskedFor };
  for (Case c : {Case::HeadUnfinished, Case::BodyOpenedUnfinished, Case::BodyNotAskedFor}) {
    SCOPED_TRACE(static_cast<int>(c));
    Raw r(distinctTimeouts());
    // Two seconds after the connection began, so the expected deadline is 9s after the start and
    // not 7s. It counts from the request, not from the connection.
    const TimePoint begun = kStart + 2s;
    r.now = begun;
    std::string bytes = Raw::preface();
    if (c == Case::HeadUnfinished) {
      // Without END_HEADERS the head stays open, so no request may be reported, yet the stream
      // already counts as open.
      bytes += rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_NONE, 1, r.block());
    } else {
      bytes += rawFrame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, r.block());
      // DATA without END_STREAM: the body has begun and its end never comes.
      bytes += rawFrame(NGHTTP2_DATA, NGHTTP2_FLAG_NONE, 1, "half");
    }
    ASSERT_FALSE(r.feed(bytes));
    r.output();
    // Asking for the body puts its arrival under the core's read timeout; without this call the
    // core sets no deadline at all.
    if (c == Case::BodyOpenedUnfinished) r.core.OpenBody(1);
    EXPECT_EQ(r.requests().empty(), c == Case::HeadUnfinished);
    EXPECT_EQ(r.core.OpenStreams(), 1u);
    const TimePoint deadline = begun + r.limits.readTimeout;
    if (c == Case::BodyNotAskedFor) {
      // The handler has it: how long it reads is its business.
      EXPECT_EQ(r.core.NextDeadline(), kNever);
      r.core.Expire(deadline + 1h);
      r.collect();
      EXPECT_FALSE(r.closed(1));
      continue;
    }
    EXPECT_EQ(r.core.NextDeadline(), deadline);
    r.core.Expire(deadline - 1ms);
    r.collect();
    EXPECT_FALSE(r.closed(1));
    r.core.Expire(deadline);
    auto out = r.output();
    EXPECT_TRUE(r.closed(1));
    const Frame* rst = findFrame(out, NGHTTP2_RST_STREAM, 1);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->code(), static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_EQ(r.core.OpenStreams(), 0u);
  }
}

TEST(H2CoreHeaders, DecodedSizeOverTheLimitIsRefused) {
  Limits limits;
  limits.headerLimit = 1000;
  // The list as sent below, less the value of the filler: each field counts 32 more.
  const std::size_t base = (7 + 3 + 32) + (7 + 5 + 32) + (5 + 1 + 32) + (10 + 12 + 32) + (6 + 32);
  struct Row {
    const char* name;
    Headers extra;
    ParseFailure failure;
  };
  const Row rows[] = {
      {"at the limit",
       {{"x-fill", std::string(limits.headerLimit - base, 'f')}},
       ParseFailure::None},
      {"one over",
       {{"x-fill", std::string(limits.headerLimit - base + 1, 'f')}},
       ParseFailure::HeaderTooLarge},
      // Small on the wire (one literal, then references to it), large once decoded.
      {"repeated", Headers(20, {"x-rep", std::string(100, 'r')}), ParseFailure::HeaderTooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p(limits);
    std::int32_t id = p.submit("GET", "/", row.extra);
    // Takes the bytes out of the client to measure them. They are gone from its queue, so they
    // must be fed by hand below before the pump.
    std::string wire = p.clientBytes();
    if (std::string_view(row.name) == "repeated") {
      EXPECT_LT(wire.size(), limits.headerLimit);
    }
    p.toCore(wire);
    p.pump();
    // An oversized head is still reported as a request. The failure is learnt from TakeRequest,
    // and it is the handler's side that answers with 431.
    ASSERT_EQ(p.requests(), std::vector<std::int32_t>{id});
    auto taken = p.core.TakeRequest(id);
    EXPECT_EQ(taken.failure, row.failure);
    if (row.failure == ParseFailure::None) {
      EXPECT_EQ(taken.head["x-fill"].size(), row.extra[0].second.size());
      EXPECT_EQ(taken.head.target(), "/");
    }
    // Refused or not, the stream can be answered.
    p.core.Answer(id, answer("", row.failure == ParseFailure::None ? 200 : 431), p.now, p.due());
    p.pump();
    EXPECT_EQ(p.seen[id].headers[":status"], row.failure == ParseFailure::None ? "200" : "431");
  }
}

TEST(H2CoreOutput, AnswersPastThePendingBoundAreRefused) {
  struct Row {
    std::size_t first, second;
    bool admitted;
  };
  // With a bound of 1000, 600 + 400 just fits and 600 + 401 does not.
  const Row rows[] = {
      {5000, 10, false},  // the first alone may go past the bound, nothing after it
      {600, 400, true},
      {600, 401, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.first) + "+" + std::to_string(row.second));
    H2Core::Settings settings;
    settings.maxPendingOutput = 1000;
    // The zero window keeps the whole first answer pending while the second one is judged against
    // the bound.
    Pair p(Limits{}, settings, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    std::int32_t a = p.submit("GET", "/a");
    std::int32_t b = p.submit("GET", "/b");
    p.pump();
    p.core.Answer(a, answer(std::string(row.first, 'a')), p.now, p.due());
    EXPECT_EQ(p.core.PendingOutput(), row.first);
    p.core.Answer(b, answer(std::string(row.second, 'b')), p.now, p.due());
    p.pump();
    EXPECT_EQ(p.core.PendingOutput(), row.admitted ? row.first + row.second : row.first);
    if (row.admitted) {
      EXPECT_FALSE(p.seen[b].rst);
      EXPECT_FALSE(p.closed(b));
    } else {
      // The refused stream is reset before any header of its answer is sent, so the client never
      // sees a status for something that was not delivered.
      EXPECT_EQ(p.seen[b].rst, std::optional<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
      EXPECT_TRUE(p.closed(b));
      EXPECT_FALSE(p.seen[b].headers.count(":status"));
    }
    // Once the client reads, what was admitted arrives whole.
    nghttp2_settings_entry open{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535};
    // A new initial window also changes streams that are already open: theirs grows from 0 to
    // 65535, and the waiting bodies start to move.
    nghttp2_submit_settings(p.client, NGHTTP2_FLAG_NONE, &open, 1);
    p.pump();
    EXPECT_EQ(p.seen[a].body, std::string(row.first, 'a'));
    EXPECT_EQ(p.seen[b].body, row.admitted ? std::string(row.second, 'b') : "");
    EXPECT_EQ(p.core.PendingOutput(), 0u);
    EXPECT_EQ(p.core.OpenStreams(), 0u);
  }
}
}  // namespace
}  // namespace vyn::http
