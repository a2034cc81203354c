// Two walks at most. The first writes the decoded copy, which the scanner reads in one pass (a
// body string that holds a document with escapes of its own, tool call arguments, is read as
// that document straight from the body, every level of it in the same pass);
// most bodies hold no secret and end there. Only when the scanner found something does a
// second walk write the same copy again (the same bytes at the same offsets), this time
// noting where each string stands in it, so that each finding is cut to the strings it lies
// in, counted, and in mode Redact written back into those strings.
#include "secrets/body.h"

#include <algorithm>
#include <vector>

#include "base/json_string.h"
#include "json/nested.h"
#include "json/walk.h"

namespace tollwick::secrets {

namespace {

// Tool call arguments are JSON inside a JSON string; a client may nest one level more (a tool
// that takes a JSON document as text). Deeper than this, a string is scanned as text.
constexpr int kMaxNesting = 4;

// How far into a string a document's own escapes are looked for.
constexpr std::size_t kLookAhead = 4096;

// Past this, a thread's buffers are given back after the body instead of kept for the next.
constexpr std::size_t kKeepBytes = 4u << 20;

// Whether `text` holds a backslash: short texts (most strings) without a call.
bool has_backslash(std::string_view text) {
  if (text.size() >= 32) return text.find('\\') != std::string_view::npos;
  for (char c : text) {
    if (c == '\\') return true;
  }
  return false;
}

// A string that held a finding, written again: [begin, end) of the document's text, and its
// new decoded text.
struct Rewrite {
  std::size_t begin;
  std::size_t end;
  std::string value;
};

// Where a mapping stood, to go back to.
struct Mark {
  std::size_t next = 0;
  std::size_t counted = 0;
  std::size_t hits = 0;
};

// What the second walk needs: the findings in the copy, and what came of them.
struct Mapping {
  std::span<const Finding> findings;  // sorted, not overlapping
  bool redact = false;
  std::size_t next = 0;       // findings before this one end before the current string
  std::size_t counted = 0;    // findings before this one are counted already
  std::vector<Finding> hits;  // the counted findings, for the tally

  Mark mark() const { return {next, counted, hits.size()}; }
  void restore(const Mark& m) {
    next = m.next;
    counted = m.counted;
    hits.resize(m.hits);
  }
};

// One document's walk (the body, or a string's text read as JSON). Without a mapping it only
// writes the copy; with one it also cuts the findings to the strings and collects rewrites.
class Reader final : public json::WalkVisitor {
 public:
  Reader(std::string* held, int level, Mapping* mapping, json::WalkVisitor* observer = nullptr)
      : held_(held), level_(level), mapping_(mapping), observer_(observer) {}

  // For the first walk over the body itself: a string of the body that holds a document is read
  // straight from the body, all its levels in one pass, instead of being decoded and then read
  // level by level below; what that reader leaves (a text that is not a document, a form it
  // does not take) is read below as before, to the same copy.
  void read_nested_strings() { takes_strings_ = true; }

  std::optional<json::TakenString> take_string(std::string_view text, std::size_t begin,
                                               std::string& out, std::size_t at) override {
    // Only a document with escapes of its own is worth it: one whose strings hold no escape
    // (many tiny strings, say) decodes to itself and is left as the walk decodes it. A pair of
    // backslashes near the start (an escape of the document's own level) tells.
    if (!pair_near(text, begin)) return std::nullopt;
    return json::read_nested(text, begin, out, at, kMaxNesting);
  }

  void on_literal(json::Literal kind, std::uint32_t depth, bool member_value) override {
    if (observer_) observer_->on_literal(kind, depth, member_value);
  }

  std::size_t on_string(const json::StringEvent& event, std::string& out) override {
    if (observer_) observer_->on_string(event, out);
    if (event.taken) return event.out_end;
    // Most strings are neither JSON nor white space first: one byte tells.
    const char first = event.out_end > event.out_begin ? out[event.out_begin] : '\0';
    const bool maybe_container = first == '{' || first == '[' || first == ' ' || first == '\n' ||
                                 first == '\t' || first == '\r';
    // A text without a backslash decodes to itself, and so does every string in it: read as a
    // document it would leave the copy as it is. Only the second walk, which needs to know
    // where each of its strings stands, reads it.
    if (maybe_container && level_ < kMaxNesting && !event.key &&
        json::starts_like_document(event.text(out)) &&
        (mapping_ != nullptr || has_backslash(event.text(out)))) {
      // Read as a document: its own decoded copy takes the place of its text.
      std::string& held = held_[level_];
      held.assign(event.text(out));
      const Mark mark = mapping_ ? mapping_->mark() : Mark{};
      Reader inner(held_, level_ + 1, mapping_);
      json::WalkError error;
      if (const auto end = json::walk_into(held, out, event.out_begin, inner, error)) {
        if (mapping_ && !inner.rewrites_.empty()) {
          rewrites_.push_back({event.raw_begin, event.raw_end, inner.rewritten(held)});
        }
        return *end;
      }
      // Not JSON after all: its text as it was, and what the attempt mapped forgotten.
      held.copy(out.data() + event.out_begin, held.size());
      if (mapping_) mapping_->restore(mark);
    }
    if (mapping_) map(event, out);
    return event.out_end;
  }

