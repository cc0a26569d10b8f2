#include "records/commands.hpp"

#include "records/browsing.hpp"
#include "records/connection.hpp"
#include "records/fetch.hpp"
#include "records/lifecycle.hpp"
#include "records/messages.hpp"
#include "records/queues.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"
#include "records/json_source.hpp"

#include <array>

namespace ombrel::records {
namespace {

// The readers the table names.
constexpr ArgumentReader kText = &check_argument<std::string>;
constexpr ArgumentReader kTextList = &check_argument<std::vector<std::string>>;

constexpr ArgumentSpec kLeaveIntent[] = {{"intent", &check_argument<LeaveIntent>}};
constexpr ArgumentSpec kCleanupAction[] = {{"request", &check_argument<CleanupAction>}};
constexpr ArgumentSpec kRegion[] = {{"region", kText}};
constexpr ArgumentSpec kAwsConfig[] = {{"awsConfig", &check_argument<AwsConfig>}};
constexpr ArgumentSpec kListQueues[] = {{"request", &check_argument<ListQueuesRequest>}};
constexpr ArgumentSpec kHydrate[] = {
    {"region", kText}, {"queueUrls", kTextList}, {"queueLoadSession", kText}};
constexpr ArgumentSpec kQueueUrlRegion[] = {{"queueUrl", kText}, {"region", kText}};
constexpr ArgumentSpec kListMoveTasks[] = {{"request", &check_argument<ListMessageMoveTasksRequest>}};
constexpr ArgumentSpec kStartMoveTask[] = {{"request", &check_argument<StartMessageMoveTaskRequest>}};
constexpr ArgumentSpec kCancelMoveTask[] = {{"request", &check_argument<CancelMessageMoveTaskRequest>}};
constexpr ArgumentSpec kFetch[] = {{"request", &check_argument<FetchMessagesRequest>}};
constexpr ArgumentSpec kCancelFetch[] = {{"request", &check_argument<CancelFetchRequest>}};
constexpr ArgumentSpec kLiveTail[] = {{"request", &check_argument<LiveTailRequest>}};
constexpr ArgumentSpec kLiveStatus[] = {{"request", &check_argument<GetLiveMessageStatusRequest>}};
constexpr ArgumentSpec kQuery[] = {{"request", &check_argument<QueryCachedMessagesRequest>}};
constexpr ArgumentSpec kQueueMessage[] = {{"queueId", kText}, {"messageId", kText}};
constexpr ArgumentSpec kQueueId[] = {{"queueId", kText}};
constexpr ArgumentSpec kGetUiState[] = {{"request", &check_argument<GetQueueUiStateRequest>}};
constexpr ArgumentSpec kSaveUiState[] = {{"request", &check_argument<SaveQueueUiStateRequest>}};
constexpr ArgumentSpec kRetrievePayload[] = {{"request", &check_argument<RetrieveMessagePayloadRequest>}};
constexpr ArgumentSpec kSetPayloadSettings[] = {{"request", &check_argument<SetPayloadRetrievalSettingsRequest>}};
constexpr ArgumentSpec kListStaged[] = {{"request", &check_argument<ListStagedActionsRequest>}};
constexpr ArgumentSpec kUpsertStaged[] = {{"request", &check_argument<UpsertStagedActionRequest>}};
constexpr ArgumentSpec kUpsertStagedMany[] = {{"request", &check_argument<UpsertStagedActionsRequest>}};
constexpr ArgumentSpec kRemoveStaged[] = {{"request", &check_argument<RemoveStagedActionRequest>}};
constexpr ArgumentSpec kClearStaged[] = {{"request", &check_argument<ClearStagedActionsRequest>}};
constexpr ArgumentSpec kPublish[] = {{"request", &check_argument<PublishStagedActionsRequest>}};
constexpr ArgumentSpec kHistory[] = {{"request", &check_argument<StagedActionHistoryRequest>}};
constexpr ArgumentSpec kResolve[] = {{"request", &check_argument<ResolveOutcomeUnknownRequest>}};
constexpr ArgumentSpec kAbandon[] = {{"request", &check_argument<AbandonStagedActionDeleteRequest>}};

constexpr std::span<const ArgumentSpec> kNone{};

constexpr std::array<CommandSpec, 49> kCommands{{
    {"get_log_directory", 5, kNone, "text"},
    {"record_policy_acceptance", 5, kNone, "PolicyAcceptanceStatus"},
    {"get_policy_acceptance", 5, kNone, "PolicyAcceptanceStatus"},
    {"quit_app", 5, kNone, "null"},
    {"leave_app", 5, kLeaveIntent, "null"},
    {"get_release_status", 5, kNone, "ReleaseStatus"},
    {"get_release_confirmation", 5, kCleanupAction, "ReleaseConfirmation"},
    {"release_held_messages", 5, kNone, "null"},
    {"test_aws_connection", 6, kRegion, "boolean"},
    {"test_aws_connection_with_config", 6, kAwsConfig, "boolean"},
    {"set_aws_credentials", 6, kAwsConfig, "null"},
    {"get_current_aws_config", 6, kNone, "AwsConfig or null"},
    {"get_credential_preferences", 6, kNone, "CredentialPreferences"},
    {"list_aws_profiles", 6, kNone, "list of AwsProfile"},
    {"get_aws_identity", 6, kNone, "CallerIdentity or null"},
    {"get_identity_policy_context", 6, kNone, "IdentityPolicyContext or null"},
    {"list_queues", 6, kListQueues, "list of QueueRecord"},
    {"hydrate_queue_summaries", 6, kHydrate, "null"},
    {"get_queue_details", 6, kQueueUrlRegion, "QueueRecord"},
    {"list_dead_letter_source_queues", 6, kQueueUrlRegion, "list of text"},
    {"list_message_move_tasks", 6, kListMoveTasks, "list of MessageMoveTask"},
    {"start_message_move_task", 6, kStartMoveTask, "StartMessageMoveTaskResponse"},
    {"cancel_message_move_task", 6, kCancelMoveTask, "CancelMessageMoveTaskResponse"},
    {"fetch_messages", 7, kFetch, "FetchMessagesResponse"},
    {"cancel_fetch_messages", 7, kCancelFetch, "boolean"},
    {"toggle_live_tail", 7, kLiveTail, "boolean"},
    {"get_live_message_status", 7, kLiveStatus, "list of LiveMessageStatus"},
    {"query_cached_messages", 7, kQuery, "QueryCachedMessagesResponse"},
    {"get_message_facets", 7, kQuery, "MessageFacetsResponse"},
    {"get_message_detail", 7, kQueueMessage, "CachedMessage or null"},
    {"get_cache_stats", 7, kQueueId, "CacheStats"},
    {"get_queue_ui_state", 7, kGetUiState, "QueueUiState or null"},
    {"save_queue_ui_state", 7, kSaveUiState, "null"},
    {"retrieve_message_payload", 7, kRetrievePayload, "CachedMessage"},
    {"get_payload_retrieval_settings", 7, kNone, "PayloadRetrievalSettings"},
    {"set_payload_retrieval_settings", 7, kSetPayloadSettings, "null"},
    {"clear_queue_cache", 7, kQueueId, "null"},
    {"purge_local_data", 7, kNone, "null"},
    {"list_staged_actions", 8, kListStaged, "list of StagedAction"},
    {"upsert_staged_action", 8, kUpsertStaged, "StagedAction"},
    {"upsert_staged_actions", 8, kUpsertStagedMany, "null"},
    {"remove_staged_action", 8, kRemoveStaged, "null"},
    {"clear_staged_actions", 8, kClearStaged, "null"},
    {"publish_staged_actions", 8, kPublish, "PublishSummary"},
    {"list_staged_action_history", 8, kHistory, "list of StagedActionHistoryEntry"},
    {"clear_staged_action_history", 8, kHistory, "null"},
    {"retry_outcome_unknown_action", 8, kResolve, "null"},
    {"cancel_outcome_unknown_action", 8, kResolve, "null"},
    {"abandon_staged_action_delete", 8, kAbandon, "null"},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

std::expected<CommandCall, CallRefusal> read_command_call(std::string_view text) {
  auto parsed = json::parse_document(text);
  if (!parsed) {
    const bool too_deep = parsed.error().starts_with("recursion limit exceeded");
    return std::unexpected(CallRefusal{too_deep ? CallFault::too_deep : CallFault::not_json, std::move(parsed).error()});
  }
  nlohmann::json& call = *parsed;
  const auto command = call.is_object() ? call.find("cmd") : call.end();
  if (!call.is_object() || command == call.end() || !command->is_string()) {
    return std::unexpected(CallRefusal{CallFault::not_a_call, "not a command call"});
  }
  CommandCall out;
  out.command = std::move(command->get_ref<std::string&>());
  if (auto args = call.find("args"); args != call.end()) out.args = std::move(*args);
  if (auto id = call.find("id"); id != call.end()) out.id = std::move(*id);
  return out;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string json_error_text(std::string_view message) { return "JSON error: " + std::string(message); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace ombrel::records
