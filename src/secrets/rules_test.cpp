// The built-in rules, each on a synthetic secret of its exact format (checksums included),
// written the way it appears in code, configuration files and terminal output; then the near
// misses that each rule's confirming check must turn away.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/options.h"
#include "secrets/scanner.h"
#include "secrets/testing/synthetic.h"

namespace tollwick::secrets {
namespace {

using testing::Sample;

const Scanner& all_rules() {
  static const Scanner scanner = Scanner::create({}).value();
  return scanner;
}

std::vector<Sample> fresh_samples(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  return testing::samples(rng);
}

std::string describe(std::string_view text, const std::vector<Finding>& found) {
  std::string out;
  for (const auto& f : found) {
    out += std::string(f.rule) + " [" + std::to_string(f.begin) + ", " + std::to_string(f.end) +
           ") " + std::string(text.substr(f.begin, std::min<std::size_t>(f.end - f.begin, 60))) +
           "\n";
  }
  return out.empty() ? "nothing" : out;
}

TEST(SecretRules, SamplesCoverEveryBuiltInRule) {
  std::set<std::string> covered;
  for (const auto& s : fresh_samples(1)) covered.insert(s.rule);
  const auto names = builtin_rule_names();
  EXPECT_EQ(covered, std::set<std::string>(names.begin(), names.end()));
}

// Each sample inside a chat message, at its start and end, and alone: exactly one finding,
// named by the sample's rule and covering exactly the secret. Several seeds, so that the
// alphabets' edge characters come up.
TEST(SecretRules, EveryRuleFindsItsFormatInOrdinaryText) {
  const std::string before = "Could you look at this? It fails since yesterday (café ☕).\n\n";
  const std::string after = "\n\nThanks! The build log is below.\n";
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    for (const auto& s : fresh_samples(seed)) {
      SCOPED_TRACE(s.rule + ", " + s.form + ", seed " + std::to_string(seed) + ": " + s.text);
      struct Placement {
        std::string text;
        std::size_t offset;
      };
      const Placement placements[] = {{before + s.text + after, before.size()},
                                      {s.text, 0},
                                      {s.text + after, 0},
                                      {before + s.text, before.size()}};
      for (const auto& p : placements) {
        const auto found = all_rules().scan(p.text);
        const std::vector<Finding> expected = {
            Finding{s.rule, p.offset + s.begin, p.offset + s.end}};
        EXPECT_EQ(found, expected) << describe(p.text, found);
      }
      const auto alone = all_rules().scan(s.secret());
      // The assignment rules need their context; the token formats stand alone.
      if (s.rule != "aws-secret-access-key" && s.rule != "twilio-auth-token" &&
          s.rule != "generic-secret" && s.rule != "url-password" && s.rule != "azure-storage-key" &&
          s.rule != "gcp-service-account-key" && s.rule != "npm-legacy-token") {
        const std::vector<Finding> expected = {Finding{s.rule, 0, s.secret().size()}};
        EXPECT_EQ(alone, expected) << describe(s.secret(), alone);
      }
    }
  }
}

// One text holding every sample, separated by prose: every secret found, in order.
TEST(SecretRules, ManySecretsInOneText) {
  const auto samples = fresh_samples(11);
  std::string text;
  std::vector<Finding> expected;
  for (const auto& s : samples) {
    text += "\nnext one:\n";
    expected.push_back({s.rule, text.size() + s.begin, text.size() + s.end});
    text += s.text;
  }
  const auto found = all_rules().scan(text);
  EXPECT_EQ(found, expected) << describe(text, found);
}

// The forms other scanners' test data holds that need more than one sample line to show: a
// secret found by its neighbour (a key id, an account id), a key name several tokens away from
// its value, values whose brackets and percent signs are no template. Each case lists the
// secrets it holds, in order, with the rule that names each.
TEST(SecretRules, SecretsFoundByTheirNeighbourhood) {
  std::mt19937_64 rng(41);
  const auto text = [&](std::string_view alphabet, std::size_t size) {
    return testing::random_text(rng, alphabet, size);
  };
  constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr std::string_view kHex = "0123456789abcdef";
  constexpr std::string_view kUpperDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const auto mixed = [&](std::size_t size) {  // random, with both cases and a digit for sure
    return "a" + text(testing::kAlnum, size - 3) + "Z7";
  };
  const std::string key_id = "AKIA" + text(kUpperDigits, 16);
  const std::string aws_secret = "v" + text(kBase64, 37) + "Q5";
  const std::string azure = testing::base64(text(testing::kAlnum, 64));
  const std::string account = "AC" + text(kHex, 32);
  const std::string auth = text(kHex, 32);
  const std::string api_key = "SK" + text(kHex, 32);
  const std::string api_secret = mixed(32);
  const std::string bot = "xoxb-" + text("0123456789", 12) + "-" + mixed(24);
  const std::string config = "xoxe.xoxp-1-" + mixed(120);
  // Brackets that pair up like no template or code would, a "$" and a "#": a password.
  const std::string brackets = "q" + text(testing::kAlnum, 5) + "{{" + text(testing::kAlnum, 3) +
                               "}" + text(testing::kAlnum, 2) + ")p${" + text(testing::kAlnum, 2) +
                               "]" + text(testing::kAlnum, 4) + "-_$#" + text(testing::kAlnum, 6);
  const std::string xml_password = mixed(20);
  const std::string uuid = text(kHex, 8) + "-" + text(kHex, 4) + "-4" + text(kHex, 3) + "-a" +
                           text(kHex, 3) + "-" + text(kHex, 12);

  struct Secret {
    std::string rule;
    std::string value;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Secret> secrets;
  };
  const Case cases[] = {
      {"AWS secret key after its key id, no name",
       "aws credentials {\n  id: " + key_id + "\n  secret: ." + aws_secret + ";\n}",
       {{"aws-access-key-id", key_id}, {"aws-secret-access-key", aws_secret}}},
      {"AWS secret key before its key id, in XML",
       "<secret>{AQAAABAAA " + aws_secret + "}</secret>\n<id>" + key_id + "</id>",
       {{"aws-secret-access-key", aws_secret}, {"aws-access-key-id", key_id}}},
      {"Azure key as a dictionary entry",
       "{ \"SecondaryAccountKey\", \"" + azure + "\" },",
       {{"azure-storage-key", azure}}},
      {"Azure key after a fallback on the next line",
       "export const key =\n  process.env.ACCOUNT_KEY ||\n  \"" + azure + "\";",
       {{"azure-storage-key", azure}}},
      {"Azure key as a command-line option",
       "cleanup.exe -storagekey " + azure + " -whatif",
       {{"azure-storage-key", azure}}},
      {"Azure key in an XML element",
       "<account_key>" + azure + "</account_key>",
       {{"azure-storage-key", azure}}},
      {"Twilio auth token on the line after its account id",
       "twilio token - '" + account + "'\ntwilio token - '" + auth + "'\n",
       {{"twilio-auth-token", auth}}},
      {"Twilio API key and its secret",
       "TWILIO_API_KEY=" + api_key + "\nTWILIO_API_SECRET=" + api_secret + "\n",
       {{"twilio-api-key", api_key}, {"twilio-api-key", api_secret}}},
      {"Slack bot token with one id", "\"bot_token\": \"" + bot + "\"", {{"slack-token", bot}}},
      {"Slack configuration token", "refresh with " + config + " now", {{"slack-token", config}}},
      {"npm legacy token quoted", "_authToken = \"" + uuid + "\"", {{"npm-legacy-token", uuid}}},
      {"UUID under a token name", "npmtoken token = '" + uuid + "'", {{"generic-secret", uuid}}},
      {"unquoted value full of brackets",
       "DB_PASSWORD=" + brackets + "\n",
       {{"generic-secret", brackets}}},
      {"YAML value with a stray quote",
       "secret: " + brackets + "'\n",
       {{"generic-secret", brackets}}},
      {"verbatim string",
       "my_password_secure = @\"" + brackets + "\";",
       {{"generic-secret", brackets}}},
      {"XML element",
       "<password>" + xml_password + "</password>",
       {{"generic-secret", xml_password}}},
      {"connection string",
       "Server=db;User Id=app;Password=" + xml_password + ";Encrypt=true",
       {{"generic-secret", xml_password}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Finding> expected;
    std::size_t from = 0;
    for (const auto& secret : c.secrets) {
      const std::size_t at = c.text.find(secret.value, from);
      ASSERT_NE(at, std::string::npos) << secret.value;
      expected.push_back({secret.rule, at, at + secret.value.size()});
      from = at + secret.value.size();
    }
    const auto found = all_rules().scan(c.text);
    EXPECT_EQ(found, expected) << c.text << "\n" << describe(c.text, found);
  }
}

std::string sample_secret(std::string_view rule, std::string_view form = {}) {
  for (const auto& s : fresh_samples(21)) {
    if (s.rule == rule && (form.empty() || s.form == form)) return s.secret();
  }
  ADD_FAILURE() << "no sample of " << rule;
  return {};
}

TEST(SecretRules, NearMissesAreNotReported) {
  std::mt19937_64 rng(5);
  const auto text = [&](std::string_view alphabet, std::size_t size) {
    return testing::random_text(rng, alphabet, size);
  };
  std::string bad_checksum = sample_secret("github-token", "ghp_");
  bad_checksum.back() = bad_checksum.back() == 'A' ? 'B' : 'A';
  std::string bad_npm = sample_secret("npm-token");
  bad_npm[10] = bad_npm[10] == 'A' ? 'B' : 'A';
  const std::string dashes = "-----";
  const std::string rsa = "RSA PRIVATE KEY";
  const std::string header = dashes + "BEGIN " + rsa + dashes;
  const std::string footer = dashes + "END " + rsa + dashes;
  const std::string unsigned_jwt =
      testing::base64url("{\"alg\":\"none\"}") + "." + testing::base64url("{\"sub\":\"1\"}") + ".";
  constexpr std::string_view kHex = "0123456789abcdef";
  constexpr std::string_view kDigits = "0123456789";
  const std::string uuid = text(kHex, 8) + "-" + text(kHex, 4) + "-" + text(kHex, 4) + "-" +
                           text(kHex, 4) + "-" + text(kHex, 12);
  const std::string jwt_without_alg = testing::base64url("{\"typ\":\"JWT\",\"kid\":\"k1\"}") + "." +
                                      testing::base64url("{\"sub\":\"1234567890\"}") + "." +
                                      text(testing::kBase64Url, 43);

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"GitHub token with a wrong checksum", "token " + bad_checksum + " here"},
      // A redacted text scanned again: the marker's rule name is no assignment's name.
      {"a value after a marker",
       "api_key = \"[REDACTED:stripe-secret-key]\"  :\"" + text(testing::kAlnum, 24) + "\""},
      {"a value after a marker, unquoted",
       "[REDACTED:aws-secret-access-key]: " + text(testing::kAlnum, 40)},
      {"npm token with a wrong checksum", "npm login gave " + bad_npm + " today"},
      {"GitHub token glued to a word", "x" + sample_secret("github-token", "ghp_")},
      {"GitHub token running on", sample_secret("github-token", "ghp_") + "Z"},
      {"AWS key id placeholder", "aws_access_key_id = AKIAXXXXXXXXXXXXXXXX"},
      {"AWS key id too long", "AKIA" + text("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 17)},
      {"Stripe test key", "the test key sk_test_" + text(testing::kAlnum, 24) + " works"},
      {"Stripe live key placeholder", "sk_live_000000000000000000000000"},
      {"PEM header without a body", header + "\n" + footer},
      {"PEM header with a short body", header + "\nMIIBOgIBAAJBAKj34GkxFhD9\n" + footer},
      {"public key block", dashes + "BEGIN PUBLIC KEY" + dashes + "\n" +
                               testing::base64(text(testing::kAlnum, 300)) + "\n" + dashes +
                               "END PUBLIC KEY" + dashes},
      {"PEM label in C", "#define PEM_STRING_RSA \"" + rsa + "\"\n"},
      {"JWT without a signature", "token " + unsigned_jwt},
      {"JWT whose header names no algorithm", "Bearer " + jwt_without_alg},
      {"URL with a placeholder password", "see https://user:password@example.com/path"},
      {"URL with format placeholders", "url = \"postgres://%s:%s@%s/%s\" % args"},
      {"URL with a variable", "mysql://root:${MYSQL_PASSWORD}@db:3306/app"},
      {"URL with a masked password", "ftp://anonymous:********@ftp.example.org"},
      {"URL without a host", "the form is scheme://user:" + text(testing::kAlnum, 12) + "@"},
      {"Slack's documented webhook placeholder",
       "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX"},
      {"password from a call", "    password = get_password_for(user)\n"},
      {"token from a member", "token = self.session.current_token_value\n"},
      {"token from a scope", "auto token = detail::default_completion_token_impl;"},
      {"constant name", "API_TOKEN = \"GITHUB_TOKEN_FOR_CI_2\"\n"},
      {"snake_case name", "secret_key = settings_secret_key_v2\n"},
      {"words", "secret = \"correct horse battery staple\"\n"},
      {"repetitive value", "password = \"aaaaaaaaaaaaaaa1\"\n"},
      {"placeholder value", "api_key = \"your_api_key_here_123456\"\n"},
      {"example value", "API_KEY=EXAMPLE" + text(testing::kAlnum, 20) + "\n"},
      {"short hexadecimal value", "token = 'deadbeef00'\n"},
      {"hexadecimal value of low entropy", "token = '0000000000000000000a'\n"},
      {"comparison with a name", "if password == other_password_value:\n"},
      // Key names that say the value is something else than a secret.
      {"a reference by id", "credentialsId: '" + uuid + "'"},
      {"an id in camel case", "  \"credentialId\": \"" + text(testing::kAlnum, 22) + "\","},
      {"an id in capitals", "CREDENTIALS_ID = \"" + text(testing::kAlnum, 20) + "\""},
      {"a secret's name", "LLM_SECRET_NAME = \"NEXUS-GPT4-API-KEY\""},
      {"a URL", "dev.credentials.url=dev-lb1.api.f4ke.com:5215"},
      {"a store of secrets", "  keyVaultToStoreSecrets: cmp2-qat-1208358310"},
      {"a scanner baseline's hash", "\"hashed_secret\": \"" + text(kHex, 40) + "\","},
      {"a public token", "publicToken = \"" + text(testing::kAlnum, 43) + "\""},
      {"a Maven coordinate", "notes = \"Maven - io.jsonwebtoken:jjwt-jackson-0.11.2\""},
      // Templates and code.
      {"a default in a shell template",
       "password = \"${DB_PASSWORD:-" + text(testing::kAlnum, 8) + "}\""},
      {"a Go template", "api_key: \"{{.Values.apiKey}}\""},
      {"a Python format", "secret = \"%(secret_value)s" + text(testing::kAlnum, 4) + "\""},
      {"a call with arguments", "password = get_password_for(user, realm)\n"},
      {"an index", "token = tokens[index+1];\n"},
      {"the end of an enclosing call", "connect(host, secret=getpass.getpass())\n"},
      {"arithmetic on a call", "token_number = self.tokens_taken+len(self.tokens)\n"},
      {"a keyword argument ending a condition",
       "if check(request_token=request.resource_owner_key):\n"},
      {"query parameters", "<a href=\"?tokena=A&amp;tokenb=B\">package_name-0.1.2</a>"},
      {"a getter with an empty default", "os.environ.get(\"API_TOKEN\", \"\")"},
      {"a name and a variable", "(\"password\", password_var)"},
      {"an npm token from the environment", "//registry.npmjs.org/:_authToken=${NPM_TOKEN}"},
      {"URL with a format placeholder", "https://user:%(password)s@host.example.com/"},
      // Token formats and their neighbours.
      {"Slack test string", "\"token3\": \"xoxp-1234-1234-1234-" + text(kHex, 32) + "\""},
      {"Slack-shaped number", "\"token1\": \"xoxp-1234567890\""},
      {"a Slack prefix in the body of a Slack-shaped word", "xoxb-1-xoxbAbC123 and more"},
      {"Slack token with a masked secret", "xoxp-" + text(kDigits, 12) + "-" + text(kDigits, 12) +
                                               "-" + text(kDigits, 12) + "-####################"},
      {"GitLab runner token placeholder", "GR1348941XXXXXXXXXXXXXXXXXXXX"},
      {"a SHA-512 digest without a key name",
       "\"integrity\": \"sha512-" + testing::base64(text(testing::kAlnum, 64)) + "\""},
      {"an Azure key too far from its name",
       "AccountKey: see the vault, or ask the team that runs the storage account; the "
       "key below is for another service entirely:\n" +
           testing::base64(text(testing::kAlnum, 64))},
      {"a masked Azure key", "AccountName=demo;AccountKey=*****;EndpointSuffix=core.windows.net"},
      {"a Twilio token far from the account id",
       "AC" + text(kHex, 32) + "\n" + std::string(300, '.') + "\n" + text(kHex, 32)},
      {"an unsigned JWT without its signature", unsigned_jwt.substr(0, unsigned_jwt.size() - 1)},
      {"a JWT whose payload is no whole JSON object",
       testing::base64url("{\"alg\":\"HS256\"}") + "." +
           testing::base64url("{\"sub\":\"1234567890\",\"name\":\"Ada\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = all_rules().scan(c.text);
    EXPECT_TRUE(found.empty()) << c.text << "\n" << describe(c.text, found);
  }
}

// Where several rules see the same bytes, the finding is one, named by the most specific rule.
TEST(SecretRules, OverlappingFindingsAreMergedUnderTheSpecificRule) {
  const std::string token = sample_secret("github-token", "ghp_");
  const std::string stripe = sample_secret("stripe-secret-key", "24 characters");
  std::string key_file;
  for (const auto& s : fresh_samples(31)) {
    if (s.rule == "gcp-service-account-key") key_file = s.text;
  }
  std::string anonymous = key_file;  // the same key without the service-account context
  for (std::string_view marker : {"service_account", "gserviceaccount.com"}) {
    for (auto at = anonymous.find(marker); at != std::string::npos; at = anonymous.find(marker)) {
      anonymous.replace(at, marker.size(), std::string(marker.size(), 'z'));
    }
  }
  struct Case {
    const char* name;
    std::string text;
    std::string rule;
    std::string secret;
  };
  const Case cases[] = {
      {"token as a URL password", "https://ci:" + token + "@github.com/a/b", "github-token", token},
      {"token in an assignment", "GITHUB_TOKEN=\"" + token + "\"", "github-token", token},
      {"Stripe key in an assignment", "secret_key = '" + stripe + "'", "stripe-secret-key", stripe},
      {"key file without its context", anonymous, "private-key",
       key_file.substr(key_file.find("-----"),
                       key_file.rfind("-----") + 5 - key_file.find("-----"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = all_rules().scan(c.text);
    const std::size_t at = c.text.find(c.secret);
    ASSERT_NE(at, std::string::npos);
    const std::vector<Finding> expected = {Finding{c.rule, at, at + c.secret.size()}};
    EXPECT_EQ(found, expected) << describe(c.text, found);
  }
}

}  // namespace
}  // namespace tollwick::secrets
