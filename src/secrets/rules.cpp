// The built-in rules, written from each token format's public description.
//
// A trigger is the cheapest pattern that is still rare in ordinary code: a token's fixed
// prefix and a few characters of its body, or the key name of an assignment. Long bounded
// repeats are left out of the triggers on purpose: they multiply the database's compile time
// and size (a 40-character body costs Hyperscan ten to a hundred times what 16 do) and select
// nothing more, since the confirming check reads the whole token anyway. The check walks from
// the trigger's end to the secret's real bounds and verifies its exact shape; every walk is
// capped, so one candidate costs at most a few kilobytes of reading whatever the input holds.
#include "secrets/rules.h"

#include <hs/hs.h>

#include <algorithm>
#include <array>
#include <string>

#include "secrets/checks.h"

namespace tollwick::secrets::detail {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alnum(char c) { return is_digit(c) || is_upper(c) || is_lower(c); }
constexpr bool is_upper_alnum(char c) { return is_digit(c) || is_upper(c); }
constexpr bool is_word(char c) { return is_alnum(c) || c == '_'; }
constexpr bool is_b64url(char c) { return is_alnum(c) || c == '_' || c == '-'; }
constexpr bool is_b64(char c) { return is_alnum(c) || c == '+' || c == '/'; }
constexpr bool is_hex_lower(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// No byte of the class right before `pos` (or `pos` is the start): the token starts there.
template <class InClass>
bool starts_clear(std::string_view t, std::size_t pos, InClass in_class) {
  return pos == 0 || !in_class(t[pos - 1]);
}

// No byte of the class at `pos` (or `pos` is the end): the token ends there.
template <class InClass>
bool ends_clear(std::string_view t, std::size_t pos, InClass in_class) {
  return pos >= t.size() || !in_class(t[pos]);
}

// The end of the run of class bytes that starts at `pos`, reading at most `limit` bytes.
template <class InClass>
std::size_t run_end(std::string_view t, std::size_t pos, InClass in_class, std::size_t limit) {
  const std::size_t stop = std::min(t.size(), pos + limit);
  while (pos < stop && in_class(t[pos])) ++pos;
  return pos;
}

// The start of the run of class bytes that ends at `pos`, reading at most `limit` bytes.
template <class InClass>
std::size_t run_begin(std::string_view t, std::size_t pos, InClass in_class, std::size_t limit) {
  const std::size_t stop = pos > limit ? pos - limit : 0;
  while (pos > stop && in_class(t[pos - 1])) --pos;
  return pos;
}

// The last occurrence of `needle` that starts in [from, to), or npos. Reads only that window
// (a search over the whole text before `to` would make each candidate cost the text's length).
std::size_t find_last(std::string_view t, std::string_view needle, std::size_t from,
                      std::size_t to) {
  to = std::min(to, t.size());
  if (from >= to) return std::string_view::npos;
  const std::size_t window_end = std::min(t.size(), to - 1 + needle.size());
  const std::size_t found = t.substr(from, window_end - from).rfind(needle);
  return found == std::string_view::npos ? std::string_view::npos : from + found;
}

// `back` bytes before `end`, or none when the text is shorter.
std::optional<std::size_t> before(std::size_t end, std::size_t back) {
  if (end < back) return std::nullopt;
  return end - back;
}

char ascii_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ascii_caseless(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }) !=
         haystack.end();
}

// Random enough for a token body: a placeholder ("XXXX...", "0000...", "abcabc...") scores far
// below what random text of these lengths gives (over 2.7 bits for 16 random base32
// characters in a hundred thousand draws).
bool random_enough(std::string_view body) { return shannon_entropy(body) >= 2.5; }

// A token of exactly `size` bytes at `begin`: `prefix` bytes already matched by the trigger,
// then a body of class bytes, with no byte of the boundary class on either side.
template <class InClass, class Boundary>
std::optional<Span> exact_token(std::string_view t, std::size_t begin, std::size_t prefix,
                                std::size_t size, InClass in_class, Boundary boundary) {
  const std::size_t end = begin + size;
  if (run_end(t, begin + prefix, in_class, size - prefix) != end) return std::nullopt;
  if (!starts_clear(t, begin, boundary) || !ends_clear(t, end, boundary)) return std::nullopt;
  if (!random_enough(t.substr(begin + prefix, size - prefix))) return std::nullopt;
  return Span{begin, end};
}

