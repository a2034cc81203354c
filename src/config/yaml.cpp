// Reading the configuration file's YAML into a Config.
//
// libfyaml does the scanning and parsing; we take its event stream and build a small tree of
// our own, so that every node keeps its line and column, aliases are resolved by the YAML
// rule (the latest anchor of that name *before* the alias; libfyaml's document API also
// resolves forward references), and duplicate keys are caught after alias resolution. Merge
// keys ("<<") are not applied: they are keys like any other and, being unknown, ignored.
// Scalars are typed here by the YAML 1.2 core schema, with range checks for the integer
// widths, because libfyaml's own conversions wrap silently.
#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"
#include "config/config.h"
#include "config/load.h"

namespace tollwick::config {

namespace {

struct Pos {
  int line = 0;  // 1-based; 0 when unknown
  int column = 0;
};

struct Node {
  enum class Kind { Scalar, Sequence, Mapping, Alias };
  Kind kind = Kind::Scalar;
  bool plain = true;  // a plain scalar without an explicit !!str tag: typed by its content
  std::string text;
  Pos pos;
  // Sequence: item ids. Mapping: key id, value id, key id, value id, ... Alias: the id of the
  // node it names (never copied, so many aliases of a big node cost nothing; a node may even
  // contain an alias of itself).
  std::vector<size_t> children;
};

struct Tree {
  std::vector<Node> nodes;
  std::optional<size_t> root;  // none for an empty or comment-only document
};

ParseError error_at(Pos pos, std::string message) {
  return ParseError{std::move(message), pos.line, pos.column};
}

Pos mark_of(fy_token* token) {
  if (token == nullptr) return {};
  const fy_mark* m = fy_token_start_mark(token);
  if (m == nullptr) return {};
  return {m->line + 1, m->column + 1};
}

std::string token_text(fy_token* token) {
  if (token == nullptr) return {};
  size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text == nullptr ? std::string() : std::string(text, len);
}

// NUL bytes end libfyaml's input early without an error, and invalid UTF-8 is dropped
// silently; both are outside YAML, so they are refused here with their position.
tl::expected<void, ParseError> check_characters(std::string_view text) {
  const std::size_t nul = text.find('\0');
  const std::size_t bad = std::min(nul, valid_utf8_prefix(text));
  if (bad >= text.size()) return {};
  // The position counts lines from 1 and characters (not bytes) within the line from 1; the
  // text before `bad` is valid UTF-8, so every byte that is not a continuation byte starts
  // a character.
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < bad; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xc0) != 0x80) {
      ++column;
    }
  }
  return tl::unexpected(
      ParseError{bad == nul ? "NUL character in input" : "invalid UTF-8", line, column});
}

