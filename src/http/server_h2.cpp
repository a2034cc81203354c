// HTTP/2 over clear text (prior knowledge): an nghttp2 server session per connection, fed
// from the socket by a reader and drained to it by a write loop, both on the connection's thread.
// Each stream is answered through the same ResponseWriter seam as HTTP/1.1.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server_impl.h"
#include "http/socket_writer.h"
#include "http/wire.h"
#include "log/log.h"

namespace tollwick::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadSize = 16384;
constexpr uint32_t kMaxConcurrentStreams = 128;
// Request bodies of a few MiB flow without waiting for many window updates.
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 4 << 20;
// Body bytes read and dropped after an early answer before the stream is reset.
constexpr std::size_t kMaxDiscard = 4 << 20;

// Rapid reset: a client that opens streams and resets them at once makes the server start work
// (a request forwarded to the upstream) that nobody waits for. A stream the client resets
// within kPrematureWindow of opening it, before its answer is out, was reset prematurely; a
// connection that reset at least half of at least kPrematureMinStreams streams so is closed
// with GOAWAY ENHANCE_YOUR_CALM.
constexpr auto kPrematureWindow = std::chrono::seconds(1);
constexpr std::size_t kPrematureMinStreams = 100;
// A route that waits on other services starts its handler at once for a request that came
// alone. Requests that came in a burst (another stream of the connection, still open, opened
// less than kHold before or after), or on a connection that reset a stream prematurely within
// the last kPrematureWindow, first wait until they are kHold old: one that is reset meanwhile
// never reaches its handler, and so never the upstream.
constexpr auto kHold = std::chrono::milliseconds(20);
// GOAWAY notices are logged once per stretch, not once per connection.
constexpr auto kCalmLogInterval = std::chrono::seconds(10);

// The PING that measures the round trip of a graceful stop.
constexpr uint8_t kStopPing[8] = {'t', 'w', '-', 's', 't', 'o', 'p', 0};
// The longest wait for that PING's answer.
constexpr auto kStopRoundTrip = std::chrono::seconds(1);

class H2Connection;

// One request/response exchange. Owned by the connection's table while nghttp2 knows the
// stream, and by its handler while that runs.
class H2Stream final : public ResponseWriter {
 public:
  H2Stream(H2Connection* conn, int32_t id, const asio::any_io_executor& ex, Worker& worker)
      : conn_(conn),
        id_(id),
        body_deadline(worker, &H2Stream::body_expired, this),
        send_deadline(worker, &H2Stream::send_expired, this),
        opened(Clock::now()),
        event_(ex) {}

  asio::awaitable<void> send(const Response& response) override;
  using ResponseWriter::start;
  asio::awaitable<bool> start(unsigned status, Headers headers, bool chunk_at_hand) override;
  // After the handler: a 500 when it gave no answer, a reset when it left its body unfinished.
  void finalize();
  asio::awaitable<bool> write(std::string_view chunk) override;
  asio::awaitable<void> finish() override;
  asio::awaitable<bool> write_last(std::string_view chunk) override;
  void abort() override;

  // The response body source: copies out what is pending, defers when nothing is.
  ssize_t read_body(uint8_t* buf, std::size_t length, uint32_t* flags);
  void wake() { event_.cancel(); }
  // Keeps the send limit running while nghttp2 has answer bytes of this stream left to take,
  // restarted when it took some (`progressed`).
  void track_send(bool progressed);

  H2Connection* conn_;
  int32_t id_;
  // The next piece of the request body; then the client taking the answer.
  Deadline body_deadline;
  Deadline send_deadline;
  Clock::time_point opened;  // its header block began
  Request request;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool policy_known = false;
  RoutePolicy policy;
  bool request_done = false;  // the client ended its side (or the body went over the limit)
  bool dispatched = false;
  std::size_t discarded = 0;   // body bytes that arrived after the request was dispatched
  bool response_sent = false;  // the end of the answer went out
  bool closed = false;         // nghttp2 closed the stream (answered, or reset by either side)
  bool reset_by_client = false;
  bool handler_running = false;
  asio::cancellation_signal cancel;

