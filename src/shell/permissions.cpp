/*
 * Decides which calls the page may make and which URLs and paths the opener may touch.
 * PermissionSet::resolved turns the constant command list into grants and attaches scope ids to
 * the two opener commands. A call is tested in two stages: check judges the command, the page and
 * the window label, while url_in_scope and path_in_scope judge the argument against a
 * CommandScope. Both stages use the same glob matcher.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

namespace ombrel::shell {
namespace {

// Every command the window "main" may call, from the program's own page only. The core modules'
// default sets plus the dialog, opener (with scopes), process restart and updater grants.
constexpr std::array<std::string_view, 103> kGranted = {
    // app
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|register_listener",
    "plugin:app|remove_listener", "plugin:app|shell_version", "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba", "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new", "plugin:menu|popup",
    "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at", "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked", "plugin:menu|set_enabled",
    "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
    "plugin:tray|set_tooltip", "plugin:tray|set_visible",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools", "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    // window: the read-only queries, plus show and set_focus
    "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
    "plugin:window|is_visible", "plugin:window|monitor_from_point", "plugin:window|outer_position",
    "plugin:window|outer_size", "plugin:window|primary_monitor", "plugin:window|scale_factor",
    "plugin:window|scene_identifier", "plugin:window|set_focus", "plugin:window|show", "plugin:window|theme",
    "plugin:window|title",
    // clipboard: the writing of a text only
    "plugin:clipboard|write_text",
    // dialog
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // opener, each with its scope
    "plugin:opener|open_path", "plugin:opener|open_url",
    // process: restart only (not exit)
    "plugin:process|restart",
    // updater: the combined download and install only
    "plugin:updater|check", "plugin:updater|download_and_install",
};

// These ids tie a Grant to its CommandScope, so each needs a matching entry in scopes_.
constexpr std::uint64_t kUrlScope = 1;
constexpr std::uint64_t kPathScope = 2;

bool glob_at(std::string_view pattern, std::string_view text) {
  while (!pattern.empty()) {
    // Must be tested before the single "*", which would otherwise take the first star and stop at
    // a slash.
    if (pattern.starts_with("**")) {
      const std::string_view rest = pattern.substr(2);
      // The bound is inclusive, so a wildcard may take nothing or the entire text.
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (glob_at(rest, text.substr(i))) return true;
      }
      return false;
    }
    if (pattern.front() == '*') {
      const std::string_view rest = pattern.substr(1);
      for (std::size_t i = 0; i <= text.size(); ++i) {
        if (glob_at(rest, text.substr(i))) return true;
        if (i < text.size() && text[i] == '/') return false;
      }
      return false;
    }
    if (text.empty()) return false;
    if (pattern.front() == '?') {
      if (text.front() == '/') return false;
    } else if (pattern.front() != text.front()) {
      return false;
    }
    pattern.remove_prefix(1);
    text.remove_prefix(1);
  }
  // The pattern is used up, so leftover text means no match.
  return text.empty();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return glob_at(pattern, text); }

PermissionSet PermissionSet::resolved() {
  PermissionSet set;
  for (std::string_view command : kGranted) {
    std::optional<std::uint64_t> scope;
    if (command == "plugin:opener|open_url") scope = kUrlScope;
    if (command == "plugin:opener|open_path") scope = kPathScope;
    set.grants_.push_back(Grant{command, scope});
  }
  set.window_patterns_ = {"main"};
  // The empty path list refuses every path under this scope, as the empty URL list below does for
  // URLs.
  set.scopes_.push_back(CommandScope{kUrlScope, {"https://**"}, {}});
  set.scopes_.push_back(CommandScope{kPathScope, {}, {"$DATA/ombrel/logs", "$DATA/ombrel/logs/**"}});
  return set;
}

// The pointer refers to an element of the set's own vector and is valid only while the set lives
// and its grants are unchanged.
const Grant* PermissionSet::find(std::string_view command) const {
  auto it = std::find_if(grants_.begin(), grants_.end(), [&](const Grant& g) { return g.command == command; });
  return it == grants_.end() ? nullptr : &*it;
}

const CommandScope* PermissionSet::scope(std::uint64_t id) const {
  auto it = std::find_if(scopes_.begin(), scopes_.end(), [&](const CommandScope& s) { return s.id == id; });
  return it == scopes_.end() ? nullptr : &*it;
}

// Looks at no arguments: for a grant with a scope id, the URL or path has to be tested separately
// against that scope.
std::optional<std::string> PermissionSet::check(std::string_view command, const CallContext& context) const {
  const bool allowed = [&] {
    // Comes first, so that a foreign page is refused application commands as well.
    if (!context.local_page) return false;
    if (!command.starts_with("plugin:")) return true;  // application commands are not listed
    if (find(command) == nullptr) return false;
    // The label patterns apply to "plugin:" commands only; application commands have already
    // passed above.
    return std::any_of(window_patterns_.begin(), window_patterns_.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, context.window_label); });
  }();
  if (allowed) return std::nullopt;
  return fmt::format("Command {} not allowed by ACL", command);
}

bool url_in_scope(const CommandScope& scope, std::string_view url) {
  return std::any_of(scope.allowed_urls.begin(), scope.allowed_urls.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, url); });
}

bool path_in_scope(const CommandScope& scope, const std::filesystem::path& path,
                   const std::filesystem::path& data_dir) {
  if (!path.is_absolute() || !data_dir.is_absolute()) return false;
  std::error_code ec;
  // Resolves the part of the path that exists and normalises the rest, so a file not yet created
  // can be tested. Symbolic links and ".." are gone before matching, so they cannot make a path
  // outside the folder look as if it were inside.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  // Resolved in the same way as the path, or a symbolic link in the data folder's own path would
  // make the prefixes differ.
  const std::filesystem::path data = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) return false;
  std::string text = resolved.string();
  // A trailing separator names the same folder.
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  for (const std::string& pattern : scope.allowed_paths) {
    // The data folder is compared literally (its name may hold glob characters); the rest of the
    // pattern is a glob.
    if (pattern.starts_with("$DATA")) {
      const std::string prefix = data.string();
      if (text.starts_with(prefix) &&
          glob_match(std::string_view(pattern).substr(5), std::string_view(text).substr(prefix.size()))) {
        return true;
      }
    } else if (glob_match(pattern, text)) {
      return true;
    }
  }
  return false;
}

}  // namespace ombrel::shell
