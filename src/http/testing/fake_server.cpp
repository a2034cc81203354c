/*
 * Runs a scripted HTTP/1.1 server, plain or TLS, on a loopback port and one background thread. An
 * accept loop starts a coroutine for each connection, which reads a request, picks a response,
 * records the request if asked to and plays the response out with its delays, gates and chosen
 * ending. Test threads talk to it through a mutex for the queue, responder and recorded requests,
 * through atomic counters, and through work posted to the server thread. Sockets and gate timers
 * belong to that thread until it has been joined, after which the destructor takes them apart.
 */
#include "http/testing/fake_server.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/ascii.h"

namespace tollwick::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {
// Errors come back as the first tuple element instead of being thrown, so each caller has to look
// at them.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Tells a client that left from other failures, for the closed_by_peer count. It includes a client
// leaving in the middle of a message and a TLS stream ended without its closing alert. An
// operation cancelled on this side is not in the list.
bool is_peer_gone(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == bhttp::error::partial_message || ec == asio::ssl::error::stream_truncated;
}
}  // namespace

// The comparison is exact and serve() stores names in lower case, so `name` must be lower case
// too. The first of several equal names wins; the pointer is valid while the request's headers are
// unchanged.
const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// Sets no length: respond() adds the content-length line from the body itself.
FakeResponse FakeResponse::json(unsigned status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.headers.push_back({"content-type", "application/json"});
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::hang() {
  FakeResponse r;
  r.action = Action::Hang;
  return r;
}

FakeResponse FakeResponse::close() {
  FakeResponse r;
  r.action = Action::Close;
  return r;
}

namespace {

// A gate is a timer that never expires by itself; cancelling it wakes whoever waits. The flag
// tells an opened gate from a timer that ended for another reason, and lets later waits through at
// once.
class GateImpl : public Gate, public std::enable_shared_from_this<GateImpl> {
 public:
  explicit GateImpl(asio::io_context& ioc) : timer(std::in_place, ioc), ioc_(ioc) {
    timer->expires_at(asio::steady_timer::time_point::max());
  }
  void open() override {
    // Once the server is gone its io_context no longer exists, so nothing may be posted to it.
    if (dead) return;
    // The timer is not to be touched from the test's thread, so opening is handed to the server
    // thread. The captured shared pointer keeps the gate alive until then.
    asio::post(ioc_, [self = shared_from_this()] {
      self->opened = true;
      if (self->timer) self->timer->cancel();
    });
  }

  std::atomic<bool> dead{false};  // the server is gone
  // Server thread only.
  bool opened = false;
  // A test may hold the gate longer than the server lives, but a timer must be destroyed before
  // its io_context. Being optional, it can be dropped early while the gate stays.
  std::optional<asio::steady_timer> timer;  // reset when the server stops

 private:
  asio::io_context& ioc_;
};

}  // namespace

struct FakeServer::Impl {
  FakeServerOptions options;
  std::optional<asio::io_context> ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // guards the three members below
  std::vector<ReceivedRequest> requests;
  std::deque<FakeResponse> queue;
  Responder responder;
  // Also used under the mutex. The pointers are weak, so the list does not keep a gate alive; it
  // only lets the destructor reach those still held.
  std::vector<std::weak_ptr<GateImpl>> gates;

  std::atomic<std::size_t> request_count{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> closed_by_peer{0};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> idle_count{0};
  std::atomic<std::size_t> tls_failures{0};
  std::atomic<std::size_t> chunk_bytes{0};
  std::atomic<std::size_t> answering{0};  // requests read and not yet fully answered
  std::atomic<std::size_t> peak_answering{0};

  // Holds connections waiting in serve() for a request, including new ones and those whose request
  // has only partly arrived.
  std::set<tcp::socket*> idle;  // server thread only

  // Counts one request as being answered for as long as it lives.
  struct Answering {
    explicit Answering(Impl& impl) : impl_(impl) {
      const std::size_t now = ++impl_.answering;
      std::size_t peak = impl_.peak_answering;
      // A failed exchange reloads `peak`, so the loop ends once the stored peak is at least `now`.
      // With now 3 and peak 2 it stores 3; with now 2 and peak 3 it does nothing.
      while (now > peak && !impl_.peak_answering.compare_exchange_weak(peak, now)) {
      }
    }
    ~Answering() { --impl_.answering; }
    Impl& impl_;
  };

  // Queued responses go first, each used once, then the responder, then a plain 200 with "{}".
  FakeResponse next_response(const ReceivedRequest& request) {
    Responder r;
    {
      std::lock_guard lock(mutex);
      if (!queue.empty()) {
        FakeResponse front = std::move(queue.front());
        queue.pop_front();
        return front;
      }
      r = responder;
    }
    // The responder runs on a copy and outside the lock, so it can call enqueue() or requests()
    // without deadlocking on the mutex. It does hold up the server thread while it runs.
    if (r) return r(request);
    return FakeResponse::json(200, "{}");
  }

  // Waits `limit` (forever when empty) unless the peer closes first. True when the peer closed.
  asio::awaitable<bool> wait_or_peer_close(tcp::socket& raw,
                                           std::optional<std::chrono::milliseconds> limit,
                                           asio::steady_timer* gate_timer = nullptr) {
    asio::steady_timer own(raw.get_executor());
    if (limit) {
      // The expiry is set once, before the loop, so going round again does not extend the limit.
      own.expires_after(*limit);
    } else {
      own.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer& timer = gate_timer != nullptr ? *gate_timer : own;
    for (;;) {
      // The first wait to complete cancels the other. A cancelled timer completes as well, which
      // is how opening a gate ends this wait with index 0.
      auto which =
          co_await (timer.async_wait(kTuple) || raw.async_wait(tcp::socket::wait_read, kTuple));
      if (which.index() == 0) co_return false;
      auto [ec] = std::get<1>(which);
      if (ec) co_return true;
      char byte = 0;
      // Peeking leaves the bytes for the next request's read. Zero means the peer closed its
      // sending side; EAGAIN means there was nothing to read after all, and the loop waits again.
      ssize_t n = ::recv(raw.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) co_return true;
      if (n > 0) {
        // Bytes we do not read now (a pipelined request, a TLS alert): poll instead.
        asio::steady_timer pause(raw.get_executor());
        // Unread bytes keep the socket readable, so waiting for readability again would complete
        // at once and spin.
        pause.expires_after(std::chrono::milliseconds(5));
        auto r = co_await (timer.async_wait(kTuple) || pause.async_wait(kTuple));
        if (r.index() == 0) co_return false;
      }
    }
  }

  // Waits until `gate` opens; true when the peer closed first.
  asio::awaitable<bool> wait_for_gate(tcp::socket& raw, const std::shared_ptr<Gate>& g) {
    // The cast relies on the gate having come from make_gate().
    auto gate = std::static_pointer_cast<GateImpl>(g);
    while (!gate->opened && gate->timer) {
      if (co_await wait_or_peer_close(raw, std::nullopt, &*gate->timer)) co_return true;
    }
    co_return false;
  }

  // False on any failure, but only one caused by the peer is counted.
  template <class Stream>
  asio::awaitable<bool> write_all(Stream& stream, std::string_view data) {
    auto [ec, n] =
        co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), kTuple);
    if (ec) {
      if (is_peer_gone(ec)) ++closed_by_peer;
      co_return false;
    }
    co_return true;
  }

  // Serves one response; false when the connection is to end.
  template <class Stream>
  asio::awaitable<bool> respond(Stream& stream, tcp::socket& raw, FakeResponse r) {
    // Delay and gate come before the action is looked at, so they also hold back a hang, a close
    // or raw bytes.
    if (r.delay.count() > 0) {
      if (co_await wait_or_peer_close(raw, r.delay)) {
        ++closed_by_peer;
        co_return false;
      }
    }
    if (r.gate && co_await wait_for_gate(raw, r.gate)) {
      ++closed_by_peer;
      co_return false;
    }
    switch (r.action) {
      case FakeResponse::Action::Hang:
        if (co_await wait_or_peer_close(raw, std::nullopt)) ++closed_by_peer;
        co_return false;
      case FakeResponse::Action::Close: {
        error_code ignored;
        // This acts on the TCP socket beneath any TLS, so a TLS client sees the connection drop
        // without a closing alert.
        raw.shutdown(tcp::socket::shutdown_both, ignored);
        raw.close(ignored);
        co_return false;
      }
      case FakeResponse::Action::Raw: {
        // The bytes go out as given, with no status line or length added, and the connection ends
        // whether or not the write succeeded.
        co_await write_all(stream, r.raw);
        error_code ignored;
        raw.shutdown(tcp::socket::shutdown_both, ignored);
        raw.close(ignored);
        co_return false;
      }
      case FakeResponse::Action::Respond: break;
    }

    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " ";
    if (r.reason.empty()) {
      // Without a reason of its own the response takes the standard phrase, such as "Not Found"
      // for 404.
      head += std::string(bhttp::obsolete_reason(bhttp::int_to_status(r.status)));
    } else {
      head += r.reason;
    }
    head += "\r\n";
    for (const auto& h : r.headers) head += h.name + ": " + h.value + "\r\n";
    // Chunks take precedence: when there are some, `body` is not sent.
    bool chunked = !r.chunks.empty();
    if (chunked) {
      head += "transfer-encoding: chunked\r\n";
    } else {
      head += "content-length: " + std::to_string(r.body.size()) + "\r\n";
    }
    if (r.close_after) head += "connection: close\r\n";
    head += "\r\n";

    if (!chunked) {
      // Head and body go out in a single write.
      head += r.body;
      if (!co_await write_all(stream, head)) co_return false;
      co_return !r.close_after;
    }
    if (!co_await write_all(stream, head)) co_return false;
    char size_line[32];
    for (std::size_t round = 0; round < r.repeat; ++round) {
      for (std::size_t i = 0; i < r.chunks.size(); ++i) {
        const std::string& chunk = r.chunks[i];
        if (chunk.empty()) continue;  // an empty chunk would end the body
        // Gates match chunks by position and hold only in the first round; a shorter gate list
        // leaves the later chunks ungated. The delay below applies in every round.
        if (round == 0 && i < r.chunk_gates.size() && r.chunk_gates[i] &&
            co_await wait_for_gate(raw, r.chunk_gates[i])) {
          ++closed_by_peer;
          co_return false;
        }
        if (r.chunk_delay.count() > 0 && co_await wait_or_peer_close(raw, r.chunk_delay)) {
          ++closed_by_peer;
          co_return false;
        }
        // The size is in hexadecimal, as chunked encoding requires: 26 bytes give "1a". The line
        // and the pieces stay in the coroutine frame until the write completes.
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
        std::array<asio::const_buffer, 3> pieces{
            asio::buffer(size_line, static_cast<std::size_t>(len)), asio::buffer(chunk),
            asio::buffer("\r\n", 2)};
        auto [ec, n] = co_await asio::async_write(stream, pieces, kTuple);
        if (ec) {
          if (is_peer_gone(ec)) ++closed_by_peer;
          co_return false;
        }
        // Counts payload only, and only once the whole chunk was written.
        chunk_bytes += chunk.size();
      }
    }
    // Only Complete sends the zero-size chunk that ends the body. Close and Hang leave it
    // unfinished, the first by dropping the connection, the second by waiting for the client to
    // leave.
    switch (r.end) {
      case FakeResponse::End::Complete:
        if (!co_await write_all(stream, "0\r\n\r\n")) co_return false;
        co_return !r.close_after;
      case FakeResponse::End::Close: {
        error_code ignored;
        raw.shutdown(tcp::socket::shutdown_both, ignored);
        raw.close(ignored);
        co_return false;
      }
      case FakeResponse::End::Hang:
        if (co_await wait_or_peer_close(raw, std::nullopt)) ++closed_by_peer;
        co_return false;
    }
    co_return false;
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, tcp::socket& raw, std::size_t id) {
    // Kept across requests, because a read may already have taken in the start of the next one.
    // The parser handles a single message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(1024 * 1024);
      idle.insert(&raw);
      ++idle_count;
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, kTuple);
      idle.erase(&raw);
      --idle_count;
      if (ec) {
        if (is_peer_gone(ec)) ++closed_by_peer;
        co_return;
      }
      auto& message = parser.get();
      ReceivedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& c : name) c = ascii_lower(c);
        request.headers.push_back({std::move(name), std::string(field.value())});
      }
      request.body = std::move(message.body());
      request.connection = id;
      // Must come before the recording below, which moves the request away.
      FakeResponse response = next_response(request);
      if (options.record) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
      }
      // Raised after the recording, so a test that waits for this count then finds the request in
      // requests().
      ++request_count;
      Answering answering_one(*this);
      if (!co_await respond(stream, raw, std::move(response))) co_return;
    }
  }

  // Its destructor lowers the count however the session ends, also when a suspended session is
  // destroyed with the io_context. accept_loop() does the raising.
  struct OpenCount {
    std::atomic<std::size_t>& open;
    ~OpenCount() { --open; }
  };

  asio::awaitable<void> session(tcp::socket socket, std::size_t id) {
    OpenCount count{open};
    if (tls) {
      ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
      if (ec) {
        ++tls_failures;
        co_return;
      }
      // The stream carries the HTTP bytes, while the socket beneath it serves for noticing a close
      // and for dropping the connection.
      co_await serve(stream, stream.next_layer(), id);
    } else {
      co_await serve(socket, socket, id);
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kTuple);
      if (ec) {
        // An aborted accept ends the loop; after any other error the server goes on accepting.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Connection numbers start at 1 and end up in ReceivedRequest::connection.
      std::size_t id = ++accepted;
      ++open;
      asio::co_spawn(*ioc, session(std::move(socket), id), asio::detached);
    }
  }
};

