#include "application/dispatcher.hpp"

#include "commands/table.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <utility>

namespace ombrel::application {

namespace asio = boost::asio;

namespace {

// Writes one command's outcome to its responder.
void answer(support::Responder& responder, commands::Outcome outcome) {
  if (outcome) {
    responder.resolve(std::move(*outcome));
    return;
  }
  std::visit(
      [&](auto& failure) {
        using F = std::decay_t<decltype(failure)>;
        if constexpr (std::is_same_v<F, commands::Refusal>) {
          responder.reject(nlohmann::json(std::move(failure.text)));
        } else {
          responder.reject(failure.to_command_error());
        }
      },
      outcome.error());
}

asio::awaitable<void> run_command(const commands::Command& command, commands::Context context,
                                  commands::Arguments arguments, std::shared_ptr<support::Responder> responder) {
  commands::Outcome outcome = co_await command.run(command, std::move(context), std::move(arguments));
  answer(*responder, std::move(outcome));
}

}  // namespace

Dispatcher::Dispatcher(support::Runtime& runtime, app_state::AppStatePtr state,
                       std::shared_ptr<support::EventSink> events, std::shared_ptr<support::ExitControl> exit,
                       std::shared_ptr<Arrivals> arrivals)
    : runtime_(runtime),
      state_(std::move(state)),
      events_(std::move(events)),
      exit_(std::move(exit)),
      arrivals_(std::move(arrivals)),
      order_(std::make_shared<AnswerOrder>(events_)) {}

bool Dispatcher::invoke(support::Invocation invocation) {
  const std::uint64_t arrival = arrivals_->next();
  return invoke(std::move(invocation), arrival);
}

bool Dispatcher::invoke(support::Invocation invocation, std::uint64_t arrival) {
  const commands::Command* found = commands::find_command(invocation.command);
  if (found == nullptr) return false;
  if (found->answer_at_once != nullptr) {
    // The state is built: start-up has come to its end.
    invocation.responder->resolve(found->answer_at_once({state_->data_dir, records::StartupProgress::finished()}));
    return true;
  }

  commands::Context context{state_, events_, exit_, arrival, nullptr, nullptr};
  // Taken here, as the command arrives, so that the queue's commands act in the order they came.
  if (found->queue_of != nullptr) {
    if (auto queue_id = found->queue_of(invocation.arguments)) context.turn = state_->work->take_turn(*queue_id);
  }
  if (found->in_every_queue_order) context.turn = state_->work->take_turn_of_every_queue();
  // A cancel written after this fetch finds it from here on, though it waits for its turn.
  if (found->fetched_url_of != nullptr) {
    if (auto url = found->fetched_url_of(invocation.arguments)) context.fetch = state_->work->fetch_arrived(*url, arrival);
  }
  auto responder = invocation.responder;
  // The command's place, and the marks kept on it, outlive its handler: they are let go once the
  // answer has left, so that no later command acts before it; and what a command among every
  // queue's says leaves after the answers of the commands written before it.
  // The order is the places' own, so that a command never waits for an answer that waits for it.
  if (auto turn = context.turn) {
    auto entered = order_->enter(turn->place(), found->in_every_queue_order, std::move(responder),
                                 [turn] { turn->answered(); });
    responder = std::move(entered.responder);
    context.events = std::move(entered.events);
  }
  std::string command = invocation.command;
  asio::co_spawn(runtime_.executor(),
                 run_command(*found, std::move(context), std::move(invocation.arguments), responder),
                 [responder, command](std::exception_ptr error) {
                   if (!error) return;
                   // A handler must not throw; should one do so anyway, the page still gets an answer.
                   std::string what = "unknown failure";
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     what = e.what();
                   } catch (...) {
                   }
                   support::log::error("ombrel_lib", "Command {} failed unexpectedly: {}", command, what);
                   // The exception's text may quote what the command was given.
                   responder->reject(records::AppError::internal("Command " + command + " failed: " +
                                                                 support::shown_text(what, support::kShownMessageBytes))
                                         .to_command_error());
                 });
  return true;
}

}  // namespace ombrel::application
