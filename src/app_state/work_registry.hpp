#pragma once
// WorkRegistry: the work that runs in the background of the commands, so that other commands can
// find, cancel, stop and wait for it: the fetches (by queue URL, the one thing a cancel request
// names), the live tails and the publish runs (by queue id), the clears of a queue's cache and the
// purges in progress (which a fetch waits out before it registers), the token of the queue summary
// hydration and whether the program has begun to shut down. Fetches, publish runs, clears and
// purges register for as long as a registration object lives; its end unregisters them and wakes
// whoever waits.
//
// Each map sits behind a lock for short sections that never wait; nothing waits while holding one,
// and never two at once.
#include "records/app_error.hpp"
#include "support/async.hpp"
#include "support/command_bridge.hpp"
#include "support/guarded.hpp"
#include "support/signal.hpp"
#include "support/task.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ombrel::app_state {

// The refusal of a publish of a queue that is being published already.
inline constexpr std::string_view kPublishAlreadyRunning = "A publish is already running for this queue";
// The refusal of a fetch or a live tail that would begin receiving once the program is shutting down.
inline constexpr std::string_view kShuttingDown = "Ombrel is shutting down: no more messages are received";

class WorkRegistry {
 public:
  explicit WorkRegistry(support::Executor executor);

  // --- the order of one queue's commands ---

  // A command's place among the commands of one queue that clear its cache, fetch it or start or
  // stop its live tail, taken as the command arrives. The commands run side by side, so without it
  // a later one could act before an earlier one: a fetch written right after a clear could register
  // before the clear begins, and be cancelled by it. Each of them waits for its turn before it acts,
  // and gives the turn up as soon as it has acted (its registration made, its mark set), not when it
  // has answered; a command that stops early holds up no later one. A release of everything held, a
  // save of the connection and a purge of local data take a place among the commands of every
  // queue, so that each finds the fetches and tails written before it, and those written after it
  // wait for it; such a place lets each queue go once that queue's earlier work has stopped and its
  // held messages are taken, so that what the command waits for afterwards (the network, another
  // queue's work) holds no queue back. A later one of them stops what it finds once each earlier one
  // has stopped its own, and then waits for their answers before it acts. Whatever a command holds
  // its successors back with (its place and the marks it keeps on the place) is let go at the latest
  // once its answer has left, so that no event of a later command overtakes that answer.
  class QueueTurn {
   public:
    QueueTurn(const QueueTurn&) = delete;
    QueueTurn& operator=(const QueueTurn&) = delete;
    ~QueueTurn();

    // Waits until every command of the queue (or, for a place among every queue's, of any queue)
    // that arrived earlier has acted or ended, and every earlier place among every queue's commands
    // has let this queue go (or, for a place among every queue's, has stopped the work it found and
    // let some queue go).
    support::awaitable<void> wait();
    // For a place among every queue's commands: waits until every earlier such place has been
    // given up (its command has answered), so that what this command does after its stop (its
    // release, its save, its purge) follows their outcome. Meanwhile the queues it let go go on.
    support::awaitable<void> wait_for_earlier_answers();
    // This command has acted: the next one of the queue may go on. Once only; later calls do nothing.
    void done();
    // For a place among every queue's commands: the commands of every queue but `still_held` that
    // come after it may go on (those of every queue written after it still wait for done()). A
    // queue let go is never held again.
    void let_queues_go(const std::set<std::string>& still_held);
    // Keeps `mark` (a registration that holds later commands back) until the command has answered.
    void keep_until_answered(std::shared_ptr<void> mark);
    // The command's answer has left: its place is given up, and the marks it kept end.
    void answered();
    // The place's number: the places were taken in this order, every queue's and each queue's alike.
    std::uint64_t place() const { return place_; }

   private:
    friend class WorkRegistry;
    QueueTurn(WorkRegistry* registry, std::optional<std::string> queue_id, std::uint64_t place)
        : registry_(registry), queue_id_(std::move(queue_id)), place_(place) {}

    WorkRegistry* registry_;
    // None for a place among the commands of every queue.
    std::optional<std::string> queue_id_;
    std::uint64_t place_;
    std::atomic<bool> done_{false};
    // Only the command's own task touches them, one step after another.
    std::vector<std::shared_ptr<void>> kept_;
  };

