#pragma once
// For tests of the listening side: a listener on 127.0.0.1 (ephemeral port) served by two
// threads for the life of the fixture.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server.h"

namespace tollwick::http::testing {

class TestListener {
 public:
  explicit TestListener(ListenerOptions options, int threads = 2) {
    const boost::asio::ip::tcp::endpoint any(boost::asio::ip::make_address("127.0.0.1"), 0);
    auto listener = listen(ioc_, any, std::move(options));
    if (!listener) return;
    port_ = listener->local_endpoint.port();
    stopper_ = listener->stopper;
    boost::asio::co_spawn(ioc_, std::move(listener->serve), boost::asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;
  ~TestListener() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  unsigned short port() const { return port_; }
  boost::asio::io_context& ioc() { return ioc_; }
  // Stops the listener (see ListenerStop) from the fixture's own context; returns how many
  // requests the stop cut.
  std::size_t stop(std::chrono::milliseconds grace) {
    auto deadline = std::chrono::steady_clock::now() + grace;
    return boost::asio::co_spawn(ioc_, stopper_->stop(deadline), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context ioc_;
  std::shared_ptr<ListenerStop> stopper_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace tollwick::http::testing
