// The outgoing HTTP/1.1 client: Beast parsing over plain or TLS sockets, a keep-alive pool per
// (execution context, scheme, host, port), and one deadline timer per request.
//
// The deadline is a single steady_timer armed when the request starts. When it fires it closes
// the socket in use (or cancels the name lookup), so whatever operation is pending, or starts
// next, fails; the failure is then reported as a time-out. The timer runs on the calling
// coroutine's executor, the same strand as every socket operation of the request, so it never
// races with them; its handler holds only a small shared guard, never the request state.
#include "http/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/ascii.h"
#include "http/drain_aware_read.h"
#include "http/socket_writer.h"

namespace tollwick::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Response heads beyond this size are refused (64 KiB: generous for any API gateway).
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// The piece size of read_chunk: the most body bytes held per streamed response.
constexpr std::size_t kChunkSize = 16 * 1024;
// The read buffer of a connection never grows beyond this (it holds at most one read).
constexpr std::size_t kReadBufferLimit = 1024 * 1024;
// Beast reads into the buffer's free capacity (at least 512 bytes): give it room for a
// sizeable read, or a long body arrives in tiny pieces, one system call each.
constexpr std::size_t kReadSize = 16 * 1024;
// read_all sizes its first piece from the declared length up to this much (the peer may
// declare anything); what follows goes into further pieces of at most kMaxPiece each.
constexpr std::size_t kMaxPresize = 8 * 1024 * 1024;
constexpr std::size_t kMaxPiece = 4 * 1024 * 1024;

ClientError make_error(ClientError::Kind kind, std::string message) {
  return ClientError{kind, std::move(message)};
}

ClientError timeout_error() {
  return make_error(ClientError::Kind::Timeout, std::string(kTimedOutMessage));
}
ClientError cancelled_error() {
  return make_error(ClientError::Kind::Cancelled, "request cancelled");
}
ClientError too_large_error(std::uint64_t limit) {
  return make_error(ClientError::Kind::TooLarge,
                    "response body longer than the limit of " + std::to_string(limit) + " bytes");
}

// A live TCP or TLS connection with its read buffer.
struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : plain(std::in_place, ex) {
    buffer.reserve(kReadSize);
  }
  Connection(const asio::any_io_executor& ex, ssl::context& ctx) : tls(std::in_place, ex, ctx) {
    buffer.reserve(kReadSize);
  }

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer{kReadBufferLimit};
  Clock::time_point idle_since{};
};

// The piece buffers of streamed responses, kept per thread for the next stream. A fresh block
// per stream would cost a zero fill, and once freed at the top of the heap glibc hands its
// pages back, so the next stream faults them in again.
class ChunkStock {
 public:
  static std::unique_ptr<char[]> take() {
    auto& kept = stock();
    if (kept.empty()) return std::unique_ptr<char[]>(new char[kChunkSize]);
    auto block = std::move(kept.back());
    kept.pop_back();
    return block;
  }
  static void give(std::unique_ptr<char[]> block) {
    auto& kept = stock();
    if (kept.size() < kKeep) kept.push_back(std::move(block));
  }

 private:
  // Enough for the streams one thread relays at a time in practice; more are simply freed.
  static constexpr std::size_t kKeep = 16;
  static std::vector<std::unique_ptr<char[]>>& stock() {
    thread_local std::vector<std::unique_ptr<char[]>> kept;
    return kept;
  }
};

// Shared between a request and its deadline timer's handler, which may run after the request
// is gone: it must only ever touch this.
struct DeadlineGuard {
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
  bool fired = false;
};

struct DeadlineHandler {
  std::shared_ptr<DeadlineGuard> guard;
  void operator()(const error_code& ec) const {
    if (ec) return;  // cancelled: the request finished in time
    guard->fired = true;
    if (guard->resolver != nullptr) guard->resolver->cancel();
    if (guard->socket != nullptr) {
      error_code ignored;
      guard->socket->close(ignored);
    }
  }
};

