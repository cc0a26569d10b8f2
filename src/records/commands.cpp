/*
 * Splits the text of a command call into name, arguments and id, and words the refusals around
 * commands. Parsing comes first, then the shape check, then the moves out of the document.
 */
#include "records/commands.hpp"

#include "records/json_source.hpp"
#include "support/text.hpp"

namespace ombrel::records {

std::expected<CommandCall, CallRefusal> read_command_call(std::string_view text) {
  auto parsed = json::parse_document(text);
  if (!parsed) {
    // The depth fault is known only by the message's opening words, so rewording it in the parser
    // would turn too_deep into not_json.
    const bool too_deep = parsed.error().starts_with("recursion limit exceeded");
    return std::unexpected(
        CallRefusal{too_deep ? CallFault::too_deep : CallFault::not_json, std::move(parsed).error()});
  }
  nlohmann::json& call = *parsed;
  const auto command = call.is_object() ? call.find("cmd") : call.end();
  // The order matters: `command` is dereferenced only once the key is found.
  if (!call.is_object() || command == call.end() || !command->is_string()) {
    return std::unexpected(CallRefusal{CallFault::not_a_call, "not a command call"});
  }
  CommandCall out;
  out.command = std::move(command->get_ref<std::string&>());
  // An explicit null replaces the default empty object, and read_argument then reports a missing
  // key.
  if (auto args = call.find("args"); args != call.end()) out.args = std::move(*args);
  if (auto id = call.find("id"); id != call.end()) out.id = std::move(*id);
  return out;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + support::shown_text(name, support::kShownNameBytes) + " not found";
}

std::string json_error_text(std::string_view message) { return "JSON error: " + std::string(message); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + support::shown_text(reason, support::kShownMessageBytes);
}

}  // namespace ombrel::records
