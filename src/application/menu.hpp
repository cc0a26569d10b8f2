#pragma once
// The application menu as data: the shell renders it and forwards the program's own items to the
// page as "menu-command" events. Standard items are handled by the shell itself.
#include <optional>
#include <span>
#include <string_view>

namespace ombrel::application {

enum class MenuItemKind {
  Command,     // one of the program's items: its id is sent as the "menu-command" payload
  Separator,
  Cut,
  Copy,
  Paste,
  SelectAll,
  CloseWindow,
  Minimize,
  Maximize,
  About,
};

struct MenuItem {
  MenuItemKind kind;
  std::string_view id;           // Command items only
  std::string_view label;        // mnemonic letter after '_'
  std::string_view accelerator;  // GTK accelerator syntax; empty when none
};

struct Submenu {
  std::string_view label;
  std::span<const MenuItem> items;
};

// File, Edit, View, Window, Help, in that order.
std::span<const Submenu> application_menu();

// The id itself when it is one of the six program items, otherwise none (exact, case-sensitive).
std::optional<std::string_view> menu_command_payload(std::string_view id);

}  // namespace ombrel::application