// The request line and header block. The body is written from the caller's string as it is.
std::optional<ClientError> build_head(std::string_view method, const Url& url,
                                      const Headers& headers, std::size_t body_size,
                                      std::string& out) {
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
    return make_error(ClientError::Kind::InvalidRequest, "invalid method");
  }
  if (url.target.empty() || url.target.front() != '/' ||
      std::any_of(url.target.begin(), url.target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return make_error(ClientError::Kind::InvalidRequest, "invalid request target");
  }
  out.reserve(128 + url.target.size() + url.host.size());
  out += method;
  out += ' ';
  out += url.target;
  out += " HTTP/1.1\r\nhost: ";
  bool ipv6 = url.host.find(':') != std::string::npos;
  if (ipv6) out += '[';
  out += url.host;
  if (ipv6) out += ']';
  if (url.port != (url.https ? 443 : 80)) {
    out += ':';
    out += std::to_string(url.port);
  }
  out += "\r\n";
  for (const auto& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) {
      return make_error(ClientError::Kind::InvalidRequest, "invalid header name `" + h.name + "`");
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return make_error(ClientError::Kind::InvalidRequest,
                        "invalid value of header `" + h.name + "`");
    }
    // Framing and the host are the client's own.
    if (ascii_iequals(h.name, "host") || ascii_iequals(h.name, "content-length") ||
        ascii_iequals(h.name, "connection") || ascii_iequals(h.name, "transfer-encoding")) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // A request without a body whose method gives a body no meaning (GET, HEAD, DELETE) says
  // nothing of its length, as clients do.
  if (body_size > 0 || method == "POST" || method == "PUT" || method == "PATCH") {
    out += "content-length: ";
    out += std::to_string(body_size);
    out += "\r\n";
  }
  out += "\r\n";
  return std::nullopt;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// Whether nothing of a pooled connection's answer was received and the failure looks like the
// peer having closed it while it sat idle.
bool is_stale_failure(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::ssl::error::stream_truncated;
}

// A pooled connection is usable when the peer neither closed it nor sent anything unasked.
// `ask`: also when the event loop saw nothing (see ClientOptions::ask_idle_after).
bool looks_alive(Connection& conn, bool ask) {
#ifdef TOLLWICK_HAS_READ_SIDE_WOKE
  // A plain connection was marked drained when it was pooled: the event loop knows whether
  // anything (an end of stream, a reset, stray bytes) arrived since, without a system call.
  if (conn.plain && detail::read_side_woke(*conn.plain)) return false;
  if (conn.plain && !ask) return true;
#else
  (void)ask;
#endif
  char byte = 0;
  ssize_t n = ::recv(conn.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n == 0) return false;
  // A TLS peer may have pending records (session tickets) that the next read consumes.
  return conn.tls.has_value();
}

}  // namespace

// Keeps pooled sockets from outliving their execution context: when a context shuts down, every
// client drops the idle connections it holds for that context (while the socket services still
// exist).
class PoolContextGuard : public asio::execution_context::service {
 public:
  using key_type = PoolContextGuard;
  static asio::execution_context::id id;

  explicit PoolContextGuard(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void watch(const std::shared_ptr<Client::Impl>& impl);
  void shutdown() override;

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Client::Impl>> clients_;
};

asio::execution_context::id PoolContextGuard::id;

// Closes pooled connections left unused for their client's idle_timeout, also when no request
// comes to reuse them. One thread for the whole process, started with the first pooled
// connection. It never touches a connection: sockets belong to their execution context, so it
// posts a sweep to the context that holds expired ones, and that context closes them.
class IdleReaper {
 public:
  static IdleReaper& instance() {
    // Never destroyed: the thread may still wait on it while the process exits.
    static auto* reaper = new IdleReaper();
    return *reaper;
  }

  // Look at `client` at `due` (its earliest pooled connection expires then).
  void schedule(std::weak_ptr<Client::Impl> client, Clock::time_point due) {
    bool earliest = false;
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
      earliest = due_.empty() || due < due_.begin()->first;
      due_.emplace(due, std::move(client));
    }
    if (earliest) wake_.notify_one();
  }

 private:
  IdleReaper() = default;
  void run();

  std::mutex mutex_;  // guards due_ and started_
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::weak_ptr<Client::Impl>> due_;
  bool started_ = false;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  struct Bucket {
    asio::execution_context* context = nullptr;
    asio::any_io_executor executor;  // of a connection of this context: where sweeps run
    bool https = false;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<Connection>> idle;  // most recently used last
  };

