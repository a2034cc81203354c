// The chat route's body intake: what the transport delivered, judged before and after the
// JSON reader.
#include "server/chat_intake.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "types/chat_json.h"

namespace tollwick::server {

namespace {

tl::unexpected<BodyRejection> reject(unsigned status, std::string body) {
  return tl::unexpected(BodyRejection{status, std::move(body)});
}

// The parameters after the ";" of a media type (`start` is just past it): name=value pairs
// separated by ";", a value being a token or a quoted string, a blank allowed before a name
// and after a quoted value. Returns whether they are well-formed.
bool valid_parameters(std::string_view s, std::size_t start) {
  const std::size_t n = s.size();
  std::size_t i = start;
  while (start < n) {
    // The name, up to "=".
    bool blank = false;
    for (;;) {
      if (i >= n) return false;
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == ' ' && i == start) {
        start = ++i;
        blank = true;
        break;
      }
      if (c == '=' && i > start) {
        start = ++i;
        break;
      }
      if (!is_token_char(static_cast<char>(c))) return false;
      ++i;
    }
    if (blank) continue;
    // The value: a token up to ";" or the end, or a quoted string.
    bool quoted = false;
    for (;;) {
      if (i >= n) {
        if (quoted) return false;  // no closing quotation mark
        start = n;
        break;
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (quoted) {
        if (c == '"' && i > start) {
          ++i;
          break;
        }
        if (c < 0x20 || c > 0x7e) return false;
        ++i;
      } else if (c == '"' && i == start) {
        quoted = true;
        start = ++i;
      } else if (is_token_char(static_cast<char>(c))) {
        ++i;
      } else if (c == ';' && i > start) {
        start = ++i;
        break;
      } else {
        return false;
      }
    }
    if (quoted) {
      // After a quoted value: blanks, then ";" or the end.
      for (;;) {
        if (i >= n) {
          start = n;
          break;
        }
        if (s[i] == ';') {
          start = ++i;
          break;
        }
        if (s[i] != ' ') return false;
        ++i;
      }
    }
  }
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  const std::string_view s = content_type;
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && is_token_char(s[i])) ++i;
  if (i == 0 || i == n || s[i] != '/') return false;
  const std::string_view type = s.substr(0, i);
  const std::size_t subtype_start = ++i;
  std::size_t plus = std::string_view::npos;
  std::size_t subtype_end = n;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '+' && i > subtype_start) {
      plus = i;  // the last "+" starts the suffix
    } else if (c == ';' && i > subtype_start) {
      subtype_end = i;
      break;
    } else if (!is_token_char(static_cast<char>(c))) {
      return false;
    }
  }
  if (subtype_end < n && !valid_parameters(s, subtype_end + 1)) return false;
  // "json" itself, or a structured syntax suffix "+json" ("application/json+xml" is neither).
  const std::string_view subtype = s.substr(subtype_start, subtype_end - subtype_start);
  const bool json_suffix = plus != std::string_view::npos &&
                           ascii_iequals(s.substr(plus + 1, subtype_end - plus - 1), "json");
  return ascii_iequals(type, "application") && (ascii_iequals(subtype, "json") || json_suffix);
}

tl::expected<ChatCompletionRequest, BodyRejection> read_chat_request(
    std::optional<std::string_view> content_type, std::string_view body, http::BodyState state,
    std::string_view failure_cause, UnknownMembers unknown) {
  if (!content_type || !is_json_content_type(*content_type)) {
    return reject(415, "Expected request with `Content-Type: application/json`");
  }
  if (state == http::BodyState::TooLarge || body.size() > kChatBodyLimit) {
    return reject(413, "Failed to buffer the request body: length limit exceeded");
  }
  if (state == http::BodyState::Failed) {
    return reject(400, fmt::format("Failed to buffer the request body: {}", failure_cause));
  }
  auto request = parse_chat_request(body, unknown);
  if (!request) {
    const ChatReadError& error = request.error();
    if (error.kind == ChatReadError::Kind::Syntax) {
      return reject(400, "Failed to parse the request body as JSON: " + error.message);
    }
    return reject(422,
                  "Failed to deserialize the JSON body into the target type: " + error.message);
  }
  return std::move(*request);
}

}  // namespace tollwick::server
