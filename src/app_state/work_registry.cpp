// The work that runs in the background of the commands (live tails, fetches, publish runs, queue
// summary hydration), stopped before held messages are released, the connection changes, local data
// is purged or the program ends. No lock is held while waiting, and never two at once.
#include "app_state/work_registry.hpp"

#include "records/codec.hpp"
#include "records/events.hpp"
#include "records/fetch.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <functional>
#include <vector>

namespace ombrel::app_state {

using records::AppError;

namespace {

constexpr std::string_view kLogTarget = "ombrel_lib::app_state";

// Tells the page that the queue's live tail no longer runs, and why.
void announce_live_tail_stop(support::EventSink& events, const std::string& queue_id, std::string reason) {
  if (!records::emit(events, records::events::live_tail_stopped,
                     records::LiveTailStoppedEvent{queue_id, std::move(reason)})) {
    support::log::warn("ombrel_lib::commands", "Failed to emit live tail stopped event: {}",
                       "the page did not take the event");
  }
}

// Waits until `idle()` holds, looking again each time `wake` is notified; false when the deadline
// passed first. Registering before looking means a change made in between still wakes the wait.
support::awaitable<bool> wait_until_idle(support::Notification& wake, const std::function<bool()>& idle,
                                         std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto waiter = wake.register_waiter(executor);
    if (idle()) co_return true;
    const bool woken = co_await waiter->wait_until(deadline);
    if (!woken) co_return false;
  }
}

}  // namespace

WorkRegistry::WorkRegistry(support::Executor executor) : executor_(std::move(executor)) {}

std::shared_ptr<WorkRegistry::QueueTurn> WorkRegistry::take_turn(std::string queue_id) {
  return take_place(std::move(queue_id));
}

std::shared_ptr<WorkRegistry::QueueTurn> WorkRegistry::take_turn_of_every_queue() { return take_place(std::nullopt); }

std::shared_ptr<WorkRegistry::QueueTurn> WorkRegistry::take_place(std::optional<std::string> queue_id) {
  const std::uint64_t place = turns_.write([&](Turns& turns) {
    const std::uint64_t taken = turns.next++;
    if (queue_id) {
      turns.waiting[*queue_id].insert(taken);
    } else {
      turns.every_queue.emplace(taken, std::nullopt);
    }
    return taken;
  });
  return std::shared_ptr<QueueTurn>(new QueueTurn(this, std::move(queue_id), place));
}

bool WorkRegistry::is_first_turn(const std::optional<std::string>& queue_id, std::uint64_t place) const {
  return turns_.read([&](const Turns& turns) {
    const auto earlier = [place](const std::set<std::uint64_t>& places) {
      return !places.empty() && *places.begin() < place;
    };
    // An earlier place among every queue's commands holds a later one of them back until it has
    // stopped the work it found (it has let some queue go), and a queue's command until it lets
    // that queue go. What a later one of them does after its own stop waits for the earlier ones'
    // answers (wait_for_earlier_answers), so it still acts after them.
    for (const auto& [taken, held] : turns.every_queue) {
      if (taken >= place) break;
      if (!held || (queue_id && held->contains(*queue_id))) return false;
    }
    if (!queue_id) {
      return std::none_of(turns.waiting.begin(), turns.waiting.end(),
                          [&](const auto& queue) { return earlier(queue.second); });
    }
    auto it = turns.waiting.find(*queue_id);
    return it == turns.waiting.end() || !earlier(it->second);
  });
}

bool WorkRegistry::earlier_places_answered(std::uint64_t place) const {
  return turns_.read(
      [&](const Turns& turns) { return turns.every_queue.empty() || turns.every_queue.begin()->first >= place; });
}

void WorkRegistry::finish_turn(const std::optional<std::string>& queue_id, std::uint64_t place) {
  turns_.write([&](Turns& turns) {
    if (!queue_id) {
      turns.every_queue.erase(place);
    } else if (auto it = turns.waiting.find(*queue_id); it != turns.waiting.end()) {
      it->second.erase(place);
      if (it->second.empty()) turns.waiting.erase(it);
    }
    // Under the lock, as the fetches' wake-up is.
    turn_done_.notify_waiters();
  });
}

