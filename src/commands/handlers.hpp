#pragma once
// The handlers of the commands, each named after its command. Each reads its own arguments first.
#include "commands/command.hpp"

namespace ombrel::commands {

// Lifecycle.
support::awaitable<Outcome> quit_app(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> leave_app(Context context, std::string_view command, Payload payload);

// Held messages.
support::awaitable<Outcome> release_held_messages(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_release_status(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_release_confirmation(Context context, std::string_view command, Payload payload);
// Stops every live tail, fetch and hydration, then releases every held message of every queue,
// reporting "release-progress"; how either ends does not matter to the callers.
support::awaitable<void> stop_work_and_release_all(const Context& context);

// Policy acceptance.
support::awaitable<Outcome> record_policy_acceptance(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_policy_acceptance(Context context, std::string_view command, Payload payload);

// Connection.
support::awaitable<Outcome> test_aws_connection(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> test_aws_connection_with_config(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> set_aws_credentials(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_credential_preferences(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_current_aws_config(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> list_aws_profiles(Context context, std::string_view command, Payload payload);

// Identity.
support::awaitable<Outcome> get_aws_identity(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_identity_policy_context(Context context, std::string_view command, Payload payload);

// Queue catalogue.
support::awaitable<Outcome> list_queues(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> hydrate_queue_summaries(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_queue_details(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> list_dead_letter_source_queues(Context context, std::string_view command, Payload payload);

// Redrive.
support::awaitable<Outcome> start_message_move_task(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> list_message_move_tasks(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> cancel_message_move_task(Context context, std::string_view command, Payload payload);

// S3-held payloads.
support::awaitable<Outcome> get_payload_retrieval_settings(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> set_payload_retrieval_settings(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> retrieve_message_payload(Context context, std::string_view command, Payload payload);
// Fetching messages into the cache.
support::awaitable<Outcome> fetch_messages(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> cancel_fetch_messages(Context context, std::string_view command, Payload payload);

// Following a queue live, and which held messages an action can still use.
support::awaitable<Outcome> toggle_live_tail(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_live_message_status(Context context, std::string_view command, Payload payload);

// Clearing one queue's cache, or all local data.
support::awaitable<Outcome> clear_queue_cache(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> purge_local_data(Context context, std::string_view command, Payload payload);

// Publishing a queue's staged actions.
support::awaitable<Outcome> publish_staged_actions(Context context, std::string_view command, Payload payload);

// Browsing the cache and each queue's view state.
support::awaitable<Outcome> query_cached_messages(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_message_facets(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_message_detail(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_cache_stats(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_queue_ui_state(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> save_queue_ui_state(Context context, std::string_view command, Payload payload);

// Staged actions: staging, listing, removing and clearing them, their history, and resolving an
// action whose send outcome is unknown or whose delete is still owed.
support::awaitable<Outcome> upsert_staged_action(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> upsert_staged_actions(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> list_staged_actions(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> remove_staged_action(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> clear_staged_actions(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> list_staged_action_history(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> clear_staged_action_history(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> retry_outcome_unknown_action(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> cancel_outcome_unknown_action(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> abandon_staged_action_delete(Context context, std::string_view command, Payload payload);

}  // namespace ombrel::commands