  // The document `text` with this walk's rewrites applied.
  std::string rewritten(std::string_view text) const {
    std::string out;
    out.reserve(text.size() + 64);
    std::size_t kept = 0;
    for (const Rewrite& r : rewrites_) {
      out.append(text.substr(kept, r.begin - kept));
      append_json_string(out, r.value);
      kept = r.end;
    }
    out.append(text.substr(kept));
    return out;
  }

  const std::vector<Rewrite>& rewrites() const { return rewrites_; }

 private:
  // The findings that lie in the string.
  void map(const json::StringEvent& event, const std::string& out) {
    Mapping& m = *mapping_;
    const std::size_t begin = event.out_begin;
    const std::size_t end = event.out_end;
    while (m.next < m.findings.size() && m.findings[m.next].end <= begin) ++m.next;
    std::vector<Finding> local;
    for (std::size_t i = m.next; i < m.findings.size() && m.findings[i].begin < end; ++i) {
      const Finding& f = m.findings[i];
      const std::size_t b = std::max(f.begin, begin);
      const std::size_t e = std::min(f.end, end);
      if (b >= e) continue;
      if (i >= m.counted) {
        m.hits.push_back(f);
        m.counted = i + 1;
      }
      local.push_back({f.rule, b - begin, e - begin});
    }
    if (local.empty() || !m.redact) return;
    rewrites_.push_back({event.raw_begin, event.raw_end, redact(event.text(out), local)});
  }

  // Whether a pair of backslashes starts within kLookAhead bytes of `begin`. Strings come in
  // the order of the text, so what one search found (or found absent) serves the strings that
  // follow: the text is searched once in all, however many strings start like a document.
  bool pair_near(std::string_view text, std::size_t begin) {
    if (next_pair_ != std::string_view::npos && next_pair_ >= begin) {
      return next_pair_ - begin < kLookAhead;
    }
    // No pair starts before searched_to_ - 1 but the one passed.
    const std::size_t needed = std::min(text.size(), begin + kLookAhead + 1);
    if (searched_to_ >= needed) return false;
    // Searched a look-ahead further than needed: one search serves many short strings.
    const std::size_t from = std::max(begin, searched_to_ > 0 ? searched_to_ - 1 : 0);
    const std::size_t to = std::min(text.size(), needed + kLookAhead);
    const std::size_t found = text.substr(from, to - from).find("\\\\");
    if (found == std::string_view::npos) {
      next_pair_ = found;
      searched_to_ = to;
      return false;
    }
    next_pair_ = from + found;
    searched_to_ = next_pair_ + 2;
    return next_pair_ - begin < kLookAhead;
  }

  std::string* held_;  // one per level: the text of a string being read as a document
  int level_;
  std::size_t next_pair_ = std::string_view::npos;  // the first pair found searching ahead
  std::size_t searched_to_ = 0;                     // the text before this was searched
  Mapping* mapping_;
  json::WalkVisitor* observer_;
  std::vector<Rewrite> rewrites_;
};

// What a serving thread keeps from one body to the next.
struct Scratch {
  std::string copy;
  std::string held[kMaxNesting];

  void trim() {
    if (copy.capacity() > kKeepBytes) std::string().swap(copy);
    for (auto& h : held) {
      if (h.capacity() > kKeepBytes) std::string().swap(h);
    }
  }
};

}  // namespace

std::optional<std::size_t> inspect_body(const Scanner& scanner, Mode mode, std::string& body,
                                        Tally& tally, json::WalkVisitor* observer) {
  if (mode == Mode::Off) return 0;
  thread_local Scratch scratch;
  struct Trim {
    Scratch& s;
    ~Trim() { s.trim(); }
  } trim{scratch};

  scratch.copy.clear();
  Reader first(scratch.held, 0, nullptr, observer);
  first.read_nested_strings();
  json::WalkError error;
  if (!json::walk(body, scratch.copy, first, error)) return std::nullopt;
  const std::vector<Finding> findings = scanner.scan(scratch.copy);
  if (findings.empty()) return 0;

  Mapping mapping;
  mapping.findings = findings;
  mapping.redact = mode == Mode::Redact;
  scratch.copy.clear();
  Reader second(scratch.held, 0, &mapping);
  if (!json::walk(body, scratch.copy, second, error)) return std::nullopt;
  tally.add(mapping.hits);
  if (!second.rewrites().empty()) body = second.rewritten(body);
  return mapping.hits.size();
}

}  // namespace tollwick::secrets