// A token of `prefix` bytes then a body of class bytes running to at least `min_size` and at
// most `max_size` bytes in all, with no class byte on either side.
template <class InClass>
std::optional<Span> open_token(std::string_view t, std::size_t begin, std::size_t prefix,
                               std::size_t min_size, std::size_t max_size, InClass in_class) {
  const std::size_t end = run_end(t, begin + prefix, in_class, max_size - prefix);
  if (end - begin < min_size || !ends_clear(t, end, in_class)) return std::nullopt;
  if (!starts_clear(t, begin, in_class)) return std::nullopt;
  if (!random_enough(t.substr(begin + prefix, end - begin - prefix))) return std::nullopt;
  return Span{begin, end};
}

// An assignment after a key name that ends at `pos`: the rest of the name (at most
// `max_suffix` bytes of [A-Za-z0-9_.-]), up to two closing quotes or brackets, blanks, one of
// "=", ":", ":=", "=>" (not "=="), blanks, and an optional opening quote.
struct Assignment {
  std::size_t name_end;  // where the key name ends
  std::size_t value;     // where the value starts
  char quote;            // the value's opening quote, or 0
};

bool is_name_byte(char c) { return is_word(c) || c == '.' || c == '-'; }

std::optional<Assignment> assignment_after(std::string_view t, std::size_t pos,
                                           std::size_t max_suffix) {
  const std::size_t n = t.size();
  std::size_t p = run_end(t, pos, is_name_byte, max_suffix);
  if (p < n && is_name_byte(t[p])) return std::nullopt;  // a longer name than any key's
  const std::size_t name_end = p;
  for (int i = 0; i < 2 && p < n && (t[p] == '"' || t[p] == '\'' || t[p] == ']'); ++i) ++p;
  p = run_end(t, p, is_blank, 4);
  if (p >= n) return std::nullopt;
  if (t[p] == ':') {
    ++p;
    if (p < n && t[p] == '=') ++p;
  } else if (t[p] == '=') {
    ++p;
    if (p < n && t[p] == '=') return std::nullopt;  // a comparison
    if (p < n && t[p] == '>') ++p;
  } else {
    return std::nullopt;
  }
  p = run_end(t, p, is_blank, 4);
  char quote = 0;
  if (p < n && (t[p] == '"' || t[p] == '\'' || t[p] == '`')) quote = t[p++];
  return Assignment{name_end, p, quote};
}

// --- Cloud providers ---

// AKIA (long-term) and ASIA (temporary) key ids: the prefix and 16 upper-case letters or
// digits. The trigger has matched the prefix and 8 of them.
std::optional<Span> aws_access_key_id(std::string_view t, std::size_t end) {
  auto begin = before(end, 12);
  if (!begin) return std::nullopt;
  return exact_token(t, *begin, 4, 20, is_upper_alnum, is_alnum);
}

// The 40 base64 characters assigned to an AWS secret access key name.
std::optional<Span> aws_secret_access_key(std::string_view t, std::size_t end) {
  auto a = assignment_after(t, end, 8);
  if (!a) return std::nullopt;
  const std::size_t stop = run_end(t, a->value, is_b64, 41);
  if (stop - a->value != 40 || !ends_clear(t, stop, [](char c) { return c == '='; })) {
    return std::nullopt;
  }
  if (!random_enough(t.substr(a->value, 40))) return std::nullopt;
  return Span{a->value, stop};
}

bool is_line_break_at(std::string_view t, std::size_t pos) {
  return t[pos] == '\n' || t[pos] == '\r' ||
         (t[pos] == '\\' && pos + 1 < t.size() && (t[pos + 1] == 'n' || t[pos + 1] == 'r'));
}

