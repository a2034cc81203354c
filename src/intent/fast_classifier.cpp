#include "intent/fast_classifier.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <queue>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "types/text.h"

namespace tollwick::intent {
namespace {

struct KeywordGroup {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::vector<std::string_view> keywords;  // in test order
};

// The groups in precedence order. Trailing blanks are part of the keywords ("ls " does not
// match "ls" at the end of a line).
const std::array<KeywordGroup, 8>& keyword_groups() {
  static const std::array<KeywordGroup, 8> groups = {{
      {Intent::Shell,
       0.8f,
       "Matched shell-related keywords",
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
        "search for", "look for", "run ", "execute ", "build", "compile", "test"}},
      {Intent::Meta,
       0.9f,
       "Matched meta-question keywords",
       {"who are you", "what are you", "about you", "your name", "your capabilities",
        "limitations"}},
      {Intent::SimpleCode,
       0.7f,
       "Matched simple code keywords",
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ",
        "one-liner", "shorten", "simplify"}},
      {Intent::Debug,
       0.75f,
       "Matched debug/error keywords",
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working",
        "why is it", "debug"}},
      {Intent::Vision,
       0.8f,
       "Matched vision-related keywords",
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached",
        "see the"}},
      {Intent::Review,
       0.7f,
       "Matched review/analysis keywords",
       {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {Intent::Architecture,
       0.7f,
       "Matched architecture/design keywords",
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature",
        "implement", "plan "}},
      {Intent::Exploration,
       0.7f,
       "Matched exploration/understanding keywords",
       {"how does", "how does this work", "where is", "find where", "understand", "explain",
        "document", "show me the"}},
  }};
  return groups;
}

IntentClassification unknown(std::string_view reasoning) {
  return IntentClassification{Intent::Unknown, 0.3f, std::string(reasoning), std::nullopt};
}

// All keywords of all groups in one Aho-Corasick automaton, run as a table-driven DFA over
// the message bytes: one pass finds the earliest group with any keyword in the text, whatever
// the text's size, instead of one search per keyword (75 passes over up to 2 MiB).
//
// It reads the message as its lower-cased form without building it. Only ASCII bytes can
// match (every keyword is ASCII), so:
//  - ASCII capitals are folded into their small letters by the byte-class table;
//  - every other character lowers to one or more non-ASCII bytes, which match nothing, so
//    any byte from 0x80 up simply breaks a match, exactly as its lowered form would;
//  - the two characters whose lower-case form holds ASCII letters (KELVIN SIGN -> "k",
//    CAPITAL I WITH DOT ABOVE -> "i" + combining dot) are rewritten before the scan.
// The tests check this against lower-casing with ICU followed by plain substring search.
class KeywordAutomaton {
 public:
  static constexpr int kNoGroup = 0xFF;