 private:
  bool gone() const;
  void submit_whole(const Response& response);
  // The client sent nothing of the body in time: the stream is reset.
  static void body_expired(void* self, Wait wait);
  // The client took nothing of the answer in time: the stream is reset and its handler
  // cancelled (a relay then stops reading and closes its upstream connection).
  static void send_expired(void* self, Wait wait);
  // Waits until `done()` holds or the stream can no longer make progress.
  template <class Done>
  asio::awaitable<void> wait_until(Done done);

  Phase phase_ = Phase::None;
  std::string data_;  // response bytes not yet taken by nghttp2
  std::size_t data_off_ = 0;
  bool eof_ = false;       // no bytes will follow data_
  bool eof_sent_ = false;  // nghttp2 took the end of the body
  bool deferred_ = false;
  asio::steady_timer event_;
};

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

class H2Connection final : public std::enable_shared_from_this<H2Connection>, public Connection {
 public:
  H2Connection(tcp::socket socket, std::shared_ptr<const ListenerShared> shared, Worker& worker,
               ConnectionSlot slot)
      : socket_(std::move(socket)),
        writer_(socket_),
        worker_(worker),
        slot_(std::move(slot)),
        read_deadline_(worker, &H2Connection::read_expired, this),
        send_deadline_(worker, &H2Connection::send_expired, this),
        shared_(std::move(shared)),
        write_event_(socket_.get_executor()),
        hold_timer_(socket_.get_executor()),
        stop_timer_(socket_.get_executor()) {
    writer_.watch_sends(send_deadline_);
    worker_.add(this);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  ~H2Connection() override {
    // Before the streams its callbacks point into.
    session_.reset();
    worker_.remove(this);
  }

  // Connection
  void stop() override;
  std::size_t cut() override;

  bool init();
  asio::awaitable<void> run(std::string initial);

  nghttp2_session* session() const { return session_.get(); }
  bool dead() const { return writer_.closed(); }
  const ListenerShared& shared() const { return *shared_; }
  const asio::any_io_executor& executor() { return socket_.get_executor(); }
  void notify_writer() {
    if (writer_waiting_) write_event_.cancel();
  }
  // Submits a response head (and body source when `with_body`); false when nghttp2 refused.
  bool submit(H2Stream& stream, unsigned status, const Headers& headers, bool length_known,
              std::size_t length, bool with_body);

  // nghttp2 callbacks.
  int on_begin_headers(const nghttp2_frame* frame);
  int on_header(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame* frame);
  int on_data_chunk(int32_t stream_id, std::string_view data);
  int on_stream_close(int32_t stream_id);
  int on_frame_send(const nghttp2_frame* frame);

 private:
  H2Stream* stream_of(int32_t id) const {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
  }
  void headers_done(H2Stream& stream);
  void make_ready(H2Stream& stream);
  asio::awaitable<void> dispatch_ready();
  // Whether a request for a route that waits on other services waits until it is kHold old
  // before its handler starts.
  bool must_hold(const H2Stream& stream, std::size_t watched_in_batch) const;
  void hold(std::shared_ptr<H2Stream> stream);
  // Starts the handlers of held requests that are old enough; waits for the next.
  void release_held();
  void start_watched(std::shared_ptr<H2Stream> stream);
  // Counts a closed stream, and ends a connection that resets most of its streams early.
  void count_closed(const H2Stream& stream);
  // The GOAWAY of a graceful stop that names the last stream served.
  void final_goaway();
  static asio::awaitable<void> run_watched(std::shared_ptr<H2Connection> self,
                                           std::shared_ptr<H2Stream> stream);
  void after_handler(H2Stream& stream, std::exception_ptr error);
  // Gathers what nghttp2 has to send and writes it, until the session wants nothing more.
  static asio::awaitable<void> write_loop(std::shared_ptr<H2Connection> self);
  void shutdown_connection();
  // Idle too long, or a header block too slow: GOAWAY, and the connection ends (an idle one
  // right here, which also makes room at the connection limit).
  static void read_expired(void* self, Wait wait);
  // The client took nothing of what was written in time.
  static void send_expired(void* self, Wait wait);

  tcp::socket socket_;
  SocketWriter writer_;
  Worker& worker_;
  // Given back when the socket is closed, which may be after the listener's coroutine for the
  // connection ended (the write loop still writing): the connection owns it.
  ConnectionSlot slot_;
  // Idle (no stream open and nothing left to write) or Head (a header block begun and not
  // ended, that of stream head_stream_).
  Deadline read_deadline_;
  Deadline send_deadline_;
  int32_t head_stream_ = 0;
  std::shared_ptr<const ListenerShared> shared_;
  std::unique_ptr<nghttp2_session, SessionDeleter> session_;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  std::vector<std::shared_ptr<H2Stream>> ready_;
  asio::steady_timer write_event_;
  bool writer_waiting_ = false;
  bool writing_ = false;  // the client has not taken all that was written yet
  std::string out_;
  // Requests waiting until they are kHold old, oldest first, and the end of that wait.
  std::deque<std::shared_ptr<H2Stream>> held_;
  asio::steady_timer hold_timer_;
  // Streams closed, and those among them that the client reset prematurely.
  std::size_t closed_streams_ = 0;
  std::size_t premature_resets_ = 0;
  Clock::time_point last_premature_{};
  bool calmed_ = false;  // closed for resetting too many
  // A graceful stop: the notice was sent, the longest wait for the PING's answer, the GOAWAY
  // that ends it was sent.
  bool stopping_ = false;
  asio::steady_timer stop_timer_;
  bool final_goaway_sent_ = false;
  // Scratch for one response head.
  std::vector<nghttp2_nv> nva_;
  std::vector<std::string> lowered_;
};

// ---- the stream's writer side

bool H2Stream::gone() const { return closed || conn_->dead(); }

void H2Stream::track_send(bool progressed) {
  const bool pending = data_off_ < data_.size() || (eof_ && !eof_sent_);
  if (!pending || closed) {
    send_deadline.disarm();
  } else if (progressed || send_deadline.wait() == Wait::None) {
    send_deadline.arm(Wait::Send);
  }
}

void H2Stream::body_expired(void* self, Wait) {
  auto* stream = static_cast<H2Stream*>(self);
  if (stream->closed || stream->conn_->dead()) return;
  nghttp2_submit_rst_stream(stream->conn_->session(), NGHTTP2_FLAG_NONE, stream->id_,
                            NGHTTP2_CANCEL);
  stream->conn_->notify_writer();
}

void H2Stream::send_expired(void* self, Wait) {
  auto* stream = static_cast<H2Stream*>(self);
  stream->phase_ = Phase::Aborted;  // nothing more of this answer goes out
  if (!stream->gone()) {
    nghttp2_submit_rst_stream(stream->conn_->session(), NGHTTP2_FLAG_NONE, stream->id_,
                              NGHTTP2_CANCEL);
  }
  if (stream->handler_running) stream->cancel.emit(asio::cancellation_type::terminal);
  stream->wake();
  stream->conn_->notify_writer();
}

template <class Done>
asio::awaitable<void> H2Stream::wait_until(Done done) {
  while (!done() && !gone()) {
    event_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await event_.async_wait(use_tuple);
    // Cancelled from outside (the handler's own cancellation) rather than woken by progress.
    if (ec && !done() && !gone() &&
        (co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none) {
      co_return;
    }
  }
}

asio::awaitable<void> H2Stream::send(const Response& response) {
  submit_whole(response);
  co_return;
}

void H2Stream::finalize() {
  if (phase_ == Phase::None) {
    static const Response kInternalError{500, {}, {}};
    submit_whole(kInternalError);
  } else if (phase_ == Phase::Streaming) {
    abort();
  }
}

void H2Stream::submit_whole(const Response& response) {
  if (phase_ != Phase::None || gone()) return;
  phase_ = Phase::Whole;
  const bool bodiless = status_has_no_body(response.status);
  const bool with_body = !bodiless && !response.body.empty() && request.method != "HEAD";
  if (with_body) {
    data_.assign(response.body);
    data_off_ = 0;
    eof_ = true;
    track_send(true);
  }
  conn_->submit(*this, response.status, response.headers, !bodiless, response.body.size(),
                with_body);
  conn_->notify_writer();
}

// The connection's writer gathers frames anyway: a head never waits for the first chunk.
asio::awaitable<bool> H2Stream::start(unsigned status, Headers headers, bool /*chunk_at_hand*/) {
  if (phase_ != Phase::None || gone()) co_return false;
  phase_ = Phase::Streaming;
  const bool with_body = request.method != "HEAD" && !status_has_no_body(status);
  if (!with_body) eof_ = eof_sent_ = true;
  const bool ok = conn_->submit(*this, status, headers, false, 0, with_body);
  conn_->notify_writer();
  co_return ok && !gone();
}

asio::awaitable<bool> H2Stream::write(std::string_view chunk) {
  if (phase_ != Phase::Streaming || gone()) co_return false;
  if (chunk.empty() || eof_) co_return true;
  data_.assign(chunk);
  data_off_ = 0;
  track_send(true);
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(conn_->session(), id_);
  }
  conn_->notify_writer();
  // Back-pressure: the next chunk waits until nghttp2 took this one (flow control allowing).
  co_await wait_until([this] { return data_off_ == data_.size(); });
  co_return data_off_ == data_.size() && !gone();
}

asio::awaitable<void> H2Stream::finish() { co_await write_last({}); }

asio::awaitable<bool> H2Stream::write_last(std::string_view chunk) {
  if (phase_ != Phase::Streaming || gone()) co_return false;
  phase_ = Phase::Finished;
  // The last bytes and the end of the stream in one DATA frame where flow control allows.
  if (!eof_) {
    data_.assign(chunk);
    data_off_ = 0;
    eof_ = true;
  }
  track_send(true);
  if (deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(conn_->session(), id_);
  }
  conn_->notify_writer();
  co_await wait_until([this] { return eof_sent_; });
  co_return eof_sent_ && !gone();
}

void H2Stream::abort() {
  // A complete answer is not taken back.
  if (phase_ == Phase::Whole || phase_ == Phase::Finished || phase_ == Phase::Aborted) return;
  phase_ = Phase::Aborted;
  if (gone()) return;
  nghttp2_submit_rst_stream(conn_->session(), NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
  conn_->notify_writer();
}

ssize_t H2Stream::read_body(uint8_t* buf, std::size_t length, uint32_t* flags) {
  const std::size_t n = std::min(length, data_.size() - data_off_);
  if (n > 0) std::memcpy(buf, data_.data() + data_off_, n);
  data_off_ += n;
  if (data_off_ == data_.size()) {
    if (eof_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      eof_sent_ = true;
      data_.clear();
      data_off_ = 0;
    } else if (n == 0) {
      deferred_ = true;
      track_send(false);
      return NGHTTP2_ERR_DEFERRED;
    }
    wake();  // a write() waiting for its chunk to be taken
  }
  track_send(n > 0);
  return static_cast<ssize_t>(n);
}

// ---- nghttp2 glue

ssize_t read_body_cb(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                     nghttp2_data_source* source, void*) {
  return static_cast<H2Stream*>(source->ptr)->read_body(buf, length, flags);
}

H2Connection* conn_of(void* user_data) { return static_cast<H2Connection*>(user_data); }

int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return conn_of(user_data)->on_begin_headers(frame);
}

int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                 const uint8_t* value, size_t valuelen, uint8_t, void* user_data) {
  return conn_of(user_data)->on_header(
      frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
      std::string_view(reinterpret_cast<const char*>(value), valuelen));
}