// The value of a single-quoted scalar from its source text between the quotes. libfyaml
// 0.7.12 gets runs of escaped quotes wrong ('a''''b' reads as a''' and loses the b) and leaks
// memory on them, so these scalars are unescaped here: '' is one quote; a line break with the
// blanks around it folds to a space, or to one line feed per empty line that follows.
std::string single_quoted_value(std::string_view raw) {
  std::string out;
  size_t i = 0;
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto is_break = [](char c) { return c == '\n' || c == '\r'; };
  // The position after the line break (\r\n, \r or \n) at `at`.
  const auto skip_break = [&](size_t at) {
    if (raw[at] == '\r' && at + 1 < raw.size() && raw[at + 1] == '\n') return at + 2;
    return at + 1;
  };
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\'') {
      out.push_back('\'');
      i += 2;  // the scanner ends the scalar only at a lone quote, so this one is doubled
    } else if (is_blank(c)) {
      size_t j = i;
      while (j < raw.size() && is_blank(raw[j])) ++j;
      if (j == raw.size() || !is_break(raw[j])) out.append(raw.substr(i, j - i));
      i = j;  // blanks before a line break are dropped
    } else if (is_break(c)) {
      i = skip_break(i);
      size_t empty_lines = 0;
      for (;;) {
        while (i < raw.size() && is_blank(raw[i])) ++i;
        if (i == raw.size() || !is_break(raw[i])) break;
        ++empty_lines;
        i = skip_break(i);
      }
      if (empty_lines == 0) {
        out.push_back(' ');
      } else {
        out.append(empty_lines, '\n');
      }
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// libfyaml 0.7.12 recycles a simple key twice when it rejects a tab after a value indicator
// ("? key:<TAB>:"), which corrupts its free list: destroying that parser crashes. Such a
// parser is abandoned instead, kept reachable so leak checkers stay quiet; it costs a few
// kilobytes once, for a file that fails to load anyway.
constexpr std::string_view kTabIndentationError = "cannot use tab for indentation of block entry";

void abandon(std::unique_ptr<fy_parser, ParserDeleter> parser) {
  static std::mutex mutex;
  static auto* abandoned = new std::vector<fy_parser*>();  // never freed, on purpose
  std::lock_guard lock(mutex);
  abandoned->push_back(parser.release());
}

// Builds the tree from libfyaml's events. Diagnostics are collected in our own diag object
// (libfyaml would otherwise print them on standard error).
tl::expected<Tree, ParseError> build_tree(std::string_view text) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  diag_cfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return tl::unexpected(ParseError{"cannot create the YAML diagnostics", 0, 0});
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg parse_cfg{};
  parse_cfg.flags = FYPCF_QUIET;  // never FYPCF_RESOLVE_DOCUMENT: it would apply "<<" merges
  parse_cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&parse_cfg));
  if (!parser) return tl::unexpected(ParseError{"cannot create the YAML parser", 0, 0});
  if (fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return tl::unexpected(ParseError{"cannot read the YAML text", 0, 0});
  }

  Tree tree;
  std::map<std::string, size_t> anchors;
  std::vector<size_t> open;  // collections not yet closed, innermost last
  int documents = 0;
  std::optional<ParseError> failure;

  auto add = [&](Node node, fy_token* anchor) -> size_t {
    const size_t id = tree.nodes.size();
    tree.nodes.push_back(std::move(node));
    if (anchor != nullptr) anchors[token_text(anchor)] = id;
    return id;
  };
  auto attach = [&](size_t id) {
    if (open.empty()) {
      tree.root = id;
    } else {
      tree.nodes[open.back()].children.push_back(id);
    }
  };

  struct EventFree {
    fy_parser* parser;
    void operator()(fy_event* e) const { fy_parser_event_free(parser, e); }
  };
  for (;;) {
    std::unique_ptr<fy_event, EventFree> event(fy_parser_parse(parser.get()),
                                               EventFree{parser.get()});
    if (!event) break;
    switch (event->type) {
      case FYET_DOCUMENT_START:
        if (++documents > 1) {
          failure = error_at(mark_of(event->document_start.document_start),
                             "more than one YAML document");
        }
        break;
      case FYET_SCALAR: {
        Node node;
        node.kind = Node::Kind::Scalar;
        fy_token* value = event->scalar.value;
        node.pos = mark_of(value);
        const auto style = value == nullptr ? FYSS_PLAIN : fy_token_scalar_style(value);
        const fy_mark* start = value == nullptr ? nullptr : fy_token_start_mark(value);
        const fy_mark* end = value == nullptr ? nullptr : fy_token_end_mark(value);
        if (style == FYSS_SINGLE_QUOTED && start != nullptr && end != nullptr &&
            start->input_pos <= end->input_pos && end->input_pos <= text.size()) {
          node.text =
              single_quoted_value(text.substr(start->input_pos, end->input_pos - start->input_pos));
        } else {
          node.text = token_text(value);
        }
        node.plain = style == FYSS_PLAIN;
        // libfyaml marks a quoted scalar at its first character; point at the quote.
        if ((style == FYSS_SINGLE_QUOTED || style == FYSS_DOUBLE_QUOTED) && node.pos.column > 1) {
          --node.pos.column;
        }
        if (event->scalar.tag != nullptr &&
            token_text(event->scalar.tag) == "tag:yaml.org,2002:str") {
          node.plain = false;
        }
        attach(add(std::move(node), event->scalar.anchor));
        break;
      }
      case FYET_ALIAS: {
        const std::string name = token_text(event->alias.anchor);
        auto it = anchors.find(name);
        if (it == anchors.end()) {
          Pos at = mark_of(event->alias.anchor);
          if (at.column > 1) --at.column;
          failure = error_at(at, "unknown alias *" + name);
          break;
        }
        Node alias;
        alias.kind = Node::Kind::Alias;
        alias.pos = mark_of(event->alias.anchor);  // the name: step back to the '*'
        if (alias.pos.column > 1) --alias.pos.column;
        alias.children.push_back(it->second);
        attach(add(std::move(alias), nullptr));
        break;
      }
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        Node node;
        const bool mapping = event->type == FYET_MAPPING_START;
        node.kind = mapping ? Node::Kind::Mapping : Node::Kind::Sequence;
        fy_token* start =
            mapping ? event->mapping_start.mapping_start : event->sequence_start.sequence_start;
        node.pos = mark_of(start);
        fy_token* anchor = mapping ? event->mapping_start.anchor : event->sequence_start.anchor;
        const size_t id = add(std::move(node), anchor);
        attach(id);
        open.push_back(id);
        break;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        if (!open.empty()) open.pop_back();
        break;
      default: break;
    }
    if (failure) return tl::unexpected(*failure);
  }

  void* iter = nullptr;
  if (fy_diag_error* e = fy_diag_errors_iterate(diag.get(), &iter)) {
    ParseError error{e->msg != nullptr ? e->msg : "invalid YAML", e->line, e->column};
    if (error.message == kTabIndentationError) abandon(std::move(parser));
    return tl::unexpected(std::move(error));
  }
  if (fy_diag_got_error(diag.get())) return tl::unexpected(ParseError{"invalid YAML", 0, 0});
  return tree;
}

