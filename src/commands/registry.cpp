// The commands by name. Every command of the page is listed here; a command whose subsystem is not
// built yet answers an Internal error after its arguments have been read.
#include "app_state/data_dir.hpp"
#include "commands/command.hpp"
#include "commands/handlers.hpp"

#include <array>
#include <utility>

namespace ombrel::commands {
namespace {

struct Entry {
  std::string_view name;
  Handler handler;
};

constexpr std::array kCommands = std::to_array<Entry>({
    {"get_log_directory", nullptr},  // answered by the dispatcher itself
    {"quit_app", &not_available},
    {"leave_app", &not_available},
    {"release_held_messages", &not_available},
    {"get_release_status", &not_available},
    {"get_release_confirmation", &not_available},
    {"record_policy_acceptance", &not_available},
    {"get_policy_acceptance", &not_available},
    {"test_aws_connection", &not_available},
    {"test_aws_connection_with_config", &not_available},
    {"set_aws_credentials", &not_available},
    {"get_current_aws_config", &not_available},
    {"get_credential_preferences", &not_available},
    {"list_aws_profiles", &not_available},
    {"get_aws_identity", &not_available},
    {"get_identity_policy_context", &not_available},
    {"list_queues", &not_available},
    {"hydrate_queue_summaries", &not_available},
    {"get_queue_details", &not_available},
    {"list_dead_letter_source_queues", &not_available},
    {"list_message_move_tasks", &not_available},
    {"start_message_move_task", &not_available},
    {"cancel_message_move_task", &not_available},
    {"fetch_messages", &not_available},
    {"cancel_fetch_messages", &not_available},
    {"toggle_live_tail", &not_available},
    {"get_live_message_status", &not_available},
    {"query_cached_messages", &not_available},
    {"get_message_facets", &not_available},
    {"get_message_detail", &not_available},
    {"get_cache_stats", &not_available},
    {"get_queue_ui_state", &not_available},
    {"save_queue_ui_state", &not_available},
    {"retrieve_message_payload", &not_available},
    {"get_payload_retrieval_settings", &not_available},
    {"set_payload_retrieval_settings", &not_available},
    {"clear_queue_cache", &not_available},
    {"purge_local_data", &not_available},
    {"list_staged_actions", &not_available},
    {"upsert_staged_action", &not_available},
    {"upsert_staged_actions", &not_available},
    {"remove_staged_action", &not_available},
    {"clear_staged_actions", &not_available},
    {"publish_staged_actions", &not_available},
    {"list_staged_action_history", &not_available},
    {"clear_staged_action_history", &not_available},
    {"retry_outcome_unknown_action", &not_available},
    {"cancel_outcome_unknown_action", &not_available},
    {"abandon_staged_action_delete", &not_available},
});
static_assert(kCommands.size() == 49);

}  // namespace

Handler find_handler(std::string_view command) {
  // Compares lengths first, so most names are rejected without comparing their bytes.
  for (const Entry& entry : kCommands) {
    if (entry.name.size() == command.size() && entry.name == command) return entry.handler;
  }
  return nullptr;
}

std::string get_log_directory(const app_state::AppState& state) {
  return app_state::to_valid_utf8((state.data_dir / "logs").native());
}

support::awaitable<Outcome> not_available(Context, std::string_view command, Payload) {
  co_return std::unexpected(Failure(AppError::internal("Command " + std::string(command) + " is not available yet")));
}

}  // namespace ombrel::commands
