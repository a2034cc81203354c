// HTTP/1.1 connections: keep-alive, pipelining, 100-continue, chunked streaming, and a watch
// on the client while a slow handler runs.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/drain_aware_read.h"
#include "http/server_impl.h"
#include "http/socket_writer.h"
#include "http/wire.h"

namespace tollwick::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Bytes read per call while waiting for a request head; bodies are read in larger pieces.
constexpr std::size_t kHeadRead = 4096;
constexpr std::size_t kBodyRead = 65536;
// While a watched handler runs, pipelined bytes are kept up to this much; past it the watch
// stops (the next request waits in the socket).
constexpr std::size_t kMaxPipelined = 65536;
// A whole response body longer than this is written from the caller's buffer, not copied.
constexpr std::size_t kCopyLimit = 16384;
// A buffer or body kept between requests is released when it grew past this.
constexpr std::size_t kKeepCapacity = 65536;
// Closing after an error answer: unread request bytes are drained for at most this long, so
// the client reads the answer instead of a reset.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

// Fills a Request straight from Beast's parser, with no field container in between. Header
// slots of the previous request are reused, so a client that repeats its headers costs no
// allocation.
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {}

  int version() const { return version_; }
  bool is_head() const { return is_head_; }
  bool expects_continue() const { return expect_continue_; }
  bool too_large() const { return too_large_; }

  // Set once the head is done, before the body is parsed.
  void set_body_policy(std::optional<std::size_t> limit) { limit_ = limit; }

 private:
  void on_request_impl(beast::http::verb method, beast::string_view method_str,
                       beast::string_view target, int version, error_code&) override {
    request_.method.assign(method_str.data(), method_str.size());
    is_head_ = method == beast::http::verb::head;
    version_ = version;
    const std::string_view text(target.data(), target.size());
    request_.path.assign(request_path(text));
    request_.query.assign(request_query(text));
  }

  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(beast::http::field field, beast::string_view name_text,
                     beast::string_view value_text, error_code&) override {
    const std::string_view name(name_text.data(), name_text.size());
    const std::string_view value(value_text.data(), value_text.size());
    if (used_ < request_.headers.size()) {
      auto& h = request_.headers[used_];
      assign_ascii_lower(h.name, name);
      h.value.assign(value);
    } else {
      Header h;
      assign_ascii_lower(h.name, name);
      h.value.assign(value);
      request_.headers.push_back(std::move(h));
    }
    ++used_;
    if (field == beast::http::field::expect && ascii_iequals(value, "100-continue")) {
      expect_continue_ = true;
    } else if (field == beast::http::field::host) {
      ++hosts_;
    } else if (field == beast::http::field::transfer_encoding) {
      transfer_encoding_ = true;
      // Fields of a list combine: the final coding is the last element of the last field
      // that has one.
      if (const auto last = last_list_element(value); !last.empty()) {
        chunked_last_ = ascii_iequals(last, "chunked");
      }
    }
  }

  void on_header_impl(error_code& ec) override {
    request_.headers.resize(used_);
    // A body whose length cannot be known (a final coding other than chunked) would be read as
    // no body, and its bytes as the next request; a request without one Host is malformed
    // (HTTP/1.0 had no Host). Either is refused, and the connection closed.
    if ((transfer_encoding_ && !chunked_last_) || hosts_ > 1 || (hosts_ == 0 && version_ >= 11)) {
      ec = beast::http::error::bad_field;
    }
  }

  // The last non-empty element of a comma-separated list, without parameters or blanks.
  static std::string_view last_list_element(std::string_view list) {
    const auto trim = [](std::string_view t) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      return t;
    };
    while (!list.empty()) {
      const auto comma = list.rfind(',');
      std::string_view element = comma == std::string_view::npos ? list : list.substr(comma + 1);
      element = trim(element.substr(0, element.find(';')));
      if (!element.empty()) return element;
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
    return {};
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The whole body is kept, so room for it is taken once (never beyond the limit).
    if (limit_ && length && *length <= *limit_) request_.body.reserve(*length);
  }

  std::size_t take(std::string_view piece, error_code& ec) {
    if (!limit_) return piece.size();  // the route ignores bodies
    if (request_.body.size() + piece.size() > *limit_) {
      too_large_ = true;
      ec = beast::http::error::body_limit;
      return 0;
    }
    request_.body.append(piece);
    return piece.size();
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    return take(std::string_view(body.data(), body.size()), ec);
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return take(std::string_view(body.data(), body.size()), ec);
  }

  void on_finish_impl(error_code&) override {}

  Request& request_;
  std::size_t used_ = 0;
  int version_ = 11;
  bool is_head_ = false;
  bool expect_continue_ = false;
  bool too_large_ = false;
  int hosts_ = 0;
  bool transfer_encoding_ = false;
  bool chunked_last_ = false;
  std::optional<std::size_t> limit_;
};