int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return conn_of(user_data)->on_frame_recv(frame);
}

int on_data_chunk_recv_cb(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                          size_t len, void* user_data) {
  return conn_of(user_data)->on_data_chunk(
      stream_id, std::string_view(reinterpret_cast<const char*>(data), len));
}

int on_stream_close_cb(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
  return conn_of(user_data)->on_stream_close(stream_id);
}

int on_frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return conn_of(user_data)->on_frame_send(frame);
}

struct Callbacks {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_option* option = nullptr;
  Callbacks() {
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers_cb);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header_cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk_recv_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close_cb);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send_cb);
    nghttp2_option_new(&option);
    // Ends the session for a client that does not send the preface or floods control frames.
    nghttp2_option_set_max_outbound_ack(option, 1000);
  }
  ~Callbacks() {
    nghttp2_session_callbacks_del(cbs);
    nghttp2_option_del(option);
  }
};

const Callbacks& callbacks() {
  static const Callbacks c;
  return c;
}

bool H2Connection::init() {
  nghttp2_session* s = nullptr;
  if (nghttp2_session_server_new2(&s, callbacks().cbs, this, callbacks().option) != 0) {
    return false;
  }
  session_.reset(s);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(shared_->options.header_limit)},
  };
  if (nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) {
    return false;
  }
  nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