  explicit KeywordAutomaton(const std::array<KeywordGroup, 8>& groups) {
    // Byte classes: one per byte used in a keyword, class 0 for every other byte.
    std::array<int, 256> cls{};
    int classes = 1;
    std::size_t longest = 0;
    for (const KeywordGroup& group : groups) {
      for (std::string_view keyword : group.keywords) {
        longest = std::max(longest, keyword.size());
        for (unsigned char c : keyword) {
          if (c >= 'A' && c <= 'Z') throw std::logic_error("keywords are lower case");
          if (cls[c] == 0) cls[c] = classes++;
        }
      }
    }
    for (int c = 'A'; c <= 'Z'; ++c)
      cls[static_cast<std::size_t>(c)] = cls[static_cast<std::size_t>(c + 32)];
    classes_ = static_cast<std::uint32_t>(classes);
    longest_ = longest;

    // The trie, with the best (smallest) group ending at each node.
    std::vector<std::vector<int>> next(1, std::vector<int>(classes_, -1));
    std::vector<int> group(1, kNoGroup);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::string_view keyword : groups[g].keywords) {
        int node = 0;
        for (unsigned char c : keyword) {
          int& child = next[static_cast<std::size_t>(node)][static_cast<std::size_t>(cls[c])];
          if (child < 0) {
            child = static_cast<int>(next.size());
            next.emplace_back(classes_, -1);
            group.push_back(kNoGroup);
          }
          node = next[static_cast<std::size_t>(node)][static_cast<std::size_t>(cls[c])];
        }
        group[static_cast<std::size_t>(node)] =
            std::min(group[static_cast<std::size_t>(node)], static_cast<int>(g));
      }
    }
    // Failure links in breadth-first order turn the trie into a complete DFA; a node's group
    // also covers every keyword that ends as a suffix of its path.
    const std::size_t nodes = next.size();
    std::vector<int> fail(nodes, 0);
    std::queue<int> queue;
    for (std::uint32_t c = 0; c < classes_; ++c) {
      int& child = next[0][c];
      if (child < 0) {
        child = 0;
      } else {
        queue.push(child);
      }
    }
    while (!queue.empty()) {
      const auto u = static_cast<std::size_t>(queue.front());
      queue.pop();
      group[u] = std::min(group[u], group[static_cast<std::size_t>(fail[u])]);
      for (std::uint32_t c = 0; c < classes_; ++c) {
        int& v = next[u][c];
        const int via_fail = next[static_cast<std::size_t>(fail[u])][c];
        if (v < 0) {
          v = via_fail;
        } else {
          fail[static_cast<std::size_t>(v)] = via_fail;
          queue.push(v);
        }
      }
    }

    // Number the states so that every state that ends a keyword has bit 15 set in its
    // premultiplied number (state * classes): the scan tests four states with one OR.
    std::vector<std::uint32_t> id(nodes);
    std::uint32_t plain = 0;
    std::uint32_t matching = (kMatchBit + classes_ - 1) / classes_;
    for (std::size_t u = 0; u < nodes; ++u) {
      id[u] = group[u] == kNoGroup ? plain++ : matching++;
    }
    if (plain * classes_ > kMatchBit || matching * classes_ > 0x10000u) {
      throw std::logic_error("keyword automaton too large");
    }
    for (std::size_t b = 0; b < 256; ++b) class_of_[b] = static_cast<std::uint16_t>(cls[b]);
    delta_.assign(static_cast<std::size_t>(matching) * classes_, 0);
    group_of_.assign(matching, kNoGroup);
    for (std::size_t u = 0; u < nodes; ++u) {
      group_of_[id[u]] = static_cast<std::uint8_t>(group[u]);
      for (std::uint32_t c = 0; c < classes_; ++c) {
        delta_[id[u] * classes_ + c] =
            static_cast<std::uint16_t>(id[static_cast<std::size_t>(next[u][c])] * classes_);
      }
    }
  }

  // The smallest group with a keyword in `text` (read as described above the class, the two
  // special characters already rewritten), or kNoGroup.
  int best_group(std::string_view text) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (n < kWalks * kMinPart) return walk(0, p, n, kNoGroup);
    // Independent walks over equal parts of the text keep the CPU busy while each walk waits
    // for its table loads (eight measured faster than four). Each walk runs on into the next
    // part far enough to finish a keyword that starts in its own.
    int best = kNoGroup;
    const std::size_t part = n / kWalks;
    std::array<std::uint32_t, kWalks> s{};
    std::array<const unsigned char*, kWalks> q{};
    for (std::size_t k = 0; k < kWalks; ++k) q[k] = p + k * part;
    for (std::size_t j = 0; j < part; ++j) {
      std::uint32_t any = 0;
      for (std::size_t k = 0; k < kWalks; ++k) {
        s[k] = delta_[s[k] + class_of_[q[k][j]]];
        any |= s[k];
      }
      if (any & kMatchBit) [[unlikely]] {
        for (std::uint32_t state : s) best = std::min(best, group_at(state));
        if (best == 0) return best;
      }
    }
    // Every walk but the last finishes the keywords it started; the last takes the rest.
    const std::size_t tail = longest_ - 1;
    for (std::size_t k = 0; k + 1 < kWalks; ++k) {
      const unsigned char* from = q[k + 1];
      const auto left = static_cast<std::size_t>(p + n - from);
      best = walk(s[k], from, std::min(tail, left), best);
      if (best == 0) return best;
    }
    return walk(s[kWalks - 1], q[kWalks - 1] + part, n - kWalks * part, best);
  }

 private:
  static constexpr std::uint32_t kMatchBit = 0x8000;
  static constexpr std::size_t kWalks = 8;
  static constexpr std::size_t kMinPart = 256;

  int group_at(std::uint32_t state) const {
    return (state & kMatchBit) ? group_of_[state / classes_] : kNoGroup;
  }

  // One walk from `state` over `n` bytes: the smaller of `best` and the best group found;
  // stops early once group 0 is found.
  int walk(std::uint32_t state, const unsigned char* p, std::size_t n, int best) const {
    for (std::size_t i = 0; i < n; ++i) {
      state = delta_[state + class_of_[p[i]]];
      if (state & kMatchBit) [[unlikely]] {
        best = std::min(best, group_at(state));
        if (best == 0) return best;
      }
    }
    return best;
  }

  std::array<std::uint16_t, 256> class_of_{};
  std::uint32_t classes_ = 0;
  std::size_t longest_ = 0;
  std::vector<std::uint16_t> delta_;    // [premultiplied state + class] -> premultiplied state
  std::vector<std::uint8_t> group_of_;  // [state] -> best group ending there, or kNoGroup
};