// Where a connection is in the life of a request. run() takes one stage at a time; each
// returns the stage that follows, so every wait of the connection belongs to one stage.
enum class Stage {
  Head,     // reading a request head; a kept-alive connection waits here for its next request
  Body,     // reading the body of the request whose head was read
  Handler,  // the route's handler answers
  Respond,  // the handler returned: the answer is completed, then the connection kept or closed
  Closed,   // the connection is over
};

// What the session knows of the request being answered.
struct Exchange {
  RoutePolicy policy;
  Phase phase = Phase::None;  // how far the answer went
  bool keep_alive = true;     // the connection stays open after the answer
  bool is_head = false;       // a HEAD request: answers carry no body
  bool http10 = false;        // HTTP/1.0: no chunks, no 100 Continue
};

// One HTTP/1.1 connection. Lives in serve_h1's frame; a watched handler runs as its own
// coroutine but always ends before the session does.
class H1Session final : public ResponseWriter, public Connection {
 public:
  H1Session(tcp::socket socket, std::string initial, std::shared_ptr<const ListenerShared> shared,
            Worker& worker, ConnectionSlot& slot)
      : socket_(std::move(socket)),
        writer_(socket_),
        read_deadline_(worker, &H1Session::read_expired, this),
        send_deadline_(worker, &H1Session::send_expired, this),
        shared_(std::move(shared)),
        worker_(worker),
        slot_(slot),
        done_event_(socket_.get_executor()) {
    writer_.watch_sends(send_deadline_);
    auto space = buffer_.prepare(std::max(initial.size(), kHeadRead));
    std::memcpy(space.data(), initial.data(), initial.size());
    buffer_.commit(initial.size());
    worker_.add(this);
    if (worker_.stopping()) stop();
  }
  H1Session(const H1Session&) = delete;
  H1Session& operator=(const H1Session&) = delete;
  ~H1Session() override { worker_.remove(this); }

  // Connection
  void stop() override;
  std::size_t cut() override;

  asio::awaitable<void> run();

  // ResponseWriter
  asio::awaitable<void> send(const Response& response) override;
  using ResponseWriter::start;
  asio::awaitable<bool> start(unsigned status, Headers headers, bool chunk_at_hand) override;
  asio::awaitable<bool> write(std::string_view chunk) override;
  asio::awaitable<void> finish() override;
  asio::awaitable<bool> write_last(std::string_view chunk) override;
  void abort() override;

 private:
  // The stages.
  asio::awaitable<Stage> read_head();
  asio::awaitable<Stage> read_body();
  asio::awaitable<Stage> handle();
  asio::awaitable<Stage> respond();

  // Parses what the buffer holds, as far as the parser goes (the head, or with eager() the
  // whole message). Needing more bytes is no failure: they are read next.
  error_code parse_buffered(RequestParser& parser);
  asio::awaitable<void> run_watched();
  asio::awaitable<void> call_handler();
  // A handler that is not watched answers before anything is written: a whole response then
  // waits in out_, to be gathered with the answers to pipelined requests.
  bool deferring() const { return stage_ == Stage::Handler && !exchange_.policy.watch_client; }
  // Writes out_ (false when the connection failed).
  asio::awaitable<bool> flush();
  // Writes out_ (a head or chunk waiting there) followed by `chunk` as one chunk of the body,
  // and the terminating chunk when `last`: one gathered write.
  asio::awaitable<bool> write_chunk(std::string_view chunk, bool last);
  void release_out();
  asio::awaitable<Stage> answer_error_and_close(unsigned status);
  asio::awaitable<void> linger_and_close();
  Stage close();
  void reset_request();
  // Arms the read deadline for `wait` and reads into the buffer.
  asio::awaitable<std::tuple<error_code, std::size_t>> read_within(Wait wait, std::size_t size);
  // A read deadline fell due: the pending read ends, and the stage that waited sees why. An
  // idle connection is closed right here.
  static void read_expired(void* self, Wait wait);
  // A write made no progress in time: the connection ends, and with it a watched handler's
  // writes.
  static void send_expired(void* self, Wait wait);

