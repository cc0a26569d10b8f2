/*
 * Builds the application state and the dispatcher over it, and passes invocations on, rejecting
 * those whose command the dispatcher does not know.
 */
#include "lib/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <exception>
#include <utility>

namespace ombrel::lib {

std::expected<Core, std::string> start_core(support::Runtime& runtime, std::shared_ptr<EventSink> events,
                                            std::shared_ptr<ExitControl> exit) {
  namespace asio = boost::asio;
  std::expected<app_state::AppStatePtr, records::AppError> state = std::unexpected(records::AppError::internal(""));
  try {
    // Blocks the calling thread until creation ends; get() rethrows an exception from the
    // coroutine, which becomes the error text.
    state = asio::co_spawn(runtime.executor(), app_state::AppState::create(runtime.executor()), asio::use_future).get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!state) return std::unexpected(state.error().diagnostic());
  app_state::start_held_status_forwarder(*state, events);
  Core core;
  core.state = *state;
  // The event sink is moved only here, after the forwarder was given it.
  core.dispatcher = std::make_unique<Dispatcher>(runtime, core.state, std::move(events), std::move(exit));
  return core;
}

void invoke_handler(Dispatcher& dispatcher, Invocation invocation) {
  // Responder and command are copied first, because the invocation is moved away before a
  // rejection needs them.
  auto responder = invocation.responder;
  const std::string command = invocation.command;
  if (!dispatcher.invoke(std::move(invocation))) responder->reject(nlohmann::json(command_not_found_text(command)));
}

}  // namespace ombrel::lib
