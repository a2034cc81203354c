#pragma once
// Texts that came from a client or a peer (a model name, an upstream's or the local model's
// error text, a reason phrase), logged so that they cannot forge a line: control characters
// are written escaped (\n, \u{1b}), so one event stays one line and no peer writes terminal
// escapes. Every other text is written exactly as it is.
//
//   log::server().info("Chat completion request: model={}", log::untrusted(request.model));
//
// The escaping happens while the line is formatted, so a disabled event costs nothing more.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/control_escape.h"

namespace tollwick::log {

struct Untrusted {
  std::string_view text;  // valid until the log call returns
};

inline Untrusted untrusted(std::string_view text) { return Untrusted{text}; }

}  // namespace tollwick::log

template <>
struct fmt::formatter<tollwick::log::Untrusted> : fmt::formatter<fmt::string_view> {
  template <class FormatContext>
  auto format(const tollwick::log::Untrusted& value, FormatContext& ctx) const {
    const std::string_view text = value.text;
    if (!tollwick::has_control_byte(text)) {
      return fmt::formatter<fmt::string_view>::format(fmt::string_view(text.data(), text.size()),
                                                      ctx);
    }
    std::string escaped;
    escaped.reserve(text.size() + 16);
    tollwick::append_control_escaped(escaped, text);
    return fmt::formatter<fmt::string_view>::format(
        fmt::string_view(escaped.data(), escaped.size()), ctx);
  }
};