int H2Connection::on_begin_headers(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream =
      std::make_shared<H2Stream>(this, frame->hd.stream_id, socket_.get_executor(), worker_);
  nghttp2_session_set_stream_user_data(session_.get(), frame->hd.stream_id, stream.get());
  streams_.emplace(frame->hd.stream_id, std::move(stream));
  // The connection is no longer idle; the header block must end in time.
  read_deadline_.arm(Wait::Head);
  head_stream_ = frame->hd.stream_id;
  return 0;
}

int H2Connection::on_header(const nghttp2_frame* frame, std::string_view name,
                            std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Stream* stream = stream_of(frame->hd.stream_id);
  if (!stream) return 0;
  // Counted as HTTP/2 counts header list sizes (name, value and 32 bytes per field).
  stream->head_bytes += name.size() + value.size() + 32;
  if (stream->head_bytes > shared_->options.header_limit) {
    stream->head_too_large = true;
    return 0;
  }
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      stream->request.method.assign(value);
    } else if (name == ":path") {
      stream->request.path.assign(request_path(value));
      stream->request.query.assign(request_query(value));
    }
    return 0;
  }
  stream->request.headers.push_back({std::string(name), std::string(value)});
  return 0;
}

void H2Connection::headers_done(H2Stream& stream) {
  stream.policy = shared_->policy_for(stream.request.path);
  stream.policy_known = true;
  if (stream.head_too_large) {
    make_ready(stream);
    return;
  }
  if (const auto* length = stream.request.header("content-length")) {
    std::size_t n = 0;
    const auto* end = length->data() + length->size();
    if (std::from_chars(length->data(), end, n).ptr == end && stream.policy.body_limit) {
      if (n > *stream.policy.body_limit) {
        // Announced beyond the limit: answered without reading the body.
        stream.request.body_state = BodyState::TooLarge;
        make_ready(stream);
      } else {
        stream.request.body.reserve(n);
      }
    }
  }
}

