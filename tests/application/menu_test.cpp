#include "application/menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::application {
namespace {

TEST(Menu, OnlyTheSixProgramItemsArePayloads) {
  for (const char* id :
       {"open-settings", "check-for-updates", "focus-search", "refresh-messages", "clear-filters", "quit"}) {
    EXPECT_EQ(menu_command_payload(id), std::string_view(id));
  }
  for (const char* id : {"Quit", "quit ", "", "cut", "about", "close"}) {
    EXPECT_FALSE(menu_command_payload(id).has_value()) << id;
  }
}

TEST(Menu, LayoutAndAccelerators) {
  std::vector<std::string> lines;
  for (const Submenu& submenu : application_menu()) {
    for (const MenuItem& item : submenu.items) {
      lines.push_back(std::string(submenu.label) + " " + std::string(item.label) + " [" + std::string(item.id) + "] " +
                      std::string(item.accelerator));
    }
  }
  const std::vector<std::string> expected = {
      "_File Settings\u2026 [open-settings] <Primary>comma",
      "_File Check for Updates\u2026 [check-for-updates] ",
      "_File  [] ",
      "_File _Close [] ",
      "_File Quit [quit] <Primary>q",
      "_Edit Cu_t [] <Primary>x",
      "_Edit _Copy [] <Primary>c",
      "_Edit _Paste [] <Primary>v",
      "_Edit Select _All [] <Primary>a",
      "_Edit  [] ",
      "_Edit Focus Search [focus-search] <Primary>f",
      "_View Fetch Messages [refresh-messages] <Primary>r",
      "_View Clear Filters [clear-filters] <Primary><Shift>k",
      "_Window _Minimize [] ",
      "_Window Ma_ximize [] ",
      "_Window _Close [] ",
      "_Help _About [] ",
  };
  EXPECT_EQ(lines, expected);
}

TEST(Menu, StandardItemsCarryNoPayload) {
  for (const Submenu& submenu : application_menu()) {
    for (const MenuItem& item : submenu.items) {
      EXPECT_EQ(item.kind == MenuItemKind::Command, menu_command_payload(item.id).has_value()) << item.label;
    }
  }
}

}  // namespace
}  // namespace ombrel::application
