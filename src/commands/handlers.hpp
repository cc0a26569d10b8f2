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

// Policy acceptance.
support::awaitable<Outcome> record_policy_acceptance(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_policy_acceptance(Context context, std::string_view command, Payload payload);

// Browsing the cache and each queue's view state.
support::awaitable<Outcome> query_cached_messages(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_message_facets(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_message_detail(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_cache_stats(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> get_queue_ui_state(Context context, std::string_view command, Payload payload);
support::awaitable<Outcome> save_queue_ui_state(Context context, std::string_view command, Payload payload);

// A command whose subsystem is not built yet.
support::awaitable<Outcome> not_available(Context context, std::string_view command, Payload payload);

}  // namespace ombrel::commands