  // Takes the next place of the queue; called as the command arrives, in the order the commands came.
  std::shared_ptr<QueueTurn> take_turn(std::string queue_id);
  // The same place among the commands of every queue at once, for a command that acts on them all
  // (the release of everything held, a connection change, a purge): it waits for each queue's
  // earlier commands, and every later one of any queue waits for it.
  std::shared_ptr<QueueTurn> take_turn_of_every_queue();

  // --- fetches ---

  // A registered fetch of one queue URL; unregistered when this ends.
  class FetchRegistration {
   public:
    FetchRegistration(FetchRegistration&& other) noexcept;
    FetchRegistration& operator=(FetchRegistration&&) = delete;
    FetchRegistration(const FetchRegistration&) = delete;
    FetchRegistration& operator=(const FetchRegistration&) = delete;
    // Removes the fetch's entry while it is still this fetch's own, then, in every case and still
    // under the lock, wakes every waiter for fetches.
    ~FetchRegistration();

    // Cancelled when the fetch is asked to stop.
    const support::CancellationToken& cancel() const { return cancel_; }
    // Cancelled when what the fetch receives from then on is no longer wanted: its queue's cache is
    // being cleared, every held message is being released (a release, a purge, a connection change),
    // or the program is shutting down. Whatever lands after it is not cached, and is given back to
    // SQS at once: the release that would have given it back may have run already. What SQS does
    // not take back stays held, for that release or the next one.
    const support::CancellationToken& dropped() const { return drop_; }
    // Told by the fetch once its receive calls are over and what they brought has its receipts
    // recorded (see message_fetch::run_fetch): a stop that has waited its time for the fetch to end
    // waits for this much in any case.
    void receiving_over() const;

   private:
    friend class WorkRegistry;
    FetchRegistration(WorkRegistry* registry, std::string queue_url, std::array<std::uint8_t, 16> fetch_id,
                      support::CancellationToken cancel, support::CancellationToken drop);

    WorkRegistry* registry_;
    std::string queue_url_;
    std::array<std::uint8_t, 16> fetch_id_;
    support::CancellationToken cancel_;
    support::CancellationToken drop_;
  };

  // A fetch as it arrives, known by its queue URL from then on, so that a cancel written after it
  // finds it while it still waits for its turn or for a clear; it is forgotten when it registers
  // (the registration takes its token) or when this ends.
  class ArrivedFetch {
   public:
    ArrivedFetch(const ArrivedFetch&) = delete;
    ArrivedFetch& operator=(const ArrivedFetch&) = delete;
    ~ArrivedFetch();

   private:
    friend class WorkRegistry;
    ArrivedFetch(WorkRegistry* registry, std::uint64_t arrival) : registry_(registry), arrival_(arrival) {}

    WorkRegistry* registry_;
    std::uint64_t arrival_;
  };

  // Notes a fetch of `queue_url` that arrived as the command numbered `arrival`; called as the
  // command arrives.
  std::shared_ptr<ArrivedFetch> fetch_arrived(std::string queue_url, std::uint64_t arrival);

  // Registers a fetch of the queue `queue_id` at `queue_url`: a new id and token, unless a fetch of
  // that URL (compared exactly) is registered already, which fails with Configuration "A message
  // fetch is already in progress for this queue". While the queue's cache is being cleared, or local
  // data purged, it first waits for that to end: what the fetch receives is stored after the
  // deletion, never taken away by it. The look at the clears and the insert are one step under the
  // lock, so a clear that begins later finds the fetch registered, cancels it and waits for it.
  // Once the program has begun to shut down it fails with Configuration `kShuttingDown`: the
  // shutdown's release may have run already, and nothing would give back what the fetch received.
  // The flag is looked at in the same step, and the shutdown sets it before it cancels the fetches
  // under that lock, so a fetch is either refused or found and cancelled. With `arrived`, the
  // fetch as it arrived, the registration takes its token, cancelled already when a cancel came
  // meanwhile.
  support::awaitable<std::expected<FetchRegistration, records::AppError>> register_fetch(
      std::string queue_id, std::string queue_url, std::shared_ptr<ArrivedFetch> arrived = nullptr);

  // Cancels the token of the fetch registered for `queue_url` when it is not cancelled yet, and
  // drops what it receives from then on (see FetchRegistration::dropped): its queue's cache is
  // being cleared. The entry stays until its registration ends. True when this call cancelled it.
  bool drop_fetch(const std::string& queue_url);
  // The same for a cancel that arrived as the command numbered `arrival`: it acts on the fetches of
  // `queue_url` that arrived before it, registered or not yet, and on no later one. True when this
  // call cancelled one.
  bool cancel_fetch_sent_before(const std::string& queue_url, std::uint64_t arrival);

