#pragma once
// The system's error values: ConfigError for configuration problems, Error for everything
// else, and Result<T> for operations that may fail. Errors travel as values; nothing is
// thrown across module boundaries.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "base/json_string.h"  // append_json_string, used with every JSON error body

namespace tollwick {

// An operating-system error: errno and its text, as strerror gives it.
struct IoError {
  int code = 0;         // errno, or 0 for an error of the general kind "other"
  std::string message;  // "Address already in use", "Server error: ..."

  static IoError from_errno(int code);
  static IoError other(std::string message);
  std::string display() const { return message; }
  // Os { code: 98, kind: AddrInUse, message: "Address already in use" }, or
  // Custom { kind: Other, error: "..." } for an error of the general kind.
  std::string debug() const;
};

// The YAML reader's failure, with the place it stopped.
struct ParseError {
  std::string message;          // "duplicate key", "invalid type: ..."
  int line = 0;                 // 1-based; 0 when unknown
  int column = 0;               // 1-based; 0 when unknown
  std::string display() const;  // "{message} at line {line} column {column}"
  std::string debug() const;    // Error("{message}", line: L, column: C)
};

class ConfigError {
 public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  static ConfigError file_read(IoError e) { return ConfigError(Kind::FileRead, std::move(e)); }
  static ConfigError parse(ParseError e) { return ConfigError(Kind::Parse, std::move(e)); }
  static ConfigError not_found(std::string text) {
    return ConfigError(Kind::NotFound, std::move(text));
  }
  static ConfigError validation(std::string text) {
    return ConfigError(Kind::Validation, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The payload text of NotFound and Validation; the underlying error's display otherwise.
  std::string text() const;
  // "Failed to read configuration file: ...", "Invalid configuration: ...", ...
  std::string display() const;
  // Validation("Invalid bind address: ...") with quotes and backslashes escaped.
  std::string debug() const;

 private:
  ConfigError(Kind kind, std::variant<std::string, IoError, ParseError> payload)
      : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::variant<std::string, IoError, ParseError> payload_;
};

enum class ErrorKind {
  Config,
  Http,
  Json,
  Llm,
  Intent,
  Image,
  Io,
  Timeout,
  InvalidRequest,
  Upstream,
  Routing,
  ToolExecution,
};

class Error {
 public:
  // The eight kinds whose payload is a text (Llm, Intent, Image, Timeout, InvalidRequest,
  // Upstream, Routing, ToolExecution) and the wrapped-description kinds Http and Json.
  Error(ErrorKind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}
  explicit Error(ConfigError e) : kind_(ErrorKind::Config), payload_(std::move(e)) {}
  explicit Error(IoError e) : kind_(ErrorKind::Io), payload_(std::move(e)) {}

  ErrorKind kind() const { return kind_; }
  // The payload's own message: the text, the ConfigError's display, the I/O error's text.
  std::string payload_message() const;
  // The kind's template filled with the payload's message: "Timeout error: ...".
  std::string message() const;
  // Config(Validation("...")), Io(Os { ... }), Timeout("..."): what start-up prints.
  std::string debug() const;
  // "TIMEOUT_ERROR", "INVALID_REQUEST", ...
  std::string_view code() const;
  unsigned http_status() const;
  // {"error":{"code":"...","message":"..."}} compact, for the JSON error response.
  std::string json_body() const;

  const ConfigError* config_error() const { return std::get_if<ConfigError>(&payload_); }

 private:
  ErrorKind kind_;
  std::variant<std::string, ConfigError, IoError> payload_;
};

std::string_view error_kind_name(ErrorKind kind);

template <class T>
using Result = tl::expected<T, Error>;

[[nodiscard]] inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected(Error(kind, std::move(message)));
}

// Writes `text` as a double-quoted string with quotation marks and backslashes escaped
// (and control characters as \n, \t, \u{..}), the debug form of a text.
std::string debug_quote(std::string_view text);

}  // namespace tollwick
