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
#include <vector>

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

// Upper-case letters, lower-case letters and digits all present: how a random base62 or base64
// string of some length looks, and what words, names and hexadecimal digests lack.
bool mixes_cases_and_digits(std::string_view s) {
  return std::any_of(s.begin(), s.end(), is_upper) && std::any_of(s.begin(), s.end(), is_lower) &&
         std::any_of(s.begin(), s.end(), is_digit);
}

// A run of exactly `size` class bytes that starts in [from, to), with no byte of the boundary
// class on either side, for which `accept(begin)` holds: the first such run, or with `last` the
// last one. Reads the window and at most one run beyond it.
template <class InClass, class Boundary, class Accept>
std::optional<Span> find_run(std::string_view t, std::size_t from, std::size_t to, std::size_t size,
                             InClass in_class, Boundary boundary, Accept accept,
                             bool last = false) {
  to = std::min(to, t.size());
  std::optional<Span> found;
  std::size_t p = from;
  while (p < to) {
    if (!in_class(t[p])) {
      ++p;
      continue;
    }
    const std::size_t stop = run_end(t, p, in_class, size + 1);
    if (stop - p == size && starts_clear(t, p, boundary) && ends_clear(t, stop, boundary) &&
        accept(p)) {
      found = Span{p, stop};
      if (!last) return found;
    }
    p = run_end(t, stop, in_class, to - std::min(to, stop));
    if (p == stop) ++p;
  }
  return found;
}

// A hexadecimal UUID in its canonical 8-4-4-4-12 form, of either case.
bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_ident_start(char c) { return is_upper(c) || is_lower(c) || c == '_'; }