  ClientOptions options;
  // The TLS context and the system's trust store are set up on the first https connection,
  // not at construction: reading the store takes a while (every certificate of the bundle is
  // parsed), OpenSSL's set-up costs a few MiB of memory, and many clients never speak TLS.
  std::unique_ptr<ssl::context> tls;
  std::string tls_error;  // why the context could not be set up, if it could not
  std::once_flag tls_ready;

  // The TLS context, or nullptr (with tls_error) when OpenSSL refused to set one up.
  ssl::context* tls_context() {
    std::call_once(tls_ready, [this] {
      try {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        error_code ignored;  // a missing store only means that nothing is trusted by default
        ctx->set_default_verify_paths(ignored);
        if (options.extra_ca_file) ctx->load_verify_file(*options.extra_ca_file);
        ctx->set_verify_mode(ssl::verify_peer);
        tls = std::move(ctx);
      } catch (const boost::system::system_error& e) {
        tls_error = std::string("failed to set up TLS: ") + e.code().message();
      }
    });
    return tls.get();
  }
  // Guards `buckets` and `reaper_due`; held for a push, a pop or a look at the expiries,
  // never across an await or a system call.
  std::mutex mutex;
  std::vector<Bucket> buckets;
  // When the idle reaper looks at this client next (max: it is not going to).
  Clock::time_point reaper_due = Clock::time_point::max();

  Bucket* find_locked(asio::execution_context* ctx, const Url& url) {
    for (auto& b : buckets) {
      if (b.context == ctx && b.https == url.https && b.port == url.port && b.host == url.host)
        return &b;
    }
    return nullptr;
  }

  std::unique_ptr<Connection> pop(asio::execution_context* ctx, const Url& url) {
    for (;;) {
      std::unique_ptr<Connection> conn;
      {
        std::lock_guard lock(mutex);
        Bucket* b = find_locked(ctx, url);
        if (b == nullptr || b->idle.empty()) return nullptr;
        conn = std::move(b->idle.back());
        b->idle.pop_back();
      }
      const auto idle = Clock::now() - conn->idle_since;
      if (idle < options.idle_timeout && looks_alive(*conn, idle >= options.ask_idle_after))
        return conn;
      // Closed outside the lock; try the next one.
    }
  }

  void push(asio::execution_context* ctx, const asio::any_io_executor& ex, const Url& url,
            std::unique_ptr<Connection> conn) {
    conn->idle_since = Clock::now();
    const auto due = expiry(conn->idle_since);
    bool known = false;
    bool tell_reaper = false;
    {
      std::lock_guard lock(mutex);
      if (Bucket* b = find_locked(ctx, url)) {
        known = true;
        if (b->idle.size() < options.max_idle_per_host) {
          b->idle.push_back(std::move(conn));
          tell_reaper = note_due_locked(due);
        }
      }
    }
    if (!known) {
      // First connection kept for this context: have the context tell us when it shuts down.
      asio::use_service<PoolContextGuard>(*ctx).watch(shared_from_this());
      std::lock_guard lock(mutex);
      Bucket* b = find_locked(ctx, url);
      if (b == nullptr) {
        b = &buckets.emplace_back();
        b->context = ctx;
        b->executor = ex;
        b->https = url.https;
        b->host = url.host;
        b->port = url.port;
      }
      if (options.max_idle_per_host > b->idle.size()) {
        b->idle.push_back(std::move(conn));
        tell_reaper = note_due_locked(due);
      }
    }
    if (tell_reaper) IdleReaper::instance().schedule(weak_from_this(), due);
    // An excess connection (the bucket was full) is closed here, after the lock is released.
  }

  Clock::time_point expiry(Clock::time_point idle_since) const {
    const auto room = Clock::time_point::max() - idle_since;
    return options.idle_timeout >= room ? Clock::time_point::max()
                                        : idle_since + options.idle_timeout;
  }

  // A connection pooled now expires at `due`: whether the reaper must be told (it is not
  // going to look at this client by then). Connections pooled later expire later, so a busy
  // pool tells the reaper once per idle_timeout at most.
  bool note_due_locked(Clock::time_point due) {
    if (due == Clock::time_point::max() || reaper_due <= due) return false;
    reaper_due = due;
    return true;
  }

