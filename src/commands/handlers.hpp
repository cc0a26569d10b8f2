#pragma once
// The handlers of the commands, each named after its command and bound to it in the table
// (table.cpp). A handler's parameters after the context are the command's arguments, already read.
#include "commands/command.hpp"
#include "database/queues/queue_row.hpp"
#include "held_messages/release.hpp"
#include "records/browsing.hpp"
#include "records/connection.hpp"
#include "records/fetch.hpp"
#include "records/lifecycle.hpp"
#include "records/queues.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::commands {

// Lifecycle.
support::awaitable<Outcome> quit_app(Context context);
support::awaitable<Outcome> leave_app(Context context, records::LeaveIntent intent);

// Held messages.
support::awaitable<Outcome> release_held_messages(Context context);
support::awaitable<Outcome> get_release_status(Context context);
support::awaitable<Outcome> get_release_confirmation(Context context, records::CleanupAction request);
// What a live tail stopped on request was stopped by, as "live-tail-stopped" says after "Live tail
// stopped: ".
inline constexpr std::string_view kTailStopTurnedOff = "it was turned off";
inline constexpr std::string_view kTailStopClearing = "the queue's cache is being cleared";
inline constexpr std::string_view kTailStopReleasing = "held messages are being released";
inline constexpr std::string_view kTailStopConnectionChange = "the connection is being changed";
inline constexpr std::string_view kTailStopPurging = "local data is being purged";
inline constexpr std::string_view kTailStopQuitting = "Ombrel is quitting";
inline constexpr std::string_view kTailStopRelaunching = "Ombrel is restarting";

// Told what stop_work_and_release_all waits for at each of its steps that waits: the publish runs
// under way, the fetches in flight, a release of another command, and its own release (with that
// release's progress, at its start and after each batch).
using StageFollower = std::function<void(records::LeaveStage, std::optional<records::ReleaseProgress>)>;

// Stops every live tail (announced as stopped by `tail_stop`), fetch and hydration, then releases
// every held message of every queue, reporting "release-progress" unless `report_progress` is
// false (and telling `follower`, when given, what it waits for); gives the release's outcome. A
// command among every queue's lets the later commands of each queue go on once that queue's work
// has stopped and what it holds is taken (let_queues_go), before the release's calls to SQS; once
// it has let the idle queues go, it waits for such commands written before it to answer
// (wait_for_earlier_answers), so that it acts on their outcome.
support::awaitable<held_messages::ReleaseOutcome> stop_work_and_release_all(const Context& context,
                                                                            std::string_view tail_stop,
                                                                            StageFollower follower = {},
                                                                            bool report_progress = true);

// What a release that left messages hidden says of them: "N of M held messages could not be
// returned to their queues; they stay hidden until their visibility timeout ends, at the latest
// <UTC>. The endpoint answered: <reasons>"; nothing when none stays hidden.
std::optional<std::string> stay_hidden_text(const held_messages::ReleaseOutcome& released);

// Policy acceptance.
support::awaitable<Outcome> record_policy_acceptance(Context context);
support::awaitable<Outcome> get_policy_acceptance(Context context);

// Connection.
support::awaitable<Outcome> test_aws_connection(Context context, std::string region);
support::awaitable<Outcome> test_aws_connection_with_config(Context context, records::AwsConfig config);
support::awaitable<Outcome> set_aws_credentials(Context context, records::AwsConfig config);
support::awaitable<Outcome> get_credential_preferences(Context context);
support::awaitable<Outcome> get_current_aws_config(Context context);
support::awaitable<Outcome> list_aws_profiles(Context context);

// Identity.
support::awaitable<Outcome> get_aws_identity(Context context);
support::awaitable<Outcome> get_identity_policy_context(Context context);

// Queue catalogue.
support::awaitable<Outcome> list_queues(Context context, records::ListQueuesRequest request);
support::awaitable<Outcome> hydrate_queue_summaries(Context context, std::string region,
                                                    std::vector<std::string> queue_urls, std::string session);
support::awaitable<Outcome> get_queue_details(Context context, std::string queue_url, std::string region);
support::awaitable<Outcome> list_dead_letter_source_queues(Context context, std::string queue_url, std::string region);

// Redrive.
support::awaitable<Outcome> start_message_move_task(Context context, records::StartMessageMoveTaskRequest request);
support::awaitable<Outcome> list_message_move_tasks(Context context, records::ListMessageMoveTasksRequest request);
support::awaitable<Outcome> cancel_message_move_task(Context context, records::CancelMessageMoveTaskRequest request);

// S3-held payloads.
support::awaitable<Outcome> get_payload_retrieval_settings(Context context);
support::awaitable<Outcome> set_payload_retrieval_settings(Context context,
                                                           records::SetPayloadRetrievalSettingsRequest request);
support::awaitable<Outcome> retrieve_message_payload(Context context, records::RetrieveMessagePayloadRequest request);
// Fetching messages into the cache.
support::awaitable<Outcome> fetch_messages(Context context, records::FetchMessagesRequest request);
support::awaitable<Outcome> cancel_fetch_messages(Context context, records::CancelFetchRequest request);

// Following a queue live, and which held messages an action can still use.
support::awaitable<Outcome> toggle_live_tail(Context context, records::LiveTailRequest request);
support::awaitable<Outcome> get_live_message_status(Context context, records::GetLiveMessageStatusRequest request);

// Clearing one queue's cache, or all local data.
support::awaitable<Outcome> clear_queue_cache(Context context, std::string queue_id);
support::awaitable<Outcome> purge_local_data(Context context);

// Publishing a queue's staged actions.
support::awaitable<Outcome> publish_staged_actions(Context context, records::PublishStagedActionsRequest request);

// Browsing the cache and each queue's view state.
support::awaitable<Outcome> query_cached_messages(Context context, records::QueryCachedMessagesRequest request);
support::awaitable<Outcome> get_message_facets(Context context, records::QueryCachedMessagesRequest request);
support::awaitable<Outcome> get_message_detail(Context context, std::string queue_id, std::string message_id);
support::awaitable<Outcome> get_cache_stats(Context context, std::string queue_id);
support::awaitable<Outcome> get_queue_ui_state(Context context, records::GetQueueUiStateRequest request);
support::awaitable<Outcome> save_queue_ui_state(Context context, records::SaveQueueUiStateRequest request);

// Staged actions: staging, listing, removing and clearing them, their history, and resolving an
// action whose send outcome is unknown or whose delete is still owed.
support::awaitable<Outcome> upsert_staged_action(Context context, records::UpsertStagedActionRequest request);
support::awaitable<Outcome> upsert_staged_actions(Context context, records::UpsertStagedActionsRequest request);
support::awaitable<Outcome> list_staged_actions(Context context, records::ListStagedActionsRequest request);
support::awaitable<Outcome> remove_staged_action(Context context, records::RemoveStagedActionRequest request);
support::awaitable<Outcome> clear_staged_actions(Context context, records::ClearStagedActionsRequest request);
support::awaitable<Outcome> list_staged_action_history(Context context, records::StagedActionHistoryRequest request);
support::awaitable<Outcome> clear_staged_action_history(Context context, records::StagedActionHistoryRequest request);
support::awaitable<Outcome> retry_outcome_unknown_action(Context context,
                                                         records::ResolveOutcomeUnknownRequest request);
support::awaitable<Outcome> cancel_outcome_unknown_action(Context context,
                                                          records::ResolveOutcomeUnknownRequest request);
support::awaitable<Outcome> abandon_staged_action_delete(Context context,
                                                         records::AbandonStagedActionDeleteRequest request);

}  // namespace ombrel::commands
