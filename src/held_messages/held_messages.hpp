#pragma once
// HeldMessages: the messages the program holds in flight, as the page shows them ("Held messages").
// It owns the registry of held receipts, the held counts sent to the page, the wake-up of their
// expiry, the progress of the last release and the lock that keeps releases from overlapping.
//
// Every change of the registry goes through a method here, and each one that can alter the held
// counts publishes them before it gives the lock back: no caller has to remember to. Nothing waits
// (on the network, a timer, another lock) while holding the registry's lock.
#include "held_messages/receipts.hpp"
#include "held_messages/release.hpp"
#include "records/app_error.hpp"
#include "records/lifecycle.hpp"
#include "support/async.hpp"
#include "support/command_bridge.hpp"
#include "support/guarded.hpp"
#include "support/signal.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace ombrel::held_messages {

using records::ReleaseProgress;

class HeldMessages {
 public:
  // Gives the endpoint identity the connection choice in use has in a region (see
  // sqs_service::SqsService::connection); without it, the empty identity is always the one in use.
  using CurrentConnection = std::function<std::string(const std::string& region)>;
  explicit HeldMessages(support::Executor executor, CurrentConnection current_connection = {});

  // Whether the connection in use no longer reaches endpoint identity `connection` in `region`:
  // what was received there can never be returned through another endpoint.
  bool connection_replaced(const std::string& connection, const std::string& region) const;

  // Starts the background tasks of the held counts: the forwarder, which turns each change of the
  // counts into the event "held-messages-changed" ({"message_count": n, "queue_count": m}), and the
  // expiry, which publishes the counts when the earliest held receipt runs out, so that they fall
  // without any command (no receipt expires unannounced). The forwarder subscribes at once, so the
  // counts at the start count as seen; neither waits while holding the registry's lock, and the
  // expiry sleeps without a deadline while nothing is held. The expiry holds `held` weakly: it ends
  // once the held messages are gone.
  static void start_status_forwarder(const std::shared_ptr<HeldMessages>& held, support::Executor executor,
                                     std::shared_ptr<support::EventSink> events);

  // The held counts as last published, and a receiver of their changes.
  HeldMessageStatus status() const { return status_.current(); }
  support::Watch<HeldMessageStatus>::Receiver subscribe() { return status_.subscribe(); }

  // Runs `fn` on the registry under its read lock. Changes nothing.
  template <class F>
  decltype(auto) inspect(F&& fn) const {
    return registry_.read(std::forward<F>(fn));
  }

  // Runs `fn` on the registry under its write lock, then, still under it, publishes the held counts.
  template <class F>
  auto change(F&& fn) {
    return registry_.write([&](HeldReceiptRegistry& registry) {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, HeldReceiptRegistry&>>) {
        fn(registry);
        publish_status(registry);
      } else {
        auto result = fn(registry);
        publish_status(registry);
        return result;
      }
    });
  }

  // The counts of receipts whose deadline lies after `at`, for one queue URL or all. Never prunes.
  HeldMessageStatus count(const std::optional<std::string>& queue_url, Time at) const;

  // A copy of the receipt held for the message of that queue URL, if any. Changes nothing.
  std::optional<HeldReceipt> find(const std::string& queue_url, const std::string& message_id) const;

  // The receipt of the message when an action can still use it: its handle is `expected_handle` and
  // its visibility lasts more than 5 seconds from now. Otherwise LiveReceiptHandleRequired; a
  // receipt without a deadline, or whose deadline is no more than 5 seconds away, is removed on the
  // way and the held counts are published.
  std::expected<HeldReceipt, records::AppError> actionable(const std::string& queue_url, const std::string& message_id,
                                                           const std::string& expected_handle);

  // Moves the deadline of the message's receipt to now + `visibility_timeout` seconds, while the
  // receipt still has `expected_handle`, and publishes the held counts; otherwise
  // LiveReceiptHandleRequired.
  std::expected<void, records::AppError> extend(const std::string& queue_url, const std::string& message_id,
                                                const std::string& expected_handle, std::int32_t visibility_timeout);

  // Forgets the receipt of one message (its message was deleted) and publishes the held counts.
  void forget(const std::string& queue_url, const std::string& message_id);

  // Forgets every held receipt (without releasing anything) and publishes the held counts.
  void forget_all();

  // Forgets the receipts received through an endpoint that the connection in use no longer reaches
  // in their region (they can never be returned through it), logs how many, and publishes the held
  // counts. Those of an endpoint it still reaches (the same connection saved again, another access
  // key or a region switch on the same endpoint) stay held for a later release.
  void forget_other_connections();

  // The progress of the last release run, if one ran.
  std::optional<ReleaseProgress> release_progress() const { return release_progress_.copy(); }

  // Gives every held message (or those of one queue URL) back to its queue: see release.hpp. Runs
  // never overlap. Receipts of an endpoint the connection no longer reaches are given up without any service lookup
  // (logged, never said to stay hidden), as are those whose connection is replaced while their batch
  // runs. With an emitter the progress is also emitted; it is always stored as
  // `release_progress()`. `lookup` gives the SQS service of each batch's region. Gives this run's
  // outcome (its final progress, which a later run may have replaced in `release_progress()` by the
  // time the caller looks, and what of it stays hidden until when).
  support::awaitable<ReleaseOutcome> release(ServiceLookup lookup, std::optional<std::string> queue_url,
                                              std::optional<ReleaseProgressEmitter> emitter);
  // The same run for the held messages `which` picks, as they are held once the run begins; `taken`
  // is called once they have been picked, before anything is sent.
  using ReleaseChoice = std::function<bool(const HeldReceiptKey& key, const HeldReceipt& receipt)>;
  support::awaitable<ReleaseOutcome> release(ServiceLookup lookup, ReleaseChoice which,
                                             std::optional<ReleaseProgressEmitter> emitter,
                                             std::function<void()> taken);

 private:
  // Prunes the registry and sends its counts when they changed, then wakes the expiry to arm for
  // the earliest deadline. The caller holds the registry's write lock and passes the registry.
  void publish_status(HeldReceiptRegistry& registry);

  void report_progress(const std::optional<ReleaseProgressEmitter>& emitter, ReleaseProgress progress);

  static support::awaitable<void> expire_held_receipts(std::weak_ptr<HeldMessages> weak_held);

  const CurrentConnection current_connection_;
  support::Guarded<HeldReceiptRegistry> registry_;
  support::Watch<HeldMessageStatus> status_;
  // Woken by every publish: the expiry of held receipts arms itself again for the registry's
  // earliest deadline, which the change may have moved.
  support::Notification status_published_;
  support::Guarded<std::optional<ReleaseProgress>> release_progress_;
  // Held for the whole of one release run.
  support::AsyncMutex release_lock_;
};

}  // namespace ombrel::held_messages
