// The configuration model read from YAML text: defaults in both regimes, typing, YAML
// features, parse failures and the validation rules.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/load.h"
#include "secrets/options.h"

namespace tollwick {
namespace {

// Reads text that must parse, through config::parse_yaml and not Config::from_yaml, so the
// validation rules do not run. That lets a test read values such as jpeg-quality: 255, which
// validation refuses. A failed parse is recorded as a test failure and the defaults are returned,
// so the caller goes on with a usable Config.
Config parse_ok(const std::string& text) {
  auto c = config::parse_yaml(text);
  // error() may be read only when there is no value, hence the condition in the message.
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
  return c.value_or(Config{});
}

// Builds a Config without reading YAML, so this checks the member initializers and the default_*
// functions behind them. The values are written out here rather than taken from those functions; a
// changed default must be changed here too.
TEST(ConfigDefaults, SectionDefaultsAreTheDocumentedValues) {
  const Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(c.server.upstream_url, "https://api.openai.com");
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  // 64 * 1024 * 1024.
  EXPECT_EQ(c.server.upstream_max_body_bytes, 67108864u);
  EXPECT_FALSE(c.server.sanitize_tools);
  EXPECT_FALSE(c.server.forward_unknown_members);
  EXPECT_EQ(c.server.header_timeout_secs, 60u);
  EXPECT_EQ(c.server.idle_timeout_secs, 75u);
  EXPECT_EQ(c.server.body_timeout_secs, 60u);
  EXPECT_EQ(c.server.send_timeout_secs, 60u);
  EXPECT_EQ(c.server.max_connections, 10000u);
  EXPECT_EQ(c.server.worker_threads, 0u);
  EXPECT_FALSE(c.server.cpu_affinity);
  EXPECT_FALSE(c.server.metrics);
  EXPECT_EQ(c.server.shutdown_grace_secs, 0u);
  EXPECT_EQ(c.llm.endpoint, "http://localhost:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.model, "qwen2-vl-7b-instruct-q4_k_m");
  EXPECT_EQ(c.llm.max_context, 8192u);
  // Exact comparison works because both sides are the same float literal; the double 0.1 would not
  // be equal to 0.1f.
  EXPECT_EQ(c.llm.temperature, 0.1f);
  EXPECT_EQ(c.llm.top_p, 0.9f);
  EXPECT_EQ(c.llm.top_k, 40u);
  EXPECT_EQ(c.llm.repeat_penalty, 1.1f);
  EXPECT_EQ(c.llm.timeout_secs, 30u);
  EXPECT_EQ(c.llm.max_concurrent_requests, 64u);
  // These two lists, and require_confirmation_for below, hold only while their section is absent;
  // PresentSectionsUseKeyDefaults covers the other case.
  EXPECT_EQ(c.routing.local_only_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_EQ(c.routing.remote_only_intents,
            (std::vector<std::string>{"ARCHITECTURE", "EXPLORATION"}));
  EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
  EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
  EXPECT_EQ(c.routing.local_reply, "fixed");
  EXPECT_EQ(c.text_compression.max_files_in_listing, 20u);
  EXPECT_EQ(c.text_compression.max_lines_per_file, 50u);
  EXPECT_EQ(c.text_compression.max_diff_hunks, 10u);
  EXPECT_TRUE(c.text_compression.include_file_sizes);
  EXPECT_FALSE(c.text_compression.include_timestamps);
  EXPECT_TRUE(c.image_pipeline.enabled);
  EXPECT_EQ(c.image_pipeline.max_dimension, 1024u);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75);
  EXPECT_TRUE(c.image_pipeline.strip_metadata);
  EXPECT_EQ(c.image_pipeline.ocr_engine, "tesseract");
  EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.3f);
  EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 128u);
  EXPECT_TRUE(c.image_pipeline.drop_decorative);
  EXPECT_EQ(c.image_pipeline.allowed_extensions,
            (std::vector<std::string>{".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"}));
  EXPECT_EQ(c.image_pipeline.ignored_directories,
            (std::vector<std::string>{"assets", "icons", "images", "img", "static", "public"}));
  EXPECT_TRUE(c.tool_execution.enabled);
  EXPECT_EQ(c.tool_execution.allowed_commands,
            (std::vector<std::string>{"ls", "find", "grep", "wc", "cat", "head", "tail", "git",
                                      "dotnet", "cargo", "npm"}));
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
  EXPECT_EQ(c.tool_execution.max_output_bytes, 65536u);
  EXPECT_EQ(c.tool_execution.require_confirmation_for, (std::vector<std::string>{"rm"}));
  EXPECT_TRUE(c.cache.enabled);
  EXPECT_EQ(c.cache.ttl_minutes, 60u);
  EXPECT_EQ(c.cache.similarity_threshold, 0.92f);
  EXPECT_TRUE(c.cache.image_hash_cache);
  EXPECT_EQ(c.cache.cache_dir, ".cache/tollwick");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  // Unset, which is not the same as an empty file name: see OptionalFileAbsentOrNullMeansNoFile.
  EXPECT_FALSE(c.logging.file.has_value());
  EXPECT_TRUE(c.logging.include_request_id);
  EXPECT_EQ(c.secrets.mode, "off");
  EXPECT_TRUE(c.secrets.disabled_rules.empty());
  EXPECT_TRUE(c.secrets.custom_patterns.empty());
  EXPECT_TRUE(c.secrets.allow.empty());
  EXPECT_EQ(c.relay.anthropic_url, "https://api.anthropic.com");
  EXPECT_TRUE(c.relay.responses);
  EXPECT_EQ(c.relay.gemini_url, "https://generativelanguage.googleapis.com");
  // 32 * 1024 * 1024.
  EXPECT_EQ(c.relay.max_body_bytes, 33554432u);
}

TEST(ConfigDefaults, EmptyDocumentsGiveEveryDefault) {
  // An empty document, a null one and an empty mapping all count as having no sections. The
  // routing section is therefore absent, not present and empty, and keeps its SHELL and META
  // lists.
  for (const char* text : {"", "# only a comment\n", "{}", "---\n", "~\n", "\n\n"}) {
    SCOPED_TRACE(text);
    // Compares every member through the defaulted operator==. This works for the defaults because
    // none of them is NaN, which would be unequal to itself.
    EXPECT_EQ(parse_ok(text), Config{});
  }
}

// The shipped file writes every key with its default, so it must read as the defaults.
TEST(ConfigDefaults, ShippedDefaultFileReadsAsTheDefaults) {
  // The macro must expand to a string literal, as it is joined to the path by literal
  // concatenation.
  std::ifstream in(TOLLWICK_SOURCE_DIR "/config/default.yaml");
  // Must stop the test here: an unopened stream would give empty text, which parses as the
  // defaults, and the comparison below would pass without reading the file.
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  // The lists that differ between an absent and a present section must be written out in the file,
  // since all its sections are present. Leaving out local-only-intents under routing would give an
  // empty list and fail here.
  EXPECT_EQ(parse_ok(text.str()), Config{});
  // parse_ok skips validation; from_yaml also applies the rules, so the shipped values must pass
  // those as well.
  EXPECT_TRUE(Config::from_yaml(text.str()).has_value());
}

// The shipped file lists the built-in secret rules for "disabled-rules"; the list must follow
// the rule table.
TEST(ConfigDefaults, ShippedDefaultFileNamesEveryBuiltInSecretRule) {
  std::ifstream in(TOLLWICK_SOURCE_DIR "/config/default.yaml");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  // Searches the raw text, comments included, so it makes no difference whether the names stand in
  // a comment or in a value.
  for (std::string_view rule : secrets::builtin_rule_names()) {
    // A name counts as listed only with a blank before it and a comma or full stop after it, so
    // part of a longer name does not pass: "secret" would not be found in " generic-secret,". When
    // the list in the file is rewrapped, each name must keep these neighbours; one that ends its
    // line without a comma is not found.
    const std::string listed = " " + std::string(rule);
    const bool found = text.str().find(listed + ",") != std::string::npos ||
                       text.str().find(listed + ".") != std::string::npos;
    EXPECT_TRUE(found) << rule;
  }
}

// An absent section takes the member initializers as a whole, while a present one takes a default
// for each key it leaves out. The two differ for three lists: both intent lists of routing and
// require-confirmation-for of tool-execution become empty. Everything else checked here has the
// same default either way.
TEST(ConfigDefaults, PresentSectionsUseKeyDefaults) {
  const std::vector<std::string> none;
  {
    SCOPED_TRACE("routing with only the threshold");
    // One key is enough to make the section present, so both intent lists lose their section
    // defaults although the text never mentions them.
    auto c = parse_ok("routing:\n  confidence-threshold: 0.5\n");
    EXPECT_EQ(c.routing.local_only_intents, none);
    EXPECT_EQ(c.routing.remote_only_intents, none);
    EXPECT_EQ(c.routing.confidence_threshold, 0.5f);
    EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
    EXPECT_EQ(c.routing.local_reply, "fixed");
  }
  // A section with nothing below it, an explicit null and an empty mapping are all present
  // sections. The second text makes sure that a comment and a following section do not change
  // this.
  for (const char* text : {"routing:\n", "routing:\n# nothing below\nserver: {}\n", "routing: ~\n",
                           "routing: null\n", "routing: {}\n"}) {
    SCOPED_TRACE(text);
    auto c = parse_ok(text);
    EXPECT_EQ(c.routing.local_only_intents, none);
    EXPECT_EQ(c.routing.remote_only_intents, none);
    EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
    EXPECT_TRUE(c.routing.uncertain_fallback_to_remote);
  }
  {
    SCOPED_TRACE("tool-execution without require-confirmation-for");
    auto c = parse_ok("tool-execution:\n  enabled: false\n");
    EXPECT_EQ(c.tool_execution.require_confirmation_for, none);
    EXPECT_FALSE(c.tool_execution.enabled);
    // Unlike require-confirmation-for, this list keeps its full default when the section is
    // present without the key.
    EXPECT_EQ(c.tool_execution.allowed_commands, default_allowed_commands());
    EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
  }
  {
    SCOPED_TRACE("every other present section equals its section default");
    // Seven sections are given as null and must be equal to their section defaults. Routing and
    // tool-execution are left out on purpose for the last two checks: being absent, they keep the
    // non-empty lists that a null section would lose.
    auto c =
        parse_ok("server:\nllm:\ntext-compression:\nimage-pipeline:\ncache:\nlogging:\nsecrets:\n");
    EXPECT_EQ(c.server, ServerConfig{});
    EXPECT_EQ(c.llm, LlmConfig{});
    EXPECT_EQ(c.text_compression, TextCompressionConfig{});
    EXPECT_EQ(c.image_pipeline, ImagePipelineConfig{});
    EXPECT_EQ(c.cache, CacheConfig{});
    EXPECT_EQ(c.logging, LoggingConfig{});
    EXPECT_EQ(c.secrets, SecretsConfig{});
    EXPECT_EQ(c.routing, RoutingConfig{});  // absent: the section default lists
    EXPECT_EQ(c.tool_execution.require_confirmation_for, (std::vector<std::string>{"rm"}));
  }
}

// Sets every key to a value other than its default, so a key that the reader skips shows up as the
// default and fails. A new key belongs both in the text and in the checks below. The values also
// exercise number forms and the ends of the integer ranges, and some lie outside what validation
// accepts.
TEST(ConfigParse, ReadsEveryKey) {
  auto c = parse_ok(R"(
server:
  bind: "0.0.0.0:9000"
  upstream-url: http://up.example
  upstream-timeout-secs: 7
  upstream-max-body-bytes: 0
  sanitize-tools: true
  forward-unknown-members: true
  header-timeout-secs: 1
  idle-timeout-secs: 2
  body-timeout-secs: 3
  send-timeout-secs: 0
  max-connections: 5
  worker-threads: 3
  cpu-affinity: true
  metrics: true
  shutdown-grace-secs: 3600
llm:
  endpoint: http://m/v1
  model: tiny
  max-context: 18446744073709551615
  temperature: 1
  top-p: 0.5
  top-k: 4294967295
  repeat-penalty: -2.5e1
  timeout-secs: 0x10
  max-concurrent-requests: 18446744073709551615
routing:
  local-only-intents: [shell, "META"]
  remote-only-intents:
    - DEBUG
  confidence-threshold: 1.0
  uncertain-fallback-to-remote: False
  local-reply: model
text-compression:
  max-files-in-listing: 0
  max-lines-per-file: 0o17
  max-diff-hunks: +3
  include-file-sizes: FALSE
  include-timestamps: true
image-pipeline:
  enabled: false
  max-dimension: 4294967295
  jpeg-quality: 255
  strip-metadata: false
  ocr-engine: none
  ocr-fallback-threshold: .5
  vision-caption-max-tokens: 1
  drop-decorative: false
  allowed-extensions: []
  ignored-directories: [a, b]
tool-execution:
  enabled: false
  allowed-commands: [ls]
  command-timeout-sec: 1
  max-output-bytes: 2
  require-confirmation-for: [rm, dd]
cache:
  enabled: false
  ttl-minutes: 5
  similarity-threshold: 0.5
  image-hash-cache: false
  cache-dir: /tmp/c
logging:
  level: debug
  format: json
  file: logs/tollwick.log
  include-request-id: false
secrets:
  mode: redact
  disabled-rules: [jwt, generic-secret]
  custom-patterns:
    - "acme-key=ACME-[0-9]{8}"
    - 'internal=(?i)int-[a-z]+=x'
  allow: ["", AKIA-documented]
relay:
  anthropic-url: http://127.0.0.1:9/anthropic
  responses: false
  gemini-url: ""
  max-body-bytes: 1
)");
  EXPECT_EQ(c.server.bind, "0.0.0.0:9000");
  EXPECT_EQ(c.server.upstream_url, "http://up.example");
  EXPECT_EQ(c.server.upstream_timeout_secs, 7u);
  // Zero is kept as written; it means "no limit" and must not turn into the default.
  EXPECT_EQ(c.server.upstream_max_body_bytes, 0u);
  EXPECT_TRUE(c.server.sanitize_tools);
  EXPECT_TRUE(c.server.forward_unknown_members);
  EXPECT_EQ(c.server.header_timeout_secs, 1u);
  EXPECT_EQ(c.server.idle_timeout_secs, 2u);
  EXPECT_EQ(c.server.body_timeout_secs, 3u);
  EXPECT_EQ(c.server.send_timeout_secs, 0u);
  EXPECT_EQ(c.server.max_connections, 5u);
  EXPECT_EQ(c.server.worker_threads, 3u);
  EXPECT_TRUE(c.server.cpu_affinity);
  EXPECT_TRUE(c.server.metrics);
  EXPECT_EQ(c.server.shutdown_grace_secs, 3600u);
  EXPECT_EQ(c.llm.endpoint, "http://m/v1");
  EXPECT_EQ(c.llm.model, "tiny");
  // The largest unsigned 64-bit value. It has to be read as an integer: a double would round it to
  // 2 to the power of 64, one too many for the type.
  EXPECT_EQ(c.llm.max_context, 18446744073709551615u);
  EXPECT_EQ(c.llm.temperature, 1.0f);
  EXPECT_EQ(c.llm.top_p, 0.5f);
  // The largest unsigned 32-bit value; one more is a parse error, as the failure table shows.
  EXPECT_EQ(c.llm.top_k, 4294967295u);
  // -2.5e1 is -25. Parsing puts no range on this number, so a negative penalty is taken.
  EXPECT_EQ(c.llm.repeat_penalty, -25.0f);
  // Written as 0x10: hexadecimal is taken for integers.
  EXPECT_EQ(c.llm.timeout_secs, 16u);
  EXPECT_EQ(c.llm.max_concurrent_requests, 18446744073709551615u);
  // Intents keep their case as written, and a quoted item reads the same as a plain one. The next
  // list is in block style and must give the same kind of result as this flow list.
  EXPECT_EQ(c.routing.local_only_intents, (std::vector<std::string>{"shell", "META"}));
  EXPECT_EQ(c.routing.remote_only_intents, (std::vector<std::string>{"DEBUG"}));
  EXPECT_EQ(c.routing.confidence_threshold, 1.0f);
  // Written as "False"; the capitalised and upper-case spellings of booleans are taken along with
  // the lower-case ones.
  EXPECT_FALSE(c.routing.uncertain_fallback_to_remote);
  EXPECT_EQ(c.routing.local_reply, "model");
  EXPECT_EQ(c.text_compression.max_files_in_listing, 0u);
  // Written as 0o17, octal: 1 * 8 + 7 = 15.
  EXPECT_EQ(c.text_compression.max_lines_per_file, 15u);
  // Written as +3; a leading plus sign is allowed for an unsigned value.
  EXPECT_EQ(c.text_compression.max_diff_hunks, 3u);
  EXPECT_FALSE(c.text_compression.include_file_sizes);
  EXPECT_TRUE(c.text_compression.include_timestamps);
  EXPECT_FALSE(c.image_pipeline.enabled);
  EXPECT_EQ(c.image_pipeline.max_dimension, 4294967295u);
  // The top of the 8-bit type. Validation stops at 100, so this value can be read only because
  // parse_ok does not validate.
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 255);
  EXPECT_FALSE(c.image_pipeline.strip_metadata);
  EXPECT_EQ(c.image_pipeline.ocr_engine, "none");
  // Written as .5, without a digit before the point.
  EXPECT_EQ(c.image_pipeline.ocr_fallback_threshold, 0.5f);
  EXPECT_EQ(c.image_pipeline.vision_caption_max_tokens, 1u);
  EXPECT_FALSE(c.image_pipeline.drop_decorative);
  // An explicit empty list replaces the default list; only a missing key falls back to it.
  EXPECT_TRUE(c.image_pipeline.allowed_extensions.empty());
  EXPECT_EQ(c.image_pipeline.ignored_directories, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(c.tool_execution.enabled);
  EXPECT_EQ(c.tool_execution.allowed_commands, (std::vector<std::string>{"ls"}));
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 1u);
  EXPECT_EQ(c.tool_execution.max_output_bytes, 2u);
  EXPECT_EQ(c.tool_execution.require_confirmation_for, (std::vector<std::string>{"rm", "dd"}));
  EXPECT_FALSE(c.cache.enabled);
  EXPECT_EQ(c.cache.ttl_minutes, 5u);
  EXPECT_EQ(c.cache.similarity_threshold, 0.5f);
  EXPECT_FALSE(c.cache.image_hash_cache);
  EXPECT_EQ(c.cache.cache_dir, "/tmp/c");
  EXPECT_EQ(c.logging.level, "debug");
  EXPECT_EQ(c.logging.format, "json");
  // The path is kept as written, relative, and nothing is opened while parsing.
  EXPECT_EQ(c.logging.file, std::optional<std::string>("logs/tollwick.log"));
  EXPECT_FALSE(c.logging.include_request_id);
  EXPECT_EQ(c.secrets.mode, "redact");
  EXPECT_EQ(c.secrets.disabled_rules, (std::vector<std::string>{"jwt", "generic-secret"}));
  // Entries stay whole at this stage, name and expression together, even where the expression
  // holds an "=" of its own. Neither quoting style alters the text here, as it has no backslash or
  // doubled quote.
  EXPECT_EQ(c.secrets.custom_patterns,
            (std::vector<std::string>{"acme-key=ACME-[0-9]{8}", "internal=(?i)int-[a-z]+=x"}));
  // The empty item stays in the list; it is text, not null, and is not dropped.
  EXPECT_EQ(c.secrets.allow, (std::vector<std::string>{"", "AKIA-documented"}));
  EXPECT_EQ(c.relay.anthropic_url, "http://127.0.0.1:9/anthropic");
  EXPECT_FALSE(c.relay.responses);
  // An empty URL is a value of its own, which turns the relay off. It must not be replaced by the
  // default as a missing key would be.
  EXPECT_EQ(c.relay.gemini_url, "");
  EXPECT_EQ(c.relay.max_body_bytes, 1u);
}

