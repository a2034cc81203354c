#include "secrets/testing/synthetic.h"

#include <algorithm>
#include <string_view>

#include "secrets/checks.h"

namespace tollwick::secrets {

void PrintTo(const Finding& finding, std::ostream* out) {
  *out << "{" << finding.rule << " [" << finding.begin << ", " << finding.end << ")}";
}

}  // namespace tollwick::secrets

namespace tollwick::secrets::testing {

namespace {

constexpr std::string_view kUpperDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// What people and password generators put in passwords, minus what ends a URL's user info.
constexpr std::string_view kPasswordChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!*-_.~";

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFFu);
  return out;
}

Sample make(std::string rule, std::string form, const std::string& before,
            const std::string& secret, const std::string& after) {
  return Sample{std::move(rule), std::move(form), before + secret + after, before.size(),
                before.size() + secret.size()};
}

// `size` base62 characters as a generator makes them: both cases and a digit (a value of
// letters only reads as a word, and the generic rule rightly passes it by).
std::string generated(std::mt19937_64& rng, std::size_t size) {
  const auto has = [](const std::string& s, auto in_class) {
    return std::any_of(s.begin(), s.end(), in_class);
  };
  for (;;) {
    std::string out = random_text(rng, kAlnum, size);
    if (has(out, [](char c) { return c >= 'A' && c <= 'Z'; }) &&
        has(out, [](char c) { return c >= 'a' && c <= 'z'; }) &&
        has(out, [](char c) { return c >= '0' && c <= '9'; })) {
      return out;
    }
  }
}

// A random UUID in its canonical form, lower-case hexadecimal.
std::string uuid(std::mt19937_64& rng) {
  std::string out;
  for (std::size_t size : {8, 4, 4, 4, 12}) {
    if (!out.empty()) out += '-';
    out += random_text(rng, kHex, size);
  }
  return out;
}

// A checksummed token body: 30 random base62 characters and their CRC32 in base62.
std::string checksummed(std::mt19937_64& rng) {
  const std::string payload = random_text(rng, kAlnum, 30);
  return payload + base62(crc32(payload), 6);
}

// A PEM block of `der` with the given label, lines of 64 characters separated by `line_break`.
// The header and footer are assembled here so that no key-shaped text sits in the sources.
std::string pem(std::string_view label, std::string_view der, std::string_view line_break,
                std::string_view headers = {}) {
  const std::string dashes = "-----";
  std::string out = dashes + "BEGIN " + std::string(label) + dashes;
  out += line_break;
  out += headers;
  const std::string body = base64(der);
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out += body.substr(i, 64);
    out += line_break;
  }
  out += dashes + "END " + std::string(label) + dashes;
  return out;
}

}  // namespace

