// Provisional: the outgoing client answers every request with an error until the transport
// lands.
#include "http/client.h"

namespace tollwick::http {

struct Client::Impl {
  ClientOptions options;
};

struct ClientResponse::State {
  unsigned status = 0;
  std::string reason;
  Headers headers;
};

tl::expected<Url, ClientError> parse_url(std::string_view text) {
  return tl::unexpected(ClientError{ClientError::Kind::InvalidUrl, "invalid URL"});
}

std::string_view canonical_reason(unsigned) { return {}; }

tl::expected<Client, std::string> Client::create(ClientOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  return Client(std::move(impl));
}

const ClientOptions& Client::options() const { return impl_->options; }

boost::asio::awaitable<tl::expected<ClientResponse, ClientError>> Client::post(
    std::string url, Headers headers, std::string body) const {
  co_return tl::unexpected(ClientError{ClientError::Kind::Connect, "not implemented"});
}

boost::asio::awaitable<tl::expected<ClientResponse, ClientError>> Client::post(
    Url url, Headers headers, std::string body) const {
  co_return tl::unexpected(ClientError{ClientError::Kind::Connect, "not implemented"});
}

ClientResponse::ClientResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;
ClientResponse::~ClientResponse() = default;

unsigned ClientResponse::status() const { return state_->status; }
std::string_view ClientResponse::reason() const { return state_->reason; }
const Headers& ClientResponse::headers() const { return state_->headers; }

boost::asio::awaitable<tl::expected<std::string_view, ClientError>> ClientResponse::read_chunk() {
  co_return std::string_view();
}

boost::asio::awaitable<tl::expected<std::string, ClientError>> ClientResponse::read_all() {
  co_return std::string();
}

}  // namespace tollwick::http