  tcp::socket socket_;
  SocketWriter writer_;
  Deadline read_deadline_;
  Deadline send_deadline_;
  Wait expired_ = Wait::None;  // the read deadline that ended the last read
  std::shared_ptr<const ListenerShared> shared_;
  Worker& worker_;
  ConnectionSlot& slot_;
  bool stopping_ = false;  // the listener stops: no request after the one in hand
  bool idle_ = false;      // waiting for a request with nothing of it received
  beast::flat_buffer buffer_;
  std::string out_;  // answer bytes not yet written
  Request request_;
  std::optional<RequestParser> parser_;  // of the request being read or answered
  Stage stage_ = Stage::Head;
  Exchange exchange_;

  // A watched handler.
  asio::cancellation_signal handler_cancel_;
  asio::cancellation_signal read_cancel_;
  asio::steady_timer done_event_;
};

void H1Session::read_expired(void* self, Wait wait) {
  auto* session = static_cast<H1Session*>(self);
  session->expired_ = wait;
  if (wait == Wait::Idle) {
    // Nothing to answer: closed at once, which also makes room at the connection limit.
    session->close();
    return;
  }
  error_code ignored;
  session->socket_.cancel(ignored);
}

void H1Session::send_expired(void* self, Wait) { static_cast<H1Session*>(self)->close(); }

asio::awaitable<std::tuple<error_code, std::size_t>> H1Session::read_within(Wait wait,
                                                                            std::size_t size) {
  if (read_deadline_.wait() != wait) read_deadline_.arm(wait);
  expired_ = Wait::None;
  // Waiting for the next request is most of a keep-alive connection's life: this read
  // skips the attempt that would fail right after an answer (see drain_aware_read.h).
  auto [ec, n] = co_await async_read_drain_aware(socket_, buffer_.prepare(size), use_tuple);
  if (!ec) buffer_.commit(n);
  co_return std::tuple{ec, n};
}

void H1Session::stop() {
  stopping_ = true;
  // An answer not yet begun says "connection: close"; respond() closes after it.
  exchange_.keep_alive = false;
  if (idle_) close();
}

std::size_t H1Session::cut() {
  const bool in_flight = stage_ != Stage::Head || buffer_.size() > 0;
  close();
  // A watched handler waiting on another service (a stream relay) is not woken by the
  // socket's end: it is cancelled, as when the client goes away.
  handler_cancel_.emit(asio::cancellation_type::terminal);
  return in_flight ? 1 : 0;
}

void H1Session::reset_request() {
  request_.method.clear();
  request_.path.clear();
  request_.query.clear();
  // Header slots stay for reuse; the parser trims them to the new count.
  if (request_.body.capacity() > kKeepCapacity) {
    std::string().swap(request_.body);
  } else {
    request_.body.clear();
  }
  request_.body_state = BodyState::Complete;
  request_.body_error.clear();
}

Stage H1Session::close() {
  writer_.close();
  slot_.release();
  return Stage::Closed;
}

void H1Session::release_out() {
  if (out_.capacity() > kKeepCapacity) {
    std::string().swap(out_);
  } else {
    out_.clear();
  }
}

asio::awaitable<bool> H1Session::flush() {
  if (out_.empty()) co_return !writer_.closed();
  const error_code ec = co_await writer_.write(asio::buffer(out_));
  release_out();
  co_return !ec;
}