TEST(ConfigParse, ScalarsAreTypedByTheCoreSchema) {
  EXPECT_EQ(parse_ok("server:\n  bind: 8080\n").server.bind, "8080");  // any scalar is text
  EXPECT_EQ(parse_ok("server:\n  bind: \"\"\n").server.bind, "");
  // The type of the member decides, not the look of the scalar: `true` is a boolean elsewhere but
  // plain text for a string member.
  EXPECT_EQ(parse_ok("llm:\n  model: true\n").llm.model, "true");
  // The quotes matter: a plain ~ is null, which a string member refuses.
  EXPECT_EQ(parse_ok("llm:\n  model: '~'\n").llm.model, "~");
  // Minus zero compares equal to zero, so the sign of the result is not checked.
  EXPECT_EQ(parse_ok("llm:\n  temperature: -0\n").llm.temperature, 0.0f);
  // Minus zero is not below zero, so an unsigned member takes it, while -1 is refused.
  EXPECT_EQ(parse_ok("llm:\n  timeout-secs: -0\n").llm.timeout_secs, 0u);
  // Smaller than any float can hold; it becomes zero and is not an error.
  EXPECT_EQ(parse_ok("llm:\n  temperature: 1e-50\n").llm.temperature, 0.0f);
  // Too large for a 64-bit integer, yet fine for a float member, which takes the nearest float.
  EXPECT_EQ(parse_ok("llm:\n  temperature: 12345678901234567890123\n").llm.temperature,
            1.2345679e22f);
  // NaN is unequal to everything, itself included, so an equality check could not pass.
  EXPECT_TRUE(std::isnan(parse_ok("llm:\n  top-p: .NaN\n").llm.top_p));
  // 1e39 fits a double but lies beyond the largest float, about 3.4e38; 1e400 is beyond a double
  // too. Both must become infinity like the spelled-out forms, not a parse error.
  for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "1e39", "1e400"}) {
    SCOPED_TRACE(inf);
    EXPECT_EQ(parse_ok(std::string("llm:\n  top-p: ") + inf + "\n").llm.top_p, INFINITY);
  }
  EXPECT_EQ(parse_ok("llm:\n  top-p: -.INF\n").llm.top_p, -INFINITY);
  // The text alone would be an integer; the explicit tag must be accepted as well.
  EXPECT_EQ(parse_ok("llm:\n  top-p: !!float 2\n").llm.top_p, 2.0f);
}

