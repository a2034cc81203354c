/*
 * Pins the exact strings, codes and statuses that the error types produce, so a change of wording
 * or escaping shows up as a failure. Errors are built through their public constructors and
 * factories, and the results are compared with literals. Some expectations use Linux errno numbers
 * and the C library's own error texts, which ties them to that platform.
 */
#include "error/error.h"

#include <cerrno>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tollwick {
namespace {

// The table covers the kinds that carry a plain text. Config and Io wrap other error types, so
// they are built and checked separately after the loop.
TEST(Error, KindsHaveTheirTextCodeAndStatus) {
  struct Case {
    ErrorKind kind;
    const char* prefix;
    const char* code;
    unsigned status;
  };
  const Case cases[] = {
      {ErrorKind::Http, "HTTP request error: ", "HTTP_ERROR", 502},
      {ErrorKind::Json, "JSON error: ", "JSON_ERROR", 400},
      {ErrorKind::Llm, "LLM inference error: ", "LLM_ERROR", 502},
      {ErrorKind::Intent, "Intent classification error: ", "INTENT_ERROR", 500},
      {ErrorKind::Image, "Image processing error: ", "IMAGE_ERROR", 422},
      {ErrorKind::Timeout, "Timeout error: ", "TIMEOUT_ERROR", 504},
      {ErrorKind::InvalidRequest, "Invalid request: ", "INVALID_REQUEST", 400},
      {ErrorKind::Upstream, "Upstream error: ", "UPSTREAM_ERROR", 502},
      {ErrorKind::Routing, "Routing error: ", "ROUTING_ERROR", 500},
      {ErrorKind::ToolExecution, "Tool execution error: ", "TOOL_EXECUTION_ERROR", 500},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the code is added to the failure output to tell
    // which row failed.
    SCOPED_TRACE(c.code);
    Error e(c.kind, "boom");
    EXPECT_EQ(e.message(), std::string(c.prefix) + "boom");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.http_status(), c.status);
    // An empty message leaves the prefix whole, with its trailing space.
    EXPECT_EQ(Error(c.kind, "").message(), c.prefix);
  }
  Error config(ConfigError::validation("x"));
  EXPECT_EQ(config.message(), "Configuration error: Invalid configuration: x");
  EXPECT_EQ(config.code(), "CONFIG_ERROR");
  EXPECT_EQ(config.http_status(), 500u);
  // 98 is EADDRINUSE on Linux; other systems number it differently.
  Error io(IoError::from_errno(98));
  EXPECT_EQ(io.message(), "IO error: Address already in use");
  EXPECT_EQ(io.code(), "IO_ERROR");
  EXPECT_EQ(io.http_status(), 500u);
}

TEST(Error, JsonBodyIsCompactWithCodeBeforeMessageAndEscaped) {
  // Mixes bytes that must be escaped (quote, newline, backslash, 0x01) with ones that must pass
  // unchanged: the two UTF-8 bytes of é and the slash.
  Error e(ErrorKind::Intent, "bad \"reply\"\nline\\two\x01 caf\xc3\xa9 a/b");
  EXPECT_EQ(e.json_body(),
            "{\"error\":{\"code\":\"INTENT_ERROR\",\"message\":\"Intent classification error: "
            "bad \\\"reply\\\"\\nline\\\\two\\u0001 caf\xc3\xa9 a/b\"}}");
}

TEST(Error, DebugFormsNestKindsAndQuoteTexts) {
  EXPECT_EQ(Error(ConfigError::validation("Invalid bind address: \"x\\y\"")).debug(),
            "Config(Validation(\"Invalid bind address: \\\"x\\\\y\\\"\"))");
  EXPECT_EQ(Error(ErrorKind::Timeout, "late").debug(), "Timeout(\"late\")");
  EXPECT_EQ(Error(IoError::from_errno(98)).debug(),
            "Io(Os { code: 98, kind: AddrInUse, message: \"Address already in use\" })");
  EXPECT_EQ(Error(IoError::other("Server error: x")).debug(),
            "Io(Custom { kind: Other, error: \"Server error: x\" })");
}

