#pragma once
// The whole configuration: ten sections, each a plain value with its defaults. Read once at
// start-up from YAML and never changed afterwards; copies are deep.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "error/error.h"

namespace tollwick {

std::string default_bind();
std::string default_upstream_url();
std::string default_model();
std::string default_llm_endpoint();
std::string default_ocr_engine();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_allowed_commands();
std::string default_cache_dir();
std::string default_log_level();
std::string default_log_format();
std::string default_secrets_mode();
std::string default_local_reply();
std::string default_anthropic_url();
std::string default_gemini_url();

// The longest grace a stop may give requests in flight (server.shutdown-grace-secs).
inline constexpr std::uint64_t kMaxShutdownGraceSecs = 3600;

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  // Limits toward peers: the longest non-streaming upstream answer taken, in bytes (0: no
  // limit); a longer one ends as a 502 and nothing beyond the limit is held.
  std::uint64_t upstream_max_body_bytes = 64ull * 1024 * 1024;
  bool sanitize_tools = false;  // accepted, no effect
  // Members of a chat request that its records do not know travel on to the upstream (and
  // to the local model's reply) as written, instead of being dropped.
  bool forward_unknown_members = false;
  // GET /metrics answers the Prometheus text format; off, the path is unknown (404).
  bool metrics = false;
  // On SIGTERM or SIGINT, seconds that requests in flight get to finish after accepting
  // stops; 0: the signal ends the process at once.
  std::uint64_t shutdown_grace_secs = 0;

  // Limits on client connections, in seconds and connections; 0 means no limit.
  std::uint64_t header_timeout_secs = 60;  // a request head arrives whole within this
  std::uint64_t idle_timeout_secs = 75;    // a connection with no request in progress
  std::uint64_t body_timeout_secs = 60;    // the longest wait between two reads of a body
  std::uint64_t send_timeout_secs = 60;    // a response write that makes no progress
  std::uint64_t max_connections = 10000;   // client connections held at once
  // Serving threads; 0: one per CPU the process may run on.
  std::uint64_t worker_threads = 0;
  // Each serving thread bound to CPUs of its own, and a new connection served by the thread
  // of the CPU it arrived on.
  bool cpu_affinity = false;

  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;  // accepted, no effect
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;     // accepted, no effect
  float repeat_penalty = 1.1f;  // accepted, no effect
  std::uint64_t timeout_secs = 30;
  // Limits toward the local model: calls in flight at once, for the whole process (0: no
  // limit); further calls wait for a slot within their timeout_secs.
  std::uint64_t max_concurrent_requests = 64;

  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  // The section defaults (used when the section is absent); a present section without these
  // keys gets empty lists instead.
  std::vector<std::string> local_only_intents{"SHELL", "META"};
  std::vector<std::string> remote_only_intents{"ARCHITECTURE", "EXPLORATION"};
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  // How a request routed local_only is answered: "fixed" (the fixed local reply document) or
  // "model" (the local model answers the request; the upstream does when it cannot).
  std::string local_reply = default_local_reply();

  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;  // accepted, no effect
  std::uint64_t max_diff_hunks = 10;      // accepted, no effect
  bool include_file_sizes = true;         // accepted, no effect
  bool include_timestamps = false;        // accepted, no effect

  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;                     // accepted, no effect
  std::string ocr_engine = default_ocr_engine();  // accepted, no effect
  float ocr_fallback_threshold = 0.3f;            // accepted, no effect
  std::uint32_t vision_caption_max_tokens = 128;  // accepted, no effect
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();  // no effect
  std::vector<std::string> ignored_directories = default_ignored_directories();

  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();  // no effect
  std::uint64_t command_timeout_sec = 30;                                  // no effect
  std::uint64_t max_output_bytes = 65536;                                  // no effect
  // Section default; a present section without this key gets an empty list.
  std::vector<std::string> require_confirmation_for{"rm"};  // no effect

  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {  // accepted and carried; nothing acts on it
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();

  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();  // "pretty" or "json"
  std::optional<std::string> file;
  bool include_request_id = true;  // accepted, no effect

  bool operator==(const LoggingConfig&) const = default;
};

// The secret gate. All keys are optional and an absent section means mode "off", in which
// nothing is scanned. The scanner itself lives in src/secrets.
struct SecretsConfig {
  std::string mode = default_secrets_mode();  // "off", "audit", "redact" or "block"
  std::vector<std::string> disabled_rules;    // built-in rule names left out
  std::vector<std::string> custom_patterns;   // extra rules, each "NAME=REGEX"
  std::vector<std::string> allow;             // literal texts never reported

  bool operator==(const SecretsConfig&) const = default;
};

// The relays of the other inference APIs: each forwards a client's request, as it was sent, to
// the API it was written for, through the secret gate. An empty URL (or responses: false)
// turns a relay off, and its paths are unknown (404).
struct RelayConfig {
  // /v1/messages and the paths below it: the Anthropic Messages API.
  std::string anthropic_url = default_anthropic_url();
  // /v1/responses and the paths below it, to server.upstream-url: the OpenAI Responses API.
  bool responses = true;
  // Every path under /v1beta/: the Gemini API.
  std::string gemini_url = default_gemini_url();
  // The largest request body these relays take.
  std::uint64_t max_body_bytes = 32ull * 1024 * 1024;

  bool operator==(const RelayConfig&) const = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  SecretsConfig secrets;
  RelayConfig relay;

  bool operator==(const Config&) const = default;

  // Finds the configuration file for `path` (the path itself, then "config/default.yaml",
  // then the per-user file), reads, parses and validates it.
  [[nodiscard]] static tl::expected<Config, ConfigError> load(const std::string& path);
  // Reads, parses and validates one file.
  [[nodiscard]] static tl::expected<Config, ConfigError> load_from_file(const std::string& path);
  // Parses and validates YAML text (what load_from_file does after reading the file).
  [[nodiscard]] static tl::expected<Config, ConfigError> from_yaml(std::string_view text);
};

}  // namespace tollwick