TEST(ConfigParse, QuotedScalarsAreUnescaped) {
  struct Case {
    const char* yaml;  // the value of llm.model as written
    const char* value;
  };
  const Case cases[] = {
      {"'a''b'", "a'b"},
      {"'a''''b'", "a''b"},
      {"''''''''''''", "'''''"},
      {"'  lead and trail  '", "  lead and trail  "},
      {"'one\n    two'", "one two"},
      {"'one   \n    two'", "one two"},
      {"'one\n\n    two'", "one\ntwo"},
      {"'one\n  \n\n    two'", "one\n\ntwo"},
      {"'one\r\n    two'", "one two"},
      {"\"a\\\"\\\"b\\\\c\\n\\u00e9\"", "a\"\"b\\c\n\xc3\xa9"},
      {"\"one\n    two\"", "one two"},
      {"plain\n    folded", "plain folded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Continuation lines in the table are indented by four blanks, deeper than the key, so they
    // still belong to the value once it is placed here.
    EXPECT_EQ(parse_ok(std::string("llm:\n  model: ") + c.yaml + "\n").llm.model, c.value);
  }
}

TEST(ConfigParse, OptionalFileAbsentOrNullMeansNoFile) {
  EXPECT_FALSE(parse_ok("logging:\n  level: warn\n").logging.file.has_value());
  // The empty entry leaves nothing after the key, which YAML reads as null like the three
  // spelled-out forms.
  for (const char* v : {"~", "null", "NULL", ""}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(parse_ok(std::string("logging:\n  file: ") + v + "\n").logging.file);
  }
  // Quoted values are text even when empty or "~", so the optional is set. Whoever reads the
  // setting has to tell an empty name from no name.
  EXPECT_EQ(parse_ok("logging:\n  file: \"\"\n").logging.file, std::optional<std::string>(""));
  EXPECT_EQ(parse_ok("logging:\n  file: \"~\"\n").logging.file, std::optional<std::string>("~"));
}

TEST(ConfigParse, UnknownSectionsAndKeysAreIgnored) {
  // The unknown names are near misses of real ones: command-timeout-secs for command-timeout-sec,
  // Bind for bind, and a metrics section where metrics is a key of server. Their values are not
  // type-checked either, so nested lists and mappings pass. require-confirmation-for is given
  // because tool-execution is present and would otherwise get an empty list, and the comparison
  // with Config{} below would fail.
  auto c = parse_ok(
      "metrics:\n  port: [1, {a: b}]\n"
      "tool-execution:\n  command-timeout-secs: 99\n  require-confirmation-for: [rm]\n"
      "server:\n  Bind: x\n  extra: {deep: [1]}\n");
  EXPECT_EQ(c.tool_execution.command_timeout_sec, 30u);
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(c, Config{});
}

TEST(ConfigParse, AnchorsAndAliasesAreResolvedButMergeKeysAreNot) {
  {
    SCOPED_TRACE("aliases for a section, a list and a scalar");
    // The anchors sit in unknown sections, which are ignored as settings but can still be referred
    // to. `name` is anchored inside the mapping that `limits` anchors, so one scalar feeds the
    // model, an item of a list and the cache directory.
    auto c = parse_ok(
        "x-common: &limits {timeout-secs: 5, model: &name shared}\n"
        "x-list: &intents [SHELL]\n"
        "llm: *limits\n"
        "routing:\n  local-only-intents: *intents\n  remote-only-intents: [*name]\n"
        "cache:\n  cache-dir: *name\n");
    EXPECT_EQ(c.llm.timeout_secs, 5u);
    EXPECT_EQ(c.llm.model, "shared");
    EXPECT_EQ(c.routing.local_only_intents, (std::vector<std::string>{"SHELL"}));
    EXPECT_EQ(c.routing.remote_only_intents, (std::vector<std::string>{"shared"}));
    EXPECT_EQ(c.cache.cache_dir, "shared");
  }
  {
    SCOPED_TRACE("an alias names the latest anchor before it");
    // The anchor m is set twice. An alias has to be resolved where it stands: looking it up after
    // the whole document was read would give "two" for the model as well.
    auto c = parse_ok("a: &m one\nllm:\n  model: *m\nb: &m two\ncache:\n  cache-dir: *m\n");
    EXPECT_EQ(c.llm.model, "one");
    EXPECT_EQ(c.cache.cache_dir, "two");
  }
  {
    SCOPED_TRACE("alias as a key");
    // The blank before the colon is needed, since a colon may be part of an alias name.
    auto c = parse_ok("k: &key model\nllm:\n  *key : aliased\n");
    EXPECT_EQ(c.llm.model, "aliased");
  }
  {
    SCOPED_TRACE("merge key");
    // "<<" is treated as an unknown key and ignored, so neither the merged model nor the timeout
    // of 3 arrives. A file that relies on merge keys gets the defaults without an error.
    auto c = parse_ok("base: &b {model: merged, timeout-secs: 3}\nllm:\n  <<: *b\n");
    EXPECT_EQ(c.llm, LlmConfig{});
  }
  {
    SCOPED_TRACE("a self-referencing anchor where a list is expected");
    // The list contains itself through the alias. The inner *x stands for a sequence where a
    // string is expected, so reading must end with an error and not follow the loop. The wording
    // is not checked.
    auto r = config::parse_yaml("routing:\n  local-only-intents: &x [a, *x]\n");
    ASSERT_FALSE(r);
  }
}

// Each text must be refused with a message and a position, both counted from 1. The position lets
// a user find the spot in the file, so it is checked exactly wherever the table gives one.
TEST(ConfigParse, FailuresAreParseErrorsWithAPlace) {
  struct Case {
    const char* name;
    std::string text;
    int line;    // 0: not checked
    // Read only when `line` is set; a row gives both numbers or neither.
    int column;  // 0: not checked
    // Looked for anywhere in the message. An empty text is always found, so such rows check no
    // wording.
    const char* message_part;
  };
  // The position is that of the offending value: in "cache: 5" the 5 stands at column 8. A value
  // that is missing altogether has no place, so "null text" points at its key, and a duplicate
  // points at the second key. Integer members refuse 2.0 and 1e3 although both are whole numbers,
  // and a quoted "5" is a string. The words yes and on are not booleans here. The NUL row gives
  // its length, 19, which ends just after the b; a plain literal would stop at the NUL and be
  // valid.
  const std::vector<Case> cases = {
      {"section is a number", "cache: 5\n", 1, 8, "section cache: expected a mapping"},
      {"section is text", "server: hello\n", 1, 9, "expected a mapping"},
      {"section is a list", "llm:\n  - a\n", 2, 3, "found a sequence"},
      {"top level is a list", "- a\n", 0, 0, "expected a mapping of sections"},
      {"top level is text", "hello\n", 1, 1, "expected a mapping of sections"},
      {"fraction for u64", "llm:\n  timeout-secs: 2.5\n", 2, 17, "unsigned 64-bit"},
      {"whole float for u64", "llm:\n  timeout-secs: 2.0\n", 2, 17, "unsigned 64-bit"},
      {"exponent for u64", "llm:\n  timeout-secs: 1e3\n", 2, 17, "unsigned 64-bit"},
      {"negative u64", "server:\n  upstream-timeout-secs: -1\n", 2, 26, "not negative"},
      {"negative body limit", "server:\n  upstream-max-body-bytes: -1\n", 2, 28,
       "server.upstream-max-body-bytes: expected an unsigned 64-bit integer (not negative)"},
      {"body limit with a unit", "server:\n  upstream-max-body-bytes: 64MiB\n", 2, 28,
       "server.upstream-max-body-bytes: expected an unsigned 64-bit integer"},
      {"fraction of requests", "llm:\n  max-concurrent-requests: 0.5\n", 2, 28,
       "llm.max-concurrent-requests: expected an unsigned 64-bit integer"},
      {"null requests", "llm:\n  max-concurrent-requests: ~\n", 2, 28,
       "llm.max-concurrent-requests: expected an unsigned 64-bit integer"},
      {"u64 overflow", "llm:\n  max-context: 18446744073709551616\n", 2, 16, "at most"},
      {"u32 overflow", "llm:\n  top-k: 4294967296\n", 2, 10, "unsigned 32-bit"},
      {"u8 overflow", "image-pipeline:\n  jpeg-quality: 300\n", 2, 17, "at most 255"},
      {"negative u8", "image-pipeline:\n  jpeg-quality: -1\n", 2, 17, "unsigned 8-bit"},
      {"quoted number", "llm:\n  timeout-secs: \"5\"\n", 2, 17, "string \"5\""},
      {"text for float", "llm:\n  temperature: warm\n", 2, 16, "a number"},
      {"nan spelled wrong", "llm:\n  temperature: nan\n", 2, 16, "a number"},
      {"YAML 1.1 boolean", "cache:\n  enabled: yes\n", 2, 12, "boolean"},
      {"quoted boolean", "cache:\n  enabled: 'true'\n", 2, 12, "boolean"},
      {"text for forward-unknown-members", "server:\n  forward-unknown-members: all\n", 2, 28,
       "boolean"},
      {"text for metrics", "server:\n  metrics: on\n", 2, 12, "boolean"},
      {"negative grace", "server:\n  shutdown-grace-secs: -5\n", 2, 24, "not negative"},
      {"null local reply", "routing:\n  local-reply: ~\n", 2, 16,
       "routing.local-reply: expected a string, found null"},
      {"null text", "server:\n  bind:\n", 2, 3, "server.bind: expected a string, found null"},
      {"list for text", "server:\n  bind: [a]\n", 2, 9, "found a sequence"},
      {"text for list", "routing:\n  local-only-intents: SHELL\n", 2, 23, "sequence of strings"},
      {"mapping in list", "routing:\n  local-only-intents: [{a: b}]\n", 2, 24, "found a mapping"},
      {"null in list", "routing:\n  local-only-intents: [~]\n", 2, 24, "found null"},
      {"mapping for file", "logging:\n  file: {a: b}\n", 2, 9, "a string or null"},
      {"text for rule list", "secrets:\n  disabled-rules: jwt\n", 2, 19,
       "secrets.disabled-rules: expected a sequence of strings"},
      {"list for mode", "secrets:\n  mode: [block]\n", 2, 9, "found a sequence"},
      {"section twice", "server:\n  bind: a\nserver:\n  bind: b\n", 3, 1, "duplicate key"},
      {"key twice", "llm:\n  model: a\n  model: b\n", 3, 3, "duplicate key"},
      {"unknown key twice", "llm:\n  x: 1\n  x: 2\n", 3, 3, "duplicate key"},
      {"key twice through an alias", "k: &key model\nllm:\n  model: a\n  *key : b\n", 4, 3,
       "duplicate key \"model\""},
      {"unknown alias", "llm: *nothing\n", 1, 6, "unknown alias *nothing"},
      {"alias before its anchor", "llm:\n  model: *m\nx: &m late\n", 2, 10, "unknown alias"},
      {"two documents", "server: {}\n---\nllm: {}\n", 2, 1, "more than one YAML document"},
      {"unclosed flow", "server: {bind: a\n", 0, 0, ""},
      {"unterminated quote", "server:\n  bind: \"abc\n", 0, 0, ""},
      {"tab indentation", "server:\n\tbind: a\n", 2, 1, ""},
      // libfyaml crashes when it destroys the parser after this one (see yaml.cpp).
      {"tab after a value in a complex key", "? e:\t:\n", 1, 5, "tab for indentation"},
      {"NUL byte", std::string("server:\n  bind: a\0b\n", 19), 2, 10, "NUL"},
      {"invalid UTF-8", "server:\n  bind: \xff\n", 2, 9, "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = config::parse_yaml(c.text);
    // error() below needs a failed result, so a text that parses by mistake ends the whole test
    // here and the later rows do not run.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    // Holds for the rows without an exact position too: every failure must name some line.
    EXPECT_GT(r.error().line, 0) << r.error().message;
    if (c.line != 0) {
      EXPECT_EQ(r.error().line, c.line) << r.error().message;
      EXPECT_EQ(r.error().column, c.column) << r.error().message;
    }
    // from_yaml wraps the same failure as ConfigError::Parse.
    auto wrapped = Config::from_yaml(c.text);
    // Checked before error() is read, as for the first result.
    ASSERT_FALSE(wrapped.has_value());
    // Parsing comes before validation, so a text that cannot be read is reported as Parse.
    EXPECT_EQ(wrapped.error().kind(), ConfigError::Kind::Parse);
    // The wrapper may only put its prefix in front; the inner text, with its position, must arrive
    // unchanged.
    EXPECT_EQ(wrapped.error().display(), "Failed to parse configuration: " + r.error().display());
  }
}

// Runs whole documents through Config::from_yaml, so each row must parse first and is then judged
// by the rules. Only the first broken rule is reported. Rows with two faults pin the order of the
// rules, and a new rule must be placed so that these rows still give the same answer.
TEST(ConfigValidate, RulesInTheirOrder) {
  struct Case {
    const char* name;
    const char* text;
    // The complete message, not a part of it. Validation messages name members with underscores
    // (server.shutdown_grace_secs), while the keys in the text and in parse errors have hyphens.
    const char* message;  // nullptr: valid
  };
  // Most limits are tried on both sides: 3600 passes and 3601 fails, as do 86400 and 86401 (24 *
  // 3600 seconds is a day) and 1048576 and 1048577 (1024 * 1024). NaN must be refused as a
  // threshold; a check written as "below 0 or above 1" would let it through, because both
  // comparisons are false for NaN. The pattern 'a=b=c' is valid because it is split at the first
  // "=", giving the name a and the expression b=c. The secrets section is checked even in mode
  // off, so a faulty pattern does not wait until the gate is turned on.
  const Case cases[] = {
      {"defaults", "", nullptr},
      {"empty bind", "server:\n  bind: ''\n", "server.bind must not be empty"},
      {"blank bind passes", "server:\n  bind: ' '\n", nullptr},
      {"empty endpoint", "llm:\n  endpoint: ''\n", "llm.endpoint must not be empty"},
      {"both empty: bind first", "server: {bind: ''}\nllm: {endpoint: ''}\n",
       "server.bind must not be empty"},
      {"grace of an hour", "server: {shutdown-grace-secs: 3600}\n", nullptr},
      {"grace beyond an hour", "server: {shutdown-grace-secs: 3601}\n",
       "server.shutdown_grace_secs must be between 0 and 3600"},
      {"grace at the integer's end", "server: {shutdown-grace-secs: 18446744073709551615}\n",
       "server.shutdown_grace_secs must be between 0 and 3600"},
      {"grace before the endpoint", "server: {shutdown-grace-secs: 4000}\nllm: {endpoint: ''}\n",
       "server.shutdown_grace_secs must be between 0 and 3600"},
      {"threshold 1.0", "routing: {confidence-threshold: 1.0}\n", nullptr},
      {"threshold 0", "routing: {confidence-threshold: 0}\n", nullptr},
      {"threshold -0.0", "routing: {confidence-threshold: -0.0}\n", nullptr},
      {"threshold 1.01", "routing: {confidence-threshold: 1.01}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold negative", "routing: {confidence-threshold: -0.1}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold nan", "routing: {confidence-threshold: .nan}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold inf", "routing: {confidence-threshold: .inf}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"max-dimension 0", "image-pipeline: {max-dimension: 0}\n",
       "image_pipeline.max_dimension must be greater than 0"},
      {"jpeg 100", "image-pipeline: {jpeg-quality: 100}\n", nullptr},
      {"jpeg 1", "image-pipeline: {jpeg-quality: 1}\n", nullptr},
      {"jpeg 101", "image-pipeline: {jpeg-quality: 101}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg 0", "image-pipeline: {jpeg-quality: 0}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg and threshold: threshold first",
       "image-pipeline: {jpeg-quality: 0}\nrouting: {confidence-threshold: 2}\n",
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"dimension and jpeg: dimension first",
       "image-pipeline: {jpeg-quality: 0, max-dimension: 0}\n",
       "image_pipeline.max_dimension must be greater than 0"},
      {"format pretty", "logging: {format: pretty}\n", nullptr},
      {"format json", "logging: {format: json}\n", nullptr},
      {"format in capitals", "logging: {format: JSON}\n",
       "logging.format must be \"pretty\" or \"json\""},
      {"format empty", "logging: {format: ''}\n", "logging.format must be \"pretty\" or \"json\""},
      {"format of another tool", "logging: {format: compact}\n",
       "logging.format must be \"pretty\" or \"json\""},
      {"format and jpeg: jpeg first", "logging: {format: x}\nimage-pipeline: {jpeg-quality: 0}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"secrets off", "secrets: {mode: off}\n", nullptr},
      {"secrets audit", "secrets: {mode: audit}\n", nullptr},
      {"secrets redact", "secrets: {mode: redact}\n", nullptr},
      {"secrets block, every key", R"(secrets:
  mode: block
  disabled-rules: [jwt, url-password]
  custom-patterns: ['acme-key=ACME-[0-9]{8}', 'ops.token=(?i)ops_[a-z0-9]{20}', 'a=b=c']
  allow: ['', 'anything at all'])",
       nullptr},
      {"unknown mode", "secrets: {mode: strict}\n",
       "secrets.mode must be off, audit, redact or block"},
      {"mode in another case", "secrets: {mode: Block}\n",
       "secrets.mode must be off, audit, redact or block"},
      {"empty mode", "secrets: {mode: ''}\n", "secrets.mode must be off, audit, redact or block"},
      {"unknown rule", "secrets: {disabled-rules: [jwt, aws-keys]}\n",
       "secrets.disabled_rules names an unknown rule: \"aws-keys\""},
      {"rule name in another case", "secrets: {disabled-rules: [JWT]}\n",
       "secrets.disabled_rules names an unknown rule: \"JWT\""},
      {"pattern without a name", "secrets: {custom-patterns: ['ACME-[0-9]+']}\n",
       "secrets.custom_patterns entry \"ACME-[0-9]+\" must have the form NAME=REGEX"},
      {"empty name", "secrets: {custom-patterns: ['=ACME']}\n",
       "secrets.custom_patterns entry \"=ACME\" must have a name made of letters, digits, "
       "\"-\", \"_\" and \".\""},
      {"name with a blank", "secrets: {custom-patterns: ['acme key=ACME']}\n",
       "secrets.custom_patterns entry \"acme key=ACME\" must have a name made of letters, "
       "digits, \"-\", \"_\" and \".\""},
      {"name of a built-in rule", "secrets: {custom-patterns: ['jwt=ey[A-Z]+']}\n",
       "secrets.custom_patterns entry \"jwt=ey[A-Z]+\" reuses the rule name \"jwt\""},
      {"name given twice", "secrets: {custom-patterns: ['a=x1', 'a=x2']}\n",
       "secrets.custom_patterns entry \"a=x2\" reuses the rule name \"a\""},
      {"unbalanced group", "secrets: {custom-patterns: ['acme=(ACME']}\n",
       "secrets.custom_patterns entry \"acme=(ACME\" does not compile: Missing close "
       "parenthesis for group started at index 0."},
      {"lookahead", "secrets: {custom-patterns: ['acme=ACME(?=-)']}\n",
       "secrets.custom_patterns entry \"acme=ACME(?=-)\" does not compile: Zero-width "
       "assertions are not supported."},
      {"matches the empty text", "secrets: {custom-patterns: ['acme=x*']}\n",
       "secrets.custom_patterns entry \"acme=x*\" does not compile: it matches the empty text"},
      {"empty pattern", "secrets: {custom-patterns: ['acme=']}\n",
       "secrets.custom_patterns entry \"acme=\" does not compile: it matches the empty text"},
      {"mode off still checks the section", "secrets: {mode: off, custom-patterns: [x]}\n",
       "secrets.custom_patterns entry \"x\" must have the form NAME=REGEX"},
      {"mode first, then rules, then patterns",
       "secrets: {mode: x, disabled-rules: [y], custom-patterns: [z]}\n",
       "secrets.mode must be off, audit, redact or block"},
      {"rules before patterns", "secrets: {disabled-rules: [y], custom-patterns: [z]}\n",
       "secrets.disabled_rules names an unknown rule: \"y\""},
      {"older rules first", "image-pipeline: {jpeg-quality: 0}\nsecrets: {mode: x}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      // The relays: an empty URL turns one off; anything else is an http(s) base URL.
      {"relays off", "relay: {anthropic-url: '', gemini-url: '', responses: false}\n", nullptr},
      {"relay behind a path", "relay: {anthropic-url: 'https://gw.example:8443/anthropic/'}\n",
       nullptr},
      {"relay without a scheme", "relay: {anthropic-url: api.anthropic.com}\n",
       "relay.anthropic_url must be empty or an http or https URL without a query"},
      {"relay of another scheme", "relay: {gemini-url: 'ftp://example.com'}\n",
       "relay.gemini_url must be empty or an http or https URL without a query"},
      {"relay without a host", "relay: {gemini-url: 'https:///v1'}\n",
       "relay.gemini_url must be empty or an http or https URL without a query"},
      {"relay with a query", "relay: {anthropic-url: 'https://a.example/?key=x'}\n",
       "relay.anthropic_url must be empty or an http or https URL without a query"},
      {"relay with a blank", "relay: {anthropic-url: 'https://a.example/a b'}\n",
       "relay.anthropic_url must be empty or an http or https URL without a query"},
      {"relay body of a byte", "relay: {max-body-bytes: 1}\n", nullptr},
      {"relay body of a gigabyte", "relay: {max-body-bytes: 1073741824}\n", nullptr},
      {"relay body of nothing", "relay: {max-body-bytes: 0}\n",
       "relay.max_body_bytes must be between 1 and 1073741824"},
      {"relay body too large", "relay: {max-body-bytes: 1073741825}\n",
       "relay.max_body_bytes must be between 1 and 1073741824"},
      {"local reply fixed", "routing: {local-reply: fixed}\n", nullptr},
      {"local reply model", "routing: {local-reply: model}\n", nullptr},
      // Matched exactly, as written.
      {"local reply in capitals", "routing: {local-reply: Model}\n",
       "routing.local_reply must be \"fixed\" or \"model\""},
      {"local reply empty", "routing: {local-reply: ''}\n",
       "routing.local_reply must be \"fixed\" or \"model\""},
      {"local reply other", "routing: {local-reply: upstream}\n",
       "routing.local_reply must be \"fixed\" or \"model\""},
      {"jpeg and local reply: jpeg first",
       "image-pipeline: {jpeg-quality: 0}\n"
       "routing: {local-reply: x}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      // Connection limits: 0 is "no limit", a day and a million descriptors the most.
      {"limits all off",
       "server: {header-timeout-secs: 0, idle-timeout-secs: 0, body-timeout-secs: 0, "
       "send-timeout-secs: 0, max-connections: 0}\n",
       nullptr},
      {"limits at their most",
       "server: {header-timeout-secs: 86400, idle-timeout-secs: 86400, "
       "body-timeout-secs: 86400, send-timeout-secs: 86400, max-connections: 1048576}\n",
       nullptr},
      {"threads at their most", "server: {worker-threads: 1024}\n", nullptr},
      {"too many threads", "server: {worker-threads: 1025}\n",
       "server.worker_threads must be at most 1024"},
      {"connections before threads", "server: {worker-threads: 1025, max-connections: 1048577}\n",
       "server.max_connections must be at most 1048576"},
      {"header timeout too long", "server: {header-timeout-secs: 86401}\n",
       "server.header_timeout_secs must be at most 86400"},
      {"idle timeout too long", "server: {idle-timeout-secs: 18446744073709551615}\n",
       "server.idle_timeout_secs must be at most 86400"},
      {"body timeout too long", "server: {body-timeout-secs: 100000}\n",
       "server.body_timeout_secs must be at most 86400"},
      {"send timeout too long", "server: {send-timeout-secs: 86401}\n",
       "server.send_timeout_secs must be at most 86400"},
      {"too many connections", "server: {max-connections: 1048577}\n",
       "server.max_connections must be at most 1048576"},
      {"header before send", "server: {send-timeout-secs: 86401, header-timeout-secs: 86401}\n",
       "server.header_timeout_secs must be at most 86400"},
      {"timeouts before connections",
       "server: {max-connections: 1048577, body-timeout-secs: 86401}\n",
       "server.body_timeout_secs must be at most 86400"},
      {"jpeg before limits",
       "server: {max-connections: 1048577}\n"
       "image-pipeline: {jpeg-quality: 0}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"limits before secrets", "server: {idle-timeout-secs: 86401}\nsecrets: {mode: x}\n",
       "server.idle_timeout_secs must be at most 86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Config::from_yaml(c.text);
    if (c.message == nullptr) {
      // The message is evaluated only when the expectation fails, so error() is not touched on a
      // valid result.
      EXPECT_TRUE(r.has_value()) << r.error().debug();
      // A valid row has no error to look at; the checks below would read one that does not exist.
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Tells a broken rule from a text that could not be read: a row with a mistyped value would
    // fail here as Parse.
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Validation);
    // text() is the bare message, while display() puts the prefix for the kind of error in front.
    // Both are compared in full, so any rewording of a rule has to be made in the table too.
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(r.error().display(), std::string("Invalid configuration: ") + c.message);
  }
}

}  // namespace
}  // namespace tollwick
