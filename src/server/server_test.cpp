// Server::create and the bind address.
#include "server/server.h"

#include <gtest/gtest.h>

#include "server/secret_gate.h"
#include "server/service.h"

namespace tollwick::server {
namespace {

// Accepted texts are parsed and formatted again, so the third column also pins the normal form of
// an address. Rejected texts leave it empty, as there is no endpoint to format.
TEST(BindAddress, AcceptsNumericSocketAddressesOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* formatted;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1:8080"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"[::1]:8080", true, "[::1]:8080"},
      {"[::]:65535", true, "[::]:65535"},
      {"[0:0:0:0:0:0:0:1]:80", true, "[::1]:80"},
      {"[::ffff:10.0.0.1]:80", true, "[::ffff:10.0.0.1]:80"},
      {"localhost:8080", false, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:-1", false, ""},
      {"127.0.0.1:+80", false, ""},
      {"127.0.0.1:80 ", false, ""},
      {" 127.0.0.1:80", false, ""},
      {"127.0.0.01:80", false, ""},
      {"127.0.1:80", false, ""},
      {"256.0.0.1:80", false, ""},
      {"::1:8080", false, ""},
      {"[::1]", false, ""},
      {"[::1]8080", false, ""},
      {"[127.0.0.1]:80", false, ""},
      {"[::1:80", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto addr = parse_socket_addr(c.text);
    // Both sides must agree before the next line may use the optional; on a mismatch the trace
    // names the text at fault.
    ASSERT_EQ(addr.has_value(), c.ok);
    if (addr) EXPECT_EQ(format_socket_addr(*addr), c.formatted);
  }
}

// The bind address is the first thing create checks, so the default values in the rest of the
// configuration play no part in this error.
TEST(ServerCreate, RejectsHostNamesWithTheParsersReason) {
  Config config;
  config.server.bind = "localhost:8080";
  auto server = Server::create(config);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().kind(), ErrorKind::Config);
  EXPECT_EQ(server.error().debug(),
            R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
}

// No socket is opened here: create alone fills the state, and addr() returns the parsed address as
// configured.
TEST(ServerCreate, BuildsTheSharedStateWithTheCounterAtZero) {
  Config config;
  config.server.bind = "[::1]:8080";
  config.llm.model = "my-model";
  auto server = Server::create(config);
  ASSERT_TRUE(server) << server.error().debug();
  EXPECT_EQ(format_socket_addr(server->addr()), "[::1]:8080");
  ASSERT_TRUE(server->state());
  EXPECT_EQ(server->state()->config.llm.model, "my-model");
  ASSERT_TRUE(server->state()->pipeline);
  ASSERT_TRUE(server->state()->request_count);
  EXPECT_EQ(server->state()->request_count->read(), 0u);
}

// The secret gate is compiled once, here; mode "off" compiles nothing.
TEST(ServerCreate, BuildsTheSecretGateOfTheConfiguration) {
  Config config;
  config.server.bind = "127.0.0.1:8080";
  // create takes its Config by value, so this call gets a copy. The same object can be edited
  // below without touching servers already built.
  auto off = Server::create(config);
  ASSERT_TRUE(off) << off.error().debug();
  // A successful result with a null gate is how mode "off" shows; a failure would have stopped at
  // the assertion above.
  EXPECT_EQ(off->state()->secret_gate, nullptr);

  config.secrets.mode = "block";
  auto on = Server::create(config);
  ASSERT_TRUE(on) << on.error().debug();
  ASSERT_NE(on->state()->secret_gate, nullptr);
  EXPECT_EQ(on->state()->secret_gate->mode, secrets::Mode::Block);

  // "acme" has no "=", so it cannot be split into a name and a regex. The mode is still "block"
  // from the step before, and the error must come out of create.
  config.secrets.custom_patterns = {"acme"};
  auto bad = Server::create(config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().debug(),
      R"(Config(Validation("secrets.custom_patterns entry \"acme\" must have the form NAME=REGEX")))");
}

}  // namespace
}  // namespace tollwick::server