  // The reaper's look at this client: every context that holds expired connections is asked
  // to sweep them. Returns when to look again (max: nothing is pooled).
  Clock::time_point reap(Clock::time_point now) {
    std::lock_guard lock(mutex);
    auto next = Clock::time_point::max();
    for (auto& b : buckets) {
      bool expired = false;
      for (const auto& conn : b.idle) {
        const auto due = expiry(conn->idle_since);
        if (due <= now) {
          expired = true;
        } else {
          next = std::min(next, due);
        }
      }
      // Posted under the lock: a context that shuts down drops its buckets under the same
      // lock first (drop_context), so the executor is still valid here.
      if (expired) {
        asio::post(b.executor, [weak = weak_from_this(), ctx = b.context] {
          if (auto self = weak.lock()) self->sweep(ctx);
        });
      }
    }
    reaper_due = next;
    return next;
  }

  // On the context's own thread: closes its expired pooled connections.
  void sweep(asio::execution_context* ctx) {
    std::vector<std::unique_ptr<Connection>> expired;
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      for (auto& b : buckets) {
        if (b.context != ctx) continue;
        auto keep = std::stable_partition(b.idle.begin(), b.idle.end(), [&](const auto& c) {
          return expiry(c->idle_since) > now;
        });
        std::move(keep, b.idle.end(), std::back_inserter(expired));
        b.idle.erase(keep, b.idle.end());
      }
    }
    // Closed here, outside the lock.
  }

  void drop_context(asio::execution_context* ctx) {
    std::vector<Bucket> dropped;
    {
      std::lock_guard lock(mutex);
      auto it = std::stable_partition(buckets.begin(), buckets.end(),
                                      [ctx](const Bucket& b) { return b.context != ctx; });
      std::move(it, buckets.end(), std::back_inserter(dropped));
      buckets.erase(it, buckets.end());
    }
  }
};

void IdleReaper::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto first = due_.begin()->first;
    if (Clock::now() < first) {
      wake_.wait_until(lock, first);
      continue;
    }
    std::weak_ptr<Client::Impl> weak = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    auto client = weak.lock();
    if (!client) continue;
    lock.unlock();
    const auto next = client->reap(Clock::now());
    // Released here, not under the lock: the last owner may have let go meanwhile.
    client.reset();
    lock.lock();
    if (next != Clock::time_point::max()) due_.emplace(next, std::move(weak));
  }
}

void PoolContextGuard::watch(const std::shared_ptr<Client::Impl>& impl) {
  std::lock_guard lock(mutex_);
  for (auto& w : clients_) {
    if (auto p = w.lock(); p == impl) return;
  }
  clients_.erase(
      std::remove_if(clients_.begin(), clients_.end(), [](const auto& w) { return w.expired(); }),
      clients_.end());
  clients_.push_back(impl);
}

void PoolContextGuard::shutdown() {
  std::vector<std::weak_ptr<Client::Impl>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.swap(clients_);
  }
  for (auto& w : clients) {
    if (auto impl = w.lock()) impl->drop_context(&context());
  }
}

// One request from its start to the end of its body.
struct ClientResponse::State {
  State(std::shared_ptr<Client::Impl> client, asio::any_io_executor executor, Url target)
      : impl(std::move(client)),
        ex(std::move(executor)),
        context(&asio::query(ex, asio::execution::context)),
        url(std::move(target)),
        guard(std::make_shared<DeadlineGuard>()),
        timer(ex) {}

  ~State() {
    timer.cancel();
    guard->socket = nullptr;
    guard->resolver = nullptr;
    if (chunk) ChunkStock::give(std::move(chunk));
  }

  void arm(std::chrono::milliseconds limit) {
    auto now = Clock::now();
    if (limit.count() < 0) limit = std::chrono::milliseconds(0);
    auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    timer.expires_at(limit >= room ? Clock::time_point::max() : now + limit);
    timer.async_wait(DeadlineHandler{guard});
  }

  void attach(std::unique_ptr<Connection> c) {
    conn = std::move(c);
    guard->socket = &conn->socket();
  }

  // Closes the connection; it is never pooled again.
  void discard() {
    guard->socket = nullptr;
    conn.reset();
  }

  // The whole body was read: the connection goes back to the pool when it can carry another
  // request, and the deadline is disarmed.
  void finish() {
    done = true;
    timer.cancel();
    guard->socket = nullptr;
    if (conn && parser->keep_alive() && conn->buffer.size() == 0 && !guard->fired) {
      // The response is all in: the next request's first read waits for the answer rather
      // than trying at once and finding nothing (a wasted system call per request).
      if (conn->plain) detail::mark_read_drained(*conn->plain);
      impl->push(context, ex, url, std::move(conn));
    }
    conn.reset();
    parser.reset();
  }

