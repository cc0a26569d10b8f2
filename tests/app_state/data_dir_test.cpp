/*
 * Checks where the data folder is resolved from XDG_DATA_HOME and HOME, when a folder named mavrel
 * is moved to ombrel, and how bytes that are not UTF-8 are replaced. The folder cases set the
 * environment through an EnvGuard declared after their TempDir, so the variables are restored
 * before the temporary folder object is destroyed.
 */
#include "app_state/data_dir.hpp"

#include "testing/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using ombrel::testing::TempDir;
namespace app_state = ombrel::app_state;

namespace {

// Holds an environment variable at a value, or unset when the value is null, until the end of the
// scope. The environment belongs to the whole process, so guards on one variable must end in the
// reverse order of their start.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset, which the destructor restores as unset and not as an empty
  // string.
  std::optional<std::string> old_;
};

void write(const fs::path& path, const std::string& text) {
  // An ofstream creates no folders, and without them the write would fail silently.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

TEST(DataDir, UsesXdgDataHome) {
  TempDir root;
  EnvGuard xdg("XDG_DATA_HOME", root.path().c_str());
  EXPECT_EQ(app_state::app_data_dir(), root.path() / "ombrel");
  EXPECT_EQ(app_state::preferences_path(), root.path() / "ombrel" / "preferences.json");
  EXPECT_EQ(app_state::log_dir(), (root.path() / "ombrel" / "logs").string());
  EXPECT_FALSE(fs::exists(root.path() / "ombrel")) << "resolving must not create the folder";
}

TEST(DataDir, FallsBackToHomeWhenXdgIsRelativeOrUnset) {
  TempDir home;
  EnvGuard home_env("HOME", home.path().c_str());
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // deduce.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    EnvGuard xdg("XDG_DATA_HOME", value);
    EXPECT_EQ(app_state::app_data_dir(), home.path() / ".local" / "share" / "ombrel");
  }
}

TEST(DataDir, MovesTheFormerFolderWhenOnlyItExists) {
  TempDir root;
  EnvGuard xdg("XDG_DATA_HOME", root.path().c_str());
  write(root / "mavrel" / "preferences.json", "{}");
  write(root / "mavrel" / "logs" / "ombrel.log.2026-01-01", "x");
  app_state::migrate_legacy_app_data_dir();
  EXPECT_FALSE(fs::exists(root / "mavrel"));
  EXPECT_TRUE(fs::exists(root / "ombrel" / "preferences.json"));
  EXPECT_TRUE(fs::exists(root / "ombrel" / "logs" / "ombrel.log.2026-01-01"));
  // A second call finds nothing to do.
  app_state::migrate_legacy_app_data_dir();
  EXPECT_TRUE(fs::exists(root / "ombrel" / "preferences.json"));
}

TEST(DataDir, LeavesBothFoldersAloneWhenBothExist) {
  TempDir root;
  EnvGuard xdg("XDG_DATA_HOME", root.path().c_str());
  write(root / "mavrel" / "old.txt", "old");
  write(root / "ombrel" / "new.txt", "new");
  app_state::migrate_legacy_app_data_dir();
  EXPECT_TRUE(fs::exists(root / "mavrel" / "old.txt"));
  EXPECT_TRUE(fs::exists(root / "ombrel" / "new.txt"));
  EXPECT_FALSE(fs::exists(root / "ombrel" / "old.txt"));
}

TEST(DataDir, CreatesNothingWhenNeitherExists) {
  TempDir root;
  EnvGuard xdg("XDG_DATA_HOME", root.path().c_str());
  app_state::migrate_legacy_app_data_dir();
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(DataDir, LogDirReplacesBytesThatAreNotUtf8) {
  TempDir root;
  // 0xE9 opens a three-byte UTF-8 sequence, but a slash follows it in the log path, so this one
  // byte becomes one U+FFFD.
  std::string odd = (root.path() / "caf\xE9").string();
  EnvGuard xdg("XDG_DATA_HOME", odd.c_str());
  EXPECT_EQ(app_state::log_dir(), root.path().string() + "/caf\xEF\xBF\xBD/ombrel/logs");
}

TEST(DataDir, Utf8Repair) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off sequence such as E2 82 gives one U+FFFD for both bytes, while ED A0 80 gives three,
  // since A0 may not follow ED. The literal "a\xFF" "b" is split because b would otherwise be read
  // as a further hex digit.
  for (const auto& c : std::vector<Case>{{"plain", "plain"},
                                         {"\xC3\xA9", "\xC3\xA9"},
                                         {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                                         {"a\xFF" "b", "a" + r + "b"},
                                         {"\xED\xA0\x80", r + r + r},  // an encoded surrogate
                                         {"\xE2\x82", r},               // truncated sequence
                                         {"\xC0\xAF", r + r}}) {
    EXPECT_EQ(app_state::to_valid_utf8(c.in), c.out);
  }
}
