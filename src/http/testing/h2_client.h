/*
 * Runs an nghttp2 client session over a plain socket without a thread of its own, so frames move
 * only while one of these methods is being called. The submit and reset methods queue frames in
 * the session and flush() writes them; run_until() reads bytes and feeds them to the session,
 * whose callbacks fill one H2Result per stream. The wait methods are run_until() with a condition
 * on those results. Nothing is locked, so the calls must not overlap between threads.
 */
#pragma once
// For tests of the listening side: a blocking HTTP/2 (prior knowledge, clear text) client on
// nghttp2, able to run several streams at once, reset one, or send raw bytes.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/testing/raw_client.h"

namespace tollwick::http::testing {

// What has arrived so far on one stream. It fills up while the stream is open: status stays 0
// until a response head has been read.
struct H2Result {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closed = false;
  uint32_t error_code = 0;  // of the stream's end: 0 after a normal end, else the reset's code

  // The first match wins, and `name` must be lower case, as HTTP/2 sends field names. The pointer
  // is good until more fields arrive, since the vector may then reallocate.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

class H2Client {
 public:
  // `settings` go in the client's first SETTINGS frame (an initial window of 0 makes a client
  // that never takes a response body).
  explicit H2Client(unsigned short port, std::vector<nghttp2_settings_entry> settings = {})
      : raw_(port) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Client::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &H2Client::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Client::on_close);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Client::on_frame);
    // The session copies the callbacks, so the set can be freed right after. It also keeps `this`
    // for them, so the object must stay at one address.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Only queued here: the first flush() writes the connection preface and this frame, ahead of
    // any request.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;
  ~H2Client() { nghttp2_session_del(session_); }

  bool connected() const { return raw_.connected(); }

  // Starts a request; returns its stream id.
  int32_t submit(const std::string& method, const std::string& path,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::optional<std::string> body = std::nullopt) {
    // HTTP/2 requires the pseudo-header fields before the regular ones, so the caller's fields are
    // appended after these.
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":path", path}, {":scheme", "http"}, {":authority", "test"}};
    for (auto& h : headers) all.push_back(std::move(h));
    std::vector<nghttp2_nv> nva = name_values(all);
    nghttp2_data_provider provider{};
    Upload* upload = nullptr;
    if (body) {
      // The session reads the body during this and later flushes, so it must outlive this call, at
      // an address that stays put when uploads_ grows.
      uploads_.push_back(std::make_unique<Upload>(Upload{std::move(*body), 0}));
      upload = uploads_.back().get();
      provider.source.ptr = upload;
      provider.read_callback = &H2Client::read_upload;
    }
    // Without a provider the HEADERS frame itself ends the request; a body that is present but
    // empty still gets a DATA frame to end it.
    const int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                              upload ? &provider : nullptr, nullptr);
    // Creates the entry at once, so that wait_all_closed() counts the stream before anything has
    // come back.
    results_[id];
    flush();
    return id;
  }

  // Starts a request whose body never comes: its stream stays open on the client's side.
  int32_t submit_stalled_upload(const std::string& path) {
    const std::vector<std::pair<std::string, std::string>> all = {
        {":method", "POST"}, {":path", path}, {":scheme", "http"}, {":authority", "test"}};
    std::vector<nghttp2_nv> nva = name_values(all);
    nghttp2_data_provider provider{};
    // Deferred data is asked for again only after nghttp2_session_resume_data, which is not called
    // here. Even a complete response leaves the stream half open, so wait_closed() succeeds only
    // once a side resets it.
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                                nghttp2_data_source*,
                                void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    const int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    results_[id];
    flush();
    return id;
  }

  // Ends this one stream with CANCEL (code 8); the connection and its other streams carry on.
  void reset_stream(int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    flush();
  }

  // Writes raw bytes on the connection, past the session.
  void send_raw(std::string_view bytes) { raw_.send(bytes); }

  // Exchanges frames until `done()` or the timeout; false on timeout.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      // After a failed write what the server sent before it closed is still read.
      if (!send_failed_) flush();
      // No more frames can come, so the condition is judged on what has arrived instead of waiting
      // out the timeout.
      if (connection_closed_) return done();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{raw_.fd(), POLLIN, 0};
      // Waits in slices of at most 50 ms, so a condition that depends on something other than this
      // socket is checked again soon: 120 ms left gives waits of about 50, 50 and 20.
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(raw_.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        connection_closed_ = true;
        continue;
      }
      // The callbacks run inside this call, so done() sees their effects on the next turn. A
      // negative result means the session cannot go on, which is treated like a closed connection.
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf),
                                   static_cast<size_t>(n)) < 0) {
        connection_closed_ = true;
      }
    }
    // The last bytes read may have queued replies, such as a SETTINGS acknowledgement or a window
    // update; they go out before returning.
    flush();
    return true;
  }

  // A reset counts as closed too; error_code tells the two apart. An id that was never submitted
  // gets an empty entry here and waits until the timeout.
  bool wait_closed(int32_t id) {
    return run_until([&] { return results_[id].closed; });
  }
  // True at once when there are no streams.
  bool wait_all_closed() {
    return run_until([&] {
      for (const auto& [id, r] : results_) {
        if (!r.closed) return false;
      }
      return true;
    });
  }

  // The reference stays valid as other streams are added, because map entries do not move.
  const H2Result& result(int32_t id) { return results_[id]; }
  bool goaway_received() const { return goaway_; }
  // The error code of the last GOAWAY received.
  uint32_t goaway_error() const { return goaway_error_; }
  bool connection_closed() const { return connection_closed_; }

 private:
  // nghttp2's view of `fields`, which must outlive it.
  static std::vector<nghttp2_nv> name_values(
      const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    return nva;
  }

  // A request body and how much of it the session has taken; offset never exceeds data.size().
  struct Upload {
    std::string data;
    std::size_t offset;
  };

  // Writes whatever the session can send now. It stops at 0 also when an upload is held back by
  // flow control; run_until() flushes again after reading, so the rest follows once the server
  // opens the window.
  void flush() {
    while (!send_failed_) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      if (!raw_.send(
              std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) {
        send_failed_ = true;
        return;
      }
    }
  }

  static H2Client& self(void* user_data) { return *static_cast<H2Client*>(user_data); }

  static ssize_t read_upload(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* u = static_cast<Upload*>(source->ptr);
    // With 20000 bytes and a length of 16384, the first call gives 16384 and the second 3616 with
    // the EOF flag, which ends the stream on that DATA frame.
    const std::size_t n = std::min(length, u->data.size() - u->offset);
    std::memcpy(buf, u->data.data() + u->offset, n);
    u->offset += n;
    if (u->offset == u->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    auto& r = self(user_data).results_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    // A final response after an interim one overwrites the status, while the fields of both, and
    // any trailers, collect in headers.
    if (n == ":status") {
      r.status = static_cast<unsigned>(std::stoul(v));
    } else {
      r.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                     void* user_data) {
    self(user_data).results_[stream_id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user_data) {
    auto& r = self(user_data).results_[stream_id];
    r.closed = true;
    r.error_code = error_code;
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Only notes the GOAWAY; streams are marked closed by on_close alone.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self(user_data).goaway_ = true;
      self(user_data).goaway_error_ = frame->goaway.error_code;
    }
    return 0;
  }

  RawClient raw_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, H2Result> results_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  bool goaway_ = false;
  uint32_t goaway_error_ = 0;
  bool connection_closed_ = false;
  // Kept apart from connection_closed_, because a failed write stops sending but not reading.
  bool send_failed_ = false;
};

}  // namespace tollwick::http::testing