void WorkRegistry::let_go(std::uint64_t place, const std::set<std::string>& still_held) {
  turns_.write([&](Turns& turns) {
    auto it = turns.every_queue.find(place);
    if (it == turns.every_queue.end()) return;
    auto& held = it->second;
    if (!held) {
      held = still_held;
    } else {
      std::erase_if(*held, [&](const std::string& queue_id) { return !still_held.contains(queue_id); });
    }
    turn_done_.notify_waiters();
  });
}

WorkRegistry::QueueTurn::~QueueTurn() { done(); }

support::awaitable<void> WorkRegistry::QueueTurn::wait() {
  const std::function<bool()> first = [this] { return registry_->is_first_turn(queue_id_, place_); };
  // The commands ahead act without waiting on the ones behind them; there is no deadline.
  const auto never = std::chrono::steady_clock::time_point::max();
  co_await wait_until_idle(registry_->turn_done_, first, never);
}

support::awaitable<void> WorkRegistry::QueueTurn::wait_for_earlier_answers() {
  if (queue_id_) co_return;
  const std::function<bool()> answered = [this] { return registry_->earlier_places_answered(place_); };
  const auto never = std::chrono::steady_clock::time_point::max();
  co_await wait_until_idle(registry_->turn_done_, answered, never);
}

void WorkRegistry::QueueTurn::done() {
  if (!done_.exchange(true)) registry_->finish_turn(queue_id_, place_);
}

void WorkRegistry::QueueTurn::let_queues_go(const std::set<std::string>& still_held) {
  if (!queue_id_ && !done_.load()) registry_->let_go(place_, still_held);
}

void WorkRegistry::QueueTurn::keep_until_answered(std::shared_ptr<void> mark) { kept_.push_back(std::move(mark)); }

void WorkRegistry::QueueTurn::answered() {
  done();
  kept_.clear();
}

// The wait for fetches, bounded by `wait`: a fetch whose token is cancelled may still be storing
// what it received. A receive still under way is waited for past it: what SQS hands to its answer
// must be held when the caller releases, and the receive ends by its own time limit.
support::awaitable<void> WorkRegistry::wait_for_fetches(const std::function<bool()>& idle,
                                                        const std::function<bool()>& receiving,
                                                        std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (co_await wait_until_idle(fetch_finished_, idle, deadline)) co_return;
  if (receiving()) {
    support::log::info(kLogTarget, "Waiting for the receive calls of in-flight fetches to end");
    const std::function<bool()> over = [&] { return idle() || !receiving(); };
    co_await wait_until_idle(fetch_finished_, over, std::chrono::steady_clock::time_point::max());
    if (idle()) co_return;
  }
  support::log::warn(kLogTarget, "Timed out waiting for in-flight fetches to finish");
}

bool WorkRegistry::begin_shutdown() {
  bool expected = false;
  return shutdown_started_.compare_exchange_strong(expected, true);
}

bool WorkRegistry::live_tail_running(const std::string& queue_id) const {
  return live_tail_sessions_.read([&](const auto& sessions) {
    auto it = sessions.find(queue_id);
    return it != sessions.end() && !it->second.cancel.is_cancelled();
  });
}

support::awaitable<std::expected<bool, AppError>> WorkRegistry::start_live_tail(std::string queue_id, LiveTailRun run,
                                                                                LiveTailAdmission admit) {
  for (;;) {
    co_await wait_out_clearing(queue_id);
    // A clear or a change that begins after this look is seen after the insert below, and the
    // start is asked again once it has ended.
    if (admit) {
      auto admitted = co_await admit();
      if (!admitted) co_return std::unexpected(std::move(admitted).error());
    }
    auto begun = co_await begin_live_tail(queue_id);
    if (!begun) co_return std::unexpected(std::move(begun).error());
    auto& token = *begun;
    if (!token) co_return false;
    // A clear marks its queue before it stops the queue's tail: looking again after the insert, either
    // the clear's stop comes later and finds this tail, or the mark is seen here and the tail, not
    // started yet, is taken out again to wait for the clear's end.
    if (!clearing(queue_id)) {
      attach_live_tail_task(queue_id, *token, support::TaskHandle::spawn(executor_, run(*token)));
      co_return true;
    }
    const bool taken_back = live_tail_sessions_.write([&](auto& sessions) {
      auto it = sessions.find(queue_id);
      if (it == sessions.end() || !it->second.cancel.same_token(*token)) return false;
      sessions.erase(it);
      return true;
    });
    token->cancel();
    // Stopped meanwhile (by the clear itself, or on request): it stays stopped, as one stopped
    // between its start and its task would.
    if (!taken_back) co_return true;
  }
}

