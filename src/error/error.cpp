/*
 * Turns error values into the texts and numbers shown to people, logs and HTTP clients. An Error
 * picks its prefix, code and status from its kind, then takes the rest of the text from its
 * payload; a wrapped ConfigError or IoError formats itself, and a ConfigError may hand on to a
 * ParseError. The plain forms join prefixes, while the debug forms nest names and quote texts
 * through debug_quote. Kind and payload type have to agree, because several branches pick the
 * variant alternative by kind alone.
 */
#include "error/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/control_escape.h"

namespace tollwick {

namespace {

// The symbolic kind of common errno values, as the debug form of an I/O error shows it.
std::string_view errno_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    // On Linux EAGAIN has the same value, so a separate case label for it would not compile there.
    case EWOULDBLOCK: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EMFILE:
    case ENFILE: return "Uncategorized";
    default: return "Uncategorized";
  }
}

}  // namespace

// Reserves room for the text and its two quotes; escapes can grow the string past that. For
// example a"b, 3 bytes, becomes "a\"b", 6 bytes.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // Reading the bytes as unsigned keeps those from 0x80 up, such as the parts of a UTF-8
  // character, from turning negative where char is signed.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (is_control_byte(c)) {
          append_escaped_control(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// The code should be nonzero: debug() takes 0 as the mark of an error without an errno and would
// leave the number out. The text is copied at once, since a later strerror call may overwrite its
// buffer.
IoError IoError::from_errno(int code) { return IoError{code, std::strerror(code)}; }

IoError IoError::other(std::string message) { return IoError{0, std::move(message)}; }

std::string IoError::debug() const {
  // Doubled braces are fmt's spelling of one literal brace; the single pair {} is the slot for the
  // quoted message.
  if (code == 0) return fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(message));
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, errno_kind(code),
                     debug_quote(message));
}

std::string ParseError::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ParseError::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(message), line, column);
}

// Tries the alternatives in turn; get_if gives null on a mismatch. The final std::get relies on
// ParseError being the one left, so a new payload type needs its own branch above it or this
// throws std::bad_variant_access.
std::string ConfigError::text() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  if (const auto* io = std::get_if<IoError>(&payload_)) return io->display();
  return std::get<ParseError>(payload_).display();
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead: return "Failed to read configuration file: " + text();
    case Kind::Parse: return "Failed to parse configuration: " + text();
    case Kind::NotFound: return "Configuration file not found: " + text();
    case Kind::Validation: return "Invalid configuration: " + text();
  }
  return text();
}

// Each std::get depends on the pairing made by the static factories: FileRead with IoError, Parse
// with ParseError, the other two with a string. A factory that broke the pairing would make this
// throw, although display() would still work.
std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead: return "FileRead(" + std::get<IoError>(payload_).debug() + ")";
    case Kind::Parse: return "Parse(" + std::get<ParseError>(payload_).debug() + ")";
    case Kind::NotFound: return "NotFound(" + debug_quote(std::get<std::string>(payload_)) + ")";
    case Kind::Validation:
      return "Validation(" + debug_quote(std::get<std::string>(payload_)) + ")";
  }
  return {};
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Config: return "Config";
    case ErrorKind::Http: return "Http";
    case ErrorKind::Json: return "Json";
    case ErrorKind::Llm: return "Llm";
    case ErrorKind::Intent: return "Intent";
    case ErrorKind::Image: return "Image";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::InvalidRequest: return "InvalidRequest";
    case ErrorKind::Upstream: return "Upstream";
    case ErrorKind::Routing: return "Routing";
    case ErrorKind::ToolExecution: return "ToolExecution";
  }
  return "Unknown";
}

std::string Error::payload_message() const {
  if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
  if (const auto* c = std::get_if<ConfigError>(&payload_)) return c->display();
  return std::get<IoError>(payload_).display();
}

// The prefix starts empty, so a value outside the enumerators yields the bare payload message. A
// wrapped ConfigError adds its own prefix after this one: validation("x") gives "Configuration
// error: Invalid configuration: x".
std::string Error::message() const {
  std::string_view prefix;
  switch (kind_) {
    case ErrorKind::Config: prefix = "Configuration error: "; break;
    case ErrorKind::Http: prefix = "HTTP request error: "; break;
    case ErrorKind::Json: prefix = "JSON error: "; break;
    case ErrorKind::Llm: prefix = "LLM inference error: "; break;
    case ErrorKind::Intent: prefix = "Intent classification error: "; break;
    case ErrorKind::Image: prefix = "Image processing error: "; break;
    case ErrorKind::Io: prefix = "IO error: "; break;
    case ErrorKind::Timeout: prefix = "Timeout error: "; break;
    case ErrorKind::InvalidRequest: prefix = "Invalid request: "; break;
    case ErrorKind::Upstream: prefix = "Upstream error: "; break;
    case ErrorKind::Routing: prefix = "Routing error: "; break;
    case ErrorKind::ToolExecution: prefix = "Tool execution error: "; break;
  }
  return std::string(prefix) + payload_message();
}

std::string Error::debug() const {
  std::string inner;
  if (const auto* s = std::get_if<std::string>(&payload_)) {
    // A plain text is quoted here, but the wrapped errors below quote their own texts; quoting
    // their result again would escape it twice.
    inner = debug_quote(*s);
  } else if (const auto* c = std::get_if<ConfigError>(&payload_)) {
    inner = c->debug();
  } else {
    inner = std::get<IoError>(payload_).debug();
  }
  return fmt::format("{}({})", error_kind_name(kind_), inner);
}

std::string_view Error::code() const {
  switch (kind_) {
    case ErrorKind::Config: return "CONFIG_ERROR";
    case ErrorKind::Http: return "HTTP_ERROR";
    case ErrorKind::Json: return "JSON_ERROR";
    case ErrorKind::Llm: return "LLM_ERROR";
    case ErrorKind::Intent: return "INTENT_ERROR";
    case ErrorKind::Image: return "IMAGE_ERROR";
    case ErrorKind::Io: return "IO_ERROR";
    case ErrorKind::Timeout: return "TIMEOUT_ERROR";
    case ErrorKind::InvalidRequest: return "INVALID_REQUEST";
    case ErrorKind::Upstream: return "UPSTREAM_ERROR";
    case ErrorKind::Routing: return "ROUTING_ERROR";
    case ErrorKind::ToolExecution: return "TOOL_EXECUTION_ERROR";
  }
  return "";
}

// Json and InvalidRequest give 400 and Image 422, the client-side statuses; Http, Llm and Upstream
// give 502 and Timeout 504. The remaining kinds share 500 with the fallback.
unsigned Error::http_status() const {
  switch (kind_) {
    case ErrorKind::Config: return 500;
    case ErrorKind::Http: return 502;
    case ErrorKind::Json: return 400;
    case ErrorKind::Llm: return 502;
    case ErrorKind::Intent: return 500;
    case ErrorKind::Image: return 422;
    case ErrorKind::Io: return 500;
    case ErrorKind::Timeout: return 504;
    case ErrorKind::InvalidRequest: return 400;
    case ErrorKind::Upstream: return 502;
    case ErrorKind::Routing: return 500;
    case ErrorKind::ToolExecution: return 500;
  }
  return 500;
}

std::string Error::json_body() const {
  std::string out = "{\"error\":{\"code\":\"";
  // Goes in unescaped, which holds as long as the codes are plain capitals and underscores.
  out += code();
  out += "\",\"message\":";
  // Writes the surrounding quotes itself as well as the escapes, so the piece before it ends at
  // the colon.
  append_json_string(out, message());
  out += "}}";
  return out;
}

}  // namespace tollwick
