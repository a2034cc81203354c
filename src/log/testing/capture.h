#pragma once
// For tests: records every event of every target (level trace) while an instance lives.
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/common.h>

namespace tollwick::log {

struct CapturedEvent {
  spdlog::level::level_enum level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Messages of one target, in order.
  std::vector<std::string> messages(const std::string& target) const;
  bool has(spdlog::level::level_enum level, const std::string& target,
           const std::string& message) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tollwick::log