// The body of a PEM block whose header ends at `pos`: base64 in lines (real line breaks, "\n"
// escapes as inside a JSON or source string, or blanks when the block was pasted on one line),
// optionally after "Name: value" header lines (encrypted PEM, OpenPGP armour). Returns the
// span's end: after the END line when there is one within reach, else after the last base64
// (a truncated key is still a secret). None when fewer than 64 base64 characters follow.
std::optional<std::size_t> pem_body_end(std::string_view t, std::size_t pos) {
  constexpr std::size_t kReach = 64 * 1024;
  constexpr std::size_t kMinBase64 = 64;
  const std::size_t stop = std::min(t.size(), pos + kReach);
  std::size_t base64 = 0;
  std::size_t last_base64_end = pos;
  const auto finish = [&]() -> std::optional<std::size_t> {
    if (base64 < kMinBase64) return std::nullopt;
    return last_base64_end;
  };
  while (pos < stop) {
    while (pos < stop && (is_blank(t[pos]) || is_line_break_at(t, pos))) {
      pos += t[pos] == '\\' ? 2 : 1;
    }
    std::size_t line_end = pos;
    while (line_end < stop && !is_line_break_at(t, line_end)) ++line_end;
    // "Proc-Type: 4,ENCRYPTED", "Version: ...": a name and a colon, before any base64.
    const std::size_t name_end = run_end(
        t, pos, [](char c) { return is_alnum(c) || c == '-'; }, 40);
    if (base64 == 0 && name_end > pos && name_end < line_end && t[name_end] == ':') {
      pos = line_end;
      continue;
    }
    while (pos < line_end) {
      pos = run_end(t, pos, is_blank, line_end - pos);
      if (pos == line_end) break;
      if (t.substr(pos, 8) == "-----END") {
        const std::size_t close = t.substr(pos + 8, 72).find("-----");
        if (close == std::string_view::npos) return finish();
        if (base64 < kMinBase64) return std::nullopt;
        return pos + 8 + close + 5;
      }
      const std::size_t word_end = run_end(
          t, pos, [](char c) { return !is_blank(c); }, line_end - pos);
      const std::size_t base64_end = run_end(
          t, pos, [](char c) { return is_b64(c) || c == '='; }, word_end - pos);
      if (base64_end != word_end) return finish();
      base64 += word_end - pos;
      last_base64_end = word_end;
      pos = word_end;
    }
  }
  return finish();
}

// "-----BEGIN ... PRIVATE KEY-----" and its body. `end` is after the header's dashes.
std::optional<Span> private_key(std::string_view t, std::size_t end) {
  const std::size_t begin = find_last(t, "-----BEGIN", end > 64 ? end - 64 : 0, end);
  if (begin == std::string_view::npos) return std::nullopt;
  auto body_end = pem_body_end(t, end);
  if (!body_end) return std::nullopt;
  return Span{begin, *body_end};
}

// The private key member of a service-account key file: a PEM block with "\n" escapes inside
// "private_key", in a document that names the service account.
std::optional<Span> gcp_service_account_key(std::string_view t, std::size_t end) {
  auto span = private_key(t, end);
  if (!span) return std::nullopt;
  constexpr std::size_t kReach = 512;  // "type" comes a few lines before, "client_email" after
  const std::size_t from = span->begin > kReach ? span->begin - kReach : 0;
  const std::string_view around = t.substr(from, span->end - from + kReach);
  if (around.find("service_account") == std::string_view::npos &&
      around.find("gserviceaccount.com") == std::string_view::npos) {
    return std::nullopt;
  }
  return span;
}

// "AccountKey=" and a 64-byte key in base64 (86 characters and "=="), the key being the
// secret. The trigger has matched 16 of the characters.
std::optional<Span> azure_storage_key(std::string_view t, std::size_t end) {
  auto begin = before(end, 16);
  if (!begin) return std::nullopt;
  const std::size_t body = run_end(t, *begin, is_b64, 87);
  if (body - *begin != 86 || t.substr(body, 2) != "==") return std::nullopt;
  if (!ends_clear(t, body + 2, [](char c) { return is_b64(c) || c == '='; })) return std::nullopt;
  if (!random_enough(t.substr(*begin, 86))) return std::nullopt;
  return Span{*begin, body + 2};
}

// --- Source hosting ---

// ghp_, gho_, ghu_, ghs_, ghr_: 30 random base62 characters and a 6-character checksum. The
// trigger has matched the prefix and 16 characters.
std::optional<Span> github_token(std::string_view t, std::size_t end) {
  auto begin = before(end, 20);
  if (!begin) return std::nullopt;
  auto span = exact_token(t, *begin, 4, 40, is_alnum, is_word);
  if (!span || !has_token_checksum(t.substr(*begin + 4, 36))) return std::nullopt;
  return span;
}

