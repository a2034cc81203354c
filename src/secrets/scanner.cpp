// One pass of the shared database over the text reports candidate match ends (no start of
// match: asking Hyperscan for it on every pattern makes the pass an order of magnitude
// slower); each candidate then goes to its rule's confirming check, which reads only the few
// bytes around it. Custom patterns have no hand-written check, so a text in which one of them
// matched gets a second pass of a small start-of-match database holding only those patterns.
#include "secrets/scanner.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>

#include "secrets/database.h"
#include "secrets/rules.h"

namespace tollwick::secrets {

namespace {

constexpr std::string_view kGenericRule = "generic-secret";

// No trigger has a confirming check here: the match comes from a custom pattern.
struct TriggerEntry {
  std::size_t rule = 0;  // index into the scanner's rule names, which is its rank
  detail::Confirm confirm = nullptr;
};

struct RawFinding {
  std::size_t rule;
  std::size_t begin;
  std::size_t end;
};

struct Candidate {
  unsigned id;
  unsigned long long from;  // 0 unless the database reports starts
  unsigned long long to;
};

struct Collector {
  std::vector<Candidate> candidates;
  bool out_of_memory = false;
};

// Called by Hyperscan for each match; an exception must not cross its C frames, so a failed
// allocation stops the scan and is rethrown by the caller.
int collect(unsigned id, unsigned long long from, unsigned long long to, unsigned, void* context) {
  auto* c = static_cast<Collector*>(context);
  try {
    c->candidates.push_back({id, from, to});
  } catch (const std::bad_alloc&) {
    c->out_of_memory = true;
    return 1;
  }
  return 0;
}

// A scratch space per thread, grown (hs_alloc_scratch) to fit each scanner the thread uses, so
// one scratch serves them all; `fitted_for` avoids re-checking the fit on every scan.
struct ThreadScratch {
  hs_scratch_t* scratch = nullptr;
  std::uint64_t fitted_for = 0;  // the id of the scanner it was last fitted to; 0 for none

  ThreadScratch() = default;
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ~ThreadScratch() {
    if (scratch != nullptr) hs_free_scratch(scratch);
  }
};

void fit(hs_scratch_t** scratch, const hs_database_t* db) {
  const hs_error_t rc = hs_alloc_scratch(db, scratch);
  if (rc == HS_NOMEM) throw std::bad_alloc();
  if (rc != HS_SUCCESS) throw std::logic_error("hs_alloc_scratch failed");
}

void run(const hs_database_t* db, std::string_view text, hs_scratch_t* scratch, Collector& out) {
  const hs_error_t rc =
      hs_scan(db, text.data(), static_cast<unsigned>(text.size()), 0, scratch, collect, &out);
  if (out.out_of_memory) throw std::bad_alloc();
  if (rc != HS_SUCCESS) throw std::logic_error("hs_scan failed");
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

std::atomic<std::uint64_t> next_scanner_id{1};

// Custom rule names, kept for the whole run so that a finding's name never dangles, whatever
// happens to the scanner that made it. Built-in names are literals. Never destroyed, so that
// threads still scanning during process exit see valid names.
std::string_view intern(std::string_view name) {
  static std::mutex mutex;
  static auto* names = new std::set<std::string, std::less<>>();
  std::lock_guard lock(mutex);
  return *names->emplace(name).first;
}

}  // namespace

struct Scanner::Impl {
  std::uint64_t id = next_scanner_id.fetch_add(1);
  std::vector<std::string_view> rules;  // by rank: literals and interned names
  std::vector<TriggerEntry> triggers;   // by pattern id
  detail::Database database;
  detail::Database custom_database;  // custom patterns with start of match; ids are rule ranks
  std::vector<std::string> allow;

  hs_scratch_t* scratch() const {
    thread_local ThreadScratch mine;
    if (mine.fitted_for != id) {
      fit(&mine.scratch, database.get());
      if (custom_database) fit(&mine.scratch, custom_database.get());
      mine.fitted_for = id;
    }
    return mine.scratch;
  }

  std::size_t longest_marker = 0;  // "[REDACTED:" + the longest rule name + "]"

