// False positives: with every built-in rule enabled and nothing allowed, the scanner reports
// nothing on a corpus of ordinary code and text that every Debian machine with the build
// dependencies has: every file under /usr/include (the C, C++, Boost, OpenSSL, ICU, ...
// headers) and the Python standard library's sources. Each file is scanned as one text, the
// way a code assistant sends a file in a message.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "secrets/scanner.h"
#include "secrets/testing/synthetic.h"

namespace tollwick::secrets {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/include", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) files.push_back(it->path());
  }
  for (const auto& lib : fs::directory_iterator("/usr/lib", ec)) {
    if (!lib.path().filename().string().starts_with("python3.")) continue;
    for (auto it = fs::recursive_directory_iterator(lib.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      // Third-party packages are not the standard library.
      if (path.find("site-packages") != std::string::npos ||
          path.find("dist-packages") != std::string::npos) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file(ec) && it->path().extension() == ".py") files.push_back(it->path());
    }
  }
  return files;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SecretCorpus, OrdinaryCodeAndTextGiveNoFinding) {
  const auto scanner = Scanner::create({});
  ASSERT_TRUE(scanner.has_value());
  const auto files = corpus_files();
  std::size_t bytes = 0;
  std::size_t reported = 0;
  for (const auto& file : files) {
    const std::string text = read(file);
    bytes += text.size();
    for (const auto& f : scanner->scan(text)) {
      // Where, never what: a real secret on this machine must not end up in a test log.
      if (++reported <= 20) {
        ADD_FAILURE() << f.rule << " at bytes [" << f.begin << ", " << f.end << ") of " << file;
      }
    }
  }
  std::cout << "corpus: " << files.size() << " files, " << bytes << " bytes\n";
  EXPECT_EQ(reported, 0u);
  // The build dependencies alone (Boost, the C++ library, OpenSSL, ICU) put well over 100 MB
  // of headers there; far less means the corpus was not found, and the test proves nothing.
  EXPECT_GT(files.size(), 10000u);
  EXPECT_GT(bytes, 100u * 1000 * 1000);
}

// The same scan finds a secret planted in the middle of a corpus file: the corpus test cannot
// pass because the scanner finds nothing at all.
TEST(SecretCorpus, APlantedSecretIsFound) {
  const auto scanner = Scanner::create({});
  ASSERT_TRUE(scanner.has_value());
  std::string text = read("/usr/include/stdio.h");
  ASSERT_GT(text.size(), 1000u);
  std::mt19937_64 rng(99);
  for (const auto& s : testing::samples(rng)) {
    SCOPED_TRACE(s.rule + ", " + s.form);
    const std::size_t line = text.find('\n', text.size() / 2) + 1;
    const std::string planted = text.substr(0, line) + s.text + "\n" + text.substr(line);
    const auto found = scanner->scan(planted);
    const std::vector<Finding> expected = {Finding{s.rule, line + s.begin, line + s.end}};
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace tollwick::secrets