  ClientError fail(ClientError error) {
    discard();
    timer.cancel();
    failure = error;
    return error;
  }

  // The error of an operation that failed with `ec`, in the words of `what`.
  ClientError classify(const error_code& ec, ClientError::Kind kind, std::string_view what) {
    if (guard->fired) return timeout_error();
    if (ec == asio::error::operation_aborted) return cancelled_error();
    return make_error(kind, std::string(what) + ": " + ec.message());
  }

  std::shared_ptr<Client::Impl> impl;
  asio::any_io_executor ex;
  asio::execution_context* context;
  Url url;
  std::shared_ptr<DeadlineGuard> guard;
  asio::steady_timer timer;
  std::unique_ptr<Connection> conn;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;

  unsigned status = 0;
  std::string reason;
  Headers headers;

  bool head_only = false;  // a HEAD request: its answer has no body
  bool done = false;
  std::optional<ClientError> failure;
  std::unique_ptr<char[]> chunk;  // read_chunk's piece, taken from the stock on first use
};

namespace {

using State = ClientResponse::State;

std::string tls_failure_text(ssl::stream<tcp::socket>& stream, const error_code& ec) {
  std::string text = ec.message();
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    text += " (";
    text += X509_verify_cert_error_string(verify);
    text += ')';
  }
  return text;
}

// Resolves, connects and (for https) completes the TLS handshake: a fresh connection.
asio::awaitable<tl::expected<std::unique_ptr<Connection>, ClientError>> open_connection(State& st) {
  const Url& url = st.url;
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto address = asio::ip::make_address(url.host, ec);
  if (!ec) {
    endpoints.emplace_back(address, url.port);
  } else {
    if (st.guard->fired) co_return tl::unexpected(timeout_error());
    tcp::resolver resolver(st.ex);
    st.guard->resolver = &resolver;
    // The lookup ignores per-operation cancellation; cancel it by hand when the caller leaves.
    auto cs = co_await asio::this_coro::cancellation_state;
    auto slot = cs.slot();
    if (slot.is_connected()) {
      slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    }
    auto [rec, results] =
        co_await resolver.async_resolve(url.host, std::to_string(url.port), kTuple);
    if (slot.is_connected()) slot.clear();
    st.guard->resolver = nullptr;
    if (rec) {
      co_return tl::unexpected(
          st.classify(rec, ClientError::Kind::Resolve, "failed to resolve `" + url.host + "`"));
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  std::unique_ptr<Connection> conn;
  if (url.https) {
    auto* tls = st.impl->tls_context();
    if (!tls) co_return tl::unexpected(make_error(ClientError::Kind::Tls, st.impl->tls_error));
    conn = std::make_unique<Connection>(st.ex, *tls);
  } else {
    conn = std::make_unique<Connection>(st.ex);
  }
  tcp::socket& socket = conn->socket();
  st.guard->socket = &socket;
  error_code last = asio::error::host_not_found;
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    if (st.guard->fired) break;
    error_code ignored;
    socket.close(ignored);
    socket.open(endpoint.protocol(), last);
    if (last) continue;
    // A plain connect runs to its end even when the caller leaves meanwhile (a client that
    // resets its stream at once): post() then keeps the connection for the next request
    // instead of opening a fresh one per caller that left. The deadline still ends it.
    auto [cec] =
        url.https ? co_await socket.async_connect(endpoint, kTuple)
                  : co_await socket.async_connect(
                        endpoint, asio::bind_cancellation_slot(asio::cancellation_slot(), kTuple));
    last = cec;
    if (!cec) {
      connected = true;
      break;
    }
    if (cec == asio::error::operation_aborted) break;
  }
  if (!connected) {
    st.guard->socket = nullptr;
    if (st.guard->fired) co_return tl::unexpected(timeout_error());
    std::string where = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    co_return tl::unexpected(
        st.classify(last, ClientError::Kind::Connect,
                    "failed to connect to " + where + ":" + std::to_string(url.port)));
  }
  socket.set_option(tcp::no_delay(true), ec);
  // Writes are tried at once (see write_request), and Asio would make the socket non-blocking
  // on its first operation anyway.
  socket.non_blocking(true, ec);

  if (conn->tls) {
    SSL* handle = conn->tls->native_handle();
    bool ip = is_ip_literal(url.host);
    // SNI for names only (an address is never sent as a server name).
    if (!ip) SSL_set_tlsext_host_name(handle, url.host.c_str());
    // Let OpenSSL check the name too, so a mismatch is reported as such ("hostname mismatch").
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
    } else {
      SSL_set1_host(handle, url.host.c_str());
    }
    conn->tls->set_verify_mode(ssl::verify_peer);
    conn->tls->set_verify_callback(ssl::host_name_verification(url.host));
    if (st.guard->fired) co_return tl::unexpected(timeout_error());
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      st.guard->socket = nullptr;
      if (st.guard->fired) co_return tl::unexpected(timeout_error());
      if (hec == asio::error::operation_aborted) co_return tl::unexpected(cancelled_error());
      co_return tl::unexpected(make_error(
          ClientError::Kind::Tls,
          "TLS handshake with `" + url.host + "` failed: " + tls_failure_text(*conn->tls, hec)));
    }
  }
  co_return std::move(conn);
}

