#pragma once
// For tests: a scripted HTTP/1.1 server on 127.0.0.1 (port 0), plain or TLS, running on its
// own thread. It records every request it receives, counts connections, and answers each
// request with a FakeResponse: a whole body, a chunked stream (slow, endless, cut off or
// stalled), a hang, an abrupt close or raw bytes; a response may wait behind a Gate until the
// test releases it. Used as the upstream and as the local model in tests and benchmarks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/message.h"

namespace tollwick::http::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  Headers headers;  // names lower-cased, in arrival order
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // The first value of header `name` (lower case), or nullptr.
  const std::string* header(std::string_view name) const;
};

// Holds back the responses that name it until open() is called (from any thread). Made by
// FakeServer::make_gate.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual void open() = 0;
};

struct FakeResponse {
  enum class Action {
    Respond,  // the head, then the body
    Hang,     // never answer; wait until the peer goes away or the server stops
    Close,    // close the connection without sending a byte
    Raw,      // send `raw` verbatim, then close the connection
  };
  // What happens after the last chunk of a chunked body.
  enum class End {
    Complete,  // the terminating chunk: a proper end
    Close,     // the connection is closed without the terminating chunk
    Hang,      // nothing more is sent; wait until the peer goes away
  };

  Action action = Action::Respond;
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase of `status`
  Headers headers;     // sent as given; content-length/transfer-encoding are added
  std::string body;    // sent with content-length when `chunks` is empty
  // When not empty: the body in chunked encoding, each chunk written (and flushed) alone, the
  // whole list `repeat` times.
  std::vector<std::string> chunks;
  std::size_t repeat = 1;
  End end = End::Complete;
  std::chrono::milliseconds delay{0};        // before the head
  std::chrono::milliseconds chunk_delay{0};  // before each chunk
  bool close_after = false;    // send "connection: close" and close after the response
  std::shared_ptr<Gate> gate;  // the head waits until it opens
  // Chunk i of the first round waits until chunk_gates[i] opens (when present and not null).
  std::vector<std::shared_ptr<Gate>> chunk_gates;
  std::string raw;  // Action::Raw

  static FakeResponse json(unsigned status, std::string body);
  static FakeResponse hang();
  static FakeResponse close();
};

using Responder = std::function<FakeResponse(const ReceivedRequest&)>;

struct FakeServerOptions {
  // PEM files of the certificate chain and its key: serve TLS instead of clear text.
  std::optional<std::string> tls_cert_file;
  std::optional<std::string> tls_key_file;
  // Record received requests (off for benchmarks).
  bool record = true;
};

class FakeServer {
 public:
  // Starts listening on 127.0.0.1, port 0. Without a responder (and an empty queue) every
  // request gets 200 with the JSON body {}.
  explicit FakeServer(Responder responder = {}, FakeServerOptions options = {});
  // Stops the server and closes every connection.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}{path}" (https for a TLS server).
  std::string url(std::string_view path = "") const;

  // Responses queued here are used first, in order, one per request; then the responder.
  void enqueue(FakeResponse response);
  void set_responder(Responder responder);
  std::shared_ptr<Gate> make_gate();

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connections_accepted() const;
  // Connections that ended because the peer closed or reset them.
  std::size_t connections_closed_by_peer() const;
  // Connections open right now.
  std::size_t open_connections() const;
  // Connections waiting for their next request right now.
  std::size_t idle_connections() const;
  // Requests received and not yet answered to their end (or given up) right now, and the most
  // there ever were at once.
  std::size_t requests_in_progress() const;
  std::size_t most_requests_in_progress() const;
  // TLS handshakes that failed (the client refused the certificate, ...).
  std::size_t tls_failures() const;
  // Body bytes written by chunked responses so far (to observe back-pressure).
  std::size_t chunk_bytes_sent() const;
  // Closes every connection that waits for its next request (a keep-alive time-out).
  void close_idle_connections();

  // Polls `condition` until it holds or `timeout` passes; returns its last value.
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tollwick::http::testing