void H2Connection::make_ready(H2Stream& stream) {
  stream.body_deadline.disarm();
  if (stream.dispatched) return;
  stream.dispatched = true;
  ready_.push_back(streams_.at(stream.id_));
}

int H2Connection::on_frame_recv(const nghttp2_frame* frame) {
  H2Stream* stream = nullptr;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA: stream = stream_of(frame->hd.stream_id); break;
    case NGHTTP2_RST_STREAM:
      // Told before the stream is closed.
      if (H2Stream* reset = stream_of(frame->hd.stream_id)) reset->reset_by_client = true;
      return 0;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && stopping_ &&
          std::memcmp(frame->ping.opaque_data, kStopPing, sizeof kStopPing) == 0) {
        final_goaway();
      }
      return 0;
    default: return 0;
  }
  if (!stream) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !stream->policy_known) {
    if (head_stream_ == stream->id_) {
      if (read_deadline_.wait() == Wait::Head) read_deadline_.disarm();
      head_stream_ = 0;
    }
    headers_done(*stream);
    // A body follows: each of its pieces must come in time.
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !stream->dispatched) {
      stream->body_deadline.arm(Wait::Body);
    }
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->request_done = true;
    make_ready(*stream);
  }
  return 0;
}

int H2Connection::on_data_chunk(int32_t stream_id, std::string_view data) {
  H2Stream* stream = stream_of(stream_id);
  if (!stream) return 0;
  if (stream->dispatched) {
    // The answer did not wait for this body (too large). Some clients (curl 7.88) drop an
    // answer whose stream is reset while they still send, so the rest is read and dropped,
    // up to a bound past which the stream is reset after all.
    stream->discarded += data.size();
    if (stream->response_sent && stream->discarded > kMaxDiscard && !stream->closed) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }
  stream->body_deadline.arm(Wait::Body);
  if (!stream->policy.body_limit) return 0;
  if (stream->request.body.size() + data.size() > *stream->policy.body_limit) {
    stream->request.body_state = BodyState::TooLarge;
    make_ready(*stream);
    return 0;
  }
  stream->request.body.append(data);
  return 0;
}