asio::awaitable<void> H1Session::send(const Response& response) {
  if (exchange_.phase != Phase::None || writer_.closed()) co_return;
  exchange_.phase = Phase::Whole;
  shared_->options.metrics.count_answer(response.status);
  const bool bodiless = status_has_no_body(response.status);
  append_head(out_, response.status, response.headers, shared_->h1_common,
              bodiless ? BodyFraming::None : BodyFraming::Length, response.body.size(),
              !exchange_.keep_alive, exchange_.http10 && exchange_.keep_alive);
  const bool with_body = !exchange_.is_head && !bodiless;
  if (with_body && response.body.size() > kCopyLimit && !deferring()) {
    // A large body (a relayed upstream answer) goes out from where it lies, gathered with the
    // head into one write, rather than copied behind it: the caller keeps `response` alive
    // while this is awaited.
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(out_), asio::buffer(response.body)};
    co_await writer_.write(pieces);
    release_out();
    co_return;
  }
  if (with_body) out_.append(response.body);
  if (!deferring() || out_.size() > kMaxGathered) co_await flush();
}

asio::awaitable<bool> H1Session::start(unsigned status, Headers headers, bool chunk_at_hand) {
  if (exchange_.phase != Phase::None || writer_.closed()) co_return false;
  exchange_.phase = Phase::Streaming;
  shared_->options.metrics.count_answer(status);
  // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
  if (exchange_.http10) exchange_.keep_alive = false;
  append_head(out_, status, headers, shared_->h1_common,
              exchange_.http10 ? BodyFraming::None : BodyFraming::Chunked, 0, !exchange_.keep_alive,
              false);
  // A HEAD request gets no chunks, so nothing would carry a held head out.
  if (chunk_at_hand && !exchange_.is_head) co_return true;
  co_return co_await flush();
}

asio::awaitable<bool> H1Session::write_chunk(std::string_view chunk, bool last) {
  std::array<char, 20> size_line{};
  std::size_t size_len = 0;
  const bool chunked = !exchange_.http10;
  if (chunked && !chunk.empty()) size_len = chunk_size_line(chunk.size(), size_line.data());
  const std::string_view end = chunk.empty() ? "" : "\r\n";
  const std::string_view terminator = last ? "0\r\n\r\n" : "";
  const std::array<asio::const_buffer, 5> pieces{
      asio::buffer(out_), asio::buffer(size_line.data(), size_len),
      asio::buffer(chunk.data(), chunk.size()), asio::buffer(chunked ? end : std::string_view()),
      asio::buffer(chunked ? terminator : std::string_view())};
  // A client that keeps up takes the chunk at once; what it does not take yet is written
  // asynchronously, and the handler waits for it (back-pressure).
  const error_code ec = co_await writer_.write(pieces);
  release_out();
  co_return !ec;
}

asio::awaitable<bool> H1Session::write(std::string_view chunk) {
  if (exchange_.phase != Phase::Streaming || writer_.closed()) co_return false;
  if (chunk.empty() || exchange_.is_head) co_return true;
  co_return co_await write_chunk(chunk, false);
}

asio::awaitable<bool> H1Session::write_last(std::string_view chunk) {
  if (exchange_.phase != Phase::Streaming || writer_.closed()) co_return false;
  exchange_.phase = Phase::Finished;
  if (exchange_.is_head) co_return co_await flush();
  co_return co_await write_chunk(chunk, true);
}

asio::awaitable<void> H1Session::finish() {
  if (exchange_.phase != Phase::Streaming || writer_.closed()) co_return;
  exchange_.phase = Phase::Finished;
  if (!exchange_.http10 && !exchange_.is_head) out_.append("0\r\n\r\n");
  co_await flush();
}

void H1Session::abort() {
  if (exchange_.phase == Phase::Streaming) {
    exchange_.phase = Phase::Aborted;
    // A head held back for the first chunk still goes out, as far as the socket takes it at
    // once, so the client sees the answer begin before it breaks off.
    error_code ignored;
    if (!out_.empty()) writer_.write_now(asio::buffer(out_), ignored);
    release_out();
  }
  // Closing without the last chunk is how the client learns that the body is incomplete.
  close();
}

error_code H1Session::parse_buffered(RequestParser& parser) {
  error_code ec;
  while (buffer_.size() > 0 && !parser.is_done()) {
    buffer_.consume(parser.put(buffer_.data(), ec));
    if (ec || (!parser.eager() && parser.is_header_done())) break;
  }
  return ec == beast::http::error::need_more ? error_code() : ec;
}

