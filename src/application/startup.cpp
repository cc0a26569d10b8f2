/*
 * Brings the core up in the background and keeps incoming commands in order while that happens.
 * Starting launches the state's construction on the runtime; its completion either ends the
 * program or builds the dispatcher, drains the queue of waiting commands and publishes the
 * dispatcher. Commands may arrive on another thread meanwhile, so the data folder, the state, the
 * queue and the dispatcher pointer are written under one mutex. Handlers run outside that mutex.
 * Progress is kept apart, in a tracker with its own lock, which the construction's callback
 * shares.
 */
#include "application/startup.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>
#include <exception>
#include <utility>

#include "application/logging.hpp"
#include "commands/table.hpp"
#include "records/commands.hpp"
#include "records/events.hpp"
#include "support/log.hpp"

namespace ombrel::application {

StartupTracker::StartupTracker(std::shared_ptr<support::EventSink> events) : events_(std::move(events)) {}

void StartupTracker::report(const records::StartupProgress& progress) {
  // The reports come one after another (the store's worker thread, then the runtime once the state
  // is built), so the page hears them in order; the event goes out after the lock, so a sink that
  // asks for the progress meanwhile does not wait on it.
  {
    std::lock_guard lock(mutex_);
    progress_ = progress;
  }
  if (!records::emit(*events_, records::events::startup_progress, progress)) {
    support::log::debug("ombrel_lib", "The page did not take the start-up's progress");
  }
}

records::StartupProgress StartupTracker::current() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

// The tracker is built from the member events_, since the parameter has been moved from by then;
// this relies on events_ being declared before tracker_.
CoreStarter::CoreStarter(support::Runtime& runtime, std::shared_ptr<support::EventSink> events,
                         std::shared_ptr<support::ExitControl> exit)
    : runtime_(runtime),
      events_(std::move(events)),
      exit_(std::move(exit)),
      tracker_(std::make_shared<StartupTracker>(events_)) {}

void CoreStarter::start(app_state::DataDirLock lock) {
  namespace asio = boost::asio;
  {
    std::lock_guard guard(mutex_);
    // Read before the lock is moved into the construction below, so that commands answered at once
    // can learn the folder while the state is still being built.
    data_dir_ = lock.data_dir();
  }
  // Captures the shared tracker rather than this, so the callback keeps the tracker alive by
  // itself.
  auto report = [tracker = tracker_](const records::StartupProgress& progress) { tracker->report(progress); };
  // The completion handler holds a bare this, so the starter must outlive the construction.
  asio::co_spawn(runtime_.executor(),
                 app_state::AppState::create(runtime_.executor(), std::move(lock), std::move(report)),
                 [this](std::exception_ptr error, std::expected<app_state::AppStatePtr, records::AppError> state) {
                   std::string failure;
                   if (error) {
                     // This text remains when the exception does not derive from std::exception
                     // and so has no message to read.
                     failure = "unexpected failure";
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       failure = e.what();
                     } catch (...) {
                     }
                   } else if (!state) {
                     failure = state.error().diagnostic();
                   }
                   if (failure.empty()) {
                     ready(std::move(*state));
                     return;
                   }
                   const std::string message = "Failed to initialize application state: " + failure;
                   support::log::error("ombrel_lib", "{}", message);
                   std::fprintf(stderr, "%s\n", message.c_str());
                   shutdown_logging();
                   exit_->exit(1);
                 });
}

void CoreStarter::ready(app_state::AppStatePtr state) {
  held_messages::HeldMessages::start_status_forwarder(state->held, state->executor, events_);
  {
    std::lock_guard lock(mutex_);
    // Copied here, because the dispatcher takes the local pointer by move just below.
    state_ = state;
  }
  auto dispatcher = std::make_unique<Dispatcher>(runtime_, std::move(state), events_, exit_, arrivals_);
  // The commands that waited go first, in the order they came; one arriving meanwhile waits behind
  // them, so that every command takes its place in the order of its arrival. The dispatcher is
  // handed out once none is left waiting.
  for (;;) {
    // The queue is swapped out under the lock and run without it, so commands can still be queued
    // meanwhile. If 1 and 2 are waiting and 3 arrives while 1 is handed over, 3 joins the emptied
    // queue and goes out in the next round. The check for an empty queue and the publishing share
    // one lock, so no command can slip in between and be left behind.
    std::vector<Waiting> waiting;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        dispatcher_ = std::move(dispatcher);
        break;
      }
      waiting.swap(waiting_);
    }
    for (Waiting& command : waiting) invoke_handler(*dispatcher, std::move(command.invocation), command.arrival);
  }
  // Reported after the dispatcher is published, so a page that reacts to the end of start-up finds
  // its commands going straight through.
  tracker_->report(records::StartupProgress::finished());
}

void CoreStarter::invoke(support::Invocation invocation) {
  // These commands take no arrival number and never queue, so they are answered even while the
  // store is updating.
  if (const commands::Command* found = commands::find_command(invocation.command);
      found != nullptr && found->answer_at_once != nullptr) {
    commands::StartupFacts facts{{}, tracker_->current()};
    {
      std::lock_guard lock(mutex_);
      facts.data_dir = data_dir_;
    }
    invocation.responder->resolve(found->answer_at_once(facts));
    return;
  }
  const std::uint64_t arrival = arrivals_->next();
  Dispatcher* dispatcher = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!dispatcher_) {
      waiting_.push_back({std::move(invocation), arrival});
      return;
    }
    // The pointer may be used after the lock is released: the dispatcher is set once, in ready(),
    // and stays until the starter is destroyed.
    dispatcher = dispatcher_.get();
  }
  invoke_handler(*dispatcher, std::move(invocation), arrival);
}

bool CoreStarter::state_built() const {
  std::lock_guard lock(mutex_);
  // Still false while ready() is working through the waiting commands, although the state itself
  // exists by then.
  return dispatcher_ != nullptr;
}

void invoke_handler(Dispatcher& dispatcher, support::Invocation invocation, std::uint64_t arrival) {
  // The responder and the name are copied first, because the invocation is moved away before a
  // refusal can be known.
  auto responder = invocation.responder;
  const std::string command = invocation.command;
  if (!dispatcher.invoke(std::move(invocation), arrival)) {
    responder->reject(nlohmann::json(records::command_not_found_text(command)));
  }
}

}  // namespace ombrel::application
