#pragma once
// Which of the shell's own operations ("plugin:MODULE|COMMAND") the page may call, and the scopes
// of the opener: URLs it may open and paths it may show. Application commands (no "plugin:"
// prefix) are not listed: they pass from the program's own page and are refused from any other.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::shell {

struct Grant {
  std::string_view command;               // "plugin:window|show"
  std::optional<std::uint64_t> scope_id;  // the opener's URL (1) and path (2) scopes
};

struct CommandScope {
  std::uint64_t id;
  std::vector<std::string> allowed_urls;   // glob patterns over the URL text
  std::vector<std::string> allowed_paths;  // glob patterns; "$DATA" is the per-user data folder
};

// Where a call comes from: the program's own page (main frame of the ombrel scheme) or anything
// else, and the label of the calling window.
struct CallContext {
  bool local_page = false;
  std::string_view window_label;
};

class PermissionSet {
 public:
  // The window "main"'s grants and the opener's two scopes.
  static PermissionSet resolved();

  // None when the call may go on; otherwise the refusal text "Command {cmd} not allowed by ACL".
  std::optional<std::string> check(std::string_view command, const CallContext& context) const;

  const Grant* find(std::string_view command) const;
  const CommandScope* scope(std::uint64_t id) const;
  std::span<const Grant> grants() const { return grants_; }

 private:
  std::vector<Grant> grants_;
  std::vector<std::string> window_patterns_;
  std::vector<CommandScope> scopes_;
};

// Glob over text: "**" matches any run of characters, "*" any run without '/', "?" one character
// other than '/'; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

// True when the URL text matches one of the scope's URL patterns.
bool url_in_scope(const CommandScope& scope, std::string_view url);

// True when the path, made absolute, normalised and with its symbolic links resolved, matches one of
// the scope's path patterns, "$DATA" standing for `data_dir` (itself resolved). Relative paths are
// refused.
bool path_in_scope(const CommandScope& scope, const std::filesystem::path& path, const std::filesystem::path& data_dir);

}  // namespace ombrel::shell