// Whether `s` holds a placeholder of a template or a format string, well formed: "${NAME}",
// "${NAME:-default}", "$(command)", "$NAME" at the start, "{{ expression }}", "{name}", "{0}",
// "{}", "<name>", "%s", "%(name)s", "%NAME%". A percent sign before two hexadecimal digits is
// URL encoding ("%40" is how a password in a URL carries "@"), and brackets that do not pair up
// the way a template writes them ("m{{h}o)p${e]...") are no placeholder: both happen in real
// passwords.
bool has_template(std::string_view s) {
  const auto is_hex = [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  const auto closes_with = [&](std::size_t from, char close, auto in_body) {
    for (std::size_t i = from; i < s.size(); ++i) {
      if (s[i] == close) return true;
      if (!in_body(s[i])) return false;
    }
    return false;
  };
  const auto no_brackets = [](char c) {
    return c != '{' && c != '}' && c != '[' && c != ']' && c != '(' && c != ')';
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    const char prev = i > 0 ? s[i - 1] : '\0';
    if (c == '$') {
      if (next == '{') {
        // ${NAME}, or ${NAME followed by an operator (":-", "=", "#", ...) and a word.
        std::size_t p = i + 2;
        if (p >= s.size() || !is_ident_start(s[p])) continue;
        p = run_end(s, p, is_word, s.size());
        if (p < s.size() && s[p] == '}') return true;
        if (p < s.size() && std::string_view(":-=?+#%/").find(s[p]) != std::string_view::npos &&
            closes_with(p + 1, '}', no_brackets)) {
          return true;
        }
      } else if (next == '(') {
        if (closes_with(i + 2, ')', [](char b) { return b != '(' && b != '{' && b != '['; })) {
          return true;
        }
      } else if (i == 0 && is_ident_start(next)) {
        return true;
      }
    } else if (c == '{') {
      if (next == '{') {
        // Up to the next brace, which must open "}}".
        const std::size_t close = s.find_first_of("{}", i + 2);
        if (close != std::string_view::npos && s.substr(close, 2) == "}}") return true;
        ++i;  // "{{" not closed: a literal brace in a format string, not "{name}"
      } else if (prev != '{' &&
                 closes_with(i + 1, '}', [](char b) { return is_word(b) || b == '.'; })) {
        return true;
      }
    } else if (c == '<') {
      if (next != '>' && closes_with(i + 1, '>', [](char b) {
            return is_word(b) || b == '-' || b == ' ' || b == '.';
          })) {
        return true;
      }
    } else if (c == '%') {
      const char after = i + 2 < s.size() ? s[i + 2] : '\0';
      if (is_hex(next) && is_hex(after)) {
        i += 2;  // an encoded byte
      } else if (next == 's' || next == 'd' || next == 'i' || next == 'f' || next == 'r' ||
                 next == '(') {
        return true;
      } else if (is_ident_start(next) &&
                 closes_with(i + 1, '%', [](char b) { return is_word(b); })) {
        return true;
      }
    }
  }
  return false;
}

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

// An assignment to a key name whose keyword ends at `pos`: the rest of the name (at most
// `max_suffix` bytes of [A-Za-z0-9_.-]), then
// - up to two closing quotes or brackets, blanks, one of "=", ":", ":=", "=>" (not "=="),
//   blanks, and an optional opening quote, which may follow a string prefix ("@", "r", "b");
// - or, for a quoted name, its closing quote, a comma and a quoted value: a call or a list
//   taking a name and its value, System.setProperty("API_TOKEN", "..."),
//   GetEnvOrDefault("api_token", "..."), { "AccountKey", "..." };
// - or, for an XML element, ">" and the value up to "</".
struct Assignment {
  std::size_t name_begin;  // where the key name starts
  std::size_t name_end;    // where it ends
  std::size_t value;       // where the value starts
  char quote;              // the value's opening quote, '<' for an element's text, or 0
};

bool is_name_byte(char c) { return is_word(c) || c == '.' || c == '-'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

std::optional<Assignment> assignment_after(std::string_view t, std::size_t pos,
                                           std::size_t max_suffix) {
  const std::size_t n = t.size();
  const std::size_t name_begin = run_begin(t, pos, is_name_byte, 64);
  std::size_t p = run_end(t, pos, is_name_byte, max_suffix);
  if (p < n && is_name_byte(t[p])) return std::nullopt;  // a longer name than any key's
  const std::size_t name_end = p;
  // A redaction marker names the rule that found a secret, not a place for one: the text a
  // marker was put into, scanned again, must not find the next value assigned to it.
  constexpr std::string_view kMarker = "[REDACTED:";
  if (name_begin >= kMarker.size() && p < n && t[p] == ']' &&
      t.substr(name_begin - kMarker.size(), kMarker.size()) == kMarker) {
    return std::nullopt;
  }
  const char opening = name_begin > 0 ? t[name_begin - 1] : '\0';
  if (opening == '<' && p < n && t[p] == '>') return Assignment{name_begin, name_end, p + 1, '<'};
  if ((opening == '"' || opening == '\'') && p < n && t[p] == opening) {
    std::size_t q = run_end(t, p + 1, is_blank, 4);
    if (q < n && t[q] == ',') {
      q = run_end(t, q + 1, is_blank, 4);
      if (q < n && (t[q] == '"' || t[q] == '\'')) {
        return Assignment{name_begin, name_end, q + 1, t[q]};
      }
      return std::nullopt;
    }
  }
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
  if (p + 1 < n && (t[p] == '@' || t[p] == 'r' || t[p] == 'b') && is_quote(t[p + 1])) ++p;
  if (p < n && is_quote(t[p])) quote = t[p++];
  return Assignment{name_begin, name_end, p, quote};
}

// --- Cloud providers ---

// Access key ids: AKIA (long-term), ASIA (temporary), ABIA, ACCA and A3T plus one character,
// then 16 upper-case letters or digits. The trigger has matched the prefix and 8 of them.
std::optional<Span> aws_access_key_id(std::string_view t, std::size_t end) {
  auto begin = before(end, 12);
  if (!begin) return std::nullopt;
  return exact_token(t, *begin, 4, 20, is_upper_alnum, is_alnum);
}

// The lowest entropy of an AWS secret access key found beside a key id, with no name saying
// what it is. 40 random base64 characters score at least 4.19 in a hundred thousand draws; the
// paths and identifiers that such a run of 40 also matches ("include/boost/asio/detail/impl/")
// stay under 3.9.
constexpr double kAwsSecretNearIdEntropy = 4.0;

// The secret access key that goes with a key id: 40 base64 characters mixing cases and digits,
// within a few lines after the id (a credentials block, an XML or JSON record, a constructor's
// arguments) or, failing that, before it. The trigger is the key id's.
std::optional<Span> aws_secret_near_key_id(std::string_view t, std::size_t end) {
  auto id = aws_access_key_id(t, end);
  if (!id) return std::nullopt;
  constexpr std::size_t kReach = 256;
  const auto secret = [&](std::size_t p) {
    const std::string_view s = t.substr(p, 40);
    return mixes_cases_and_digits(s) && shannon_entropy(s) >= kAwsSecretNearIdEntropy;
  };
  if (auto after = find_run(t, id->end, id->end + kReach, 40, is_b64, is_b64, secret)) {
    return after;
  }
  return find_run(t, id->begin > kReach ? id->begin - kReach : 0, id->begin, 40, is_b64, is_b64,
                  secret, true);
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

// The size of the line break at `pos`, or 0: a real one, or an "n" or "r" escaped with one or
// more backslashes, the way a key file pasted inside a source or JSON string carries it ("\n"),
// or inside a string within such a string ("\\n": a service-account key file kept as a JSON
// string in another JSON document).
std::size_t line_break_size(std::string_view t, std::size_t pos) {
  if (t[pos] == '\n' || t[pos] == '\r') return 1;
  const std::size_t p = run_end(
      t, pos, [](char c) { return c == '\\'; }, 8);
  if (p > pos && p < t.size() && (t[p] == 'n' || t[p] == 'r')) return p + 1 - pos;
  return 0;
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
    while (pos < stop) {
      const std::size_t skip = is_blank(t[pos]) ? 1 : line_break_size(t, pos);
      if (skip == 0) break;
      pos += skip;
    }
    std::size_t line_end = pos;
    while (line_end < stop && line_break_size(t, line_end) == 0) ++line_end;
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

// A storage account key: 64 random bytes in base64 (86 characters and "=="), within a short
// reach after a name that says so: "AccountKey=" in a connection string, "account_key",
// "storageAccountKey", "AZURE_STORAGE_KEY", "azureStorageAccessKey", "-storagekey" in
// assignments, options and records of any language. The trigger is that name; the reach lets
// quotes, a line break before "=", an "||" or an initialiser's brace stand between. A SHA-512
// digest in base64 has the same shape, so the shape alone is not enough.
std::optional<Span> azure_storage_key(std::string_view t, std::size_t end) {
  constexpr std::size_t kReach = 96;
  const auto key = [&](std::size_t p) {
    return t.substr(p + 86, 2) == "==" &&
           ends_clear(t, p + 88, [](char c) { return is_b64(c) || c == '='; }) &&
           random_enough(t.substr(p, 86));
  };
  auto span = find_run(t, end, end + kReach, 86, is_b64, is_b64, key);
  if (!span) return std::nullopt;
  return Span{span->begin, span->end + 2};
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

// glpat-, gldt-, glrt-, ...: the type prefix, "-", then at least 20 characters of base64url
// (which may end in "-"), possibly with dot-separated routing parts. The trigger has matched 8
// body characters.
std::optional<Span> gitlab_token(std::string_view t, std::size_t end) {
  auto dash = before(end, 9);
  if (!dash) return std::nullopt;
  const std::size_t begin = run_begin(t, *dash, is_lower, 8);
  if (t.substr(begin, 2) != "gl" || !starts_clear(t, begin, is_b64url)) return std::nullopt;
  std::size_t stop = run_end(
      t, end, [](char c) { return is_b64url(c) || c == '.'; }, 512);
  while (stop > end && t[stop - 1] == '.') --stop;  // a full stop, not a routing part
  if (stop - *dash - 1 < 20 || !random_enough(t.substr(*dash + 1, stop - *dash - 1))) {
    return std::nullopt;
  }
  return Span{begin, stop};
}

// GR1348941 (a runner registration token) and 20 or more base64url characters. The trigger
// has matched 8 of them.
std::optional<Span> gitlab_runner_token(std::string_view t, std::size_t end) {
  auto begin = before(end, 17);
  if (!begin) return std::nullopt;
  return open_token(t, *begin, 9, 29, 9 + 64, is_b64url);
}

// --- Chat and mail services ---

// xoxb-, xoxp-, xoxa-, xoxe-, xoxo-, xoxs-, xoxr- and xapp-: dash-separated parts, then a
// random last part. The numeric parts are a one-digit version or ids of eight digits or more
// ("xoxp-1234-1234-1234-..." is a test string), the last part mixes letters and digits and is
// long enough for a secret: 10 characters after three ids or more (legacy tokens), 16 after
// fewer ("xoxb-{team}-{secret}", "xoxe.xoxp-1-{secret}").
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
  if (!ends_clear(t, stop, is_word)) return std::nullopt;
  const std::size_t token_begin = begin;
  if (begin >= 5 && t.substr(begin - 5, 5) == "xoxe.") begin -= 5;  // a configuration token
  const std::string_view token = t.substr(token_begin, stop - token_begin);
  // The last "xox" before the trigger's end may lie in the token's body, with no dashes after.
  if (std::count(token.begin(), token.end(), '-') < 2) return std::nullopt;
  const std::size_t last_dash = token.rfind('-');
  const std::string_view last = token.substr(last_dash + 1);
  std::size_t ids = 0;
  for (std::size_t p = token.find('-') + 1; p <= last_dash;) {
    const std::size_t dash = token.find('-', p);
    const std::string_view part = token.substr(p, dash - p);
    if (std::all_of(part.begin(), part.end(), is_digit)) {
      if (part.size() >= 8) {
        ++ids;
      } else if (part.size() != 1) {
        return std::nullopt;
      }
    }
    p = dash + 1;
  }
  const bool letters = std::any_of(last.begin(), last.end(), [](char c) { return !is_digit(c); });
  const bool digits = std::any_of(last.begin(), last.end(), is_digit);
  if (!letters || !digits || last.size() < (ids >= 3 ? 10u : 16u) || !random_enough(last)) {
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

// 32 letters or digits assigned to a key whose name says Twilio and token or secret: an auth
// token ("TWILIO_AUTH_TOKEN", "twilioToken"), or with "api" in the name an API key's secret
// ("TWILIO_API_SECRET"). The trigger is the word "twilio".
std::optional<Span> twilio_named_secret(std::string_view t, std::size_t end, bool api) {
  auto a = assignment_after(t, end, 30);
  if (!a) return std::nullopt;
  const std::string_view name = t.substr(end, a->name_end - end);
  if (contains_ascii_caseless(name, "api") != api ||
      (!contains_ascii_caseless(name, "token") && !contains_ascii_caseless(name, "secret"))) {
    return std::nullopt;
  }
  const std::size_t stop = run_end(t, a->value, is_alnum, 33);
  if (stop - a->value != 32 || !random_enough(t.substr(a->value, 32))) return std::nullopt;
  return Span{a->value, stop};
}
std::optional<Span> twilio_named_auth_token(std::string_view t, std::size_t end) {
  return twilio_named_secret(t, end, false);
}
std::optional<Span> twilio_named_api_secret(std::string_view t, std::size_t end) {
  return twilio_named_secret(t, end, true);
}

// How far from an account or key id its secret is looked for: the next lines of a
// configuration block, a constructor's other arguments.
constexpr std::size_t kTwilioReach = 256;

// An account id ("AC" and 32 hexadecimal digits) standing alone. The trigger has matched it.
std::optional<Span> twilio_id(std::string_view t, std::size_t end) {
  auto begin = before(end, 34);
  if (!begin) return std::nullopt;
  return exact_token(t, *begin, 2, 34, is_hex_lower, is_alnum);
}

// The auth token that goes with an account id: 32 hexadecimal digits after the id
// (Client("AC...", "token"), "AC...:token" in basic authentication, the next line of a
// configuration) or, failing that, before it. The trigger is the account id.
std::optional<Span> twilio_token_near_account(std::string_view t, std::size_t end) {
  auto id = twilio_id(t, end);
  if (!id) return std::nullopt;
  const auto token = [&](std::size_t p) { return random_enough(t.substr(p, 32)); };
  if (auto after =
          find_run(t, id->end, id->end + kTwilioReach, 32, is_hex_lower, is_alnum, token)) {
    return after;
  }
  return find_run(t, id->begin > kTwilioReach ? id->begin - kTwilioReach : 0, id->begin, 32,
                  is_hex_lower, is_alnum, token, true);
}

// The API key's secret: 32 letters and digits, mixing cases and digits, near the key id (after
// it, or failing that before it). The trigger is the key id.
std::optional<Span> twilio_api_key_secret(std::string_view t, std::size_t end) {
  auto id = twilio_id(t, end);
  if (!id) return std::nullopt;
  const auto secret = [&](std::size_t p) {
    const std::string_view s = t.substr(p, 32);
    return mixes_cases_and_digits(s) && random_enough(s);
  };
  if (auto after = find_run(t, id->end, id->end + kTwilioReach, 32, is_alnum, is_alnum, secret)) {
    return after;
  }
  return find_run(t, id->begin > kTwilioReach ? id->begin - kTwilioReach : 0, id->begin, 32,
                  is_alnum, is_alnum, secret, true);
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

// A legacy token in an .npmrc: "_authToken=" and a UUID. The trigger has matched up to the
// UUID's first dash.
std::optional<Span> npm_legacy_token(std::string_view t, std::size_t end) {
  auto begin = before(end, 9);
  if (!begin) return std::nullopt;
  const std::string_view token = t.substr(*begin, 36);
  if (!is_uuid(token) || !ends_clear(t, *begin + 36, is_b64url) || !random_enough(token)) {
    return std::nullopt;
  }
  return Span{*begin, *begin + 36};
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
// A token cut after its payload ("header.payload", as tests, logs and documentation print it)
// still counts when its header names a real algorithm and its payload decodes to a JSON object:
// the claims are what a reader of the token learns. One whose algorithm is "none" is unsigned
// and no credential. The trigger ends 10 characters into the payload, after ".eyJ".
std::optional<Span> jwt(std::string_view t, std::size_t end) {
  auto dot = before(end, 14);
  if (!dot) return std::nullopt;
  const std::size_t begin = run_begin(t, *dot, is_b64url, 2048);
  if (t.substr(begin, 3) != "eyJ" || !starts_clear(t, begin, is_b64url)) return std::nullopt;
  const std::size_t payload_end = run_end(t, end, is_b64url, 16384);
  auto header = decode_base64url(t.substr(begin, *dot - begin));
  if (!header || header->find("\"alg\"") == std::string::npos) return std::nullopt;
  if (payload_end < t.size() && t[payload_end] == '.') {
    const std::size_t stop = run_end(t, payload_end + 1, is_b64url, 4096);
    if (stop - payload_end - 1 >= 16) return Span{begin, stop};
    if (stop > payload_end + 1) return std::nullopt;  // too short for a signature
  } else if (payload_end < t.size() && is_b64url(t[payload_end])) {
    return std::nullopt;  // a longer run than a token's
  }
  // Unsigned, or cut after the payload (a full stop after it ends a sentence).
  std::string compact;
  for (char c : *header) {
    if (!is_space(c)) compact.push_back(c);
  }
  if (compact.find("\"alg\":\"none\"") != std::string::npos) return std::nullopt;
  auto payload = decode_base64url(t.substr(*dot + 1, payload_end - *dot - 1));
  if (!payload) return std::nullopt;
  const std::size_t last = payload->find_last_not_of(" \t\r\n");
  if (payload->empty() || payload->front() != '{' || last == std::string::npos ||
      (*payload)[last] != '}') {
    return std::nullopt;
  }
  return Span{begin, payload_end};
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
  return has_template(p);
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
  // A host follows: a name, an IPv4 or a bracketed IPv6 address, or a percent-encoded socket
  // path ("%2Ftmp%2Fmongodb-27017.sock").
  if (end >= t.size() || !(is_alnum(t[end]) || t[end] == '[' || t[end] == '%')) {
    return std::nullopt;
  }
  const std::size_t begin = sep + 3 + colon + 1;
  return Span{begin, *at};
}

// Whether `value` reads as code or prose rather than as a generated secret: words and names
// (letters and separators only, CONSTANT_NAMES, snake_case_names, and names, versions and
// coordinates whose every part is a word or a number: "jjwt-jackson-0.11.2"), C++ and Python
// expressions (a scope, an arrow, a leading operator, a dotted member path), and the usual
// placeholders.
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
  // Every part between separators all letters or all digits; or a part that counts up
  // ("xoxp-1234-1234-1234-...", "abcd"): typed by hand, not generated.
  bool parts_pure = true;
  for (std::size_t p = 0; p < value.size();) {
    const std::size_t part_end = run_end(
        value, p, [&](char c) { return !is_separator(c); }, value.size());
    const std::string_view part = value.substr(p, part_end - p);
    parts_pure = parts_pure && (std::all_of(part.begin(), part.end(),
                                            [](char c) { return is_upper(c) || is_lower(c); }) ||
                                std::all_of(part.begin(), part.end(), is_digit));
    bool counts_up = part.size() >= 4;
    for (std::size_t i = 1; i < part.size() && counts_up; ++i) {
      counts_up = part[i] == part[i - 1] + 1;
    }
    if (counts_up) return true;
    p = part_end + 1;
  }
  if (parts_pure) return true;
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
  // The placeholder words, looked for in a lower-cased copy (values are at most 256 bytes).
  std::array<char, 256> lower{};
  const std::size_t size = std::min(value.size(), lower.size());
  std::transform(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(size), lower.begin(),
                 ascii_lower);
  const std::string_view lowered(lower.data(), size);
  for (std::string_view word :
       {"example", "xxxx", "****", "placeholder", "changeme", "your_", "your-", "redacted"}) {
    if (lowered.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Whether an unquoted value reads as code by its brackets: it holds at least one, and they
// nest the way code writes them (a call, an index, an initialiser: "len(self.tokens)"), maybe
// left open where a blank cut the expression ("f(a, b)" reads as "f(a,"), maybe closing an
// enclosing call at the end ("getpass())"). Brackets that cross or close what was never open
// ("m{{h}o)p${e]...") are no code: a password holds such.
bool brackets_nest(std::string_view value) {
  std::array<char, 16> open{};  // the brackets still open, innermost last
  std::size_t depth = 0;
  bool any = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '(' || c == '[' || c == '{') {
      if (depth == open.size()) return false;
      open[depth++] = c;
      any = true;
    } else if (c == ')' || c == ']' || c == '}') {
      const char wanted = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (depth == 0) {
        // Only closers and list punctuation may follow: the end of an enclosing call.
        return any && value.find_first_not_of(")]};,:", i) == std::string_view::npos;
      }
      if (open[--depth] != wanted) return false;
    }
  }
  return any;
}

// Calls `word` with each word of a key name: split at separators and where the case turns
// ("jobCredentialsId" -> job, Credentials, Id; "LLM_SECRET_NAME" -> LLM, SECRET, NAME;
// "AWSSecretID" -> AWS, Secret, ID).
template <class Word>
void for_each_name_word(std::string_view name, Word word) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool end = i == name.size() || !is_alnum(name[i]);
    const bool turn = !end && i > begin && is_upper(name[i]) &&
                      (is_lower(name[i - 1]) || is_digit(name[i - 1]) ||
                       (is_upper(name[i - 1]) && i + 1 < name.size() && is_lower(name[i + 1])));
    if (end || turn) {
      if (i > begin) word(name.substr(begin, i - begin));
      begin = end ? i + 1 : i;
    }
  }
}

bool equals_ascii_caseless(std::string_view a, std::string_view b) {
  return a.size() == b.size() && contains_ascii_caseless(a, b);
}

// Whether a key name says its value is not a secret although it holds a keyword: a reference
// to one (credentialsId, LLM_SECRET_NAME, TOKEN_URL, password_file, CREDENTIALS_ID), a
// collection or a place where secrets are kept (keyVaultToStoreSecrets), or what is derived
// from a secret or made public ("hashed_secret" in a scanner's baseline file, publicToken).
bool names_no_secret(std::string_view name) {
  static constexpr std::string_view kLastWords[] = {
      "id",  "ids",      "name",  "names",  "url",      "uri",     "path",   "file",
      "dir", "type",     "len",   "length", "size",     "count",   "ref",    "env",
      "var", "variable", "field", "header", "endpoint", "secrets", "tokens", "passwords"};
  static constexpr std::string_view kAnyWords[] = {"hash",     "hashed", "digest",
                                                   "checksum", "public", "fingerprint"};
  const auto in = [](std::string_view w, const auto& list) {
    return std::any_of(std::begin(list), std::end(list),
                       [&](std::string_view l) { return equals_ascii_caseless(w, l); });
  };
  bool any = false;
  std::string_view last;
  for_each_name_word(name, [&](std::string_view w) {
    any = any || in(w, kAnyWords);
    last = w;
  });
  return any || in(last, kLastWords);
}

// The value assigned to a key named password, secret, token, API key and the like; the
// trigger is the name's keyword, and the name must not say the value is something else (an
// id, a name, a hash). A quoted value runs to its closing quote, an element's text to "</",
// an unquoted value to the first blank, quote, comma or semicolon (then without a colon and
// the unmatched closing brackets that end it). The value must not read as code, words or a
// template, and its entropy must reach the measured threshold; a UUID, the form many services
// issue their tokens in, needs only to be random enough, since 5 % of random UUIDs score
// under the threshold.
std::optional<Span> generic_secret(std::string_view t, std::size_t end) {
  constexpr std::size_t kMinValue = 12;
  constexpr std::size_t kMaxValue = 256;
  auto a = assignment_after(t, end, 24);
  if (!a || names_no_secret(t.substr(a->name_begin, a->name_end - a->name_begin))) {
    return std::nullopt;
  }
  const std::size_t begin = a->value;
  std::size_t stop;
  if (a->quote == '<') {
    stop = run_end(
        t, begin, [](char c) { return c != '<' && c != '\n'; }, kMaxValue);
    if (t.substr(stop, 2) != "</") return std::nullopt;
  } else if (a->quote != 0) {
    const char quote = a->quote;
    stop = run_end(
        t, begin, [quote](char c) { return c != quote && c != '\n' && c != '\\'; }, kMaxValue);
    if (stop >= t.size() || t[stop] != quote) return std::nullopt;  // escapes, or no end
  } else {
    // Inside a URL ("https://token:VALUE@host", "?token=VALUE&next=1") the value also ends
    // where the URL's next part begins.
    const std::size_t word = run_begin(
        t, begin, [](char c) { return !is_space(c); }, 512);
    const char before_name = a->name_begin > 0 ? t[a->name_begin - 1] : '\0';
    const bool in_url = t.substr(word, begin - word).find("://") != std::string_view::npos ||
                        before_name == '?' || before_name == '&';
    const auto in_value = [in_url](char c) {
      return !is_space(c) && !is_quote(c) && c != ',' && c != ';' &&
             !(in_url && (c == '@' || c == '&' || c == '#' || c == '/' || c == '?'));
    };
    stop = run_end(t, begin, in_value, kMaxValue);
    // A colon ending a statement ("if check(token=request.key):"), and closing brackets with
    // no opening one in the value: the end of an enclosing call, list or object.
    const std::string_view read = t.substr(begin, stop - begin);
    const std::size_t paren = read.find('(');
    const std::size_t square = read.find('[');
    const std::size_t brace = read.find('{');
    const std::size_t angle = read.find('<');
    for (; stop > begin; --stop) {
      const std::size_t at = stop - 1 - begin;  // the last byte's place in the value
      const char c = read[at];
      const bool unmatched = (c == ')' && paren >= at) || (c == ']' && square >= at) ||
                             (c == '}' && brace >= at) || (c == '>' && angle >= at);
      if (c != ':' && !unmatched) break;
    }
    if (brackets_nest(t.substr(begin, stop - begin))) return std::nullopt;
  }
  const std::string_view value = t.substr(begin, stop - begin);
  if (value.size() < kMinValue || value.size() >= kMaxValue) return std::nullopt;
  if (value.find(' ') != std::string_view::npos) return std::nullopt;
  // The entropy first: it turns away most candidates for the least reading.
  if (is_uuid(value)) {
    if (!random_enough(value)) return std::nullopt;
  } else {
    const bool hex = value.size() >= 16 && std::all_of(value.begin(), value.end(), [](char c) {
                       return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    if (shannon_entropy(value) < (hex ? kGenericHexEntropyThreshold : kGenericEntropyThreshold)) {
      return std::nullopt;
    }
  }
  if (looks_written(value, a->quote != 0) || has_template(value)) return std::nullopt;
  return Span{begin, stop};
}

constexpr unsigned kCaseless = HS_FLAG_CASELESS;

// An AWS access key id's prefix (AKIA, ASIA, ABIA, ACCA, A3T and one more character) and 8 of
// its 16 characters.
constexpr const char* kAwsKeyId = R"((?:AKIA|ASIA|ABIA|ACCA|A3T[A-Z0-9])[A-Z0-9]{8})";

const Trigger kTriggers[] = {
    {"gcp-service-account-key",
     R"(\\{0,3}"private_key\\{0,3}"\s{0,4}:\s{0,4}\\{0,3}"-----BEGIN (?:RSA )?PRIVATE KEY-----)", 0,
     gcp_service_account_key},
    {"aws-access-key-id", kAwsKeyId, 0, aws_access_key_id},
    {"aws-secret-access-key",
     R"(aws[_.-]?secret[_.-]?(?:access[_.-]?)?key|secret[_.-]?access[_.-]?key)", kCaseless,
     aws_secret_access_key},
    {"aws-secret-access-key", kAwsKeyId, 0, aws_secret_near_key_id},
    {"azure-storage-key", R"(account[_.-]?key|storage[_.-]?(?:access[_.-]?)?key)", kCaseless,
     azure_storage_key},
    {"github-token", R"(gh[pousr]_[A-Za-z0-9]{16})", 0, github_token},
    {"github-fine-grained-token", R"(github_pat_[A-Za-z0-9]{22}_)", 0, github_fine_grained_token},
    {"gitlab-token", R"(gl(?:pat|dt|rt|oas|ptt|ft|imt|agent|cbt|soat|ffct)-[A-Za-z0-9_-]{8})", 0,
     gitlab_token},
    {"gitlab-token", R"(GR1348941[A-Za-z0-9_-]{8})", 0, gitlab_runner_token},
    {"slack-token", R"((?:xox[abposre]|xapp)-[0-9]{1,13}-[A-Za-z0-9]{4})", 0, slack_token},
    {"slack-webhook", R"(hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_]{8})", 0,
     slack_webhook},
    {"sendgrid-api-key", R"(SG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{8})", 0, sendgrid_api_key},
    {"twilio-auth-token", R"(twilio)", kCaseless, twilio_named_auth_token},
    // The word boundary after the id is what the check asks for anyway; without it the
    // database pays for every "AC" and "SK" in ordinary code (ACCESS, TASK), a third more on
    // 2 MiB of C++ headers.
    {"twilio-auth-token", R"(AC[0-9a-f]{32}\b)", 0, twilio_token_near_account},
    {"twilio-api-key", R"(SK[0-9a-f]{32}\b)", 0, twilio_id},
    {"twilio-api-key", R"(SK[0-9a-f]{32}\b)", 0, twilio_api_key_secret},
    {"twilio-api-key", R"(twilio)", kCaseless, twilio_named_api_secret},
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
    {"npm-legacy-token", R"(_authToken\s{0,2}=\s{0,2}["']?[0-9a-fA-F]{8}-)", 0, npm_legacy_token},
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
