/*
 * Describes the application menu as constant tables and checks command ids against a fixed list.
 * The shell reads the submenus through one span; an id it gets from a chosen item can then be
 * turned into the event payload. The two sides meet only in the id strings, so an item added to a
 * table needs the same id in the list.
 */
#include "application/menu.hpp"

#include <algorithm>
#include <array>

namespace ombrel::application {
namespace {

using K = MenuItemKind;

constexpr std::array<std::string_view, 6> kCommandIds = {"open-settings", "check-for-updates", "focus-search",
                                                         "refresh-messages", "clear-filters", "quit"};

constexpr std::array kFile = {
    MenuItem{K::Command, "open-settings", "Settings\u2026", "<Primary>comma"},
    MenuItem{K::Command, "check-for-updates", "Check for Updates\u2026", ""},
    MenuItem{K::Separator, "", "", ""},
    MenuItem{K::CloseWindow, "", "_Close", ""},
    MenuItem{K::Command, "quit", "Quit", "<Primary>q"},
};
constexpr std::array kEdit = {
    MenuItem{K::Cut, "", "Cu_t", "<Primary>x"},
    MenuItem{K::Copy, "", "_Copy", "<Primary>c"},
    MenuItem{K::Paste, "", "_Paste", "<Primary>v"},
    MenuItem{K::SelectAll, "", "Select _All", "<Primary>a"},
    MenuItem{K::Separator, "", "", ""},
    MenuItem{K::Command, "focus-search", "Focus Search", "<Primary>f"},
};
constexpr std::array kView = {
    MenuItem{K::Command, "refresh-messages", "Fetch Messages", "<Primary>r"},
    MenuItem{K::Command, "clear-filters", "Clear Filters", "<Primary><Shift>k"},
};
constexpr std::array kWindow = {
    MenuItem{K::Minimize, "", "_Minimize", ""},
    MenuItem{K::Maximize, "", "Ma_ximize", ""},
    MenuItem{K::CloseWindow, "", "_Close", ""},
};
constexpr std::array kHelp = {
    MenuItem{K::About, "", "_About", ""},
};

// Each Submenu only views its array, so the arrays need static storage and must be defined before
// this table.
const std::array<Submenu, 5> kMenu = {
    Submenu{"_File", kFile}, Submenu{"_Edit", kEdit}, Submenu{"_View", kView},
    Submenu{"_Window", kWindow}, Submenu{"_Help", kHelp},
};

}  // namespace

std::span<const Submenu> application_menu() { return kMenu; }

std::optional<std::string_view> menu_command_payload(std::string_view id) {
  auto it = std::find(kCommandIds.begin(), kCommandIds.end(), id);
  if (it == kCommandIds.end()) return std::nullopt;
  // Returns the list's own entry, not the argument: its text is a literal that outlives the
  // caller's buffer.
  return *it;
}

}  // namespace ombrel::application