TEST(ConfigError, DisplayAndDebugForms) {
  // The text brings its own quotes: display() leaves them as they are, and debug() escapes them
  // inside the outer pair.
  auto nf = ConfigError::not_found("\"tollwick.yaml\". Create one from config/default.yaml");
  EXPECT_EQ(nf.display(),
            "Configuration file not found: \"tollwick.yaml\". Create one from config/default.yaml");
  EXPECT_EQ(nf.debug(), "NotFound(\"\\\"tollwick.yaml\\\". Create one from config/default.yaml\")");
  auto v = ConfigError::validation("server.bind must not be empty");
  EXPECT_EQ(v.display(), "Invalid configuration: server.bind must not be empty");
  // 21 is EISDIR on Linux. display() shows just its text, while debug() adds the number and the
  // kind.
  auto io = ConfigError::file_read(IoError::from_errno(21));
  EXPECT_EQ(io.display(), "Failed to read configuration file: Is a directory");
  EXPECT_EQ(io.debug(),
            "FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })");
  auto p = ConfigError::parse(ParseError{"duplicate key", 3, 1});
  EXPECT_EQ(p.display(), "Failed to parse configuration: duplicate key at line 3 column 1");
  EXPECT_EQ(p.debug(), "Parse(Error(\"duplicate key\", line: 3, column: 1))");
}

TEST(Error, EveryKindHasItsNameInTheDebugForm) {
  // Kept by hand, so a new ErrorKind has to be added here to be tested.
  const std::pair<ErrorKind, const char*> kinds[] = {
      {ErrorKind::Config, "Config"},
      {ErrorKind::Http, "Http"},
      {ErrorKind::Json, "Json"},
      {ErrorKind::Llm, "Llm"},
      {ErrorKind::Intent, "Intent"},
      {ErrorKind::Image, "Image"},
      {ErrorKind::Io, "Io"},
      {ErrorKind::Timeout, "Timeout"},
      {ErrorKind::InvalidRequest, "InvalidRequest"},
      {ErrorKind::Upstream, "Upstream"},
      {ErrorKind::Routing, "Routing"},
      {ErrorKind::ToolExecution, "ToolExecution"},
  };
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_kind_name(kind), name);
    // These two normally carry a ConfigError or an IoError, so the check with a plain text payload
    // does not apply to them.
    if (kind == ErrorKind::Config || kind == ErrorKind::Io) continue;
    EXPECT_EQ(Error(kind, "x\"y").debug(), std::string(name) + "(\"x\\\"y\")");
  }
}

TEST(Error, DebugQuoteAndJsonEscapeControlCharacters) {
  // The literal is split after \x01 because a hex escape takes in all the hex digits that follow:
  // joined to the e, it would be read as the single byte 0x1e.
  EXPECT_EQ(debug_quote("a\nb\tc\rd\x01"
                        "e\x7f\\\"caf\xc3\xa9"),
            "\"a\\nb\\tc\\rd\\u{1}e\\u{7f}\\\\\\\"caf\xc3\xa9\"");
  std::string out;
  append_json_string(out, "\b\f\r\t\x1f\x7f/\xe2\x82\xac");
  EXPECT_EQ(out, "\"\\b\\f\\r\\t\\u001f\x7f/\xe2\x82\xac\"");
  // A message that needs no escaping is copied whole.
  EXPECT_EQ(Error(ErrorKind::Upstream, "plain").json_body(),
            "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: plain\"}}");
}

TEST(Error, WrappedErrorsShowTheirOwnText) {
  // A ConfigError wrapped at start-up keeps its variant in the debug form.
  Error parse(ConfigError::parse(ParseError{"bad \"x\"", 2, 7}));
  // The quotes around x are escaped once despite the three levels, since the innermost form alone
  // quotes the message.
  EXPECT_EQ(parse.debug(), "Config(Parse(Error(\"bad \\\"x\\\"\", line: 2, column: 7)))");
  EXPECT_EQ(parse.message(),
            "Configuration error: Failed to parse configuration: bad \"x\" at line 2 column 7");
  EXPECT_EQ((ParseError{"no place", 0, 0}.display()), "no place");
  // An errno without a symbolic kind of its own.
  EXPECT_EQ(IoError::from_errno(EMFILE).debug(),
            "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }");
  // The plain message leaves out the errno number and kind, which appear in the debug form.
  EXPECT_EQ(Error(IoError::from_errno(ECONNREFUSED)).message(), "IO error: Connection refused");
}

}  // namespace
}  // namespace tollwick
