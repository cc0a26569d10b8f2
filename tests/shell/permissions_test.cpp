/*
 * Checks what the page may ask of the shell, in two steps. PermissionSet::check() decides by
 * command, origin and window label and returns a refusal text, or nothing when the call is
 * allowed. Commands that take a URL or a path also carry a scope id, and url_in_scope() or
 * path_in_scope() then judges the argument against that scope. The path tests work on a real
 * folder tree, because symbolic links have to be followed on disk.
 */
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "testing/paths.hpp"

namespace ombrel::shell {
namespace {

// The one context that gets grants in these tests: a local page, in the window labelled "main".
const CallContext kLocalMain{true, "main"};

struct CommandCase {
  const char* command;
  bool allowed;
};

class GrantTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(GrantTest, FromTheLocalPageOfMain) {
  const auto set = PermissionSet::resolved();
  const auto refusal = set.check(GetParam().command, kLocalMain);
  if (GetParam().allowed) {
    // The refusal is dereferenced just for the failure text, which is evaluated only when there is
    // a refusal to print.
    EXPECT_FALSE(refusal.has_value()) << *refusal;
  } else {
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, std::string("Command ") + GetParam().command + " not allowed by ACL");
  }
}

// Names are matched exactly, including case and trailing spaces. A command with the "plugin:"
// prefix needs a grant, while one without it passes here even if no such command exists; reporting
// that is left to the bridge.
INSTANTIATE_TEST_SUITE_P(
    Commands, GrantTest,
    ::testing::Values(
        // What the page uses.
        CommandCase{"plugin:event|listen", true}, CommandCase{"plugin:event|unlisten", true},
        CommandCase{"plugin:window|show", true}, CommandCase{"plugin:window|set_focus", true},
        CommandCase{"plugin:dialog|message", true}, CommandCase{"plugin:opener|open_url", true},
        CommandCase{"plugin:opener|open_path", true}, CommandCase{"plugin:updater|check", true},
        CommandCase{"plugin:updater|download_and_install", true}, CommandCase{"plugin:resources|close", true},
        CommandCase{"plugin:app|version", true}, CommandCase{"plugin:clipboard|write_text", true},
        // Granted, never called.
        CommandCase{"plugin:process|restart", true}, CommandCase{"plugin:dialog|open", true},
        CommandCase{"plugin:dialog|save", true}, CommandCase{"plugin:window|is_visible", true},
        // The page may not close, hide or destroy its window, nor change it.
        CommandCase{"plugin:window|close", false}, CommandCase{"plugin:window|hide", false},
        CommandCase{"plugin:window|destroy", false}, CommandCase{"plugin:window|set_title", false},
        CommandCase{"plugin:window|set_size", false}, CommandCase{"plugin:window|set_position", false},
        CommandCase{"plugin:window|set_fullscreen", false}, CommandCase{"plugin:window|minimize", false},
        CommandCase{"plugin:webview|webview_close", false},
        // Only the combined updater command; restart but not exit; no reveal.
        CommandCase{"plugin:updater|download", false}, CommandCase{"plugin:updater|install", false},
        CommandCase{"plugin:process|exit", false}, CommandCase{"plugin:opener|reveal_item_in_dir", false},
        // Near misses of granted names.
        CommandCase{"plugin:window|Show", false}, CommandCase{"plugin:window|show ", false},
        CommandCase{"plugin:shell|execute", false}, CommandCase{"plugin:", false},
        // Application commands are not in the set and pass from the local page.
        CommandCase{"get_policy_acceptance", true}, CommandCase{"no_such_command", true}),
    // The command's name with each other character as '_': "plugin_window_show", "plugin_window_show_".
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a test name, and names must be
      // unique within the suite. The trailing space in "plugin:window|show " turns into a final
      // underscore and keeps it apart from the granted name.
      std::string name = info.param.command;
      for (char& c : name) {
        // The cast matters where char is signed: isalnum is undefined for negative values other
        // than EOF.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

TEST(PermissionSet, GrantsExactlyTheListedCommands) {
  const auto set = PermissionSet::resolved();
  // Adding or removing a grant has to change this number too, so the set cannot grow unnoticed.
  EXPECT_EQ(set.grants().size(), 103u);
  ASSERT_NE(set.find("plugin:opener|open_url"), nullptr);
  // Scope 1 limits URLs and scope 2 limits paths; the tests below fetch them by these ids. A
  // command without an argument to judge has no scope.
  EXPECT_EQ(set.find("plugin:opener|open_url")->scope_id, 1u);
  EXPECT_EQ(set.find("plugin:opener|open_path")->scope_id, 2u);
  EXPECT_FALSE(set.find("plugin:window|show")->scope_id.has_value());
}

// The origin is checked for application commands too: get_policy_acceptance passes from the local
// page but not from a remote one. A local page in a window with another label is refused as well.
TEST(PermissionSet, OtherOriginsAndOtherWindowsGetNothing) {
  const auto set = PermissionSet::resolved();
  const CallContext remote{false, "main"};
  EXPECT_EQ(set.check("get_policy_acceptance", remote), "Command get_policy_acceptance not allowed by ACL");
  EXPECT_EQ(set.check("plugin:window|show", remote), "Command plugin:window|show not allowed by ACL");
  const CallContext other_window{true, "settings"};
  EXPECT_EQ(set.check("plugin:event|listen", other_window), "Command plugin:event|listen not allowed by ACL");
}

struct UrlCase {
  const char* name;
  const char* url;
  bool allowed;
};

class UrlScopeTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlScopeTest, HttpsOnly) {
  const auto set = PermissionSet::resolved();
  // scope() is dereferenced directly, so id 1 has to exist in the resolved set.
  EXPECT_EQ(url_in_scope(*set.scope(1), GetParam().url), GetParam().allowed) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UrlScopeTest,
    ::testing::Values(UrlCase{"HttpsWithPath", "https://droviksoftware.com/eula", true},
                      UrlCase{"HttpsWithQueryAndFragment", "https://any.host.example/a/b/c?x=1#y", true},
                      UrlCase{"BareHttps", "https://", true}, UrlCase{"Http", "http://droviksoftware.com/", false},
                      UrlCase{"Mailto", "mailto:someone@example.com", false},
                      UrlCase{"File", "file:///etc/passwd", false}, UrlCase{"Javascript", "javascript:alert(1)", false},
                      UrlCase{"UpperCaseScheme", "HTTPS://upper.example/", false},
                      UrlCase{"LeadingSpace", " https://leading.space/", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The pattern must cover the whole text, so "main" does not match "main2". A question mark stands
// for one character but, like the single star, not for a slash.
TEST(Glob, SingleStarStopsAtSlashDoubleStarDoesNot) {
  EXPECT_TRUE(glob_match("a/*", "a/b"));
  EXPECT_FALSE(glob_match("a/*", "a/b/c"));
  EXPECT_TRUE(glob_match("a/**", "a/b/c"));
  EXPECT_TRUE(glob_match("a/?", "a/b"));
  EXPECT_FALSE(glob_match("a?b", "a/b"));
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
}

// Builds data/ombrel/logs with a file and a subfolder, and two places outside it: data/elsewhere,
// used as a link target, and cwd/ombrel/logs, which has the same ending under another parent.
class PathScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(logs() / "sub");
    std::ofstream(logs() / "ombrel.log.2026-01-01") << "line\n";
    std::filesystem::create_directories(data() / "elsewhere");
    std::filesystem::create_directories(dir_ / "cwd" / "ombrel" / "logs");
  }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path logs() const { return data() / "ombrel" / "logs"; }
  bool allowed(const std::filesystem::path& path) const {
    const auto set = PermissionSet::resolved();
    return path_in_scope(*set.scope(2), path, data());
  }
  testing::TempDir dir_;
};

TEST_F(PathScopeTest, TheLogsFolderAndWhatLiesBeneath) {
  EXPECT_TRUE(allowed(logs()));
  EXPECT_TRUE(allowed(logs().string() + "/"));
  EXPECT_TRUE(allowed(logs() / "ombrel.log.2026-01-01"));
  EXPECT_TRUE(allowed(logs() / "sub"));
  // A path need not exist to be judged; its existing parent folders are enough to place it.
  EXPECT_TRUE(allowed(logs() / "not-yet-written.log"));
}

// Parent steps are worked out before comparing: logs/sub/../../cache.db ends up as
// data/ombrel/cache.db, outside the logs folder. The comparison goes by whole path components,
// since a plain prefix test would let "logs-other" through.
TEST_F(PathScopeTest, AnythingElseIsRefused) {
  EXPECT_FALSE(allowed(data() / "ombrel"));                       // one level up
  EXPECT_FALSE(allowed(data()));
  EXPECT_FALSE(allowed(logs() / ".." / ".."));                    // leaves through ".."
  EXPECT_FALSE(allowed(logs() / ".." / "preferences.json"));
  EXPECT_FALSE(allowed(logs() / "sub" / ".." / ".." / "cache.db"));
  EXPECT_FALSE(allowed(data() / "ombrel" / "logs-other"));       // a sibling sharing the prefix
  EXPECT_FALSE(allowed(dir_ / "cwd" / "ombrel" / "logs"));       // a logs folder elsewhere
  EXPECT_FALSE(allowed("ombrel/logs"));                           // relative
  EXPECT_FALSE(allowed("/"));
}

TEST_F(PathScopeTest, SymbolicLinksAreResolvedBeforeTheCheck) {
  // A link inside the logs folder that points out of it.
  std::filesystem::create_directory_symlink(data() / "elsewhere", logs() / "escape");
  EXPECT_FALSE(allowed(logs() / "escape"));
  // The last component does not exist, yet the link before it must still be followed.
  EXPECT_FALSE(allowed(logs() / "escape" / "file"));
  // A ".." after a link is taken from the link's target, not lexically.
  std::filesystem::create_directory_symlink(data() / "elsewhere", logs() / "sub" / "hop");
  // Read as text this would be logs/sub/elsewhere, inside the folder. On disk hop leads to
  // data/elsewhere, ".." from there is data, and the result is data/elsewhere, outside it.
  EXPECT_FALSE(allowed(logs() / "sub" / "hop" / ".." / "elsewhere"));
  // A link elsewhere that points into the logs folder names a place inside it.
  std::filesystem::create_directory_symlink(logs(), dir_ / "into-logs");
  EXPECT_TRUE(allowed(dir_ / "into-logs" / "sub"));
}

// Base and path are both resolved before they are compared, so either may be spelled through the
// link. The link widens nothing: the folder above logs is still refused.
TEST_F(PathScopeTest, TheDataFolderMayItselfBeALink) {
  std::filesystem::create_directory_symlink(data(), dir_ / "data-link");
  const auto set = PermissionSet::resolved();
  EXPECT_TRUE(path_in_scope(*set.scope(2), logs(), dir_ / "data-link"));
  EXPECT_TRUE(path_in_scope(*set.scope(2), dir_ / "data-link" / "ombrel" / "logs", data()));
  EXPECT_FALSE(path_in_scope(*set.scope(2), dir_ / "data-link" / "ombrel", data()));
}

}  // namespace
}  // namespace ombrel::shell