int H2Connection::on_stream_close(int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  H2Stream& stream = *it->second;
  stream.closed = true;
  // A header block that nghttp2 refused (a connection-specific field, no :path) ends here
  // without ever being received whole: its limit ends with it.
  if (head_stream_ == stream_id) {
    if (read_deadline_.wait() == Wait::Head) read_deadline_.disarm();
    head_stream_ = 0;
  }
  // A reset by the client, or the end of an exchange: either way the handler has no one to
  // answer any more.
  stream.body_deadline.disarm();
  stream.send_deadline.disarm();
  if (stream.handler_running) stream.cancel.emit(asio::cancellation_type::terminal);
  stream.wake();
  count_closed(stream);
  streams_.erase(it);
  if (streams_.empty() && !writing_ && read_deadline_.wait() == Wait::None) {
    read_deadline_.arm(Wait::Idle);
  }
  return 0;
}

int H2Connection::on_frame_send(const nghttp2_frame* frame) {
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    if (H2Stream* stream = stream_of(frame->hd.stream_id)) stream->response_sent = true;
  }
  return 0;
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

bool H2Connection::submit(H2Stream& stream, unsigned status, const Headers& headers,
                          bool length_known, std::size_t length, bool with_body) {
  if (status < 100 || status > 999) status = 500;
  std::array<char, 4> status_text{};
  std::to_chars(status_text.data(), status_text.data() + 3, status);
  std::array<char, 24> length_text{};
  const auto length_end =
      std::to_chars(length_text.data(), length_text.data() + length_text.size(), length).ptr;

  nva_.clear();
  lowered_.clear();
  lowered_.reserve(headers.size());
  nva_.push_back(make_nv(":status", std::string_view(status_text.data(), 3)));
  auto add = [&](const Header& h) {
    if (!is_writable_header(h)) return;
    std::string_view name = h.name;
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      lowered_.emplace_back();
      assign_ascii_lower(lowered_.back(), name);
      name = lowered_.back();
    }
    if (is_connection_header(name)) return;
    nva_.push_back(make_nv(name, h.value));
  };
  for (const auto& h : headers) add(h);
  for (const auto& h : shared_->h2_common) nva_.push_back(make_nv(h.name, h.value));
  if (length_known) {
    nva_.push_back(
        make_nv("content-length",
                std::string_view(length_text.data(),
                                 static_cast<std::size_t>(length_end - length_text.data()))));
  }
  nva_.push_back(make_nv("date", http_date()));

  shared_->options.metrics.count_answer(status);
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_body_cb;
  const int rv = nghttp2_submit_response(session_.get(), stream.id_, nva_.data(), nva_.size(),
                                         with_body ? &provider : nullptr);
  return rv == 0;
}

// ---- handlers

void H2Connection::after_handler(H2Stream& stream, std::exception_ptr error) {
  stream.handler_running = false;
  if (!stream.closed && !dead()) log_failure("request handler", error);
}

asio::awaitable<void> H2Connection::run_watched(std::shared_ptr<H2Connection> self,
                                                std::shared_ptr<H2Stream> stream) {
  std::exception_ptr error;
  try {
    co_await self->shared_->options.handler(stream->request, *stream);
  } catch (...) {
    error = std::current_exception();
  }
  self->after_handler(*stream, error);
  stream->finalize();
  self->notify_writer();
}

asio::awaitable<void> H2Connection::dispatch_ready() {
  while (!ready_.empty() && !dead()) {
    auto batch = std::move(ready_);
    ready_.clear();
    std::size_t watched = 0;
    for (const auto& stream : batch) watched += stream->policy.watch_client ? 1 : 0;
    for (auto& stream : batch) {
      if (stream->closed || dead()) continue;
      if (stream->head_too_large) {
        static const Response kTooLarge{431, {}, {}};
        co_await stream->send(kTooLarge);
        continue;
      }
      if (stream->policy.watch_client) {
        if (must_hold(*stream, watched)) {
          hold(std::move(stream));
        } else {
          start_watched(std::move(stream));
        }
        continue;
      }
      // A route that answers at once runs right here, between two reads.
      stream->handler_running = true;
      std::exception_ptr error;
      try {
        co_await shared_->options.handler(stream->request, *stream);
      } catch (...) {
        error = std::current_exception();
      }
      after_handler(*stream, error);
      stream->finalize();
    }
  }
  notify_writer();
}