const KeywordAutomaton& keyword_automaton() {
  static const KeywordAutomaton automaton(keyword_groups());
  return automaton;
}

constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";   // lowers to "k"
constexpr std::string_view kCapitalIWithDot = "\xC4\xB0";  // lowers to "i" U+0307
constexpr std::string_view kCapitalIWithDotLowered = "i\xCC\x87";

bool has_ascii_lowering_char(std::string_view text) {
  return text.find(kKelvinSign) != std::string_view::npos ||
         text.find(kCapitalIWithDot) != std::string_view::npos;
}

// `text` with the two special characters replaced by their lower-case forms.
std::string rewrite_ascii_lowering_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, kKelvinSign.size(), kKelvinSign) == 0) {
      out.push_back('k');
      i += kKelvinSign.size();
    } else if (text.compare(i, kCapitalIWithDot.size(), kCapitalIWithDot) == 0) {
      out += kCapitalIWithDotLowered;
      i += kCapitalIWithDot.size();
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace

MessageContent lowered_content(const MessageContent& content) {
  if (content.is_text()) return MessageContent(to_lower(content.text()));
  std::vector<ContentPart> parts = content.parts();
  for (ContentPart& part : parts) {
    if (part.kind == ContentPart::Kind::Text) part.text = to_lower(part.text);
  }
  return MessageContent(std::move(parts));
}

const ChatMessage* last_user_message(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) return &*it;
  }
  return nullptr;
}

IntentClassification FastClassifier::classify_fast(const std::vector<ChatMessage>& messages) {
  const ChatMessage* message = last_user_message(messages);
  if (message == nullptr || message->content.empty()) return unknown("No user message found");
  // The text parts joined by line feeds; a plain text is read in place. Joining before or
  // after lower-casing gives the same text: the line feed ends every case context.
  std::string joined;
  std::string_view text;
  if (message->content.is_text()) {
    text = message->content.text();
  } else {
    joined = message->content.text_content();
    text = joined;
  }
  std::string rewritten;
  if (has_ascii_lowering_char(text)) {
    rewritten = rewrite_ascii_lowering_chars(text);
    text = rewritten;
  }
  const int best = keyword_automaton().best_group(text);
  if (best != KeywordAutomaton::kNoGroup) {
    const KeywordGroup& group = keyword_groups()[static_cast<std::size_t>(best)];
    return IntentClassification{group.intent, group.confidence, std::string(group.reasoning),
                                std::nullopt};
  }
  return unknown("No patterns matched, using default");
}

}  // namespace tollwick::intent