// github_pat_, 22 base62 characters, "_", 59 base62 characters. The trigger has matched up to
// the second underscore.
std::optional<Span> github_fine_grained_token(std::string_view t, std::size_t end) {
  auto begin = before(end, 34);
  if (!begin) return std::nullopt;
  return exact_token(t, *begin, 34, 93, is_alnum, is_word);
}

// glpat-, gldt-, glrt-, ...: the type prefix, "-", then at least 20 characters of base64url,
// possibly with dot-separated routing parts. The trigger has matched 8 body characters.
std::optional<Span> gitlab_token(std::string_view t, std::size_t end) {
  auto dash = before(end, 9);
  if (!dash) return std::nullopt;
  const std::size_t begin = run_begin(t, *dash, is_lower, 8);
  if (t.substr(begin, 2) != "gl" || !starts_clear(t, begin, is_b64url)) return std::nullopt;
  std::size_t stop = run_end(
      t, end, [](char c) { return is_b64url(c) || c == '.'; }, 512);
  while (stop > end && (t[stop - 1] == '.' || t[stop - 1] == '-')) --stop;
  if (stop - *dash - 1 < 20 || !random_enough(t.substr(*dash + 1, stop - *dash - 1))) {
    return std::nullopt;
  }
  return Span{begin, stop};
}

// --- Chat and mail services ---

// xoxb-, xoxp-, xoxa-, xoxe-, xoxo-, xoxs-, xoxr- and xapp-: dash-separated numeric ids and a
// random last part.
std::optional<Span> slack_token(std::string_view t, std::size_t end) {
  const std::size_t from = end > 24 ? end - 24 : 0;
  std::size_t begin = find_last(t, "xox", from, end);
  if (const std::size_t app = find_last(t, "xapp-", from, end);
      app != std::string_view::npos && (begin == std::string_view::npos || app > begin)) {
    begin = app;
  }
  if (begin == std::string_view::npos || !starts_clear(t, begin, is_word)) return std::nullopt;
  std::size_t stop = run_end(
      t, end, [](char c) { return is_alnum(c) || c == '-'; }, 256);
  while (stop > end && t[stop - 1] == '-') --stop;
  const std::string_view token = t.substr(begin, stop - begin);
  const std::string_view last = token.substr(token.rfind('-') + 1);
  if (std::count(token.begin(), token.end(), '-') < 3 || last.size() < 16 || !random_enough(last)) {
    return std::nullopt;
  }
  return Span{begin, stop};
}

// https://hooks.slack.com/services/T.../B.../secret (and the workflows and triggers forms):
// the whole URL is the credential.
std::optional<Span> slack_webhook(std::string_view t, std::size_t end) {
  constexpr std::string_view kHost = "hooks.slack.com/";
  const std::size_t host = find_last(t, kHost, end > 48 ? end - 48 : 0, end);
  if (host == std::string_view::npos) return std::nullopt;
  std::size_t begin = host;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (host >= scheme.size() && t.substr(host - scheme.size(), scheme.size()) == scheme) {
      begin = host - scheme.size();
      break;
    }
  }
  std::size_t stop = run_end(
      t, end, [](char c) { return is_alnum(c) || c == '_' || c == '-' || c == '/'; }, 256);
  while (stop > end && t[stop - 1] == '/') --stop;
  const std::string_view path = t.substr(host + kHost.size(), stop - host - kHost.size());
  if (std::count(path.begin(), path.end(), '/') < 2) return std::nullopt;
  const std::string_view secret = path.substr(path.rfind('/') + 1);
  if (secret.size() < 16 || !random_enough(secret)) return std::nullopt;
  return Span{begin, stop};
}

// "SG.", 22 characters, ".", 43 characters (base64url). The trigger has matched 8 of the 43.
std::optional<Span> sendgrid_api_key(std::string_view t, std::size_t end) {
  auto begin = before(end, 34);
  if (!begin) return std::nullopt;
  return exact_token(t, *begin, 26, 69, is_b64url, is_b64url);
}

