#pragma once
// The receive side of a fetch: one receive call, the set of calls in flight (outcomes taken in the
// order the calls finish), the wait that races the fetch's cancellation against the next finished
// call, and the size a received message counts for.
#include "records/app_error.hpp"
#include "sqs_service/messages.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"
#include "support/signal.hpp"
#include "support/time.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ombrel::message_fetch {

inline constexpr std::string_view kLogTarget = "ombrel_lib::message_fetch";

// The outcome of one receive call: the batch size it asked for, when it finished, and the messages
// or the call's failure.
struct ReceiveOutcome {
  std::uint64_t requested = 0;
  support::UtcTime finished_at{};
  std::expected<std::vector<sqs_service::ReceivedMessage>, records::AppError> result;
};

// One receive call; its failure is a value inside the outcome. Once `stop` is cancelled (the fetch
// asked to stop) a failed attempt is not tried again; the attempt under way is never abandoned,
// since SQS may have handed out messages to its answer.
support::awaitable<ReceiveOutcome> receive_batch(sqs_service::SqsService service, std::string queue_url, int batch_size,
                                                 std::optional<int> visibility_timeout, std::optional<int> wait_time,
                                                 std::optional<support::CancellationToken> stop = std::nullopt);

// The receive calls of one fetch that were started and whose outcome has not been taken yet. The
// calls run on the fetch's executor; an outcome nobody takes (the set dropped) is dropped with it.
class ReceiveSet {
 public:
  // The calls started make no further attempt once `stop` is cancelled (see receive_batch).
  explicit ReceiveSet(support::Executor executor, std::optional<support::CancellationToken> stop = std::nullopt);

  void start(sqs_service::SqsService service, std::string queue_url, int batch_size,
             std::optional<int> visibility_timeout, std::optional<int> wait_time);

  // Calls started and not yet taken.
  std::size_t size() const { return in_set_; }
  bool empty() const { return in_set_ == 0; }

  // A finished call's outcome if one is ready, without waiting.
  std::optional<ReceiveOutcome> try_take();
  // The next outcome in the order the calls finish; none at once when the set is empty.
  support::awaitable<std::optional<ReceiveOutcome>> next();

  // Whether an outcome is ready; otherwise installs `waiter`, fired when one becomes ready.
  bool ready_or_arm(const std::shared_ptr<support::Wakeup>& waiter);

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<ReceiveOutcome> finished;
    std::shared_ptr<support::Wakeup> waiter;
  };
  support::Executor executor_;
  std::optional<support::CancellationToken> stop_;
  std::shared_ptr<Shared> shared_;
  std::size_t in_set_ = 0;
};

struct Cancelled {};
struct NoneInFlight {};
using NextBatch = std::variant<Cancelled, ReceiveOutcome, NoneInFlight>;

// Waits for whichever comes first, the token's cancellation or the next finished call; when both
// are ready, either wins with even odds (an outcome that loses stays in the set). With the set empty
// it does not wait.
support::awaitable<NextBatch> next_batch_or_cancel(const support::CancellationToken& token, ReceiveSet& set);

// Body, each system attribute's name and value, each message attribute's name, data type, string
// value and base64 binary value, in bytes, saturating.
std::uint64_t message_size_bytes(const sqs_service::ReceivedMessage& message);

}  // namespace ombrel::message_fetch