FakeServer::FakeServer(Responder responder, FakeServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  s.responder = std::move(responder);
  s.ioc.emplace(1);
  if (s.options.tls_cert_file) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain_file(*s.options.tls_cert_file);
    // With a certificate file given, a key file must be given as well, since it is dereferenced
    // here.
    s.tls->use_private_key_file(*s.options.tls_key_file, ssl::context::pem);
  }
  // Port 0 lets the system choose a free one. The acceptor is listening from here on, so a client
  // can connect as soon as the constructor returns.
  s.acceptor.emplace(*s.ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.port = s.acceptor->local_endpoint().port();
  asio::co_spawn(*s.ioc, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.ioc->run(); });
}

FakeServer::~FakeServer() {
  Impl& s = *impl_;
  // Makes run() return without finishing the sessions. After the join no other thread uses the
  // server's sockets, and they can be taken apart here.
  s.ioc->stop();
  s.thread.join();
  {
    std::lock_guard lock(s.mutex);
    for (auto& g : s.gates) {
      if (auto gate = g.lock()) {
        gate->dead = true;
        // Gates may outlive the server, so their timers go before the io_context does.
        gate->timer.reset();
      }
    }
  }
  s.acceptor.reset();
  // Destroys the suspended sessions with their sockets.
  s.ioc.reset();
}