// 32 letters or digits assigned to a key whose name says Twilio and token or secret
// ("TWILIO_AUTH_TOKEN", "twilioApiSecret"). The trigger is the word "twilio".
std::optional<Span> twilio_named_token(std::string_view t, std::size_t end) {
  auto a = assignment_after(t, end, 30);
  if (!a) return std::nullopt;
  const std::string_view name = t.substr(end, a->name_end - end);
  if (!contains_ascii_caseless(name, "token") && !contains_ascii_caseless(name, "secret")) {
    return std::nullopt;
  }
  const std::size_t stop = run_end(t, a->value, is_alnum, 33);
  if (stop - a->value != 32 || !random_enough(t.substr(a->value, 32))) return std::nullopt;
  return Span{a->value, stop};
}

// 32 hexadecimal digits right after an account id ("AC" and 32 digits) and a comma or colon:
// Client("AC...", "token"), or "AC...:token" in basic authentication. The trigger has matched
// the first digit of the token.
std::optional<Span> twilio_token_after_account(std::string_view t, std::size_t end) {
  auto begin = before(end, 1);
  if (!begin) return std::nullopt;
  const std::size_t stop = run_end(t, *begin, is_hex_lower, 33);
  if (stop - *begin != 32 || !ends_clear(t, stop, is_alnum)) return std::nullopt;
  if (!random_enough(t.substr(*begin, 32))) return std::nullopt;
  return Span{*begin, stop};
}

// --- Payments ---

// sk_live_ / rk_live_ and 24 to 247 letters or digits.
std::optional<Span> stripe_live_key(std::string_view t, std::size_t end) {
  auto begin = before(end, 32);
  if (!begin || !starts_clear(t, *begin, is_word)) return std::nullopt;
  const std::size_t stop = run_end(t, end, is_alnum, 224);
  if (!ends_clear(t, stop, is_word) || !random_enough(t.substr(*begin + 8, stop - *begin - 8))) {
    return std::nullopt;
  }
  return Span{*begin, stop};
}

// --- AI providers ---

// sk-proj-, sk-svcacct-, sk-admin-: the prefix and at least 40 base64url characters. The
// trigger has matched the prefix and 16 of them.
std::optional<Span> openai_prefixed_key(std::string_view t, std::size_t end, std::size_t prefix) {
  auto begin = before(end, prefix + 16);
  if (!begin) return std::nullopt;
  return open_token(t, *begin, prefix, prefix + 40, prefix + 512, is_b64url);
}
std::optional<Span> openai_project_key(std::string_view t, std::size_t end) {
  return openai_prefixed_key(t, end, 8);  // "sk-proj-"
}
std::optional<Span> openai_service_account_key(std::string_view t, std::size_t end) {
  return openai_prefixed_key(t, end, 11);  // "sk-svcacct-"
}
std::optional<Span> openai_admin_key(std::string_view t, std::size_t end) {
  return openai_prefixed_key(t, end, 9);  // "sk-admin-"
}

// sk-, 20 characters, the marker T3BlbkFJ, 20 characters.
std::optional<Span> openai_user_key(std::string_view t, std::size_t end) {
  auto begin = before(end, 51);
  if (!begin) return std::nullopt;
  return exact_token(t, *begin, 3, 51, is_alnum, is_b64url);
}

// sk-ant-api03- (or admin01-) and at least 80 base64url characters. The trigger has matched 16.
std::optional<Span> anthropic_api_key(std::string_view t, std::size_t end) {
  auto body = before(end, 16);
  if (!body) return std::nullopt;
  const std::size_t begin = find_last(t, "sk-ant-", *body > 24 ? *body - 24 : 0, *body);
  if (begin == std::string_view::npos) return std::nullopt;
  auto span =
      open_token(t, begin, *body - begin, *body - begin + 80, *body - begin + 256, is_b64url);
  return span;
}

// AIza and 35 base64url characters. The trigger has matched 16 of them.
std::optional<Span> google_api_key(std::string_view t, std::size_t end) {
  auto begin = before(end, 20);
  if (!begin) return std::nullopt;
  return exact_token(t, *begin, 4, 39, is_b64url, is_b64url);
}