support::awaitable<std::expected<std::optional<support::CancellationToken>, AppError>> WorkRegistry::begin_live_tail(
    std::string queue_id) {
  support::CancellationToken token;
  bool shutting_down = false;
  // One critical section: a running tail is kept, a stopped one is taken out and the new one put in.
  // The shutdown sets its flag before it takes the tails out under this lock: a tail is either
  // refused here or found and stopped there.
  auto outcome = live_tail_sessions_.write(
      [&](auto& sessions) -> std::optional<std::optional<LiveTailSession>> {
        if (shutdown_started_.load()) {
          shutting_down = true;
          return std::nullopt;
        }
        auto it = sessions.find(queue_id);
        if (it != sessions.end() && !it->second.cancel.is_cancelled()) return std::nullopt;
        std::optional<LiveTailSession> replaced;
        if (it != sessions.end()) {
          replaced = std::move(it->second);
          sessions.erase(it);
        }
        sessions.emplace(queue_id, LiveTailSession{token, std::nullopt});
        return replaced;
      });
  if (shutting_down) co_return std::unexpected(AppError::configuration(std::string(kShuttingDown)));
  if (!outcome) co_return std::optional<support::CancellationToken>();
  // The replaced tail stopped on its own; its task has ended or is about to.
  if (auto& replaced = *outcome; replaced && replaced->task) co_await replaced->task->wait();
  co_return std::optional<support::CancellationToken>(std::move(token));
}

void WorkRegistry::attach_live_tail_task(const std::string& queue_id, const support::CancellationToken& token,
                                         support::TaskHandle task) {
  const bool attached = live_tail_sessions_.write([&](auto& sessions) {
    auto it = sessions.find(queue_id);
    if (it == sessions.end() || !it->second.cancel.same_token(token)) return false;
    it->second.task = std::move(task);
    return true;
  });
  if (!attached) token.cancel();
}

bool WorkRegistry::mark_live_tail_stopped(support::EventSink& events, const std::string& queue_id,
                                          const support::CancellationToken& token, std::string reason) {
  // A stop from outside takes the entry out under the write lock, and it looks at the token there:
  // of the two, exactly one finds the tail running and announces it.
  const bool marked = live_tail_sessions_.read([&](const auto& sessions) {
    auto it = sessions.find(queue_id);
    if (it == sessions.end() || !it->second.cancel.same_token(token)) return false;
    it->second.cancel.cancel();
    return true;
  });
  if (marked) announce_live_tail_stop(events, queue_id, std::move(reason));
  return marked;
}

support::awaitable<void> WorkRegistry::stop_live_tail(std::shared_ptr<support::EventSink> events,
                                                      std::string queue_id, std::string reason) {
  struct Taken {
    LiveTailSession session;
    bool was_running = false;
  };
  auto taken = live_tail_sessions_.write([&](auto& sessions) -> std::optional<Taken> {
    auto it = sessions.find(queue_id);
    if (it == sessions.end()) return std::nullopt;
    Taken out{std::move(it->second), false};
    out.was_running = !out.session.cancel.is_cancelled();
    sessions.erase(it);
    return out;
  });
  if (!taken) co_return;
  taken->session.cancel.cancel();
  // How the task ended does not matter here.
  if (taken->session.task) co_await taken->session.task->wait();
  if (taken->was_running) announce_live_tail_stop(*events, queue_id, std::move(reason));
}

WorkRegistry::FetchRegistration::FetchRegistration(WorkRegistry* registry, std::string queue_url,
                                                   std::array<std::uint8_t, 16> fetch_id,
                                                   support::CancellationToken cancel,
                                                   support::CancellationToken drop)
    : registry_(registry),
      queue_url_(std::move(queue_url)),
      fetch_id_(fetch_id),
      cancel_(std::move(cancel)),
      drop_(std::move(drop)) {}

