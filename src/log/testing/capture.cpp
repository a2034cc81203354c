/*
 * Records log events in memory by attaching one shared sink to the logger of every target for as
 * long as a LogCapture lives. An event passes from a logger to the sink, which stores a copy under
 * its mutex. The queries search a snapshot taken under that same mutex, so they can run while
 * other threads log.
 */
#include "log/testing/capture.h"

#include <spdlog/sinks/base_sink.h>

#include "log/log.h"

namespace tollwick::log {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<CapturedEvent> events;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only views its name and payload, so both are copied into strings that outlive
    // the log call.
    events.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
  std::vector<CapturedEvent> snapshot() {
    // This is the mutex of base_sink, which spdlog already holds when it calls sink_it_(); locking
    // it there again would deadlock.
    std::lock_guard lock(mutex_);
    return events;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    events.clear();
  }
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  for (auto t : kAllTargets) {
    auto& logger = get(t);
    // spdlog does not lock a logger's sink list, so no other thread may be logging while a capture
    // is created or destroyed.
    logger.sinks().push_back(sink_);
    logger.set_level(spdlog::level::trace);
  }
}

LogCapture::~LogCapture() {
  for (auto t : kAllTargets) {
    auto& logger = get(t);
    auto& sinks = logger.sinks();
    std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
    // A sink that remains, such as that of an enclosing capture, keeps the logger on.
    if (sinks.empty()) logger.set_level(spdlog::level::off);
  }
}

std::vector<CapturedEvent> LogCapture::events() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::messages(const std::string& target) const {
  std::vector<std::string> out;
  for (auto& e : sink_->snapshot()) {
    if (e.target == target) out.push_back(e.message);
  }
  return out;
}

bool LogCapture::has(spdlog::level::level_enum level, const std::string& target,
                     const std::string& message) const {
  for (auto& e : sink_->snapshot()) {
    // All three must match exactly; part of a message is not enough.
    if (e.level == level && e.target == target && e.message == message) return true;
  }
  return false;
}

void LogCapture::clear() { sink_->reset(); }

}  // namespace tollwick::log
