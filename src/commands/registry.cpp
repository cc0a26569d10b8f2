// The commands by name: the records' table of commands decides what is a command, and each
// has its handler below ("get_log_directory" excepted: the dispatcher answers it at once).
#include "app_state/data_dir.hpp"
#include "commands/command.hpp"
#include "commands/handlers.hpp"
#include "records/commands.hpp"

#include <array>
#include <utility>

namespace ombrel::commands {
namespace {

// Resolves a command name to the function that serves it. The rows are built at compile time and
// never change, so lookups need no lock or setup. A name is first checked against the records'
// table and then matched to a row here, which means a new command needs an entry in both places
// before it can be reached.
struct Entry {
  // Views a string literal, which lasts as long as the program. It must equal the name in the
  // records' table exactly: a misspelt row still compiles, but its handler is never found.
  std::string_view name;
  // Built from functions of different shapes: quit_app takes only the Context, while leave_app
  // also takes a records::LeaveIntent.
  Handler handler;
};

// Every command of the table but "get_log_directory".
constexpr std::array kHandlers = std::to_array<Entry>({
    {"quit_app", &quit_app},
    {"leave_app", &leave_app},
    {"release_held_messages", &release_held_messages},
    {"get_release_status", &get_release_status},
    {"get_release_confirmation", &get_release_confirmation},
    {"record_policy_acceptance", &record_policy_acceptance},
    {"get_policy_acceptance", &get_policy_acceptance},
    {"test_aws_connection", &test_aws_connection},
    {"test_aws_connection_with_config", &test_aws_connection_with_config},
    {"set_aws_credentials", &set_aws_credentials},
    {"get_current_aws_config", &get_current_aws_config},
    {"get_credential_preferences", &get_credential_preferences},
    {"list_aws_profiles", &list_aws_profiles},
    {"get_aws_identity", &get_aws_identity},
    {"get_identity_policy_context", &get_identity_policy_context},
    {"list_queues", &list_queues},
    {"hydrate_queue_summaries", &hydrate_queue_summaries},
    {"get_queue_details", &get_queue_details},
    {"list_dead_letter_source_queues", &list_dead_letter_source_queues},
    {"list_message_move_tasks", &list_message_move_tasks},
    {"start_message_move_task", &start_message_move_task},
    {"cancel_message_move_task", &cancel_message_move_task},
    {"get_payload_retrieval_settings", &get_payload_retrieval_settings},
    {"set_payload_retrieval_settings", &set_payload_retrieval_settings},
    {"retrieve_message_payload", &retrieve_message_payload},
    {"fetch_messages", &fetch_messages},
    {"cancel_fetch_messages", &cancel_fetch_messages},
    {"query_cached_messages", &query_cached_messages},
    {"get_message_facets", &get_message_facets},
    {"get_message_detail", &get_message_detail},
    {"get_cache_stats", &get_cache_stats},
    {"get_queue_ui_state", &get_queue_ui_state},
    {"save_queue_ui_state", &save_queue_ui_state},
    {"toggle_live_tail", &toggle_live_tail},
    {"get_live_message_status", &get_live_message_status},
    {"clear_queue_cache", &clear_queue_cache},
    {"purge_local_data", &purge_local_data},
    {"publish_staged_actions", &publish_staged_actions},
    {"upsert_staged_action", &upsert_staged_action},
    {"upsert_staged_actions", &upsert_staged_actions},
    {"list_staged_actions", &list_staged_actions},
    {"remove_staged_action", &remove_staged_action},
    {"clear_staged_actions", &clear_staged_actions},
    {"list_staged_action_history", &list_staged_action_history},
    {"clear_staged_action_history", &clear_staged_action_history},
    {"retry_outcome_unknown_action", &retry_outcome_unknown_action},
    {"cancel_outcome_unknown_action", &cancel_outcome_unknown_action},
    {"abandon_staged_action_delete", &abandon_staged_action_delete},
});

}  // namespace

// The result is null both for an unknown name and for a known command without a row, so a caller
// must test it before calling.
Handler find_handler(std::string_view command) {
  const records::CommandSpec* entry_spec = records::find_command(command);
  if (entry_spec == nullptr) return nullptr;
  // A plain scan in which the first match wins, so a second row with the same name would never be
  // reached; otherwise the order of rows does not matter.
  for (const Entry& entry : kHandlers) {
    if (entry.name == entry_spec->name) return entry.handler;
  }
  // Reached for "get_log_directory", which has no row above.
  return nullptr;
}

// Returns a plain string at once rather than an awaitable Outcome. It only builds the path, so a
// data_dir of /data/app gives /data/app/logs whether or not that directory exists.
std::string get_log_directory(const app_state::AppState& state) {
  return app_state::to_valid_utf8((state.data_dir / "logs").native());
}

}  // namespace ombrel::commands