  // Whether a fetch of `queue_url` (or, with none, of any queue) is registered.
  bool fetch_registered(const std::optional<std::string>& queue_url) const;

  // Whether a fetch of `queue_url` (or, with none, of any queue) is registered and has not told
  // that its receiving is over.
  bool fetch_receiving(const std::optional<std::string>& queue_url) const;

  // Waits until no fetch of `queue_url` is registered, or until `wait` has passed and no fetch of it
  // is still receiving (then logs "Timed out waiting for in-flight fetches to finish"): a receive
  // under way may still bring messages, whose receipts the caller's release must find held, and it
  // ends by its own time limit (its wait plus the client's long-poll margin), so the wait for it
  // gives up on nothing. Fetches of other queues do not count.
  support::awaitable<void> wait_for_fetch_to_finish(
      std::string queue_url, std::chrono::steady_clock::duration wait = std::chrono::seconds(30));

  // --- clears and purges ---

  // A clear of one queue's cache, or (without a queue id) a purge of all local data, in progress
  // for as long as this lives; its end wakes the fetches waiting to register.
  class ClearingRegistration {
   public:
    ClearingRegistration(ClearingRegistration&& other) noexcept;
    ClearingRegistration& operator=(ClearingRegistration&&) = delete;
    ClearingRegistration(const ClearingRegistration&) = delete;
    ClearingRegistration& operator=(const ClearingRegistration&) = delete;
    ~ClearingRegistration();

   private:
    friend class WorkRegistry;
    ClearingRegistration(WorkRegistry* registry, std::optional<std::string> queue_id);

    WorkRegistry* registry_;
    std::optional<std::string> queue_id_;
  };

  // Marks the clear of the queue (or, with none, the purge) as begun. Taken before the clear stops
  // anything, so that no fetch of the queue registers between its stop and its deletion.
  ClearingRegistration begin_clearing(std::optional<std::string> queue_id);

  // Marks a change of the connection choice as begun, as a purge is marked: until its end every
  // fetch and live tail waits to register, then receives through the connection in use. Taken
  // before the change stops anything, so that nothing registers between its stop and the switch
  // and receives through the connection being left.
  ClearingRegistration begin_connection_change();

  // --- publish runs ---

  // A publish of one queue in progress; clearing and purging wait for it to end. It also keeps, for
  // the queue, the runs that ended in this process without their end recorded (the store refused
  // that write): their rows still say "running" and hold their claims until a later publish of the
  // queue ends them.
  class PublishRegistration {
   public:
    PublishRegistration(PublishRegistration&& other) noexcept;
    PublishRegistration& operator=(PublishRegistration&&) = delete;
    PublishRegistration(const PublishRegistration&) = delete;
    PublishRegistration& operator=(const PublishRegistration&) = delete;
    ~PublishRegistration();

    const std::string& queue_id() const { return queue_id_; }
    // The queue's runs whose end is not recorded, oldest first.
    std::vector<std::string> unfinished_runs() const;
    // Notes a run of the queue that has ended without its end recorded.
    void leave_unfinished(std::string run_id);
    // Notes that the end of an unfinished run is recorded now.
    void mark_ended(const std::string& run_id);

   private:
    friend class WorkRegistry;
    PublishRegistration(WorkRegistry* registry, std::string queue_id);

    WorkRegistry* registry_;
    std::string queue_id_;
  };

  // Registers a publish of the queue, unless one is registered already, which fails with
  // Configuration `kPublishAlreadyRunning`.
  std::expected<PublishRegistration, records::AppError> register_publish(std::string queue_id);

  // Waits until no publish run of the queue (or, with none, of any queue) is in progress.
  support::awaitable<void> wait_for_publishes(std::optional<std::string> queue_id);
  // Whether a publish run of the queue (or, with none, of any queue) is in progress.
  bool publish_running(const std::optional<std::string>& queue_id) const;

  // --- live tails ---

  // The task of a live tail, which ends at its first wait once `cancel` is cancelled.
  using LiveTailRun = std::function<support::awaitable<void>(support::CancellationToken cancel)>;
  // Whether a tail may start, asked once the clears are waited out, right before the tail is put in.
  using LiveTailAdmission = std::function<support::awaitable<std::expected<void, records::AppError>>()>;