template <class Stream>
asio::awaitable<error_code> write_request(Stream& stream, const std::string& head,
                                          const std::string& body) {
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, kTuple);
  co_return ec;
}

// A plain socket takes a request of ordinary size at once, which spares the asynchronous
// write's trip through the scheduler.
asio::awaitable<error_code> write_request(tcp::socket& socket, const std::string& head,
                                          const std::string& body) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  detail::SocketWriter writer(socket);
  co_return co_await writer.write(buffers);
}

template <class Stream>
asio::awaitable<error_code> read_head(Stream& stream, State& st) {
  auto [ec, n] = co_await bhttp::async_read_header(stream, st.conn->buffer, *st.parser, kTuple);
  co_return ec;
}

template <class Stream>
asio::awaitable<error_code> read_some(Stream& stream, State& st) {
  auto [ec, n] = co_await bhttp::async_read_some(stream, st.conn->buffer, *st.parser, kTuple);
  if (ec == bhttp::error::need_buffer) ec = {};
  co_return ec;
}

void reset_parser(State& st) {
  st.parser.emplace();
  st.parser->header_limit(kHeaderLimit);
  st.parser->body_limit(boost::none);  // a response is bounded only by the time limit
  // The answer to a HEAD request has a head only, whatever length it names.
  if (st.head_only) st.parser->skip(true);
}

// Reads body bytes into [data, data + size) until at least one byte arrived or the body ended.
// Returns the number of bytes stored.
asio::awaitable<tl::expected<std::size_t, ClientError>> read_body_into(State& st, char* data,
                                                                       std::size_t size) {
  auto& body = st.parser->get().body();
  for (;;) {
    if (st.parser->is_done()) co_return std::size_t{0};
    if (st.guard->fired) co_return tl::unexpected(st.fail(timeout_error()));
    body.data = data;
    body.size = size;
    error_code ec;
    // Bytes already received (usually the start of the body, which came with the head) are
    // parsed here: an asynchronous read would find them too, but only after a trip through
    // the scheduler.
    bool progressed = false;
    while (st.conn->buffer.size() > 0 && body.size == size && !st.parser->is_done()) {
      const std::size_t used = st.parser->put(st.conn->buffer.data(), ec);
      st.conn->buffer.consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec || used == 0) break;
      progressed = true;
    }
    if (ec == bhttp::error::need_more) ec = {};
    if (!ec && !progressed && body.size == size && !st.parser->is_done()) {
      ec = st.conn->tls ? co_await read_some(*st.conn->tls, st)
                        : co_await read_some(*st.conn->plain, st);
    }
    std::size_t got = size - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      ClientError::Kind kind = ClientError::Kind::Protocol;
      std::string_view what = "malformed response body";
      if (is_stale_failure(ec) || ec == bhttp::error::partial_message) {
        kind = ClientError::Kind::Closed;
        what = "connection closed before the end of the response body";
      }
      co_return tl::unexpected(st.fail(st.classify(ec, kind, what)));
    }
    if (got > 0) co_return got;
  }
}

}  // namespace

