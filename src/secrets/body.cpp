// Two walks at most. The first writes the decoded copy, which the scanner reads in one pass;
// most bodies hold no secret and end there. Only when the scanner found something does a
// second walk write the same copy again (the same bytes at the same offsets), this time
// noting where each string stands in it, so that each finding is cut to the strings it lies
// in, counted, and in mode Redact written back into those strings.
#include "secrets/body.h"

#include <algorithm>
#include <vector>

#include "base/json_string.h"
#include "json/walk.h"

namespace tollwick::secrets {

namespace {

// Tool call arguments are JSON inside a JSON string; a client may nest one level more (a tool
// that takes a JSON document as text). Deeper than this, a string is scanned as text.
constexpr int kMaxNesting = 4;

// Past this, a thread's buffers are given back after the body instead of kept for the next.
constexpr std::size_t kKeepBytes = 4u << 20;

bool looks_like_container(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && (text[first] == '{' || text[first] == '[');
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

  void on_literal(json::Literal kind, std::uint32_t depth, bool member_value) override {
    if (observer_) observer_->on_literal(kind, depth, member_value);
  }

  void on_string(const json::StringEvent& event, std::string& out) override {
    if (observer_) observer_->on_string(event, out);
    if (level_ < kMaxNesting && !event.key &&
        looks_like_container(std::string_view(out).substr(event.out_begin))) {
      // Read as a document: its own decoded copy takes the place of its text.
      std::string& held = held_[level_];
      held.assign(out, event.out_begin);
      out.resize(event.out_begin);
      const Mark mark = mapping_ ? mapping_->mark() : Mark{};
      Reader inner(held_, level_ + 1, mapping_);
      json::WalkError error;
      if (json::walk(held, out, inner, error)) {
        if (mapping_ && !inner.rewrites_.empty()) {
          rewrites_.push_back({event.raw_begin, event.raw_end, inner.rewritten(held)});
        }
        return;
      }
      // Not JSON after all: its text as it was, and what the attempt mapped forgotten.
      out.resize(event.out_begin);
      out.append(held);
      if (mapping_) mapping_->restore(mark);
    }
    if (mapping_) map(event, out);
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
  // The findings that lie in the string now at the end of `out`.
  void map(const json::StringEvent& event, const std::string& out) {
    Mapping& m = *mapping_;
    const std::size_t begin = event.out_begin;
    const std::size_t end = out.size();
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
    rewrites_.push_back(
        {event.raw_begin, event.raw_end, redact(std::string_view(out).substr(begin), local)});
  }

  std::string* held_;  // one per level: the text of a string being read as a document
  int level_;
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