// What a node is, in words, for error messages.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Mapping: return "a mapping";
    case Node::Kind::Sequence: return "a sequence";
    case Node::Kind::Alias: return "an alias";
    case Node::Kind::Scalar: break;
  }
  if (!n.plain) return fmt::format("the string \"{}\"", n.text);
  return fmt::format("`{}`", n.text);
}

bool is_null(const Node& n) {
  return n.kind == Node::Kind::Scalar && n.plain &&
         (n.text.empty() || n.text == "~" || n.text == "null" || n.text == "Null" ||
          n.text == "NULL");
}

std::optional<bool> as_bool(const Node& n) {
  if (n.kind != Node::Kind::Scalar || !n.plain) return std::nullopt;
  const auto& t = n.text;
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// A core-schema integer: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+. Sets `negative` and the
// magnitude; `overflow` when the magnitude does not fit 64 bits.
struct IntText {
  bool negative = false;
  bool overflow = false;
  std::uint64_t magnitude = 0;
};
std::optional<IntText> as_int(const Node& n) {
  if (n.kind != Node::Kind::Scalar || !n.plain || n.text.empty()) return std::nullopt;
  std::string_view t = n.text;
  IntText out;
  int base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    base = t[1] == 'x' ? 16 : 8;
    t.remove_prefix(2);
  } else if (t[0] == '-' || t[0] == '+') {
    out.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    const bool digit = (c >= '0' && c <= '9' && (base != 8 || c <= '7')) ||
                       (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out.magnitude, base);
  if (ec == std::errc::result_out_of_range) out.overflow = true;
  if (out.magnitude == 0) out.negative = false;  // -0 is zero
  return out;
}

// from_chars gives no value for a number beyond the double range; decide between infinity
// and zero by its decimal magnitude. `t` is a validated unsigned decimal float text.
double out_of_range_value(std::string_view t) {
  const size_t e = t.find_first_of("eE");
  const std::string_view mantissa = t.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = t.substr(e + 1);
    const bool negative = !exp_text.empty() && exp_text[0] == '-';
    if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) exp_text.remove_prefix(1);
    auto [p, ec] = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    if (ec == std::errc::result_out_of_range) exponent = std::numeric_limits<long>::max() / 2;
    if (negative) exponent = -exponent;
  }
  size_t dot = mantissa.find('.');
  if (dot == std::string_view::npos) dot = mantissa.size();
  const size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return 0.0;
  // The power of ten of the first significant digit.
  const long magnitude =
      first < dot ? static_cast<long>(dot - first) - 1 : -static_cast<long>(first - dot);
  return magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// A core-schema float (or integer) as a double; .inf, -.inf and .nan in their three spellings.
