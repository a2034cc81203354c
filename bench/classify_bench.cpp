// Keyword classification and context compression of one 2 MiB user message: the per-request
// cost of the pure stages at the body size limit.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intent/fast_classifier.h"
#include "pipeline/stages.h"
#include "types/text.h"

namespace {

using tollwick::ChatMessage;
using tollwick::Intent;
using tollwick::MessageContent;
using tollwick::MessageRole;

constexpr std::size_t kSize = 2 * 1024 * 1024;

// Code-like lines built from words that hold no keyword, so the classifier has to try every
// keyword over the whole text (its worst case).
std::string ascii_text(std::size_t size) {
  static const char* const words[] = {"const",   "auto",   "value",    "return", "std::vector<int>",
                                      "node",    "Tree",   "hash_map", "Key",    "item",
                                      "index",   "while",  "if",       "else",   "{",
                                      "}",       "=",      "+",        "0x1F",   "size",
                                      "payload", "Buffer", "offset",   "span",   "queue",
                                      "->"};
  std::string text;
  // The loop can pass size by at most one word and its separator, and the longest word has 16
  // bytes, so 64 spare bytes avoid a reallocation.
  text.reserve(size + 64);
  unsigned state = 1;
  std::size_t column = 0;
  while (text.size() < size) {
    // A linear congruential generator that relies on unsigned wrap-around. The index comes from
    // bit 16 upwards because the low bits of such a generator repeat after very short cycles.
    state = state * 1103515245u + 12345u;
    const char* word = words[(state >> 16) % (sizeof words / sizeof *words)];
    text += word;
    // Counts the word and its separator. At column 70, "node" brings it to 75, which is over 72,
    // so the line ends there.
    column += std::char_traits<char>::length(word) + 1;
    if (column > 72) {
      text += '\n';
      column = 0;
    } else {
      text += ' ';
    }
  }
  // Cuts the overshoot, perhaps inside a word, so that the result has exactly size bytes.
  text.resize(size);
  return text;
}

// ASCII text with a few accented words on every line ("Café naïve Ünïcode"), still no keyword.
std::string mixed_text(std::size_t size) {
  std::string text;
  const std::string ascii = ascii_text(size);
  std::size_t start = 0;
  while (start < ascii.size() && text.size() < size) {
    const std::size_t end = ascii.find('\n', start);
    // Copies the line without its line feed, which the accented suffix supplies again. The last
    // piece may have no line feed, and npos then takes all that is left.
    text.append(ascii, start, end == std::string::npos ? std::string::npos : end - start);
    // The c is written as \x63 because a hex escape takes in every hex digit after it: a plain c
    // following \xAF would become part of that escape.
    text += " Caf\xC3\xA9 na\xC3\xAFve \xC3\x9Cn\xC3\xAF\x63ode\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Each line feed has been replaced by 24 bytes, so the text is at least size long here and
  // resize shortens it without padding.
  text.resize(size);
  return text;
}

// Greek and Cyrillic prose: almost every byte goes through ICU.
std::string non_ascii_text(std::size_t size) {
  static const char* const words[] = {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
                                      "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82",
                                      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
                                      "\xD0\xBC\xD0\xB8\xD1\x80",
                                      "\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB5",
                                      "\xCE\x9A\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5"};
  std::string text;
  text.reserve(size + 64);
  unsigned state = 7;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += words[(state >> 16) % (sizeof words / sizeof *words)];
    // Different bits of the same draw end a sentence after about one word in eleven.
    text += (state >> 8) % 11 == 0 ? ".\n" : " ";
  }
  // Cut at a character boundary.
  std::size_t n = size;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // The characters outside ASCII take two bytes here, so n has moved back by one at most. The
  // result can be a byte shorter than asked, which is why callers count text.size().
  text.resize(n);
  return text;
}

// Puts the text in a user message behind a short system message. It is taken by value and moved
// in, so a caller's own string stays usable.
std::vector<ChatMessage> conversation(std::string text) {
  std::vector<ChatMessage> messages(2);
  messages[0].role = MessageRole::System;
  messages[0].content = MessageContent("You are helpful.");
  messages[1].role = MessageRole::User;
  messages[1].content = MessageContent(std::move(text));
  return messages;
}

void run_classify(benchmark::State& state, const std::string& text, Intent expected) {
  const auto messages = conversation(text);
  // One untimed call checks the answer first. If the intent differs, the benchmark is reported as
  // an error instead of timing the wrong path.
  if (tollwick::intent::FastClassifier::classify_fast(messages).intent != expected) {
    state.SkipWithError("unexpected classification");
    return;
  }
  for (auto _ : state) {
    auto result = tollwick::intent::FastClassifier::classify_fast(messages);
    benchmark::DoNotOptimize(result);
  }
  // Counts the user text alone; the short system message is left out of the rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ClassifyAsciiNoMatch(benchmark::State& state) {
  run_classify(state, ascii_text(kSize), Intent::Unknown);
}
void BM_ClassifyAsciiLastKeywordAtEnd(benchmark::State& state) {
  // The filler holds no keyword, so Exploration has to come from the phrase at the very end. Its
  // mixed case also means that the match must ignore case.
  std::string text = ascii_text(kSize - 16);
  text += "\nSHOW ME THE code";
  run_classify(state, text, Intent::Exploration);
}
void BM_ClassifyMixedNoMatch(benchmark::State& state) {
  run_classify(state, mixed_text(kSize), Intent::Unknown);
}
void BM_ClassifyNonAsciiNoMatch(benchmark::State& state) {
  run_classify(state, non_ascii_text(kSize), Intent::Unknown);
}

// Lowers the same text that BM_ClassifyAsciiNoMatch classifies, so the two times can be compared.
// The returned string is destroyed within each iteration and its release is timed too.
void BM_ToLowerAscii(benchmark::State& state) {
  const std::string text = ascii_text(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(tollwick::to_lower(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_ToLowerMixed(benchmark::State& state) {
  const std::string text = mixed_text(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(tollwick::to_lower(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
void BM_ToLowerNonAscii(benchmark::State& state) {
  const std::string text = non_ascii_text(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(tollwick::to_lower(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A 2 MiB paste of ~29,000 lines cut to the default 20, and one of 20 long lines kept whole.
void BM_CompressMessagesTruncated(benchmark::State& state) {
  // The conversation and the compressor are built before the loop and are const, so each iteration
  // starts from the same uncut text.
  const auto messages = conversation(ascii_text(kSize));
  const tollwick::pipeline::ContextCompressor compressor{tollwick::TextCompressionConfig{}};
  for (auto _ : state) benchmark::DoNotOptimize(compressor.compress_messages(messages));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
void BM_CompressMessagesUnderLimit(benchmark::State& state) {
  std::string text;
  // 2097152 / 20 is 104857 in integer division, so a line is 104856 letters plus its line feed.
  // Twenty of them make 2097140 bytes, slightly under kSize, hence text.size() in the rate below.
  const std::string line(kSize / 20 - 1, 'x');
  for (int i = 0; i < 20; ++i) text += line + "\n";
  const auto messages = conversation(text);
  const tollwick::pipeline::ContextCompressor compressor{tollwick::TextCompressionConfig{}};
  for (auto _ : state) benchmark::DoNotOptimize(compressor.compress_messages(messages));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Registration happens during static initialisation, before main runs, which is why these lines
// can stand inside the unnamed namespace.
BENCHMARK(BM_ClassifyAsciiNoMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyAsciiLastKeywordAtEnd)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyMixedNoMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyNonAsciiNoMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToLowerAscii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToLowerMixed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToLowerNonAscii)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompressMessagesTruncated)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompressMessagesUnderLimit)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, so it has to stay outside the namespace.
BENCHMARK_MAIN();