  // Whether [begin, end) lies within a redaction marker: a text that went through the gate
  // once (an assistant's reply quoting a redacted message comes back in the next request's
  // history) must not be reported again. Only an exact "[REDACTED:{name}]" naming one of this
  // scanner's rules is a marker: anything else between the brackets ("[REDACTED:AKIA...]", an
  // unknown name, a marker never closed) is text like any other.
  bool in_marker(std::string_view text, std::size_t begin, std::size_t end) const {
    // The search stays within one marker's length of the finding: a text with many findings
    // and no marker must not be read again for each. A marker holds no "[", so the last
    // opening at or before the finding's start is the only one that can hold it.
    constexpr std::string_view kMarker = "[REDACTED:";
    const std::size_t from = begin > longest_marker ? begin - longest_marker : 0;
    const std::size_t found = text.substr(from, begin + kMarker.size() - from).rfind(kMarker);
    if (found == std::string_view::npos) return false;
    const std::size_t name = from + found + kMarker.size();
    const std::size_t close = text.substr(name, longest_marker - kMarker.size()).find(']');
    if (close == std::string_view::npos || end > name + close + 1) return false;
    return std::find(rules.begin(), rules.end(), text.substr(name, close)) != rules.end();
  }

  // Whether [begin, end) lies within an occurrence of an allowed text, or within a redaction
  // marker.
  bool allowed(std::string_view text, std::size_t begin, std::size_t end) const {
    if (in_marker(text, begin, end)) return true;
    for (const auto& a : allow) {
      if (a.size() < end - begin) continue;
      const std::size_t from = end > a.size() ? end - a.size() : 0;
      const std::size_t to = std::min(text.size(), begin + a.size());
      if (text.substr(from, to - from).find(a) != std::string_view::npos) return true;
    }
    return false;
  }
};

Scanner::Scanner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;
Scanner::~Scanner() = default;

tl::expected<Scanner, ConfigError> Scanner::create(const Options& options) {
  if (hs_valid_platform() != HS_SUCCESS) {
    return tl::unexpected(ConfigError::validation(
        "secrets: the pattern engine needs a processor with SSSE3, which this one lacks"));
  }
  auto custom = check_options(options);
  if (!custom) return tl::unexpected(custom.error());

  auto impl = std::make_unique<Impl>();
  const auto enabled = [&](std::string_view rule) {
    return std::find(options.disabled_rules.begin(), options.disabled_rules.end(), rule) ==
           options.disabled_rules.end();
  };
  const auto rank_of = [&](std::string_view rule) {
    auto it = std::find(impl->rules.begin(), impl->rules.end(), rule);
    if (it == impl->rules.end()) it = impl->rules.insert(impl->rules.end(), rule);
    return static_cast<std::size_t>(it - impl->rules.begin());
  };
  // Ranks: the built-in rules in their table order, the custom rules just before the generic
  // assignment rule, which names a merged finding only when nothing more specific found it.
  for (const auto& t : detail::builtin_triggers()) {
    if (t.rule != kGenericRule && enabled(t.rule)) rank_of(t.rule);
  }
  for (const auto& c : *custom) rank_of(intern(c.name));
  if (enabled(kGenericRule)) rank_of(kGenericRule);

  std::vector<detail::Pattern> patterns;
  for (const auto& t : detail::builtin_triggers()) {
    if (!enabled(t.rule)) continue;
    const auto id = static_cast<unsigned>(impl->triggers.size());
    impl->triggers.push_back({rank_of(t.rule), t.confirm});
    patterns.push_back({t.pattern, t.flags, id});
  }
  std::vector<detail::Pattern> custom_patterns;
  for (const auto& c : *custom) {
    const auto id = static_cast<unsigned>(impl->triggers.size());
    impl->triggers.push_back({rank_of(c.name), nullptr});
    patterns.push_back({c.regex.c_str(), 0, id});
    custom_patterns.push_back(
        {c.regex.c_str(), HS_FLAG_SOM_LEFTMOST, static_cast<unsigned>(rank_of(c.name))});
  }
  if (!patterns.empty()) {
    auto db = detail::compile(patterns);
    if (!db) {
      return tl::unexpected(ConfigError::validation("secrets: the rules do not compile together: " +
                                                    db.error().message));
    }
    impl->database = std::move(*db);
  }
  if (!custom_patterns.empty()) {
    auto db = detail::compile(custom_patterns);
    if (!db) {
      return tl::unexpected(ConfigError::validation(
          "secrets: the custom patterns do not compile together: " + db.error().message));
    }
    impl->custom_database = std::move(*db);
  }
  for (const auto& name : impl->rules) {
    impl->longest_marker = std::max(impl->longest_marker, name.size() + 11);
  }
  for (const auto& a : options.allow) {
    if (!a.empty()) impl->allow.push_back(a);
  }
  return Scanner(std::move(impl));
}

std::vector<Finding> Scanner::scan(std::string_view text) const {
  const Impl& impl = *impl_;
  if (!impl.database || text.empty()) return {};
  if (text.size() > std::numeric_limits<unsigned>::max()) {
    throw std::length_error("secrets: a text of 4 GiB or more cannot be scanned");
  }
  hs_scratch_t* scratch = impl.scratch();
  Collector collector;
  run(impl.database.get(), text, scratch, collector);
  if (collector.candidates.empty()) return {};

  std::vector<RawFinding> raw;
  bool custom_matched = false;
  for (const auto& c : collector.candidates) {
    const TriggerEntry& trigger = impl.triggers[c.id];
    if (trigger.confirm == nullptr) {
      custom_matched = true;
      continue;
    }
    if (auto span = trigger.confirm(text, static_cast<std::size_t>(c.to))) {
      raw.push_back({trigger.rule, span->begin, span->end});
    }
  }
  if (custom_matched) {
    Collector spans;
    run(impl.custom_database.get(), text, scratch, spans);
    for (const auto& c : spans.candidates) {
      raw.push_back({c.id, static_cast<std::size_t>(c.from), static_cast<std::size_t>(c.to)});
    }
  }

  // Whole UTF-8 characters only, so that a redacted text stays valid UTF-8 (a custom pattern
  // may stop inside a character). A sequence has at most three continuation bytes.
  for (auto& f : raw) {
    for (int i = 0; i < 3 && f.begin > 0 && is_continuation(text[f.begin]); ++i) --f.begin;
    for (int i = 0; i < 3 && f.end < text.size() && is_continuation(text[f.end]); ++i) ++f.end;
  }
  std::erase_if(raw, [&](const RawFinding& f) { return impl.allowed(text, f.begin, f.end); });
  std::sort(raw.begin(), raw.end(), [](const RawFinding& a, const RawFinding& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.rule < b.rule;
  });

  std::vector<Finding> out;
  std::size_t rank = 0;
  for (const auto& f : raw) {
    if (!out.empty() && f.begin < out.back().end) {
      out.back().end = std::max(out.back().end, f.end);
      if (f.rule < rank) {
        rank = f.rule;
        out.back().rule = impl.rules[rank];
      }
      continue;
    }
    rank = f.rule;
    out.push_back({impl.rules[rank], f.begin, f.end});
  }
  return out;
}

Scanner::Footprint Scanner::footprint() const {
  Footprint out;
  for (const auto* db : {impl_->database.get(), impl_->custom_database.get()}) {
    std::size_t size = 0;
    if (db != nullptr && hs_database_size(db, &size) == HS_SUCCESS) out.database_bytes += size;
  }
  // A scratch of its own, sized for this scanner alone (a thread's grows to fit every scanner
  // it used).
  hs_scratch_t* scratch = nullptr;
  for (const auto* db : {impl_->database.get(), impl_->custom_database.get()}) {
    if (db != nullptr) fit(&scratch, db);
  }
  if (scratch != nullptr) {
    hs_scratch_size(scratch, &out.scratch_bytes);
    hs_free_scratch(scratch);
  }
  return out;
}

std::vector<std::string_view> Scanner::rule_names() const {
  return {impl_->rules.begin(), impl_->rules.end()};
}

}  // namespace tollwick::secrets
