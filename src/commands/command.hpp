#pragma once
// What every command handler sees and gives back. The dispatcher starts each command as a task that
// reads the command's arguments (refusing them with the reader's text before the handler runs) and
// hands them, typed, to the handler, which answers with its result as compact JSON text or with an
// AppError.
#include "app_state/app_state.hpp"
#include "support/command_bridge.hpp"
#include "records/app_error.hpp"
#include "records/commands.hpp"
#include "support/async.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel::commands {

using records::AppError;

// The log target of the command handlers.
inline constexpr std::string_view kLogTarget = "ombrel_lib::commands";

// The context a command may borrow: the shared state, the page's event sink and the exit control.
struct Context {
  app_state::AppStatePtr state;
  std::shared_ptr<support::EventSink> events;
  std::shared_ptr<support::ExitControl> exit;
  // The command's place in the order the commands arrived (later ones have larger numbers). The
  // handlers run side by side, so the order in which they reach a point is not the order sent.
  std::uint64_t arrival = 0;
  // For a command that clears a queue's cache, fetches it or starts or stops its live tail: its place
  // among that queue's commands, taken as it arrived; for the release of everything held, a
  // connection change or a purge, its place among the commands of every queue (see
  // app_state::WorkRegistry::QueueTurn).
  std::shared_ptr<app_state::WorkRegistry::QueueTurn> turn;
  // For a fetch: the fetch as it arrived, known by its queue URL from then on, so that a cancel
  // written after it finds it before it registers (see app_state::WorkRegistry::ArrivedFetch).
  std::shared_ptr<app_state::WorkRegistry::ArrivedFetch> fetch;
};

// Waits until the queue's commands that arrived before this one have acted; at once for a command
// without a place.
inline support::awaitable<void> wait_for_turn(const Context& context) {
  if (context.turn) co_await context.turn->wait();
}
// This command has acted: the queue's next command may go on.
inline void turn_taken(const Context& context) {
  if (context.turn) context.turn->done();
}
// For a command among every queue's: the later commands of every queue but `still_held` may go on.
inline void let_queues_go(const Context& context, const std::set<std::string>& still_held = {}) {
  if (context.turn) context.turn->let_queues_go(still_held);
}
// For a command among every queue's, once it has stopped the work it found: waits until every
// such command written before it has answered, so that it acts on their outcome.
inline support::awaitable<void> wait_for_earlier_answers(const Context& context) {
  if (context.turn) co_await context.turn->wait_for_earlier_answers();
}
// A mark that holds later commands back (a clear's, a purge's, a connection change's), kept by the
// handler and by the command's place until its answer has left: no later command acts on what the
// mark guards, nor says anything of it, before this command's answer.
template <class Mark>
std::shared_ptr<Mark> keep_until_answered(const Context& context, Mark mark) {
  auto kept = std::make_shared<Mark>(std::move(mark));
  if (context.turn) context.turn->keep_until_answered(kept);
  return kept;
}

// Arguments that could not be read, refused with a plain text before the handler ran.
struct Refusal {
  std::string text;
};

using Failure = std::variant<AppError, Refusal>;
// Success: the result as compact JSON text ("null" for a command without a result).
using Outcome = std::expected<std::string, Failure>;

inline Outcome ok_null() { return std::string("null"); }

// A refused argument (the reader's full "invalid args ..." text) as a command's outcome.
inline Outcome refused(std::string text) { return std::unexpected(Failure(Refusal{std::move(text)})); }
inline Outcome failed(AppError error) { return std::unexpected(Failure(std::move(error))); }

}  // namespace ombrel::commands
