// Finding and reading the configuration file: the candidate search with its environment
// variables, file errors, and no fall-through once a candidate exists.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/load.h"
#include "log/testing/capture.h"

namespace tollwick {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh temporary working directory with HOME and XDG_CONFIG_HOME under
// the test's control, and restores both afterwards.
class ConfigLoad : public ::testing::Test {
 protected:
  // Each test depends on this order: the old directory and variables are recorded before they are
  // changed, because TearDown puts back whatever was recorded here.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // mkdtemp overwrites the six trailing X characters in place, so this has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/tollwick-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Config::load looks for the relative path "config/default.yaml", so the working directory
    // decides whether that fallback exists. A fresh one starts without it.
    fs::current_path(dir_);
    save("HOME", old_home_);
    save("XDG_CONFIG_HOME", old_xdg_);
    home_ = dir_ / "home";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    // Leave the temporary directory before deleting it; otherwise the next SetUp would ask for a
    // current path that no longer exists.
    fs::current_path(old_cwd_);
    restore("HOME", old_home_);
    restore("XDG_CONFIG_HOME", old_xdg_);
    std::error_code ec;
    // The error_code overload reports a failed cleanup through ec instead of throwing.
    fs::remove_all(dir_, ec);
  }

  // Copies the value, since a later setenv may invalidate the pointer getenv returned. An unset
  // variable leaves the slot empty, which restore turns back into unset rather than into an empty
  // string.
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      setenv(name, slot->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  static void write(const fs::path& p, const std::string& text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a test loads it.
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path old_cwd_;
  fs::path dir_;
  fs::path home_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

TEST_F(ConfigLoad, GivenPathIsUsedWithoutANote) {
  write("mine.yaml", "llm:\n  model: given\n");
  write("config/default.yaml", "llm:\n  model: fallback\n");
  // The capture has to exist before the load it observes. An empty event list then shows that load
  // returned at its first check, ahead of both fallback notes.
  log::LogCapture capture;
  auto c = Config::load("mine.yaml");
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(c->llm.model, "given");
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(ConfigLoad, FallsBackToTheDefaultFileWithANote) {
  write("config/default.yaml", "llm:\n  model: fallback\n");
  // The user file exists as well, so getting "fallback" proves that the default file is tried
  // before it.
  write(home_ / ".config/tollwick/config.yaml", "llm:\n  model: user\n");
  log::LogCapture capture;
  auto c = Config::load("missing.yaml");
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(c->llm.model, "fallback");
  EXPECT_EQ(capture.messages("tollwick::config"),
            std::vector<std::string>{"Using default configuration from: \"config/default.yaml\""});
  EXPECT_TRUE(capture.has(spdlog::level::info, "tollwick::config",
                          "Using default configuration from: \"config/default.yaml\""));
}

TEST_F(ConfigLoad, FallsBackToTheUserFile) {
  struct Case {
    const char* name;
    // nullopt unsets the variable, and the exact text "XDG" is a marker for the absolute path
    // under dir_, known only at run time. Other values are set literally, so lowercase "xdg" is a
    // real relative path.
    std::optional<std::string> xdg;  // relative values are ignored
    fs::path expected;               // relative to the test directory
  };
  const Case cases[] = {
      {"HOME/.config", std::nullopt, "home/.config/tollwick/config.yaml"},
      {"absolute XDG_CONFIG_HOME", "XDG", "xdg/tollwick/config.yaml"},
      {"relative XDG_CONFIG_HOME", "xdg", "home/.config/tollwick/config.yaml"},
      {"empty XDG_CONFIG_HOME", "", "home/.config/tollwick/config.yaml"},
  };
  // Both files exist in every case with different models, so the loaded model tells which one was
  // picked.
  write("xdg/tollwick/config.yaml", "llm:\n  model: xdg\n");
  write("home/.config/tollwick/config.yaml", "llm:\n  model: home\n");
  // A same-named relative directory must not be picked up for a relative XDG_CONFIG_HOME.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.xdg) {
      unsetenv("XDG_CONFIG_HOME");
    } else if (*c.xdg == "XDG") {
      setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
    } else {
      setenv("XDG_CONFIG_HOME", c.xdg->c_str(), 1);
    }
    const fs::path expected = dir_ / c.expected;
    EXPECT_EQ(config::user_config_file(), std::optional<fs::path>(expected));
    log::LogCapture capture;
    // Neither this path nor config/default.yaml exists here, so the search reaches the user file.
    auto loaded = Config::load("tollwick.yaml");
    ASSERT_TRUE(loaded) << loaded.error().debug();
    EXPECT_EQ(loaded->llm.model, c.expected.string().starts_with("xdg") ? "xdg" : "home");
    EXPECT_EQ(
        capture.messages("tollwick::config"),
        std::vector<std::string>{"Using user configuration from: \"" + expected.string() + "\""});
  }
}

TEST_F(ConfigLoad, HomeComesFromTheUserDatabaseWhenHomeIsUnsetOrEmpty) {
  passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path expected = fs::path(entry->pw_dir) / ".config/tollwick/config.yaml";
  // Empty and unset are separate cases: getenv returns "" for the first and a null pointer for the
  // second. SetUp has already unset XDG_CONFIG_HOME, so the home directory decides the result.
  setenv("HOME", "", 1);
  EXPECT_EQ(config::user_config_file(), std::optional<fs::path>(expected));
  unsetenv("HOME");
  EXPECT_EQ(config::user_config_file(), std::optional<fs::path>(expected));
}

TEST_F(ConfigLoad, NothingFoundNamesTheGivenPath) {
  log::LogCapture capture;
  auto c = Config::load("tollwick.yaml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ConfigError::Kind::NotFound);
  EXPECT_EQ(c.error().text(),
            "Configuration file not found: \"tollwick.yaml\". Create one from "
            "config/default.yaml");
  // The debug form quotes the whole payload again, so the quotes already around the path gain a
  // backslash each.
  EXPECT_EQ(c.error().debug(),
            "NotFound(\"Configuration file not found: \\\"tollwick.yaml\\\". Create one from "
            "config/default.yaml\")");
  EXPECT_TRUE(capture.events().empty());

  // The path holds a quote and a backslash; in the message each is preceded by a backslash, so the
  // name stays unambiguous.
  auto odd = Config::load("dir/we\"ird\\name.yaml");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(),
            "Configuration file not found: \"dir/we\\\"ird\\\\name.yaml\". Create one from "
            "config/default.yaml");
}

// Two valid fallbacks are in place throughout, so each failure below shows that the search stopped
// at the given path.
TEST_F(ConfigLoad, AnExistingCandidateIsFinalEvenWhenBroken) {
  write("config/default.yaml", "llm:\n  model: fallback\n");
  write(home_ / ".config/tollwick/config.yaml", "llm:\n  model: user\n");
  // A directory counts as existing and can be opened read-only; it is the read that fails, with
  // code 21.
  fs::create_directories("adir");
  write("bad.yaml", "server: [\n");
  // Zero is a valid unsigned integer to the YAML reader, so this file parses and is refused only
  // by validate.
  write("invalid.yaml", "image-pipeline:\n  max-dimension: 0\n");
  // 0xc3 starts a two-byte character, but 0x28 is "(" and not a continuation byte. load_from_file
  // checks UTF-8 before parsing, hence FileRead and not Parse.
  write("binary.yaml", "server:\n  bind: \"\xc3\x28\"\n");
  fs::create_symlink("missing-target", "dangling.yaml");

  auto dir = Config::load("adir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), ConfigError::Kind::FileRead);
  EXPECT_EQ(dir.error().debug(),
            "FileRead(Os { code: 21, kind: IsADirectory, message: \"Is a directory\" })");

  auto bad = Config::load("bad.yaml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ConfigError::Kind::Parse);

  auto invalid = Config::load("invalid.yaml");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().debug(),
            "Validation(\"image_pipeline.max_dimension must be greater than 0\")");

  auto binary = Config::load("binary.yaml");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind(), ConfigError::Kind::FileRead);

  // A dangling link has no metadata when followed, so it does not exist: fall back.
  auto dangling = Config::load("dangling.yaml");
  ASSERT_TRUE(dangling) << dangling.error().debug();
  EXPECT_EQ(dangling->llm.model, "fallback");
}

TEST_F(ConfigLoad, LoadFromFileReportsTheOperatingSystemError) {
  // load_from_file does no candidate search, so a missing file is a FileRead error here, where
  // Config::load would report NotFound.
  auto missing = Config::load_from_file("nope.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(),
            "FileRead(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  EXPECT_EQ(missing.error().display(),
            "Failed to read configuration file: No such file or directory");
  // A regular file in the way of a folder (permissions cannot be relied on as root).
  write("plain", "x");
  auto notdir = Config::load_from_file("plain/config.yaml");
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error().kind(), ConfigError::Kind::FileRead);
  write("empty.yaml", "");
  // An empty text yields a tree without a root, which reads as a Config of defaults; this also
  // checks that those defaults pass validation.
  EXPECT_TRUE(Config::load_from_file("empty.yaml"));
}

}  // namespace
}  // namespace tollwick