  // Starts a live tail of the queue unless one is running; false when one was. While the queue's
  // cache is being cleared, or local data purged, it first waits for that to end, so the tail
  // receives nothing that the deletion takes away. Once the program has begun to shut down it fails
  // with Configuration `kShuttingDown`, as a fetch does (the look is in the insert's step). The check, the
  // removal of a tail that stopped on its own and the insert are one step under the lock, so two
  // starts at once start one tail. A replaced tail's task is waited for before the new task starts;
  // a tail stopped meanwhile (or stopped and started anew) has its token cancelled, which ends the
  // new task at its first wait. With `admit`, it is asked after each wait for the clears (a purge
  // may have deleted the queue's row, a connection change left the endpoint that listed it): its
  // refusal is the start's, and nothing is started.
  support::awaitable<std::expected<bool, records::AppError>> start_live_tail(std::string queue_id, LiveTailRun run,
                                                                             LiveTailAdmission admit = {});

  // Whether the queue has a live tail that has not stopped (its entry is there and not cancelled).
  bool live_tail_running(const std::string& queue_id) const;

  // Every tail that leaves the running state through the two calls below is announced once with
  // "live-tail-stopped" ({"queue_id", "reason"}), so the page never shows a tail that is not
  // running, and the reason always says why it stopped: what went wrong or what the tail saw, for a
  // tail that stopped on its own, and what asked for the stop (the switch, clearing the queue's
  // cache, stopping the in-flight work) for one stopped on request. A failed emit is logged as
  // "Failed to emit live tail stopped event: {}".

  // Marks the queue's live tail as stopped on its own: cancels its token and keeps its entry, while
  // the entry is still the one started with `token`, then announces the stop with `reason`. Gives
  // whether it was (otherwise nothing is announced: whoever took the entry out has announced it).
  bool mark_live_tail_stopped(support::EventSink& events, const std::string& queue_id,
                              const support::CancellationToken& token, std::string reason);

  // Stops the live tail of one queue: takes it out, cancels it and waits until its task has ended,
  // then announces the stop with `reason` (what asked for it) when the tail was running (one that
  // had stopped on its own was announced then).
  support::awaitable<void> stop_live_tail(std::shared_ptr<support::EventSink> events, std::string queue_id,
                                          std::string reason);

  // --- all of it ---

  // Stops every live tail (each announced with `reason` as `stop_live_tail` does), cancels and drops
  // every fetch (see FetchRegistration::dropped) and waits up to `fetch_wait` (30 seconds) for the
  // fetches to end, and past it for their receives (as `wait_for_fetch_to_finish` does), then
  // cancels and renews the hydration token: `begin_stopping_work`, then `finish_stopping_work`.
  support::awaitable<void> stop_in_flight_work(
      std::shared_ptr<support::EventSink> events, std::string reason,
      std::chrono::steady_clock::duration fetch_wait = std::chrono::seconds(30));
  // The first half: stops every live tail and cancels and drops every fetch, without waiting for
  // the fetches to end.
  support::awaitable<void> begin_stopping_work(std::shared_ptr<support::EventSink> events, std::string reason);
  // The second half: waits up to `fetch_wait` for the fetches to end, and past it for their
  // receives, then renews the hydration token.
  support::awaitable<void> finish_stopping_work(
      std::chrono::steady_clock::duration fetch_wait = std::chrono::seconds(30));

  // The queues whose work has not ended: those with a fetch registered (by queue id, with the URL
  // the fetch receives from) and those with a publish run in progress (by queue id, without a URL).
  std::map<std::string, std::optional<std::string>> queues_at_work() const;

  // The token the queue summary hydration runs under; `stop_in_flight_work` cancels it.
  support::CancellationToken hydration_token() const { return hydration_cancel_.copy(); }

  // True for the first caller only: from then on the program is shutting down, and no fetch or live
  // tail begins (the fetches already registered are dropped by the shutdown's stop_in_flight_work).
  bool begin_shutdown();

 private:
  // A live tail of one queue: its cancellation token and, once started, its task.
  struct LiveTailSession {
    support::CancellationToken cancel;
    std::optional<support::TaskHandle> task;
  };