// --- Package registries ---

// npm_, 30 random base62 characters and a 6-character checksum.
std::optional<Span> npm_token(std::string_view t, std::size_t end) {
  auto begin = before(end, 40);
  if (!begin) return std::nullopt;
  auto span = exact_token(t, *begin, 4, 40, is_alnum, is_word);
  if (!span || !has_token_checksum(t.substr(*begin + 4, 36))) return std::nullopt;
  return span;
}

// pypi- and a macaroon whose base64url starts with the encoded location "pypi.org" (or
// "test.pypi.org"). The trigger has matched 16 characters after that location.
std::optional<Span> pypi_token(std::string_view t, std::size_t end) {
  auto body = before(end, 16);
  if (!body) return std::nullopt;
  const std::size_t begin = find_last(t, "pypi-", *body > 32 ? *body - 32 : 0, *body);
  if (begin == std::string_view::npos) return std::nullopt;
  return open_token(t, begin, *body - begin, 64, 4096, is_b64url);
}

// --- Structured credentials ---

// Decodes base64url (padding optional); none on a byte outside the alphabet.
std::optional<std::string> decode_base64url(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = -1;
    if (is_upper(c)) v = c - 'A';
    if (is_lower(c)) v = c - 'a' + 26;
    if (is_digit(c)) v = c - '0' + 52;
    if (c == '-' || c == '+') v = 62;
    if (c == '_' || c == '/') v = 63;
    if (c == '=') break;
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFFu));
    }
  }
  return out;
}

// header.payload.signature, each base64url, the header a JSON object naming its algorithm.
// The trigger ends 10 characters into the payload, after ".eyJ".
std::optional<Span> jwt(std::string_view t, std::size_t end) {
  auto dot = before(end, 14);
  if (!dot) return std::nullopt;
  const std::size_t begin = run_begin(t, *dot, is_b64url, 2048);
  if (t.substr(begin, 3) != "eyJ" || !starts_clear(t, begin, is_b64url)) return std::nullopt;
  const std::size_t payload_end = run_end(t, end, is_b64url, 16384);
  if (payload_end >= t.size() || t[payload_end] != '.') return std::nullopt;
  const std::size_t stop = run_end(t, payload_end + 1, is_b64url, 4096);
  if (stop - payload_end - 1 < 16) return std::nullopt;  // unsigned or truncated: no credential
  auto header = decode_base64url(t.substr(begin, *dot - begin));
  if (!header || header->find("\"alg\"") == std::string::npos) return std::nullopt;
  return Span{begin, stop};
}

// Passwords that documentation and examples write where a real one would go.
bool placeholder_password(std::string_view p) {
  static constexpr std::array<std::string_view, 13> kWords = {
      "password",   "passwd",       "pass",          "pwd",           "secret",  "pw", "changeme",
      "mypassword", "yourpassword", "your-password", "your_password", "pass123", "xxx"};
  std::string lower;
  for (char c : p) lower.push_back(ascii_lower(c));
  if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) return true;
  if (std::all_of(p.begin(), p.end(), [&](char c) { return c == p.front(); })) return true;
  // Templates and format strings: $VAR, ${VAR}, {password}, <password>, %s, %(password)s.
  return p.find_first_of("${}<>%") != std::string_view::npos;
}

// scheme://user:password@host: the password. The trigger starts at "://" and ends after "@".
std::optional<Span> url_password(std::string_view t, std::size_t end) {
  auto at = before(end, 1);
  if (!at) return std::nullopt;
  const std::size_t sep = find_last(t, "://", *at > 300 ? *at - 300 : 0, *at);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::size_t scheme = run_begin(
      t, sep, [](char c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; }, 32);
  if (scheme == sep || !(is_upper(t[scheme]) || is_lower(t[scheme]))) return std::nullopt;
  const std::string_view userinfo = t.substr(sep + 3, *at - sep - 3);
  const std::size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view password = userinfo.substr(colon + 1);
  if (password.empty() || placeholder_password(password)) return std::nullopt;
  // A host follows: a name, an IPv4 or a bracketed IPv6 address.
  if (end >= t.size() || !(is_alnum(t[end]) || t[end] == '[')) return std::nullopt;
  const std::size_t begin = sep + 3 + colon + 1;
  return Span{begin, *at};
}

