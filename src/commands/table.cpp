// The table of commands, each with its handler (see table.hpp); the comment after an entry names
// what the command answers.
#include "commands/table.hpp"

#include "app_state/data_dir.hpp"
#include "commands/handlers.hpp"
#include "records/browsing.hpp"
#include "records/connection.hpp"
#include "records/fetch.hpp"
#include "records/lifecycle.hpp"
#include "records/messages.hpp"
#include "records/queues.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <variant>

namespace ombrel::commands {
namespace {

// "get_log_directory": the logs folder of the data folder.
std::string log_directory(const StartupFacts& facts) {
  return nlohmann::json(app_state::to_valid_utf8((facts.data_dir / "logs").native())).dump();
}

// "get_startup_progress": how far start-up has come.
std::string startup_progress(const StartupFacts& facts) { return records::to_json(facts.progress); }

// The text that a command's arguments hold under `key`, or under `request`.`key` when `in_request`;
// none when it is not there as a text.
std::optional<std::string> text_argument(const Arguments& arguments, bool in_request, const char* key) {
  const auto* json = std::get_if<nlohmann::json>(&arguments);
  if (json == nullptr || !json->is_object()) return std::nullopt;
  const nlohmann::json* holder = json;
  if (in_request) {
    const auto request = json->find("request");
    if (request == json->end() || !request->is_object()) return std::nullopt;
    holder = &*request;
  }
  const auto text = holder->find(key);
  if (text == holder->end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

// The queue id of a fetch or of the live tail.
std::optional<std::string> queue_id_in_request(const Arguments& arguments) {
  return text_argument(arguments, true, "queue_id");
}

// The queue URL of a fetch.
std::optional<std::string> queue_url_in_request(const Arguments& arguments) {
  return text_argument(arguments, true, "queue_url");
}

// The queue id of a clear.
std::optional<std::string> queue_id_argument(const Arguments& arguments) {
  return text_argument(arguments, false, "queueId");
}

constexpr Command answered_at_once(std::string_view name, std::string (*answer)(const StartupFacts&)) {
  return Command{.name = name, .answer_at_once = answer};
}

constexpr auto kCommands = std::to_array<Command>({
    answered_at_once("get_log_directory", &log_directory),                      // text
    answered_at_once("get_startup_progress", &startup_progress),                // StartupProgress
    command<&record_policy_acceptance>("record_policy_acceptance"),             // PolicyAcceptanceStatus
    command<&get_policy_acceptance>("get_policy_acceptance"),                   // PolicyAcceptanceStatus
    command<&quit_app>("quit_app"),                                             // null
    command<&leave_app>("leave_app", "intent"),                                 // null
    command<&get_release_status>("get_release_status"),                         // ReleaseStatus
    command<&get_release_confirmation>("get_release_confirmation", "request"),  // ReleaseConfirmation
    in_every_queue_order(command<&release_held_messages>("release_held_messages")),  // null
    command<&test_aws_connection>("test_aws_connection", "region"),             // boolean
    command<&test_aws_connection_with_config>("test_aws_connection_with_config", "awsConfig"),  // boolean
    in_every_queue_order(
        command<&set_aws_credentials>("set_aws_credentials", "awsConfig")),  // null or SessionOnlyConnection
    command<&get_current_aws_config>("get_current_aws_config"),                                 // AwsConfig or null
    command<&get_credential_preferences>("get_credential_preferences"),                         // CredentialPreferences
    command<&list_aws_profiles>("list_aws_profiles"),                                           // list of AwsProfile
    command<&get_aws_identity>("get_aws_identity"),                        // CallerIdentity or null
    command<&get_identity_policy_context>("get_identity_policy_context"),  // IdentityPolicyContext or null
    command<&list_queues>("list_queues", "request"),                       // list of QueueRecord
    command<&hydrate_queue_summaries>("hydrate_queue_summaries", "region", "queueUrls", "queueLoadSession"),  // null
    command<&get_queue_details>("get_queue_details", "queueUrl", "region"),                            // QueueRecord
    command<&list_dead_letter_source_queues>("list_dead_letter_source_queues", "queueUrl", "region"),  // list of text
    command<&list_message_move_tasks>("list_message_move_tasks", "request"),     // list of MessageMoveTask
    command<&start_message_move_task>("start_message_move_task", "request"),     // StartMessageMoveTaskResponse
    command<&cancel_message_move_task>("cancel_message_move_task", "request"),   // CancelMessageMoveTaskResponse
    known_as_it_arrives(in_queue_order(command<&fetch_messages>("fetch_messages", "request"), &queue_id_in_request),
                        &queue_url_in_request),  // FetchMessagesResponse
    command<&cancel_fetch_messages>("cancel_fetch_messages", "request"),         // boolean
    in_queue_order(command<&toggle_live_tail>("toggle_live_tail", "request"), &queue_id_in_request),  // boolean
    command<&get_live_message_status>("get_live_message_status", "request"),     // list of LiveMessageStatus
    command<&query_cached_messages>("query_cached_messages", "request"),         // QueryCachedMessagesResponse
    command<&get_message_facets>("get_message_facets", "request"),               // MessageFacetsResponse
    command<&get_message_detail>("get_message_detail", "queueId", "messageId"),  // CachedMessage or null
    command<&get_cache_stats>("get_cache_stats", "queueId"),                     // CacheStats
    command<&get_queue_ui_state>("get_queue_ui_state", "request"),               // QueueUiState or null
    command<&save_queue_ui_state>("save_queue_ui_state", "request"),             // null
    command<&retrieve_message_payload>("retrieve_message_payload", "request"),   // CachedMessage
    command<&get_payload_retrieval_settings>("get_payload_retrieval_settings"),  // PayloadRetrievalSettings
    command<&set_payload_retrieval_settings>("set_payload_retrieval_settings", "request"),  // null
    in_queue_order(command<&clear_queue_cache>("clear_queue_cache", "queueId"), &queue_id_argument),  // null
    in_every_queue_order(command<&purge_local_data>("purge_local_data")),  // null or SecretLeftInKeyring
    command<&list_staged_actions>("list_staged_actions", "request"),                        // list of StagedAction
    command<&upsert_staged_action>("upsert_staged_action", "request"),                      // StagedAction
    command<&upsert_staged_actions>("upsert_staged_actions", "request"),                    // null
    command<&remove_staged_action>("remove_staged_action", "request"),                      // null
    command<&clear_staged_actions>("clear_staged_actions", "request"),                      // null
    command<&publish_staged_actions>("publish_staged_actions", "request"),                  // PublishSummary
    command<&list_staged_action_history>("list_staged_action_history", "request"),  // list of StagedActionHistoryEntry
    command<&clear_staged_action_history>("clear_staged_action_history", "request"),      // null
    command<&retry_outcome_unknown_action>("retry_outcome_unknown_action", "request"),    // null
    command<&cancel_outcome_unknown_action>("cancel_outcome_unknown_action", "request"),  // null
    command<&abandon_staged_action_delete>("abandon_staged_action_delete", "request"),    // null
});

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace ombrel::commands