  // A running fetch of one queue URL. The fetch removes its entry only while the id is its own.
  struct ActiveFetch {
    std::array<std::uint8_t, 16> fetch_id{};
    std::string queue_id;
    support::CancellationToken cancel;
    support::CancellationToken drop;
    // The number of the command as it arrived; none for a fetch registered without it.
    std::optional<std::uint64_t> arrival;
    // Until the fetch tells that its receives are over (FetchRegistration::receiving_over).
    bool receiving = true;
  };
  // A fetch that has arrived and not registered yet.
  struct WaitingFetch {
    std::string queue_url;
    support::CancellationToken cancel;
  };

  // The running fetches by queue URL, those that have arrived and not registered yet, and the
  // clears (by queue id) and purges in progress, behind one lock: a fetch registers only while
  // neither concerns its queue, and leaves the arrived ones in the step of its insert.
  struct Fetches {
    std::unordered_map<std::string, ActiveFetch> by_url;
    // The fetches that have arrived and not registered yet, by the number of their arrival.
    std::map<std::uint64_t, WaitingFetch> arrived;
    std::unordered_multiset<std::string> clearing_queue_ids;
    std::size_t purges = 0;

    bool clearing(const std::string& queue_id) const { return purges > 0 || clearing_queue_ids.contains(queue_id); }
  };

  // The two steps of a start: registering the tail's token, and attaching its task to the entry
  // while the entry is still the one registered with that token (otherwise the token is cancelled).
  // Tests take them one at a time through WorkRegistryProbe.
  friend struct WorkRegistryProbe;
  // No token when a tail of the queue is running; the refusal once the program is shutting down.
  support::awaitable<std::expected<std::optional<support::CancellationToken>, records::AppError>> begin_live_tail(
      std::string queue_id);
  void attach_live_tail_task(const std::string& queue_id, const support::CancellationToken& token,
                             support::TaskHandle task);

  void finish_fetch(const std::string& queue_url, const std::array<std::uint8_t, 16>& fetch_id);
  void finish_clearing(const std::optional<std::string>& queue_id);
  // Whether the queue's cache is being cleared or local data purged, and the wait until neither.
  bool clearing(const std::string& queue_id) const;
  support::awaitable<void> wait_out_clearing(const std::string& queue_id);
  void finish_publish(const std::string& queue_id);
  std::shared_ptr<QueueTurn> take_place(std::optional<std::string> queue_id);
  void finish_turn(const std::optional<std::string>& queue_id, std::uint64_t place);
  void let_go(std::uint64_t place, const std::set<std::string>& still_held);
  bool is_first_turn(const std::optional<std::string>& queue_id, std::uint64_t place) const;
  bool earlier_places_answered(std::uint64_t place) const;
  void end_receiving(const std::string& queue_url, const std::array<std::uint8_t, 16>& fetch_id);
  // Until `idle`, or until `wait` has passed and `receiving` is false.
  support::awaitable<void> wait_for_fetches(const std::function<bool()>& idle, const std::function<bool()>& receiving,
                                            std::chrono::steady_clock::duration wait);

  support::Executor executor_;
  support::Guarded<std::unordered_map<std::string, LiveTailSession>> live_tail_sessions_;
  support::Guarded<Fetches> active_fetches_;
  // Woken by each fetch when it has removed its entry from `active_fetches_`, or told that its
  // receiving is over.
  support::Notification fetch_finished_;
  // Woken by each clear or purge when it has removed its mark from `active_fetches_`.
  support::Notification clearing_finished_;
  // The queues with a publish in progress, and the wake-up each publish gives when it ends.
  support::Guarded<std::unordered_set<std::string>> active_publishes_;
  support::Notification publish_finished_;
  // By queue id, the runs whose end the store did not record (see PublishRegistration).
  support::Guarded<std::unordered_map<std::string, std::vector<std::string>>> unfinished_publish_runs_;
  support::Guarded<support::CancellationToken> hydration_cancel_;
  // By queue id, the places taken and not yet given up, those taken among every queue's commands
  // (with the queues each still holds back: none means every queue), and the next place to hand out.
  struct Turns {
    std::unordered_map<std::string, std::set<std::uint64_t>> waiting;
    std::map<std::uint64_t, std::optional<std::set<std::string>>> every_queue;
    std::uint64_t next = 0;
  };
  support::Guarded<Turns> turns_;
  // Woken each time a place is given up.
  support::Notification turn_done_;
  std::atomic<bool> shutdown_started_{false};
};

}  // namespace ombrel::app_state
