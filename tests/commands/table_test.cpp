// The table of commands: each command once, and the reader the table names for each argument.
#include "commands/table.hpp"
#include "records/commands.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace ombrel::commands;
using nlohmann::json;
using ombrel::records::command_not_found_text;
using ombrel::records::json_error_text;

// Builds the full refusal text that the checks below compare against: wrap("leave_app", "m", "k")
// gives "invalid args `k` for command `leave_app`: m".
std::string wrap(const std::string& command, const std::string& message, const std::string& key = "request") {
  return "invalid args `" + key + "` for command `" + command + "`: " + message;
}

TEST(CommandTable, HoldsTheFiftyCommandsOnce) {
  // Must refer to the table's own entries, not copies of them, because the loop compares element
  // addresses with what find_command returns.
  const auto table = command_table();
  EXPECT_EQ(table.size(), 50u);
  std::set<std::string_view> names;
  for (const auto& command : table) {
    // insert reports false in `second` for a name already in the set, so a duplicate fails here
    // and is named.
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    EXPECT_EQ(find_command(command.name), &command);
  }
  // Lookup is case-sensitive: "fetch_messages" is in the table, and one capital letter is enough
  // to miss it.
  EXPECT_EQ(find_command("Fetch_messages"), nullptr);
  EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
  EXPECT_EQ(json_error_text("x"), "JSON error: x");
}

TEST(CommandTable, EveryArgumentReaderRefusesWithItsCommandAndKey) {
  // The table names each reader as a function of the argument's type; each one refuses an absent
  // argument and a null one in the command's own words, and reads a value of its type.
  for (const auto& command : command_table()) {
    for (const auto& argument : command.arguments()) {
      const std::string name(command.name), key(argument.key);
      EXPECT_EQ(argument.check(command.name, argument.key, Arguments(json::object())),
                wrap(name, "command " + name + " missing required key " + key, key));
      // A null argument is present but of the wrong type, so its refusal differs from the absent
      // one. Only the prefix is compared, since the words after "expected" depend on the
      // argument's type.
      const auto refused = argument.check(command.name, argument.key, Arguments(json{{key, nullptr}}));
      // Stops the test before the dereference below, which needs a value.
      ASSERT_TRUE(refused.has_value()) << name << " " << key;
      EXPECT_TRUE(refused->starts_with(wrap(name, "invalid type: null, expected ", key))) << *refused;
    }
  }
}

TEST(CommandTable, TheTableNamesTheReaderOfEachArgumentsType) {
  // `argument` is the zero-based position in the command's argument list; hydrate_queue_summaries
  // appears twice to cover both of its positions.
  struct Case {
    std::string_view command;
    std::size_t argument;
    std::string expecting;
  };
  const std::vector<Case> cases{
      {"leave_app", 0, "expected string or map"},
      {"get_release_confirmation", 0, "expected internally tagged enum CleanupAction"},
      {"set_aws_credentials", 0, "expected internally tagged enum AwsConfig"},
      {"fetch_messages", 0, "expected struct FetchMessagesRequest"},
      {"get_message_facets", 0, "expected struct QueryCachedMessagesRequest"},
      {"abandon_staged_action_delete", 0, "expected struct AbandonStagedActionDeleteRequest"},
      {"hydrate_queue_summaries", 0, "expected a string"},
      {"hydrate_queue_summaries", 1, "expected a sequence"},
  };
  for (const auto& c : cases) {
    const auto* command = find_command(c.command);
    ASSERT_NE(command, nullptr) << c.command;
    // Guards the indexing that follows against a command with fewer arguments than the case
    // assumes.
    ASSERT_LT(c.argument, command->arguments().size()) << c.command;
    const auto& argument = command->arguments()[c.argument];
    // The key comes from the table, so these cases pin the expected type and not the key's
    // spelling.
    const std::string key(argument.key);
    EXPECT_EQ(argument.check(c.command, argument.key, Arguments(json{{key, nullptr}})),
              wrap(std::string(c.command), "invalid type: null, " + c.expecting, key));
  }
}

}  // namespace
