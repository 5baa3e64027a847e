// HTTP/2 over TLS: nghttp2 keeps the protocol state, this file moves bytes and runs each
// request's handler chain on the connection's loop, so streams of one connection are served
// concurrently without a lock.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <map>

#include "api/http/connection.hpp"

namespace vyn::http {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct H2Stream {
  Request req;
  size_t headerBytes = 0;
  std::string body;
  // Set when the map creates the entry, so the read timeout counts from the start of the header
  // block, not from its end.
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  bool tooLarge = false;
  bool dispatched = false;
  // Set once the whole header block has arrived. The write timeout counts from here, so body
  // upload and handler time both use it up.
  std::chrono::steady_clock::time_point headersDone;
  // The answer being sent: kept alive until nghttp2 has read all of it.
  std::string respBody;
  size_t respOffset = 0;
  std::vector<std::string> headerStore;
};

// One HTTP/2 connection. Run is the reader: it feeds bytes to nghttp2, whose callbacks fill
// streams_ and ready_, and then spawns serveStream for the finished requests. Those coroutines
// queue answers in the session and share flush as the way out. The flags have no lock, so
// everything touching them must run on the connection's executor. Spawned coroutines hold a
// shared_ptr, so the session outlives a Run that ends before them.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(const Engine& engine, const ServerOptions& opt, std::string remote,
         std::shared_ptr<HttpServer::Connection> conn)
      : engine_(engine), opt_(opt), remote_(std::move(remote)), conn_(std::move(conn)) {}
  ~H2Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  // Must succeed before Run. The settings are only queued here; the first flush in Run sends them.
  // Passing this as user data is what lets the static callbacks find their object through self().
  bool Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Conn::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Conn::onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Conn::onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Conn::onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Conn::onClose);
    int rc = nghttp2_session_server_new(&session_, cbs, this);
    // The session has its own copy of the callback table, so the table is released whether or not
    // creation worked.
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return false;
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opt_.headerLimit)}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 2) == 0;
  }

  asio::awaitable<void> Run(const std::atomic<bool>& shutting) {
    stream_ = &*conn_->tls;
    lowest_ = &conn_->tls->next_layer();
    shutting_ = &shutting;
    beast::tcp_stream& lowest = *lowest_;
    // The lambda owns this object, which owns conn_, which holds the lambda: a cycle that lasts
    // until Run clears onShutdown at its end.
    conn_->onShutdown = [self = shared_from_this()] { self->goAway(); };
    co_await flush();
    std::array<char, 16384> buf;
    while (!closed_) {
      conn_->idle = streams_.empty();
      if (shutting && streams_.empty()) break;
      // A request still arriving must arrive in time; an idle connection may wait longer.
      auto oldest = std::chrono::steady_clock::time_point::max();
      // The oldest unfinished request sets the deadline, and arriving bytes do not extend it. With
      // a 10 s read timeout and requests begun at 0 s and 4 s, the read expires at 10 s.
      // Dispatched streams are skipped because their requests are complete.
      for (const auto& [id, st] : streams_) {
        if (!st.dispatched) oldest = std::min(oldest, st.begun);
      }
      if (oldest != std::chrono::steady_clock::time_point::max()) {
        lowest.expires_at(oldest + opt_.readTimeout);
      } else {
        lowest.expires_after(opt_.idleTimeout);
      }
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), tuple_awaitable);
      if (ec == asio::error::operation_aborted && shutting && !lowest.socket().is_open()) break;
      // goAway and serveStream cancel the pending read to wake this loop. With the socket still
      // open that is no failure: going round again tests whether streams remain.
      if (ec == asio::error::operation_aborted && shutting) continue;
      if (ec) break;
      conn_->idle = false;
      ssize_t used =
          nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.data()), n);
      if (used < 0) break;
      // Runs after nghttp2_session_mem_recv has returned, because nghttp2 must not be re-entered
      // from its own callbacks and a served stream ends up in nghttp2_session_mem_send.
      dispatchReady();
      co_await flush();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    // Set before the cancel below, so that coroutines resuming later see it and leave the session
    // alone.
    closed_ = true;
    conn_->onShutdown = nullptr;
    // Wake a writer that is stuck on a client that stopped reading.
    boost::system::error_code ignored;
    lowest.socket().cancel(ignored);
  }

 private:
  static H2Conn& self(void* user) { return *static_cast<H2Conn*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // The lookup itself creates the entry. The other callbacks use find and ignore streams that
      // have none.
      self(user).streams_[frame->hd.stream_id];
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto it = self(user).streams_.find(frame->hd.stream_id);
    if (it == self(user).streams_.end()) return 0;
    // Compressed headers can expand enormously: the limit holds for what they decode to.
    it->second.headerBytes += namelen + valuelen + 32;
    if (it->second.headerBytes > self(user).opt_.headerLimit) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    Request& req = it->second.req;
    if (n == ":method") {
      req.method_string(beast::string_view(v.data(), v.size()));
    } else if (n == ":path") {
      req.target(beast::string_view(v.data(), v.size()));
    } else if (n == ":authority") {
      // HTTP/2 carries the host as a pseudo-header; storing it as Host lets handlers read it as in
      // HTTP/1.1.
      req.set(bhttp::field::host, beast::string_view(v.data(), v.size()));
    } else if (!n.empty() && n.front() != ':') {
      // insert keeps repeated fields side by side where set would replace them. Other
      // pseudo-headers, such as :scheme, are dropped.
      req.insert(beast::string_view(n.data(), n.size()), beast::string_view(v.data(), v.size()));
    }
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end() || it->second.tooLarge) return 0;
    // One budget for all bodies of the connection, so parallel streams cannot multiply it.
    if (it->second.body.size() + len > c.opt_.bodyLimit ||
        c.bufferedBody_ + len > c.opt_.bodyLimit) {
      // With a limit of 1000, 600 bytes held by one stream and 300 by this one, a chunk of 200
      // would make 1100. This stream gives back its 300 and ignores further data; serveStream
      // answers 413 once the request ends.
      it->second.tooLarge = true;
      c.bufferedBody_ -= it->second.body.size();
      // Swapping with an empty string releases the memory; clear() would usually keep the
      // capacity.
      std::string().swap(it->second.body);
      return 0;
    }
    it->second.body.append(reinterpret_cast<const char*>(data), len);
    c.bufferedBody_ += len;
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      it->second.headersDone = std::chrono::steady_clock::now();
    }
    // A request without a body ends with its HEADERS frame, others with the last DATA frame or
    // with trailers. Trailers have another category, so they leave headersDone as it was.
    bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (ends) c.ready_.push_back(frame->hd.stream_id);
    return 0;
  }

  // Runs for finished and reset streams alike, also from within flush, since sending the last
  // frame can close a stream. Iterators into streams_ must therefore not be used after a flush or
  // another co_await without a new find.
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(id);
    if (it != c.streams_.end()) {
      c.bufferedBody_ -= it->second.body.size();
      c.streams_.erase(it);
    }
    return 0;
  }

  // Takes no new streams, lets the open ones finish, and wakes the reader to notice.
  void goAway() {
    if (closed_ || goneAway_) return;
    goneAway_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    asio::co_spawn(lowest_->get_executor(), flushThenWake(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> flushThenWake(std::shared_ptr<H2Conn> c) {
    co_await c->flush();
    boost::system::error_code ignored;
    if (!c->closed_) c->lowest_->socket().cancel(ignored);
  }

  // Called by nghttp2 while flush collects output. If length is 16384 each time, a body of 40000
  // bytes goes out as 16384, 16384 and 7232, the last with the EOF flag. An empty body sets EOF on
  // the first call.
  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& c = self(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    H2Stream& s = it->second;
    size_t n = std::min(length, s.respBody.size() - s.respOffset);
    std::memcpy(buf, s.respBody.data() + s.respOffset, n);
    s.respOffset += n;
    if (s.respOffset == s.respBody.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void dispatchReady() {
    for (int32_t id : ready_) {
      auto it = streams_.find(id);
      if (it == streams_.end() || it->second.dispatched) continue;
      it->second.dispatched = true;
      asio::co_spawn(lowest_->get_executor(), serveStream(shared_from_this(), id), asio::detached);
    }
    ready_.clear();
  }

  static asio::awaitable<void> serveStream(std::shared_ptr<H2Conn> c, int32_t id) {
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) co_return;
    Response resp;
    if (it->second.tooLarge) {
      resp.status = 413;
      resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      resp.body = c->opt_.tooLargeBody;
    } else {
      // The body leaves the connection's budget when the handler takes it over, which makes room
      // for other uploads.
      c->bufferedBody_ -= it->second.body.size();
      it->second.req.body() = std::move(it->second.body);
      it->second.req.version(11);
      // The handler may take long; the stream entry can vanish meanwhile (client reset).
      Request req = std::move(it->second.req);
      resp = co_await c->engine_.Serve(req, c->remote_);
    }
    it = c->streams_.find(id);
    if (c->closed_ || it == c->streams_.end()) co_return;
    if (resp.suppress ||
        std::chrono::steady_clock::now() >= it->second.headersDone + c->opt_.writeTimeout) {
      // No answer can be given or it comes too late: with headers complete at 2 s and a write
      // timeout of 10 s, an answer ready at 12 s is already refused. Only this stream is reset.
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    } else {
      c->submit(id, it->second, std::move(resp));
    }
    co_await c->flush();
    // Once the last stream is answered during a shutdown, the reader is woken to end.
    if (!c->closed_ && c->streams_.empty() && *c->shutting_) {
      boost::system::error_code ignored;
      c->lowest_->socket().cancel(ignored);
    }
  }

  void submit(int32_t id, H2Stream& s, Response resp) {
    // Layout: status, then name and value pairs, then the length. Two headers give 6 entries, and
    // the loop below takes pairs at 1 and 3. The store is filled completely before pointers are
    // taken, as growth would move the strings.
    s.headerStore.clear();
    s.headerStore.push_back(std::to_string(resp.status));
    for (auto& [k, v] : resp.headers) {
      std::string name = k;
      // HTTP/2 requires field names in lower case.
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      s.headerStore.push_back(std::move(name));
      s.headerStore.push_back(v);
    }
    s.headerStore.push_back(std::to_string(resp.body.size()));
    std::vector<nghttp2_nv> nva;
    auto add = [&](const std::string& n, const std::string& v) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kStatus = ":status", kLength = "content-length";
    add(kStatus, s.headerStore[0]);
    for (size_t i = 1; i + 1 < s.headerStore.size(); i += 2)
      add(s.headerStore[i], s.headerStore[i + 1]);
    add(kLength, s.headerStore.back());
    // Moved into the stream entry because readBody runs later, when resp is gone. The length was
    // taken from resp.body before this.
    s.respBody = std::move(resp.body);
    s.respOffset = 0;
    nghttp2_data_provider prd{};
    prd.read_callback = &H2Conn::readBody;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &prd);
  }

  // One writer at a time: a coroutine that finds a write under way leaves its output to it.
  asio::awaitable<void> flush() {
    if (closed_) co_return;
    if (writing_) {
      dirty_ = true;
      co_return;
    }
    writing_ = true;
    do {
      dirty_ = false;
      std::string out;
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        // Copied because nghttp2's buffer is valid only until the next nghttp2_session_mem_send
        // call.
        out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out.empty()) break;
      lowest_->expires_after(opt_.writeTimeout);
      auto [ec, n] = co_await write(out);
      if (ec) {
        closed_ = true;
        break;
      }
    } while (dirty_ || nghttp2_session_want_write(session_));
    writing_ = false;
  }

  asio::awaitable<std::tuple<boost::system::error_code, size_t>> write(const std::string& out) {
    co_return co_await asio::async_write(*stream_, asio::buffer(out), tuple_awaitable);
  }

  const Engine& engine_;
  const ServerOptions& opt_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, H2Stream> streams_;
  // Streams whose request has ended, collected by onFrame during a receive and emptied by
  // dispatchReady.
  std::vector<int32_t> ready_;
  beast::ssl_stream<beast::tcp_stream>* stream_ = nullptr;
  beast::tcp_stream* lowest_ = nullptr;
  static constexpr uint32_t kMaxStreams = 100;

  std::shared_ptr<HttpServer::Connection> conn_;  // keeps the stream alive for queued writes
  const std::atomic<bool>* shutting_ = nullptr;
  // Sum of the body bytes held in streams_ and not yet handed to a handler. Code that drops or
  // moves a body must subtract its size first.
  size_t bufferedBody_ = 0;
  bool goneAway_ = false;
  bool writing_ = false;
  bool dirty_ = false;
  bool closed_ = false;
};

}  // namespace

// Returns without closing the socket; tlsSession does that afterwards.
asio::awaitable<void> HttpServer::h2Session(std::shared_ptr<Connection> conn, std::string remote) {
  auto h2 = std::make_shared<H2Conn>(engine_, opt_, std::move(remote), conn);
  if (!h2->Init()) co_return;
  co_await h2->Run(shutting_);
}

}  // namespace vyn::http