void H2Connection::start_watched(std::shared_ptr<H2Stream> stream) {
  stream->handler_running = true;
  // The completion keeps the stream, whose signal the coroutine's cancellation state lives
  // in, until the spawned coroutine has entirely finished.
  auto slot = stream->cancel.slot();
  auto keep = stream;
  asio::co_spawn(executor(), run_watched(shared_from_this(), std::move(stream)),
                 asio::bind_cancellation_slot(slot, [keep](std::exception_ptr) {}));
}

bool H2Connection::must_hold(const H2Stream& stream, std::size_t watched_in_batch) const {
  // The common case, one request at a time, decides without reading the clock.
  if (watched_in_batch > 1) return true;
  if (premature_resets_ > 0 && stream.opened - last_premature_ < kPrematureWindow) return true;
  if (streams_.size() < 2) return false;
  for (const auto& [id, other] : streams_) {
    if (other.get() == &stream) continue;
    const auto apart = other->opened > stream.opened ? other->opened - stream.opened
                                                     : stream.opened - other->opened;
    if (apart < kHold) return true;
  }
  return false;
}

void H2Connection::hold(std::shared_ptr<H2Stream> stream) {
  held_.push_back(std::move(stream));
  if (held_.size() > 1) return;  // the timer already waits for an older one
  hold_timer_.expires_at(held_.front()->opened + kHold);
  hold_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->release_held();
  });
}

void H2Connection::release_held() {
  if (dead()) return;
  const auto now = Clock::now();
  while (!held_.empty() && held_.front()->opened + kHold <= now) {
    auto stream = std::move(held_.front());
    held_.pop_front();
    if (!stream->closed) start_watched(std::move(stream));
  }
  if (!held_.empty()) {
    hold_timer_.expires_at(held_.front()->opened + kHold);
    hold_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->release_held();
    });
  }
  notify_writer();
}

void H2Connection::count_closed(const H2Stream& stream) {
  ++closed_streams_;
  // A client that resets a stream once its answer is out (to stop sending a body nobody reads)
  // asked for nothing in vain.
  if (!stream.reset_by_client || stream.response_sent) return;
  const auto now = Clock::now();
  if (now - stream.opened >= kPrematureWindow) return;
  ++premature_resets_;
  last_premature_ = now;
  if (closed_streams_ < kPrematureMinStreams || premature_resets_ * 2 < closed_streams_ ||
      calmed_ || dead()) {
    return;
  }
  // The GOAWAY ends the session, which then takes no further stream.
  calmed_ = true;
  nghttp2_session_terminate_session(session_.get(), NGHTTP2_ENHANCE_YOUR_CALM);
  notify_writer();
  thread_local Clock::time_point last_log = now - kCalmLogInterval;
  thread_local std::size_t calmed = 0;
  ++calmed;
  if (now - last_log >= kCalmLogInterval) {
    log::server().warn(
        "h2c connections closed with ENHANCE_YOUR_CALM, most of their streams reset within a "
        "second of opening: {} (the last: {} of {} streams)",
        calmed, premature_resets_, closed_streams_);
    last_log = now;
    calmed = 0;
  }
}

// ---- the connection

void H2Connection::read_expired(void* self, Wait wait) {
  auto* conn = static_cast<H2Connection*>(self);
  if (conn->dead()) return;
  nghttp2_session_terminate_session(conn->session_.get(), NGHTTP2_NO_ERROR);
  if (wait != Wait::Idle || conn->writing_) {
    conn->notify_writer();
    return;
  }
  // Idle: the write loop has nothing in hand, so the GOAWAY goes out right here, as far as the
  // socket takes it, and the connection closes.
  std::string goaway;
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(conn->session_.get(), &data);
    if (n <= 0) break;
    goaway.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  error_code ignored;
  conn->writer_.write_now(asio::buffer(goaway), ignored);
  conn->shutdown_connection();
}

void H2Connection::send_expired(void* self, Wait) {
  static_cast<H2Connection*>(self)->shutdown_connection();
}