// Stage::Head. The head is parsed from what the buffer holds, and read piece by piece.
asio::awaitable<Stage> H1Session::read_head() {
  reset_request();
  RequestParser& parser = parser_.emplace(request_);
  parser.header_limit(static_cast<std::uint32_t>(shared_->options.header_limit));
  parser.body_limit(boost::none);  // limits are the route's, enforced by the parser's owner
  parser.eager(false);
  bool begun = buffer_.size() > 0;
  for (;;) {
    if (const error_code ec = parse_buffered(parser)) {
      co_return co_await answer_error_and_close(ec == beast::http::error::header_limit ? 431 : 400);
    }
    if (parser.is_header_done()) break;
    // Answers gathered for earlier pipelined requests go out before waiting.
    if (!out_.empty() && !co_await flush()) co_return close();
    if (buffer_.size() == 0 && buffer_.capacity() > kKeepCapacity) buffer_.shrink_to_fit();
    // A stop closes the connection while it waits with nothing of a request received.
    if (stopping_ && !begun) co_return close();
    // Until a byte of the head arrived the connection is idle; from then on the head's own
    // limit runs, and more bytes do not restart it. (The parser may have taken the bytes of an
    // unfinished head already, so an empty buffer does not mean none came.)
    idle_ = !begun;
    auto [ec, n] = co_await read_within(begun ? Wait::Head : Wait::Idle, kHeadRead);
    idle_ = false;
    begun = true;
    if (ec) {
      read_deadline_.disarm();
      // Nothing of this request's answer was written yet: a head too slow is told so.
      if (expired_ == Wait::Head) co_return co_await answer_error_and_close(408);
      co_return close();  // idle too long, the client left, or the listener stops
    }
  }
  read_deadline_.disarm();
  exchange_ = Exchange{shared_->policy_for(request_.path), Phase::None,
                       parser.keep_alive() && !stopping_, parser.is_head(), parser.version() < 11};
  parser.set_body_policy(exchange_.policy.body_limit);
  co_return parser.is_done() ? Stage::Handler : Stage::Body;
}

// Stage::Body: the body of the request whose head was read, as far as the route takes it.
asio::awaitable<Stage> H1Session::read_body() {
  RequestParser& parser = *parser_;
  const auto& limit = exchange_.policy.body_limit;
  // A body announced beyond the limit is not read at all.
  const auto length = parser.content_length();
  if (limit && length && *length > *limit) {
    request_.body_state = BodyState::TooLarge;
    exchange_.keep_alive = false;
    co_return Stage::Handler;
  }
  // curl waits a second for this before it sends a large body.
  if (parser.expects_continue() && !exchange_.http10 && buffer_.size() == 0) {
    out_.append("HTTP/1.1 100 Continue\r\n\r\n");
    if (!co_await flush()) co_return close();
  }
  parser.eager(true);
  for (;;) {
    if (const error_code ec = parse_buffered(parser)) {
      if (parser.too_large()) {
        request_.body_state = BodyState::TooLarge;
      } else {
        request_.body_state = BodyState::Failed;
        request_.body_error = ec.message();
      }
      exchange_.keep_alive = false;
      co_return Stage::Handler;
    }
    if (parser.is_done()) break;
    // Each wait for the body has the whole limit.
    read_deadline_.disarm();
    auto [ec, n] = co_await read_within(Wait::Body, kBodyRead);
    if (ec) {
      read_deadline_.disarm();
      if (expired_ == Wait::Body) co_return co_await answer_error_and_close(408);
      // The client went away in the middle of its body: nobody is left to answer.
      co_return close();
    }
  }
  read_deadline_.disarm();
  co_return Stage::Handler;
}

asio::awaitable<void> H1Session::call_handler() {
  co_await shared_->options.handler(request_, *this);
}

// Stage::Handler.
asio::awaitable<Stage> H1Session::handle() {
  if (exchange_.policy.watch_client) {
    co_await run_watched();
  } else {
    try {
      co_await shared_->options.handler(request_, *this);
    } catch (...) {
      log_failure("request handler", std::current_exception());
    }
  }
  co_return writer_.closed() ? close() : Stage::Respond;
}