WorkRegistry::FetchRegistration::FetchRegistration(FetchRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      queue_url_(std::move(other.queue_url_)),
      fetch_id_(other.fetch_id_),
      cancel_(other.cancel_),
      drop_(other.drop_) {}

WorkRegistry::FetchRegistration::~FetchRegistration() {
  if (registry_) registry_->finish_fetch(queue_url_, fetch_id_);
}

void WorkRegistry::FetchRegistration::receiving_over() const {
  if (registry_) registry_->end_receiving(queue_url_, fetch_id_);
}

bool WorkRegistry::clearing(const std::string& queue_id) const {
  return active_fetches_.read([&](const Fetches& fetches) { return fetches.clearing(queue_id); });
}

support::awaitable<void> WorkRegistry::wait_out_clearing(const std::string& queue_id) {
  const std::function<bool()> not_clearing = [this, &queue_id] { return !clearing(queue_id); };
  // A clear or purge ends by itself; there is no deadline.
  const auto never = std::chrono::steady_clock::time_point::max();
  co_await wait_until_idle(clearing_finished_, not_clearing, never);
}

WorkRegistry::ArrivedFetch::~ArrivedFetch() {
  // Nothing when the fetch has registered: its entry went then.
  registry_->active_fetches_.write([&](Fetches& fetches) { fetches.arrived.erase(arrival_); });
}

std::shared_ptr<WorkRegistry::ArrivedFetch> WorkRegistry::fetch_arrived(std::string queue_url, std::uint64_t arrival) {
  active_fetches_.write([&](Fetches& fetches) {
    fetches.arrived.insert_or_assign(arrival, WaitingFetch{std::move(queue_url), support::CancellationToken()});
  });
  return std::shared_ptr<ArrivedFetch>(new ArrivedFetch(this, arrival));
}

support::awaitable<std::expected<WorkRegistry::FetchRegistration, AppError>> WorkRegistry::register_fetch(
    std::string queue_id, std::string queue_url, std::shared_ptr<ArrivedFetch> arrived) {
  for (;;) {
    co_await wait_out_clearing(queue_id);
    using Registered = std::optional<std::expected<ActiveFetch, AppError>>;
    auto registered = active_fetches_.write([&](Fetches& fetches) -> Registered {
      if (shutdown_started_.load()) return std::unexpected(AppError::configuration(std::string(kShuttingDown)));
      if (fetches.clearing(queue_id)) return std::nullopt;
      if (fetches.by_url.contains(queue_url)) {
        return std::unexpected(AppError::configuration("A message fetch is already in progress for this queue"));
      }
      ActiveFetch registration{support::new_uuid_v4_bytes(), queue_id, support::CancellationToken(),
                               support::CancellationToken(), std::nullopt};
      if (arrived) {
        // From here on the cancel finds the fetch registered, under the token it may have cancelled.
        registration.arrival = arrived->arrival_;
        if (auto waiting = fetches.arrived.find(arrived->arrival_); waiting != fetches.arrived.end()) {
          registration.cancel = waiting->second.cancel;
          fetches.arrived.erase(waiting);
        }
      }
      fetches.by_url.emplace(queue_url, registration);
      return registration;
    });
    if (registered) {
      if (!*registered) co_return std::unexpected(std::move(*registered).error());
      co_return FetchRegistration(this, std::move(queue_url), (*registered)->fetch_id, (*registered)->cancel,
                                  (*registered)->drop);
    }
    // A clear or purge began between the wait and the look.
  }
}

void WorkRegistry::finish_fetch(const std::string& queue_url, const std::array<std::uint8_t, 16>& fetch_id) {
  active_fetches_.write([&](Fetches& fetches) {
    auto& by_url = fetches.by_url;
    if (auto it = by_url.find(queue_url); it != by_url.end() && it->second.fetch_id == fetch_id) by_url.erase(it);
    // Under the lock: a waiter that registered and then finds the entry under the read lock sees it
    // gone, and one that saw it still there is woken.
    fetch_finished_.notify_waiters();
  });
}

void WorkRegistry::end_receiving(const std::string& queue_url, const std::array<std::uint8_t, 16>& fetch_id) {
  active_fetches_.write([&](Fetches& fetches) {
    auto& by_url = fetches.by_url;
    if (auto it = by_url.find(queue_url); it != by_url.end() && it->second.fetch_id == fetch_id) {
      it->second.receiving = false;
    }
    // Under the lock, as finish_fetch wakes them.
    fetch_finished_.notify_waiters();
  });
}

bool WorkRegistry::fetch_receiving(const std::optional<std::string>& queue_url) const {
  return active_fetches_.read([&](const Fetches& fetches) {
    if (queue_url) {
      const auto it = fetches.by_url.find(*queue_url);
      return it != fetches.by_url.end() && it->second.receiving;
    }
    return std::ranges::any_of(fetches.by_url, [](const auto& entry) { return entry.second.receiving; });
  });
}

bool WorkRegistry::fetch_registered(const std::optional<std::string>& queue_url) const {
  return active_fetches_.read([&](const Fetches& fetches) {
    return queue_url ? fetches.by_url.contains(*queue_url) : !fetches.by_url.empty();
  });
}

bool WorkRegistry::drop_fetch(const std::string& queue_url) {
  return active_fetches_.read([&](const Fetches& fetches) {
    auto it = fetches.by_url.find(queue_url);
    if (it == fetches.by_url.end()) return false;
    // Dropped first: a batch that ends its receive once the fetch is cancelled is given back.
    it->second.drop.cancel();
    if (it->second.cancel.is_cancelled()) return false;
    it->second.cancel.cancel();
    return true;
  });
}

bool WorkRegistry::cancel_fetch_sent_before(const std::string& queue_url, std::uint64_t arrival) {
  return active_fetches_.read([&](const Fetches& fetches) {
    bool cancelled = false;
    const auto cancel = [&cancelled](const support::CancellationToken& token) {
      if (token.is_cancelled()) return;
      token.cancel();
      cancelled = true;
    };
    if (auto it = fetches.by_url.find(queue_url);
        it != fetches.by_url.end() && (!it->second.arrival || *it->second.arrival < arrival)) {
      cancel(it->second.cancel);
    }
    // Not registered yet: each ends as cancelled when its turn comes.
    for (auto it = fetches.arrived.begin(); it != fetches.arrived.lower_bound(arrival); ++it) {
      if (it->second.queue_url == queue_url) cancel(it->second.cancel);
    }
    return cancelled;
  });
}

WorkRegistry::ClearingRegistration::ClearingRegistration(WorkRegistry* registry, std::optional<std::string> queue_id)
    : registry_(registry), queue_id_(std::move(queue_id)) {}

WorkRegistry::ClearingRegistration::ClearingRegistration(ClearingRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), queue_id_(std::move(other.queue_id_)) {}

WorkRegistry::ClearingRegistration::~ClearingRegistration() {
  if (registry_) registry_->finish_clearing(queue_id_);
}

WorkRegistry::ClearingRegistration WorkRegistry::begin_clearing(std::optional<std::string> queue_id) {
  active_fetches_.write([&](Fetches& fetches) {
    if (queue_id) {
      fetches.clearing_queue_ids.insert(*queue_id);
    } else {
      ++fetches.purges;
    }
  });
  return ClearingRegistration(this, std::move(queue_id));
}

WorkRegistry::ClearingRegistration WorkRegistry::begin_connection_change() { return begin_clearing(std::nullopt); }

void WorkRegistry::finish_clearing(const std::optional<std::string>& queue_id) {
  active_fetches_.write([&](Fetches& fetches) {
    if (queue_id) {
      // One mark of the queue: another clear of it may still run.
      if (auto it = fetches.clearing_queue_ids.find(*queue_id); it != fetches.clearing_queue_ids.end()) {
        fetches.clearing_queue_ids.erase(it);
      }
    } else if (fetches.purges > 0) {
      --fetches.purges;
    }
    clearing_finished_.notify_waiters();
  });
}

support::awaitable<void> WorkRegistry::wait_for_fetch_to_finish(std::string queue_url,
                                                                std::chrono::steady_clock::duration wait) {
  const std::function<bool()> no_fetch = [this, &queue_url] { return !fetch_registered(queue_url); };
  const std::function<bool()> receiving = [this, &queue_url] { return fetch_receiving(queue_url); };
  co_await wait_for_fetches(no_fetch, receiving, wait);
}

WorkRegistry::PublishRegistration::PublishRegistration(WorkRegistry* registry, std::string queue_id)
    : registry_(registry), queue_id_(std::move(queue_id)) {}

WorkRegistry::PublishRegistration::PublishRegistration(PublishRegistration&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), queue_id_(std::move(other.queue_id_)) {}

WorkRegistry::PublishRegistration::~PublishRegistration() {
  if (registry_) registry_->finish_publish(queue_id_);
}

std::vector<std::string> WorkRegistry::PublishRegistration::unfinished_runs() const {
  return registry_->unfinished_publish_runs_.read([&](const auto& runs) {
    const auto found = runs.find(queue_id_);
    return found != runs.end() ? found->second : std::vector<std::string>{};
  });
}

void WorkRegistry::PublishRegistration::leave_unfinished(std::string run_id) {
  registry_->unfinished_publish_runs_.write([&](auto& runs) { runs[queue_id_].push_back(std::move(run_id)); });
}

void WorkRegistry::PublishRegistration::mark_ended(const std::string& run_id) {
  registry_->unfinished_publish_runs_.write([&](auto& runs) {
    const auto found = runs.find(queue_id_);
    if (found == runs.end()) return;
    std::erase(found->second, run_id);
    if (found->second.empty()) runs.erase(found);
  });
}

std::expected<WorkRegistry::PublishRegistration, AppError> WorkRegistry::register_publish(std::string queue_id) {
  const bool registered = active_publishes_.write([&](auto& queues) { return queues.insert(queue_id).second; });
  if (!registered) return std::unexpected(AppError::configuration(std::string(kPublishAlreadyRunning)));
  return PublishRegistration(this, std::move(queue_id));
}

void WorkRegistry::finish_publish(const std::string& queue_id) {
  active_publishes_.write([&](auto& queues) {
    queues.erase(queue_id);
    publish_finished_.notify_waiters();
  });
}

bool WorkRegistry::publish_running(const std::optional<std::string>& queue_id) const {
  return active_publishes_.read(
      [&](const auto& queues) { return queue_id ? queues.contains(*queue_id) : !queues.empty(); });
}

support::awaitable<void> WorkRegistry::wait_for_publishes(std::optional<std::string> queue_id) {
  const std::function<bool()> none_running = [this, &queue_id] { return !publish_running(queue_id); };
  // A run ends by itself; there is no deadline.
  const auto never = std::chrono::steady_clock::time_point::max();
  co_await wait_until_idle(publish_finished_, none_running, never);
}

support::awaitable<void> WorkRegistry::stop_in_flight_work(std::shared_ptr<support::EventSink> events,
                                                           std::string reason,
                                                           std::chrono::steady_clock::duration fetch_wait) {
  auto begin = begin_stopping_work(std::move(events), std::move(reason));
  co_await std::move(begin);
  auto finish = finish_stopping_work(fetch_wait);
  co_await std::move(finish);
}

support::awaitable<void> WorkRegistry::begin_stopping_work(std::shared_ptr<support::EventSink> events,
                                                           std::string reason) {
  auto queue_ids = live_tail_sessions_.read([](const auto& sessions) {
    std::vector<std::string> ids;
    ids.reserve(sessions.size());
    for (const auto& [id, session] : sessions) ids.push_back(id);
    return ids;
  });
  for (auto& id : queue_ids) {
    auto stop = stop_live_tail(events, std::move(id), reason);
    co_await std::move(stop);
  }

  // Dropped as well as cancelled: every caller releases what is held once the fetches end or the
  // wait runs out, and then forgets it (a purge) or leaves its connection (a change). A receive that
  // lands after that point would be held past the release; it is given back at once as well.
  active_fetches_.read([](const Fetches& fetches) {
    for (const auto& [url, fetch] : fetches.by_url) {
      fetch.drop.cancel();
      fetch.cancel.cancel();
    }
  });
}

support::awaitable<void> WorkRegistry::finish_stopping_work(std::chrono::steady_clock::duration fetch_wait) {
  const std::function<bool()> no_fetch = [this] { return !fetch_registered(std::nullopt); };
  const std::function<bool()> receiving = [this] { return fetch_receiving(std::nullopt); };
  co_await wait_for_fetches(no_fetch, receiving, fetch_wait);

  hydration_cancel_.write([](support::CancellationToken& token) {
    token.cancel();
    token = support::CancellationToken();
  });
}

std::map<std::string, std::optional<std::string>> WorkRegistry::queues_at_work() const {
  std::map<std::string, std::optional<std::string>> at_work;
  active_fetches_.read([&](const Fetches& fetches) {
    for (const auto& [url, fetch] : fetches.by_url) at_work[fetch.queue_id] = url;
  });
  active_publishes_.read([&](const auto& queues) {
    for (const auto& id : queues) at_work.try_emplace(id);
  });
  return at_work;
}

}  // namespace ombrel::app_state