void H2Connection::stop() {
  if (dead() || !session_ || stopping_) return;
  stopping_ = true;
  // A GOAWAY that names no last stream tells the client to open no more, while streams it
  // sent before it saw this are still taken. One round trip later, measured by a PING (or
  // after at most a second), the GOAWAY that names the last stream taken follows; once the
  // streams up to it are answered, the session wants neither to read nor to write, and the
  // write loop ends the connection.
  nghttp2_submit_shutdown_notice(session_.get());
  nghttp2_submit_ping(session_.get(), NGHTTP2_FLAG_NONE, kStopPing);
  notify_writer();
  stop_timer_.expires_after(kStopRoundTrip);
  stop_timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->final_goaway();
  });
}

void H2Connection::final_goaway() {
  if (final_goaway_sent_ || dead()) return;
  final_goaway_sent_ = true;
  stop_timer_.cancel();
  nghttp2_submit_goaway(session_.get(), NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_.get()), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  notify_writer();
}

std::size_t H2Connection::cut() {
  std::size_t in_flight = 0;
  for (const auto& [id, stream] : streams_) {
    if (!stream->response_sent) ++in_flight;
  }
  shutdown_connection();
  return in_flight;
}

void H2Connection::shutdown_connection() {
  // Once, whoever gets here first: the reader, the write loop, or a failed write.
  if (!writer_.close()) return;
  slot_.release();
  for (auto& [id, stream] : streams_) {
    if (stream->handler_running) stream->cancel.emit(asio::cancellation_type::terminal);
    stream->wake();
  }
  held_.clear();
  hold_timer_.cancel();
  stop_timer_.cancel();
  notify_writer();
}

asio::awaitable<void> H2Connection::write_loop(std::shared_ptr<H2Connection> self) {
  nghttp2_session* s = self->session_.get();
  while (!self->dead()) {
    self->out_.clear();
    while (self->out_.size() < kMaxGathered) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(s, &data);
      if (n <= 0) break;  // nothing more, or a fatal error (the session then wants nothing)
      self->out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!self->out_.empty()) {
      error_code ec;
      const std::size_t taken = self->writer_.write_now(asio::buffer(self->out_), ec);
      if (ec) break;
      if (taken < self->out_.size()) {
        // The client takes the rest later: until it has, the connection is not idle.
        self->writing_ = true;
        if (self->read_deadline_.wait() == Wait::Idle) self->read_deadline_.disarm();
        ec = co_await self->writer_.write(asio::buffer(self->out_) + taken);
        self->writing_ = false;
        if (ec) break;
        if (self->streams_.empty() && self->read_deadline_.wait() == Wait::None) {
          self->read_deadline_.arm(Wait::Idle);
        }
      }
      continue;
    }
    if (!nghttp2_session_want_read(s) && !nghttp2_session_want_write(s)) break;
    self->writer_waiting_ = true;
    self->write_event_.expires_at(asio::steady_timer::time_point::max());
    co_await self->write_event_.async_wait(use_tuple);
    self->writer_waiting_ = false;
  }
  self->shutdown_connection();
}

asio::awaitable<void> H2Connection::run(std::string initial) {
  auto self = shared_from_this();
  read_deadline_.arm(Wait::Idle);
  asio::co_spawn(executor(), write_loop(self), asio::detached);
  std::vector<char> buffer(kReadSize);
  std::string_view pending = initial;
  for (;;) {
    if (!pending.empty()) {
      const ssize_t rv = nghttp2_session_mem_recv(
          session_.get(), reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
      if (rv < 0) {
        // Not HTTP/2 after all, or a fatal protocol error: say so (GOAWAY) and let the
        // writer end the connection once that is out.
        nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
        notify_writer();
        co_return;
      }
      co_await dispatch_ready();
    }
    notify_writer();
    if (dead() || !nghttp2_session_want_read(session_.get())) co_return;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) {
      shutdown_connection();
      co_return;
    }
    pending = std::string_view(buffer.data(), n);
  }
}

}  // namespace

asio::awaitable<void> serve_h2(tcp::socket socket, std::string initial,
                               std::shared_ptr<const ListenerShared> shared, Worker& worker,
                               ConnectionSlot& slot) {
  const metrics::GaugeHold open(shared->options.metrics.h2c_connections);
  auto conn =
      std::make_shared<H2Connection>(std::move(socket), std::move(shared), worker, std::move(slot));
  if (!conn->init()) co_return;
  if (worker.stopping()) conn->stop();
  co_await conn->run(std::move(initial));
}

}  // namespace tollwick::http::detail