// Whether `value` reads as code or prose rather than as a generated secret: words and names
// (letters and separators only, CONSTANT_NAMES, snake_case_names), C++ and Python expressions
// (a scope, an arrow, a leading operator, a dotted member path), and the usual placeholders.
bool looks_written(std::string_view value, bool quoted) {
  const auto is_separator = [](char c) {
    return c == '_' || c == '-' || c == '.' || c == ':' || c == '/';
  };
  if (std::all_of(value.begin(), value.end(),
                  [&](char c) { return is_upper(c) || is_lower(c) || is_separator(c); })) {
    return true;
  }
  if (value.find('_') != std::string_view::npos &&
      (std::all_of(value.begin(), value.end(),
                   [](char c) { return is_upper(c) || is_digit(c) || c == '_'; }) ||
       std::all_of(value.begin(), value.end(),
                   [](char c) { return is_lower(c) || is_digit(c) || c == '_'; }))) {
    return true;
  }
  if (!quoted) {
    if (!is_alnum(value.front()) && value.front() != '_') return true;
    if (value.find("::") != std::string_view::npos || value.find("->") != std::string_view::npos) {
      return true;
    }
    // a.b.c where every part is an identifier
    bool path = value.find('.') != std::string_view::npos;
    bool part_start = true;
    for (char c : value) {
      if (c == '.') {
        if (part_start) path = false;
        part_start = true;
      } else if (part_start) {
        if (!(is_upper(c) || is_lower(c) || c == '_')) path = false;
        part_start = false;
      } else if (!is_word(c)) {
        path = false;
      }
    }
    if (path && !part_start) return true;
  }
  for (std::string_view word :
       {"example", "xxxx", "****", "placeholder", "changeme", "your_", "your-", "redacted"}) {
    if (contains_ascii_caseless(value, word)) return true;
  }
  return false;
}

// A byte of an unquoted value: anything but blanks, quotes and the delimiters of code.
bool is_bare_value_byte(char c) {
  constexpr std::string_view kDelimiters = "\"'`,;()<>{}[]";
  return !is_space(c) && kDelimiters.find(c) == std::string_view::npos;
}