std::uint16_t FakeServer::port() const { return impl_->port; }

// The path is appended as it is and needs its own leading slash.
std::string FakeServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void FakeServer::enqueue(FakeResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(response));
}

// Takes effect for the next request that finds the queue empty; a call already under way keeps its
// copy of the old responder.
void FakeServer::set_responder(Responder responder) {
  std::lock_guard lock(impl_->mutex);
  impl_->responder = std::move(responder);
}

std::shared_ptr<Gate> FakeServer::make_gate() {
  auto gate = std::make_shared<GateImpl>(*impl_->ioc);
  std::lock_guard lock(impl_->mutex);
  impl_->gates.push_back(gate);
  return gate;
}

// A copy taken under the lock; it stays empty when recording is switched off.
std::vector<ReceivedRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t FakeServer::request_count() const { return impl_->request_count; }
std::size_t FakeServer::connections_accepted() const { return impl_->accepted; }
std::size_t FakeServer::connections_closed_by_peer() const { return impl_->closed_by_peer; }
std::size_t FakeServer::open_connections() const { return impl_->open; }
std::size_t FakeServer::idle_connections() const { return impl_->idle_count; }
std::size_t FakeServer::requests_in_progress() const { return impl_->answering; }
std::size_t FakeServer::most_requests_in_progress() const { return impl_->peak_answering; }
std::size_t FakeServer::tls_failures() const { return impl_->tls_failures; }
std::size_t FakeServer::chunk_bytes_sent() const { return impl_->chunk_bytes; }

// Returns before anything is closed, as the set belongs to the server thread. Each close aborts
// the pending read in serve(), which removes the socket from the set later, not during this loop,
// and does not count it as closed by the peer.
void FakeServer::close_idle_connections() {
  Impl* s = impl_.get();
  asio::post(*s->ioc, [s] {
    for (tcp::socket* socket : s->idle) {
      error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  });
}

// Polls on the calling thread every 2 ms, with one last check once the time is up.
bool FakeServer::wait_until(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tollwick::http::testing