tl::expected<Client, std::string> Client::create(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  // An extra trust anchor is checked now, so that a wrong file fails at construction.
  if (impl->options.extra_ca_file && !impl->tls_context()) return tl::unexpected(impl->tls_error);
  return Client(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }

asio::awaitable<tl::expected<ClientResponse, ClientError>> Client::post(std::string url,
                                                                        Headers headers,
                                                                        std::string body) const {
  auto parsed = parse_url(url);
  if (!parsed) co_return tl::unexpected(std::move(parsed.error()));
  co_return co_await post(std::move(*parsed), std::move(headers), std::move(body));
}

asio::awaitable<tl::expected<ClientResponse, ClientError>> Client::post(Url url, Headers headers,
                                                                        std::string body) const {
  // Not a coroutine of its own: the caller awaits the exchange itself, one frame less.
  return post(std::move(url), std::move(headers), std::move(body), impl_->options.total_timeout);
}

asio::awaitable<tl::expected<ClientResponse, ClientError>> Client::post(
    Url url, Headers headers, std::string body, std::chrono::milliseconds total_timeout) const {
  return send("POST", std::move(url), std::move(headers), std::move(body), total_timeout);
}

asio::awaitable<tl::expected<ClientResponse, ClientError>> Client::send(std::string method, Url url,
                                                                        Headers headers,
                                                                        std::string body) const {
  return send(std::move(method), std::move(url), std::move(headers), std::move(body),
              impl_->options.total_timeout);
}

asio::awaitable<tl::expected<ClientResponse, ClientError>> Client::send(
    std::string method, Url url, Headers headers, std::string body,
    std::chrono::milliseconds total_timeout) const {
  std::string head;
  if (auto bad = build_head(method, url, headers, body.size(), head))
    co_return tl::unexpected(std::move(*bad));

  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_unique<State>(impl_, ex, std::move(url));
  st->head_only = method == "HEAD";
  st->arm(total_timeout);

  // At most two rounds: a pooled connection, then (only if the peer had closed it while idle)
  // a fresh one.
  bool fresh_only = false;
  for (;;) {
    std::unique_ptr<Connection> pooled = fresh_only ? nullptr : impl_->pop(st->context, st->url);
    bool reused = pooled != nullptr;
    if (reused) {
      st->attach(std::move(pooled));
    } else {
      auto opened = co_await open_connection(*st);
      if (!opened) co_return tl::unexpected(st->fail(std::move(opened.error())));
      // The caller left while the connection was being made: nothing is sent, and the new
      // connection waits in the pool for the next request rather than being closed unused.
      auto& fresh = *opened;
      if (fresh->plain && !st->guard->fired &&
          (co_await asio::this_coro::cancellation_state).cancelled() !=
              asio::cancellation_type::none) {
        detail::mark_read_drained(*fresh->plain);
        impl_->push(st->context, st->ex, st->url, std::move(fresh));
        co_return tl::unexpected(st->fail(cancelled_error()));
      }
      st->attach(std::move(fresh));
    }

    if (st->guard->fired) co_return tl::unexpected(st->fail(timeout_error()));
    error_code ec = st->conn->tls ? co_await write_request(*st->conn->tls, head, body)
                                  : co_await write_request(*st->conn->plain, head, body);
    if (ec) {
      if (reused && !st->guard->fired && ec != asio::error::operation_aborted) {
        st->discard();
        fresh_only = true;
        continue;
      }
      co_return tl::unexpected(
          st->fail(st->classify(ec, ClientError::Kind::Closed, "failed to send the request")));
    }

    // Interim (1xx) heads are skipped; the final head is the response.
    bool retry = false;
    for (int interim = 0;; ++interim) {
      reset_parser(*st);
      if (st->guard->fired) co_return tl::unexpected(st->fail(timeout_error()));
      ec = st->conn->tls ? co_await read_head(*st->conn->tls, *st)
                         : co_await read_head(*st->conn->plain, *st);
      if (ec) {
        bool nothing_received =
            interim == 0 && !st->parser->got_some() && st->conn->buffer.size() == 0;
        if (reused && nothing_received && !st->guard->fired && is_stale_failure(ec)) {
          retry = true;
          break;
        }
        ClientError::Kind kind = ClientError::Kind::Protocol;
        std::string_view what = "malformed response";
        if (is_stale_failure(ec) || ec == bhttp::error::partial_message) {
          kind = ClientError::Kind::Closed;
          what = "connection closed before the response head";
        }
        co_return tl::unexpected(st->fail(st->classify(ec, kind, what)));
      }
      unsigned code = st->parser->get().result_int();
      if (code >= 200 || code == 101 || interim >= 16) break;
    }
    if (retry) {
      st->discard();
      fresh_only = true;
      continue;
    }
    break;
  }

  const auto& message = st->parser->get();
  st->status = message.result_int();
  st->reason = std::string(message.reason());
  st->headers.reserve(std::distance(message.begin(), message.end()));
  for (const auto& field : message) {
    st->headers.push_back(Header{ascii_lowered(field.name_string()), std::string(field.value())});
  }
  if (st->parser->is_done()) st->finish();
  co_return ClientResponse(std::move(st));
}

ClientResponse::ClientResponse() = default;
ClientResponse::ClientResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

unsigned ClientResponse::status() const { return state_->status; }
std::string_view ClientResponse::reason() const { return state_->reason; }
const Headers& ClientResponse::headers() const { return state_->headers; }

bool ClientResponse::body_at_hand() const {
  const State& st = *state_;
  return st.done || st.failure || (st.conn && st.conn->buffer.size() > 0);
}

bool ClientResponse::complete() const { return state_->done; }

asio::awaitable<tl::expected<std::string_view, ClientError>> ClientResponse::read_chunk() {
  State& st = *state_;
  if (st.failure) co_return tl::unexpected(*st.failure);
  if (st.done) co_return std::string_view();
  if (!st.chunk) st.chunk = ChunkStock::take();
  auto got = co_await read_body_into(st, st.chunk.get(), kChunkSize);
  if (!got) co_return tl::unexpected(std::move(got.error()));
  if (st.parser->is_done()) {
    // Give the connection back now: the caller may hold this response for a while.
    st.finish();
  }
  co_return std::string_view(st.chunk.get(), *got);
}

asio::awaitable<tl::expected<std::string, ClientError>> ClientResponse::read_all(
    std::uint64_t limit) {
  State& st = *state_;
  if (st.failure) co_return tl::unexpected(*st.failure);
  std::string out;
  if (st.done) co_return out;
  const auto declared = st.parser->content_length();
  if (limit != 0 && declared && *declared > limit)
    co_return tl::unexpected(st.fail(too_large_error(limit)));
  // Bytes taken in at most: one more than the limit tells a body of exactly the limit from a
  // longer one.
  constexpr auto kUnbounded = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t room = limit == 0 || limit == kUnbounded ? kUnbounded : limit + 1;

  // Read straight into the result: its first piece sized from content-length when the peer
  // sent one (capped, since the peer may claim anything). A longer body goes on into further
  // pieces, each as large as everything so far (within bounds), joined once at the end. Growing
  // one string instead would hold the old and the new copy at once on every doubling: twice
  // the body at the peak.
  std::size_t first =
      declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, kMaxPresize)) : 4096;
  first = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(first, 1), room));
  out.resize(first);
  std::vector<std::string> more;
  std::string* piece = &out;
  std::size_t piece_used = 0;
  std::uint64_t total = 0;
  for (;;) {
    if (piece_used == piece->size()) {
      std::size_t size =
          std::clamp<std::size_t>(static_cast<std::size_t>(total), kChunkSize, kMaxPiece);
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, room - total));
      more.emplace_back().resize(size);
      piece = &more.back();
      piece_used = 0;
    }
    auto got = co_await read_body_into(st, piece->data() + piece_used, piece->size() - piece_used);
    if (!got) co_return tl::unexpected(std::move(got.error()));
    piece_used += *got;
    total += *got;
    if (total == room && room != kUnbounded)
      co_return tl::unexpected(st.fail(too_large_error(limit)));
    if (st.parser->is_done()) break;
  }
  piece->resize(piece_used);
  st.finish();
  if (more.empty()) co_return out;
  std::string joined;
  joined.reserve(static_cast<std::size_t>(total));
  joined += out;
  std::string().swap(out);
  for (auto& p : more) {
    joined += p;
    std::string().swap(p);  // given back as it goes: the peak stays near one body
  }
  co_return joined;
}

}  // namespace tollwick::http