std::string random_text(std::mt19937_64& rng, std::string_view alphabet, std::size_t size) {
  std::string out(size, '\0');
  for (auto& c : out) c = alphabet[rng() % alphabet.size()];
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) |
                   (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += kBase64[(n >> 6) & 63];
    out += kBase64[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    auto n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += rest == 2 ? kBase64[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::vector<Sample> samples(std::mt19937_64& rng) {
  std::vector<Sample> out;
  const auto text = [&](std::string_view alphabet, std::size_t size) {
    return random_text(rng, alphabet, size);
  };

  out.push_back(make("aws-access-key-id", "AKIA in an export",
                     "export AWS_ACCESS_KEY_ID=", "AKIA" + text(kBase32, 16), "\n"));
  out.push_back(make("aws-access-key-id", "ASIA in prose", "the temporary key ",
                     "ASIA" + text(kUpperDigits, 16), " expired"));
  out.push_back(make("aws-access-key-id", "ABIA in YAML",
                     "aws_token: ", "ABIA" + text(kUpperDigits, 16), "\n"));
  out.push_back(make("aws-access-key-id", "A3T in JSON", "{\"AccessKeyId\": \"",
                     "A3T" + text(kUpperDigits, 17), "\"}"));
  out.push_back(make("aws-secret-access-key", "credentials file",
                     "[default]\naws_secret_access_key = ", text(kBase64, 40), "\n"));
  out.push_back(make("aws-secret-access-key", "JSON", "{\"SecretAccessKey\": \"", text(kBase64, 40),
                     "\", \"SessionToken\": null}"));

  const std::string service_account =
      pem("PRIVATE KEY", random_bytes(rng, 1190), "\\n");  // escaped, as in the JSON file
  // The key file kept as a JSON string inside another document: its escapes are escaped again.
  std::string escaped_service_account;
  for (char c : service_account) {
    if (c == '\\') escaped_service_account += '\\';
    escaped_service_account += c;
  }
  out.push_back(make("gcp-service-account-key", "key file in a JSON string",
                     "{\"credentials\":\"{\\n  \\\"type\\\": \\\"service_account\\\",\\n  "
                     "\\\"private_key\\\": \\\"",
                     escaped_service_account, "\\\\n\\\"\\n}\"}"));
  out.push_back(make("gcp-service-account-key", "key file",
                     "{\n  \"type\": \"service_account\",\n  \"project_id\": \"demo-project\",\n"
                     "  \"private_key\": \"",
                     service_account,
                     "\\n\",\n  \"client_email\": "
                     "\"runner@demo-project.iam.gserviceaccount.com\"\n}\n"));
  out.push_back(make("azure-storage-key", "connection string",
                     "DefaultEndpointsProtocol=https;AccountName=demostore;AccountKey=",
                     base64(random_bytes(rng, 64)), ";EndpointSuffix=core.windows.net"));
  out.push_back(make("azure-storage-key", "YAML",
                     "      storageAccountName: demostore\n      storageAccountKey: ",
                     base64(random_bytes(rng, 64)), "\n"));
  out.push_back(make("azure-storage-key", "quoted export", "export AZURE_STORAGE_KEY=\"",
                     base64(random_bytes(rng, 64)), "\"\n"));

  for (std::string_view prefix : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}) {
    out.push_back(make("github-token", std::string(prefix), "git clone https://x-access-token:",
                       std::string(prefix) + checksummed(rng), "@github.com/acme/app.git"));
  }
  out.push_back(make("github-fine-grained-token", "github_pat_", "GITHUB_TOKEN=",
                     "github_pat_" + text(kAlnum, 22) + "_" + text(kAlnum, 59), "\n"));
  out.push_back(make("gitlab-token", "glpat-", "curl --header \"PRIVATE-TOKEN: ",
                     "glpat-" + text(kBase64Url, 20), "\" https://gitlab.example.com/api/v4"));
  out.push_back(
      make("gitlab-token", "gldt-", "deploy with ", "gldt-" + text(kBase64Url, 24), " please"));
  out.push_back(make("gitlab-token", "runner registration",
                     "gitlab-runner register --registration-token ",
                     "GR1348941" + text(kBase64Url, 20), " --executor docker"));

  out.push_back(make("slack-token", "xoxb-", "SLACK_BOT_TOKEN=",
                     "xoxb-" + text(kDigits, 12) + "-" + text(kDigits, 13) + "-" + text(kAlnum, 24),
                     "\n"));
  out.push_back(make("slack-token", "xoxp-", "token: ",
                     "xoxp-" + text(kDigits, 12) + "-" + text(kDigits, 12) + "-" +
                         text(kDigits, 13) + "-" + text(kHex, 32),
                     "\n"));
  out.push_back(
      make("slack-token", "xapp-", "app token ",
           "xapp-1-A" + text(kUpperDigits, 10) + "-" + text(kDigits, 13) + "-" + text(kHex, 64),
           " in use"));
  out.push_back(make("slack-webhook", "services URL", "curl -X POST -d @msg.json ",
                     "https://hooks.slack.com/services/T" + text(kUpperDigits, 8) + "/B" +
                         text(kUpperDigits, 10) + "/" + text(kAlnum, 24),
                     "\n"));
  out.push_back(make("sendgrid-api-key", "SG.", "sg = SendGridAPIClient('",
                     "SG." + text(kBase64Url, 22) + "." + text(kBase64Url, 43), "')"));
  out.push_back(make("twilio-auth-token", "named", "TWILIO_AUTH_TOKEN=", text(kHex, 32), "\n"));
  out.push_back(make("twilio-auth-token", "after the account id",
                     "client = Client(\"AC" + text(kHex, 32) + "\", \"", text(kHex, 32), "\")"));
  out.push_back(make("twilio-auth-token", "on the line after the account id",
                     "account: AC" + text(kHex, 32) + "\nauth: ", text(kHex, 32), "\n"));
  out.push_back(make("twilio-api-key", "key id", "TWILIO_API_KEY=", "SK" + text(kHex, 32), "\n"));

  out.push_back(make("stripe-secret-key", "24 characters", "stripe.api_key = \"",
                     "sk_live_" + text(kAlnum, 24), "\""));
  out.push_back(make("stripe-secret-key", "99 characters",
                     "STRIPE_SECRET_KEY=", "sk_live_" + text(kAlnum, 99), "\n"));
  out.push_back(make("stripe-restricted-key", "rk_live_", "key ", "rk_live_" + text(kAlnum, 99),
                     " for reports"));

  out.push_back(make("openai-project-key", "sk-proj-", "OPENAI_API_KEY=",
                     "sk-proj-" + text(kBase64Url, 74) + "T3BlbkFJ" + text(kBase64Url, 74), "\n"));
  out.push_back(make("openai-service-account-key", "sk-svcacct-", "client = OpenAI(api_key=\"",
                     "sk-svcacct-" + text(kBase64Url, 74) + "T3BlbkFJ" + text(kBase64Url, 74),
                     "\")"));
  out.push_back(make("openai-admin-key", "sk-admin-", "admin key: ",
                     "sk-admin-" + text(kBase64Url, 74) + "T3BlbkFJ" + text(kBase64Url, 74), "\n"));
  out.push_back(make("openai-user-key", "sk- with the marker", "openai.api_key = '",
                     "sk-" + text(kAlnum, 20) + "T3BlbkFJ" + text(kAlnum, 20), "'"));
  out.push_back(make("anthropic-api-key", "sk-ant-api03-", "export ANTHROPIC_API_KEY=",
                     "sk-ant-api03-" + text(kBase64Url, 93) + "AA", "\n"));
  out.push_back(make("google-api-key", "AIza", "https://maps.googleapis.com/maps/api/js?key=",
                     "AIza" + text(kBase64Url, 35), "&callback=initMap"));

  out.push_back(make("npm-token", "npm_",
                     "//registry.npmjs.org/:_authToken=", "npm_" + checksummed(rng), "\n"));
  out.push_back(
      make("npm-legacy-token", ".npmrc", "//registry.npmjs.org/:_authToken=", uuid(rng), "\n"));
  // A macaroon: version 2, location field, "pypi.org" (or "test.pypi.org"), then the rest.
  out.push_back(make(
      "pypi-token", "pypi.org", "password = ",
      "pypi-" + base64url(std::string("\x02\x01\x08pypi.org", 11) + random_bytes(rng, 160)), "\n"));
  out.push_back(make(
      "pypi-token", "test.pypi.org", "TWINE_PASSWORD=",
      "pypi-" + base64url(std::string("\x02\x01\x0dtest.pypi.org", 16) + random_bytes(rng, 160)),
      "\n"));

  out.push_back(make("private-key", "RSA", "key file:\n",
                     pem("RSA PRIVATE KEY", random_bytes(rng, 1190), "\n"), "\n"));
  out.push_back(make("private-key", "OpenSSH", "$ cat ~/.ssh/id_ed25519\n",
                     pem("OPENSSH PRIVATE KEY", random_bytes(rng, 300), "\n"), "\n$ "));
  out.push_back(make("private-key", "EC, CRLF", "",
                     pem("EC PRIVATE KEY", random_bytes(rng, 121), "\r\n"), "\r\n"));
  out.push_back(make("private-key", "PKCS#8 on one line", "TLS_KEY=\"",
                     pem("PRIVATE KEY", random_bytes(rng, 1218), " "), "\""));
  out.push_back(
      make("private-key", "encrypted, with headers", "",
           pem("RSA PRIVATE KEY", random_bytes(rng, 1190), "\n",
               "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC," + text(kHex, 32) + "\n\n"),
           "\n"));
  out.push_back(make(
      "private-key", "OpenPGP", "",
      pem("PGP PRIVATE KEY BLOCK", random_bytes(rng, 900), "\n", "Version: GnuPG v2\n\n"), "\n"));
  out.push_back(make("private-key", "escaped in a string", "const char* kKey = \"",
                     pem("PRIVATE KEY", random_bytes(rng, 300), "\\n"), "\\n\";"));

  const std::string jwt =
      base64url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + "." +
      base64url("{\"sub\":\"" + text(kDigits, 10) + "\",\"name\":\"Ada\",\"iat\":1516239022}") +
      "." + base64url(random_bytes(rng, 32));
  out.push_back(make("jwt", "HS256", "Authorization: Bearer ", jwt, "\n"));
  out.push_back(make("jwt", "cut after the payload", "the token was ",
                     jwt.substr(0, jwt.rfind('.')), ". It expired."));

  out.push_back(make("url-password", "postgres", "DATABASE_URL=postgres://app:",
                     text(kPasswordChars, 18), "@db.internal:5432/prod\n"));
  out.push_back(
      make("url-password", "no user name", "redis://:", text(kPasswordChars, 24), "@cache:6379/0"));
  out.push_back(make("url-password", "percent-encoded", "mongodb://reader:",
                     text(kAlnum, 6) + "%40" + text(kAlnum, 6) + "%24" + text(kAlnum, 4),
                     "@mongo0.example.com:27017/app"));
  out.push_back(make("url-password", "https in prose", "fetch https://deploy:", text(kAlnum, 12),
                     "@[::1]:8443/status and report"));

  out.push_back(
      make("generic-secret", "Python", "    password = \"", text(kPasswordChars, 20), "\"\n"));
  out.push_back(make("generic-secret", "unquoted env", "API_KEY=", generated(rng, 32), "\n"));
  out.push_back(
      make("generic-secret", "JSON", "{\"client_secret\": \"", text(kBase64Url, 40), "\"}"));
  out.push_back(make("generic-secret", "YAML", "auth:\n  token: ", generated(rng, 24), "\n"));
  out.push_back(make("generic-secret", "setter call", "System.setProperty(\"GENERIC_TOKEN\", \"",
                     generated(rng, 32), "\");"));
  out.push_back(make("generic-secret", "getter with a default",
                     "token := utils.GetEnvOrDefault(\"api_token\", \"", uuid(rng), "\")"));
  out.push_back(make("generic-secret", "hexadecimal", "SECRET_KEY = '", text(kHex, 64), "'\n"));
  return out;
}

}  // namespace tollwick::secrets::testing