std::optional<double> as_float(const Node& n) {
  if (n.kind != Node::Kind::Scalar || !n.plain || n.text.empty()) return std::nullopt;
  if (auto i = as_int(n)) {
    // Decimal integers beyond 64 bits are still numbers; read them as a double.
    if (!i->overflow) {
      const auto m = static_cast<double>(i->magnitude);
      return i->negative ? -m : m;
    }
  }
  std::string_view t = n.text;
  bool negative = false;
  if (t[0] == '-' || t[0] == '+') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t == ".inf" || t == ".Inf" || t == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (n.text == ".nan" || n.text == ".NaN" || n.text == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent; nothing else (no "inf", no hex).
  size_t i = 0;
  size_t int_digits = 0;
  size_t frac_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = out_of_range_value(t);
  } else if (ec != std::errc() || ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Reads the sections of the top-level mapping. Every value comes with the best place for an
// error about it: its own position, the alias that named it, or failing both (an empty value)
// its key's position.
class Reader {
 public:
  explicit Reader(const Tree& tree) : tree_(tree) {}

  tl::expected<Config, ParseError> read() {
    Config config;
    if (!tree_.root) return config;
    auto [root, at] = resolve(*tree_.root, {});
    if (is_null(root)) return config;
    if (root.kind != Node::Kind::Mapping) {
      return tl::unexpected(
          error_at(at, "expected a mapping of sections at the top level, found " + describe(root)));
    }
    auto status = each_pair(root, [&](const std::string& key, const Node& value, Pos p) {
      return read_section(config, key, value, p);
    });
    if (!status) return tl::unexpected(status.error());
    return config;
  }

 private:
  using Status = tl::expected<void, ParseError>;

  // The node behind `id` (through an alias) and where it was written.
  std::pair<const Node&, Pos> resolve(size_t id, Pos fallback) const {
    const Node* n = &tree_.nodes[id];
    Pos at = n->pos;
    if (n->kind == Node::Kind::Alias) n = &tree_.nodes[n->children.front()];
    if (at.line == 0) at = fallback;
    return {*n, at};
  }

  // Calls `f(key, value, value_pos)` for every pair with a scalar key; pairs whose key is a
  // collection cannot name anything we know and are skipped. A key that occurs twice (after
  // alias resolution) is an error.
  template <class F>
  Status each_pair(const Node& mapping, F&& f) {
    std::set<std::string> seen;
    const auto& c = mapping.children;
    for (size_t i = 0; i + 1 < c.size(); i += 2) {
      auto [key, key_pos] = resolve(c[i], mapping.pos);
      auto [value, value_pos] = resolve(c[i + 1], key_pos);
      if (key.kind != Node::Kind::Scalar) continue;
      if (!seen.insert(key.text).second) {
        return tl::unexpected(error_at(key_pos, "duplicate key \"" + key.text + "\""));
      }
      if (auto s = f(key.text, value, value_pos); !s) return s;
    }
    return {};
  }

  // A section value: a mapping, or null (an empty value), which is a present section
  // without keys.
  template <class F>
  Status section(const std::string& name, const Node& value, Pos at, F&& read_key) {
    if (is_null(value)) return {};
    if (value.kind != Node::Kind::Mapping) {
      return tl::unexpected(error_at(
          at, fmt::format("section {}: expected a mapping, found {}", name, describe(value))));
    }
    return each_pair(value, [&](const std::string& key, const Node& v, Pos p) {
      path_ = name + "." + key;
      return read_key(key, v, p);
    });
  }

  Status fail(const Node& value, Pos at, std::string_view expected) const {
    return tl::unexpected(
        error_at(at, fmt::format("{}: expected {}, found {}", path_, expected,
                                 is_null(value) ? std::string("null") : describe(value))));
  }

  Status text(const Node& v, Pos at, std::string& out) {
    if (v.kind != Node::Kind::Scalar || is_null(v)) return fail(v, at, "a string");
    out = v.text;
    return {};
  }

  Status optional_text(const Node& v, Pos at, std::optional<std::string>& out) {
    if (is_null(v)) {
      out.reset();
      return {};
    }
    if (v.kind != Node::Kind::Scalar) return fail(v, at, "a string or null");
    out = v.text;
    return {};
  }

  // A sequence of strings; an empty value is an empty list.
  Status list(const Node& v, Pos at, std::vector<std::string>& out) {
    if (is_null(v)) {
      out.clear();
      return {};
    }
    if (v.kind != Node::Kind::Sequence) return fail(v, at, "a sequence of strings");
    std::vector<std::string> items;
    for (size_t id : v.children) {
      auto [item, item_pos] = resolve(id, at);
      if (item.kind != Node::Kind::Scalar || is_null(item)) {
        return fail(item, item_pos, "a sequence of strings");
      }
      items.push_back(item.text);
    }
    out = std::move(items);
    return {};
  }

  Status boolean(const Node& v, Pos at, bool& out) {
    auto b = as_bool(v);
    if (!b) return fail(v, at, "a boolean (true or false)");
    out = *b;
    return {};
  }

  template <class U>
  Status unsigned_int(const Node& v, Pos at, U& out) {
    constexpr auto bits = std::numeric_limits<U>::digits;
    const std::string expected = fmt::format("an unsigned {}-bit integer", bits);
    auto i = as_int(v);
    if (!i) return fail(v, at, expected);
    if (i->negative) return fail(v, at, expected + " (not negative)");
    if (i->overflow || i->magnitude > std::numeric_limits<U>::max()) {
      return fail(v, at,
                  fmt::format("{} (at most {})", expected,
                              static_cast<std::uint64_t>(std::numeric_limits<U>::max())));
    }
    out = static_cast<U>(i->magnitude);
    return {};
  }

  Status single_float(const Node& v, Pos at, float& out) {
    auto d = as_float(v);
    if (!d) return fail(v, at, "a number");
    // Beyond the float range the conversion is undefined; round to infinity as IEEE would.
    constexpr double max = std::numeric_limits<float>::max();
    if (std::isnan(*d)) {
      out = std::numeric_limits<float>::quiet_NaN();
    } else if (*d > max) {
      out = std::numeric_limits<float>::infinity();
    } else if (*d < -max) {
      out = -std::numeric_limits<float>::infinity();
    } else {
      out = static_cast<float>(*d);
    }
    return {};
  }

  Status read_section(Config& c, const std::string& name, const Node& v, Pos kp) {
    if (name == "server") {
      ServerConfig s;
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "bind") return text(x, p, s.bind);
        if (k == "upstream-url") return text(x, p, s.upstream_url);
        if (k == "upstream-timeout-secs") return unsigned_int(x, p, s.upstream_timeout_secs);
        if (k == "upstream-max-body-bytes") return unsigned_int(x, p, s.upstream_max_body_bytes);
        if (k == "sanitize-tools") return boolean(x, p, s.sanitize_tools);
        if (k == "forward-unknown-members") return boolean(x, p, s.forward_unknown_members);
        // Connection limits.
        if (k == "header-timeout-secs") return unsigned_int(x, p, s.header_timeout_secs);
        if (k == "idle-timeout-secs") return unsigned_int(x, p, s.idle_timeout_secs);
        if (k == "body-timeout-secs") return unsigned_int(x, p, s.body_timeout_secs);
        if (k == "send-timeout-secs") return unsigned_int(x, p, s.send_timeout_secs);
        if (k == "max-connections") return unsigned_int(x, p, s.max_connections);
        if (k == "worker-threads") return unsigned_int(x, p, s.worker_threads);
        if (k == "cpu-affinity") return boolean(x, p, s.cpu_affinity);
        if (k == "metrics") return boolean(x, p, s.metrics);
        if (k == "shutdown-grace-secs") return unsigned_int(x, p, s.shutdown_grace_secs);
        return {};
      });
      if (st) c.server = std::move(s);
      return st;
    }
    if (name == "llm") {
      LlmConfig s;
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "endpoint") return text(x, p, s.endpoint);
        if (k == "model") return text(x, p, s.model);
        if (k == "max-context") return unsigned_int(x, p, s.max_context);
        if (k == "temperature") return single_float(x, p, s.temperature);
        if (k == "top-p") return single_float(x, p, s.top_p);
        if (k == "top-k") return unsigned_int(x, p, s.top_k);
        if (k == "repeat-penalty") return single_float(x, p, s.repeat_penalty);
        if (k == "timeout-secs") return unsigned_int(x, p, s.timeout_secs);
        if (k == "max-concurrent-requests") return unsigned_int(x, p, s.max_concurrent_requests);
        return {};
      });
      if (st) c.llm = std::move(s);
      return st;
    }
    if (name == "routing") {
      RoutingConfig s;
      // A present section without these keys has empty lists (the key defaults).
      s.local_only_intents.clear();
      s.remote_only_intents.clear();
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "local-only-intents") return list(x, p, s.local_only_intents);
        if (k == "remote-only-intents") return list(x, p, s.remote_only_intents);
        if (k == "confidence-threshold") return single_float(x, p, s.confidence_threshold);
        if (k == "uncertain-fallback-to-remote") {
          return boolean(x, p, s.uncertain_fallback_to_remote);
        }
        if (k == "local-reply") return text(x, p, s.local_reply);
        return {};
      });
      if (st) c.routing = std::move(s);
      return st;
    }
    if (name == "text-compression") {
      TextCompressionConfig s;
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "max-files-in-listing") return unsigned_int(x, p, s.max_files_in_listing);
        if (k == "max-lines-per-file") return unsigned_int(x, p, s.max_lines_per_file);
        if (k == "max-diff-hunks") return unsigned_int(x, p, s.max_diff_hunks);
        if (k == "include-file-sizes") return boolean(x, p, s.include_file_sizes);
        if (k == "include-timestamps") return boolean(x, p, s.include_timestamps);
        return {};
      });
      if (st) c.text_compression = std::move(s);
      return st;
    }
    if (name == "image-pipeline") {
      ImagePipelineConfig s;
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "enabled") return boolean(x, p, s.enabled);
        if (k == "max-dimension") return unsigned_int(x, p, s.max_dimension);
        if (k == "jpeg-quality") return unsigned_int(x, p, s.jpeg_quality);
        if (k == "strip-metadata") return boolean(x, p, s.strip_metadata);
        if (k == "ocr-engine") return text(x, p, s.ocr_engine);
        if (k == "ocr-fallback-threshold") return single_float(x, p, s.ocr_fallback_threshold);
        if (k == "vision-caption-max-tokens") {
          return unsigned_int(x, p, s.vision_caption_max_tokens);
        }
        if (k == "drop-decorative") return boolean(x, p, s.drop_decorative);
        if (k == "allowed-extensions") return list(x, p, s.allowed_extensions);
        if (k == "ignored-directories") return list(x, p, s.ignored_directories);
        return {};
      });
      if (st) c.image_pipeline = std::move(s);
      return st;
    }
    if (name == "tool-execution") {
      ToolExecutionConfig s;
      // A present section without this key has an empty list (the key default).
      s.require_confirmation_for.clear();
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "enabled") return boolean(x, p, s.enabled);
        if (k == "allowed-commands") return list(x, p, s.allowed_commands);
        if (k == "command-timeout-sec") return unsigned_int(x, p, s.command_timeout_sec);
        if (k == "max-output-bytes") return unsigned_int(x, p, s.max_output_bytes);
        if (k == "require-confirmation-for") return list(x, p, s.require_confirmation_for);
        return {};
      });
      if (st) c.tool_execution = std::move(s);
      return st;
    }
    if (name == "cache") {
      CacheConfig s;
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "enabled") return boolean(x, p, s.enabled);
        if (k == "ttl-minutes") return unsigned_int(x, p, s.ttl_minutes);
        if (k == "similarity-threshold") return single_float(x, p, s.similarity_threshold);
        if (k == "image-hash-cache") return boolean(x, p, s.image_hash_cache);
        if (k == "cache-dir") return text(x, p, s.cache_dir);
        return {};
      });
      if (st) c.cache = std::move(s);
      return st;
    }
    if (name == "logging") {
      LoggingConfig s;
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "level") return text(x, p, s.level);
        if (k == "format") return text(x, p, s.format);
        if (k == "file") return optional_text(x, p, s.file);
        if (k == "include-request-id") return boolean(x, p, s.include_request_id);
        return {};
      });
      if (st) c.logging = std::move(s);
      return st;
    }
    if (name == "secrets") {
      SecretsConfig s;
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "mode") return text(x, p, s.mode);
        if (k == "disabled-rules") return list(x, p, s.disabled_rules);
        if (k == "custom-patterns") return list(x, p, s.custom_patterns);
        if (k == "allow") return list(x, p, s.allow);
        return {};
      });
      if (st) c.secrets = std::move(s);
      return st;
    }
    if (name == "relay") {
      RelayConfig s;
      auto st = section(name, v, kp, [&](const std::string& k, const Node& x, Pos p) -> Status {
        if (k == "anthropic-url") return text(x, p, s.anthropic_url);
        if (k == "responses") return boolean(x, p, s.responses);
        if (k == "gemini-url") return text(x, p, s.gemini_url);
        if (k == "max-body-bytes") return unsigned_int(x, p, s.max_body_bytes);
        return {};
      });
      if (st) c.relay = std::move(s);
      return st;
    }
    return {};  // unknown sections are ignored
  }

  const Tree& tree_;
  std::string path_;  // "server.bind": the key being read, for messages
};

}  // namespace

tl::expected<Config, ParseError> parse_yaml(std::string_view text) {
  if (auto ok = check_characters(text); !ok) return tl::unexpected(ok.error());
  auto tree = build_tree(text);
  if (!tree) return tl::unexpected(tree.error());
  return Reader(*tree).read();
}

}  // namespace tollwick::config
