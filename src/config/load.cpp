// Finding, reading and validating the configuration file.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "config/config.h"
#include "config/load.h"
#include "error/error.h"
#include "log/log.h"
#include "secrets/options.h"

namespace tollwick {

namespace config {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

// Metadata exists (symbolic links followed; a directory counts). Errors count as absent.
bool exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The whole file as bytes, or the operating system's error.
tl::expected<std::string, IoError> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return tl::unexpected(IoError::from_errno(code));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The connection limits: a time limit long enough to overflow a clock, or more connections
// than a process may hold descriptors, is a typing error rather than a wish.
constexpr std::uint64_t kMaxTimeoutSecs = 86400;
constexpr std::uint64_t kMaxConnections = 1048576;
// Each serving thread holds a stack, an event loop and a listening socket of its own.
constexpr std::uint64_t kMaxWorkerThreads = 1024;

tl::expected<void, ConfigError> validate_connection_limits(const ServerConfig& s) {
  const std::pair<const char*, std::uint64_t> timeouts[] = {
      {"server.header_timeout_secs", s.header_timeout_secs},
      {"server.idle_timeout_secs", s.idle_timeout_secs},
      {"server.body_timeout_secs", s.body_timeout_secs},
      {"server.send_timeout_secs", s.send_timeout_secs},
  };
  for (const auto& [name, value] : timeouts) {
    if (value > kMaxTimeoutSecs) {
      return tl::unexpected(ConfigError::validation(std::string(name) + " must be at most " +
                                                    std::to_string(kMaxTimeoutSecs)));
    }
  }
  if (s.max_connections > kMaxConnections) {
    return tl::unexpected(ConfigError::validation("server.max_connections must be at most " +
                                                  std::to_string(kMaxConnections)));
  }
  if (s.worker_threads > kMaxWorkerThreads) {
    return tl::unexpected(ConfigError::validation("server.worker_threads must be at most " +
                                                  std::to_string(kMaxWorkerThreads)));
  }
  return {};
}

// A relay's body is held whole while the gate reads it: a gigabyte is a typing error.
constexpr std::uint64_t kMaxRelayBodyBytes = 1024ull * 1024 * 1024;

// A relay's base URL: empty (the relay is off), or http(s)://host[:port][/path] with nothing
// that would change the path and query the relay appends.
bool is_relay_url(std::string_view url) {
  if (url.empty()) return true;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest.front() == '/') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#') return false;
  }
  return true;
}

tl::expected<void, ConfigError> validate_relay(const RelayConfig& r) {
  const std::pair<const char*, const std::string&> urls[] = {
      {"relay.anthropic_url", r.anthropic_url},
      {"relay.gemini_url", r.gemini_url},
  };
  for (const auto& [name, url] : urls) {
    if (!is_relay_url(url)) {
      return tl::unexpected(ConfigError::validation(
          std::string(name) + " must be empty or an http or https URL without a query"));
    }
  }
  if (r.max_body_bytes == 0 || r.max_body_bytes > kMaxRelayBodyBytes) {
    return tl::unexpected(ConfigError::validation("relay.max_body_bytes must be between 1 and " +
                                                  std::to_string(kMaxRelayBodyBytes)));
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> user_config_file() {
  std::filesystem::path dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    dir = xdg;
  } else {
    auto home = home_dir();
    if (!home) return std::nullopt;
    dir = *home / ".config";
  }
  return dir / "tollwick" / "config.yaml";
}

tl::expected<void, ConfigError> validate(const Config& c) {
  if (c.server.bind.empty()) {
    return tl::unexpected(ConfigError::validation("server.bind must not be empty"));
  }
  // An hour is far beyond any stream's life, and keeps the deadline within the clock's range.
  if (c.server.shutdown_grace_secs > kMaxShutdownGraceSecs) {
    return tl::unexpected(
        ConfigError::validation("server.shutdown_grace_secs must be between 0 and " +
                                std::to_string(kMaxShutdownGraceSecs)));
  }
  if (c.llm.endpoint.empty()) {
    return tl::unexpected(ConfigError::validation("llm.endpoint must not be empty"));
  }
  const float t = c.routing.confidence_threshold;
  if (!(t >= 0.0f && t <= 1.0f)) {  // written so that NaN fails too
    return tl::unexpected(
        ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0"));
  }
  if (c.image_pipeline.max_dimension == 0) {
    return tl::unexpected(
        ConfigError::validation("image_pipeline.max_dimension must be greater than 0"));
  }
  if (c.image_pipeline.jpeg_quality < 1 || c.image_pipeline.jpeg_quality > 100) {
    return tl::unexpected(
        ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100"));
  }
  if (c.routing.local_reply != "fixed" && c.routing.local_reply != "model") {
    return tl::unexpected(
        ConfigError::validation("routing.local_reply must be \"fixed\" or \"model\""));
  }
  if (c.logging.format != "pretty" && c.logging.format != "json") {
    return tl::unexpected(ConfigError::validation("logging.format must be \"pretty\" or \"json\""));
  }
  if (auto ok = validate_connection_limits(c.server); !ok) return ok;
  if (auto ok = validate_relay(c.relay); !ok) return ok;
  if (!secrets::parse_mode(c.secrets.mode)) {
    return tl::unexpected(
        ConfigError::validation("secrets.mode must be off, audit, redact or block"));
  }
  // The rule names and custom patterns are checked by the secret gate's own rules, so the
  // messages and the regex dialect are the scanner's; this compiles each custom pattern once.
  const secrets::Options options{c.secrets.disabled_rules, c.secrets.custom_patterns,
                                 c.secrets.allow};
  if (auto ok = secrets::check_options(options); !ok) return tl::unexpected(ok.error());
  return {};
}

}  // namespace config

tl::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
  auto parsed = config::parse_yaml(text);
  if (!parsed) return tl::unexpected(ConfigError::parse(std::move(parsed.error())));
  if (auto ok = config::validate(*parsed); !ok) return tl::unexpected(ok.error());
  return std::move(*parsed);
}

tl::expected<Config, ConfigError> Config::load_from_file(const std::string& path) {
  auto text = config::read_file(path);
  if (!text) return tl::unexpected(ConfigError::file_read(std::move(text.error())));
  if (!is_valid_utf8(*text)) {
    return tl::unexpected(
        ConfigError::file_read(IoError::other("stream did not contain valid UTF-8")));
  }
  return from_yaml(*text);
}

tl::expected<Config, ConfigError> Config::load(const std::string& path) {
  // Once a candidate exists it is the one: a broken file does not fall through.
  if (config::exists(path)) return load_from_file(path);

  const std::filesystem::path fallback = "config/default.yaml";
  if (config::exists(fallback)) {
    log::config().info("Using default configuration from: {}", debug_quote(fallback.string()));
    return load_from_file(fallback.string());
  }

  if (auto user = config::user_config_file(); user && config::exists(*user)) {
    log::config().info("Using user configuration from: {}", debug_quote(user->string()));
    return load_from_file(user->string());
  }

  // The payload repeats the display's prefix: start-up prints the debug form, which shows
  // only the payload, and it must read as a whole sentence there.
  return tl::unexpected(
      ConfigError::not_found("Configuration file not found: " + debug_quote(path) +
                             ". Create one from config/default.yaml"));
}

}  // namespace tollwick