// The value assigned to a key named password, secret, token, API key and the like; the
// trigger is the name's keyword. The value runs to its closing quote, or to the first blank or
// delimiter when it is not quoted; it must not read as code or words, and its entropy must
// reach the measured threshold.
std::optional<Span> generic_secret(std::string_view t, std::size_t end) {
  constexpr std::size_t kMinValue = 12;
  constexpr std::size_t kMaxValue = 256;
  auto a = assignment_after(t, end, 24);
  if (!a) return std::nullopt;
  const std::size_t begin = a->value;
  std::size_t stop;
  if (a->quote != 0) {
    const char quote = a->quote;
    stop = run_end(
        t, begin, [quote](char c) { return c != quote && c != '\n' && c != '\\'; }, kMaxValue);
    if (stop >= t.size() || t[stop] != quote) return std::nullopt;  // escapes, or no end
  } else {
    // Inside a URL ("https://token:VALUE@host", "?token=VALUE&next=1") the value also ends
    // where the URL's next part begins.
    const std::size_t word = run_begin(
        t, begin, [](char c) { return !is_space(c); }, 512);
    const bool in_url = t.substr(word, begin - word).find("://") != std::string_view::npos;
    const auto in_value = [in_url](char c) {
      return is_bare_value_byte(c) &&
             !(in_url && (c == '@' || c == '&' || c == '#' || c == '/' || c == '?'));
    };
    stop = run_end(t, begin, in_value, kMaxValue);
    // A call or an index: code, not a value.
    if (stop < t.size() && (t[stop] == '(' || t[stop] == '[')) return std::nullopt;
  }
  const std::string_view value = t.substr(begin, stop - begin);
  if (value.size() < kMinValue || value.size() >= kMaxValue) return std::nullopt;
  if (value.find(' ') != std::string_view::npos || looks_written(value, a->quote != 0)) {
    return std::nullopt;
  }
  const bool hex = value.size() >= 16 && std::all_of(value.begin(), value.end(), [](char c) {
                     return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (shannon_entropy(value) < (hex ? kGenericHexEntropyThreshold : kGenericEntropyThreshold)) {
    return std::nullopt;
  }
  return Span{begin, stop};
}

constexpr unsigned kCaseless = HS_FLAG_CASELESS;

const Trigger kTriggers[] = {
    {"gcp-service-account-key",
     R"("private_key"\s{0,4}:\s{0,4}"-----BEGIN (?:RSA )?PRIVATE KEY-----)", 0,
     gcp_service_account_key},
    {"aws-access-key-id", R"((?:AKIA|ASIA)[A-Z0-9]{8})", 0, aws_access_key_id},
    {"aws-secret-access-key",
     R"(aws[_.-]?secret[_.-]?(?:access[_.-]?)?key|secret[_.-]?access[_.-]?key)", kCaseless,
     aws_secret_access_key},
    {"azure-storage-key", R"(AccountKey=[A-Za-z0-9+/]{16})", kCaseless, azure_storage_key},
    {"github-token", R"(gh[pousr]_[A-Za-z0-9]{16})", 0, github_token},
    {"github-fine-grained-token", R"(github_pat_[A-Za-z0-9]{22}_)", 0, github_fine_grained_token},
    {"gitlab-token", R"(gl(?:pat|dt|rt|oas|ptt|ft|imt|agent|cbt|soat|ffct)-[A-Za-z0-9_-]{8})", 0,
     gitlab_token},
    {"slack-token", R"((?:xox[abposre]|xapp)-[0-9]{1,13}-[A-Za-z0-9]{4})", 0, slack_token},
    {"slack-webhook", R"(hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_]{8})", 0,
     slack_webhook},
    {"sendgrid-api-key", R"(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{8})", 0, sendgrid_api_key},
    {"twilio-auth-token", R"(twilio)", kCaseless, twilio_named_token},
    {"twilio-auth-token", R"(AC[0-9a-f]{32}["']?\s{0,4}[,:]\s{0,4}["']?[0-9a-f])", 0,
     twilio_token_after_account},
    {"stripe-secret-key", R"(sk_live_[A-Za-z0-9]{24})", 0, stripe_live_key},
    {"stripe-restricted-key", R"(rk_live_[A-Za-z0-9]{24})", 0, stripe_live_key},
    {"openai-project-key", R"(sk-proj-[A-Za-z0-9_-]{16})", 0, openai_project_key},
    {"openai-service-account-key", R"(sk-svcacct-[A-Za-z0-9_-]{16})", 0,
     openai_service_account_key},
    {"openai-admin-key", R"(sk-admin-[A-Za-z0-9_-]{16})", 0, openai_admin_key},
    {"openai-user-key", R"(sk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20})", 0, openai_user_key},
    {"anthropic-api-key", R"(sk-ant-(?:api|admin)[0-9]{2}-[A-Za-z0-9_-]{16})", 0,
     anthropic_api_key},
    {"google-api-key", R"(AIza[A-Za-z0-9_-]{16})", 0, google_api_key},
    {"npm-token", R"(npm_[A-Za-z0-9]{36})", 0, npm_token},
    // "\x02\x01\x08pypi.org" and "\x02\x01\x0dtest.pypi.org" in base64url, without the last
    // character, which depends on the byte that follows.
    {"pypi-token", R"(pypi-Ag(?:EIcHlwaS5vcm|ENdGVzdC5weXBpLm9yZ)[A-Za-z0-9_-]{16})", 0,
     pypi_token},
    {"private-key", R"(-----BEGIN[ A-Z0-9]{0,30}PRIVATE KEY(?: BLOCK)?-----)", 0, private_key},
    {"jwt", R"(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10})", 0, jwt},
    {"url-password", R"(://[^\s/?#@:"'<>\\]*:[^\s/?#@"'<>\\]+@)", 0, url_password},
    {"generic-secret",
     R"(passw(?:or)?d|passphrase|pwd|secret|token|api[_.-]?key|access[_.-]?key|auth[_.-]?key|private[_.-]?key|credentials?)",
     kCaseless, generic_secret},
};

}  // namespace

std::span<const Trigger> builtin_triggers() { return kTriggers; }

}  // namespace tollwick::secrets::detail
