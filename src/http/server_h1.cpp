// Provisional: closes the connection until the protocol lands.
#include "http/server_impl.h"

namespace tollwick::http::detail {

boost::asio::awaitable<void> serve_h1(boost::asio::ip::tcp::socket socket, std::string initial,
                                      std::shared_ptr<const ListenerShared> shared) {
  co_return;
}

}  // namespace tollwick::http::detail