// Runs the handler as its own coroutine while a read stays pending on the socket: bytes that
// arrive are kept for the next request; the end of the connection cancels the handler.
asio::awaitable<void> H1Session::run_watched() {
  // The completion below runs before this frame ends: it is what the wait at the end awaits.
  bool done = false;
  bool client_gone = false;
  std::exception_ptr failure;
  done_event_.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(socket_.get_executor(), call_handler(),
                 asio::bind_cancellation_slot(handler_cancel_.slot(),
                                              [this, &done, &failure](std::exception_ptr e) {
                                                failure = e;
                                                done = true;
                                                read_cancel_.emit(asio::cancellation_type::all);
                                                done_event_.cancel();
                                              }));
  while (!done && !writer_.closed() && buffer_.size() < kMaxPipelined) {
    auto [ec, n] = co_await socket_.async_read_some(
        buffer_.prepare(kHeadRead), asio::bind_cancellation_slot(read_cancel_.slot(), use_tuple));
    if (!ec) {
      buffer_.commit(n);
      continue;
    }
    if (done) break;
    if (ec == asio::error::operation_aborted && writer_.closed()) break;  // the handler aborted
    // End of stream or a reset: the client is gone, and so is the point of the handler.
    client_gone = true;
    close();
    handler_cancel_.emit(asio::cancellation_type::terminal);
    break;
  }
  while (!done) {
    co_await done_event_.async_wait(use_tuple);
  }
  if (failure && !client_gone) log_failure("request handler", failure);
}

// Stage::Respond: a handler that gave no answer gets a 500; then the connection is kept for
// the next request or closed.
asio::awaitable<Stage> H1Session::respond() {
  switch (exchange_.phase) {
    case Phase::None: {
      // The handler gave no answer: a fault, answered rather than left hanging.
      static const Response kInternalError{500, {}, {}};
      co_await send(kInternalError);
      break;
    }
    case Phase::Streaming:
    case Phase::Aborted:
      // A body left unfinished cannot be ended properly.
      co_return close();
    case Phase::Whole:
    case Phase::Finished: break;
  }
  if (!exchange_.keep_alive) {
    const bool unread = request_.body_state != BodyState::Complete;
    if (co_await flush()) {
      if (unread) {
        co_await linger_and_close();
      } else {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
    }
    co_return close();
  }
  // Answers are gathered while pipelined requests wait in the buffer.
  if ((buffer_.size() == 0 || out_.size() > kMaxGathered) && !co_await flush()) co_return close();
  co_return Stage::Head;
}

asio::awaitable<Stage> H1Session::answer_error_and_close(unsigned status) {
  read_deadline_.disarm();
  exchange_ = Exchange{};
  exchange_.keep_alive = false;
  shared_->options.metrics.count_answer(status);
  append_head(out_, status, {}, shared_->h1_common, BodyFraming::Length, 0, true, false);
  if (co_await flush()) co_await linger_and_close();
  co_return close();
}

// Half-closes, then drains what the client still sends for a while: closing with unread
// bytes would reset the connection and could destroy the answer before the client read it.
asio::awaitable<void> H1Session::linger_and_close() {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket_.get_executor());
  timer.expires_after(kLinger);
  std::size_t drained = 0;
  std::array<char, 4096> sink{};
  while (drained < kLingerBytes) {
    auto result = co_await (socket_.async_read_some(asio::buffer(sink), use_tuple) ||
                            timer.async_wait(use_tuple));
    if (result.index() != 0) break;
    auto [ec, n] = std::get<0>(result);
    if (ec) break;
    drained += n;
  }
  close();
}

asio::awaitable<void> H1Session::run() {
  for (;;) {
    switch (stage_) {
      case Stage::Head: stage_ = co_await read_head(); break;
      case Stage::Body: stage_ = co_await read_body(); break;
      case Stage::Handler: stage_ = co_await handle(); break;
      case Stage::Respond: stage_ = co_await respond(); break;
      case Stage::Closed: close(); co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serve_h1(tcp::socket socket, std::string initial,
                               std::shared_ptr<const ListenerShared> shared, Worker& worker,
                               ConnectionSlot& slot) {
  const metrics::GaugeHold open(shared->options.metrics.http1_connections);
  H1Session session(std::move(socket), std::move(initial), std::move(shared), worker, slot);
  co_await session.run();
}

}  // namespace tollwick::http::detail
