#include "message_fetch/fetch.hpp"

#include "message_fetch/flush_pipeline.hpp"
#include "message_fetch/receive.hpp"
#include "message_ingestion/ingest.hpp"
#include "support/byte_size.hpp"
#include "support/log.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <variant>

namespace ombrel::message_fetch {
namespace {

using message_ingestion::TimedReceivedMessage;
using records::FetchMessagesResponse;
using records::FetchStopReason;

constexpr auto kMaxBatch = static_cast<std::uint64_t>(sqs_service::kMaxReceiveBatch);
constexpr std::size_t kMaxConcurrency = 4;
constexpr std::size_t kMaxGroupsInIngestion = 8;

std::uint64_t ceil_tenth(std::uint64_t value) { return value / 10 + (value % 10 != 0 ? 1 : 0); }

// 50 messages per group; with automatic retrieval 16 MiB / (threshold + 1 MiB), at least 1.
FetchLimits fetch_limits(const records::PayloadRetrievalSettings& settings) {
  FetchLimits limits;
  if (settings.s3_auto_retrieve_enabled) {
    const std::uint64_t threshold =
        settings.s3_auto_retrieve_max_bytes > 0 ? static_cast<std::uint64_t>(settings.s3_auto_retrieve_max_bytes) : 0;
    limits.flush_size = std::max<std::uint64_t>(16'777'216 / (threshold + 1'048'576), 1);
  }
  return limits;
}

// How many receive calls run side by side: ceil(n / 10), at most 4, and at most ceil(depth / 10)
// when the queue's approximate depth is known and above 0; 1 when the depth cannot be read.
// A run cancelled meanwhile abandons the read (it hands nothing out) and starts no call.
support::awaitable<std::size_t> choose_concurrency(sqs_service::SqsService service, std::string queue_url,
                                                   std::uint64_t n, support::CancellationToken token) {
  std::size_t concurrency = static_cast<std::size_t>(std::clamp<std::uint64_t>(ceil_tenth(n), 1, kMaxConcurrency));
  auto attributes = co_await sqs_service::get_queue_attributes(std::move(service), std::move(queue_url), token);
  if (token.is_cancelled()) co_return concurrency;
  if (attributes) {
    const std::int64_t depth = std::max<std::int64_t>(attributes->approximate_message_count.value_or(0), 0);
    if (depth > 0) {
      concurrency = std::min<std::size_t>(concurrency, ceil_tenth(static_cast<std::uint64_t>(depth)));
    }
  } else {
    support::log::warn(kLogTarget, "Could not read approximate queue depth ({}); fetching with one receive at a time",
                       attributes.error().display_text());
    concurrency = 1;
  }
  support::log::info(kLogTarget, "Fetching up to {} messages using {} concurrent receive call(s)", n, concurrency);
  co_return concurrency;
}

// One fetch run: the receive calls in flight, the messages buffered for the next group, the groups
// in the ingestion, the counts so far and why the run stops. Built and awaited by `run_fetch`,
// which keeps it alive until `run` has finished.
class FetchRun {
 public:
  FetchRun(support::Executor executor, message_ingestion::IngestionContext context, std::uint64_t n,
           std::size_t concurrency, FetchLimits limits, std::function<void()> receiving_over)
      : executor_(executor),
        context_(std::move(context)),
        token_(*context_.cancel),
        n_(n),
        concurrency_(concurrency),
        limits_(limits),
        fifo_(context_.queue_name.ends_with(".fifo")),
        // With automatic retrieval each group's byte budget depends on what the groups before it
        // fetched from S3, so one group at a time. Otherwise a few groups, within the buffer limit:
        // one commits while the next ones are derived and wait, and receiving goes on meanwhile;
        // more would only hold memory when receiving outruns the store.
        pipeline_(context_.settings.s3_auto_retrieve_enabled ? 1 : kMaxGroupsInIngestion, limits.buffer_limit_bytes),
        // A call in flight when the fetch is cancelled is taken up, but a failed one is not retried.
        in_flight_(executor, token_),
        receiving_over_(std::move(receiving_over)) {
    response_.requested_count = n;
    response_.stop_reason = FetchStopReason::NoMessagesAvailable;
  }

  // Receives until no call is left to start or to take up, hands the rest on, waits for every
  // group and gives the response with its stop reason.
  support::awaitable<FetchMessagesResponse> run() {
    for (;;) {
      pipeline_.collect_finished(response_, first_error_);
      if (token_.is_cancelled()) cancelled_ = true;
      // The bytes counted so far: the messages received, and the S3 payloads of the groups
      // accounted for. Once they reach the budget no call starts.
      if (response_.payload_bytes_received >= limits_.byte_budget) payload_limit_reached_ = true;
      start_calls();
      if (in_flight_.empty()) break;

      if (cancelled_) {
        // After a cancellation the calls in flight are still taken up, without watching the token.
        std::optional<ReceiveOutcome> outcome = co_await in_flight_.next();
        if (!outcome) break;
        co_await take(*outcome);
        continue;
      }
      auto next = co_await next_batch_or_cancel(token_, in_flight_);
      if (std::holds_alternative<Cancelled>(next)) {
        cancelled_ = true;
        continue;
      }
      if (std::holds_alternative<NoneInFlight>(next)) break;
      co_await take(std::get<ReceiveOutcome>(next));
    }
    co_await finish();
    co_return std::move(response_);
  }

 private:
  // Starts calls while the run may go on and the calls in flight do not cover the count yet.
  void start_calls() {
    while (!no_more_calls_ && !cancelled_ && !payload_limit_reached_ && !first_error_) {
      if (in_flight_.size() >= concurrency_) break;
      const std::uint64_t taken = support::saturating_add(response_.received_count, scheduled_);
      if (taken >= n_) break;
      const std::uint64_t batch = std::min(n_ - taken, kMaxBatch);
      const std::optional<int> wait = first_call_made_ ? 0 : 1;
      first_call_made_ = true;
      scheduled_ += batch;
      in_flight_.start(context_.service, context_.queue_url, static_cast<int>(batch), context_.visibility_timeout,
                       wait);
    }
  }

  // Takes up one finished call: its failure, the queue's end, or its messages into the buffer.
  support::awaitable<void> take(ReceiveOutcome& outcome) {
    scheduled_ = scheduled_ > outcome.requested ? scheduled_ - outcome.requested : 0;
    if (!outcome.result) {
      if (!first_error_) first_error_ = std::move(outcome.result).error();
      co_return;
    }
    auto& messages = *outcome.result;
    if (messages.empty()) {
      // The queue has nothing more to give now (on a FIFO queue: its groups are held by the
      // messages received so far). The calls still in flight were started without waiting and
      // answer at once; what they bring was handed out by SQS and is taken up like any other.
      no_more_calls_ = true;
      co_return;
    }
    for (auto& message : messages) {
      const std::uint64_t size = message_size_bytes(message);
      if (!buffer_.empty() && (buffer_.size() >= limits_.flush_size ||
                               support::saturating_add(buffered_bytes_, size) > limits_.buffer_limit_bytes)) {
        co_await flush();
      }
      response_.received_count += 1;
      response_.payload_bytes_received = support::saturating_add(response_.payload_bytes_received, size);
      buffered_bytes_ = support::saturating_add(buffered_bytes_, size);
      buffer_.push_back(TimedReceivedMessage{std::move(message), outcome.finished_at});
      if (buffer_.size() >= limits_.flush_size || buffered_bytes_ >= limits_.buffer_limit_bytes) co_await flush();
    }
  }

  // Hands the buffer to the ingestion (once there is room) with the rest of the byte budget, and
  // empties it. The group's counts and error are accounted for when it has finished.
  support::awaitable<void> flush() {
    if (buffer_.empty()) co_return;
    std::vector<TimedReceivedMessage> messages = std::move(buffer_);
    const std::uint64_t bytes = buffered_bytes_;
    buffer_.clear();
    buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limits_.flush_size, 1'000)));
    buffered_bytes_ = 0;
    // Room first: the budget handed on must include what the earlier groups fetched from S3.
    co_await pipeline_.make_room(bytes, response_, first_error_);
    const std::uint64_t remaining = limits_.byte_budget > response_.payload_bytes_received
                                        ? limits_.byte_budget - response_.payload_bytes_received
                                        : 0;
    pipeline_.start(executor_, context_, std::move(messages), bytes, remaining);
  }

  // The last group handed on, every group waited for, and the stop reason and error set. Receiving
  // is over once the last group has recorded its receipts.
  support::awaitable<void> finish() {
    if (context_.settings.s3_auto_retrieve_enabled) {
      // The groups handed on while receiving may still be fetching payloads from S3 (automatic
      // retrieval is the only way a group adds bytes). Those bytes belong to the batches that
      // brought the groups, so they count before the stop reason is decided; what the group
      // flushed at the end fetches does not change it.
      co_await pipeline_.drain(response_, first_error_);
      if (response_.payload_bytes_received >= limits_.byte_budget) payload_limit_reached_ = true;
    }
    co_await flush();
    co_await pipeline_.wait_recorded();
    if (receiving_over_) receiving_over_();
    co_await pipeline_.drain(response_, first_error_);
    response_.stop_reason = stop_reason();
    response_.error = std::move(first_error_);
  }

  FetchStopReason stop_reason() const {
    if (first_error_) return FetchStopReason::Failed;
    if (cancelled_) return FetchStopReason::Cancelled;
    if (payload_limit_reached_) return FetchStopReason::PayloadLimitReached;
    if (response_.received_count >= n_) return FetchStopReason::RequestedCountReached;
    if (response_.received_count > 0 && fifo_) return FetchStopReason::HeldMessagesBlockFurtherReceive;
    return FetchStopReason::NoMessagesAvailable;
  }

  support::Executor executor_;
  message_ingestion::IngestionContext context_;
  support::CancellationToken token_;
  std::uint64_t n_;
  std::size_t concurrency_;
  FetchLimits limits_;
  bool fifo_;
  FlushPipeline pipeline_;
  ReceiveSet in_flight_;
  std::function<void()> receiving_over_;

  FetchMessagesResponse response_;
  std::optional<records::AppError> first_error_;
  std::vector<TimedReceivedMessage> buffer_;
  std::uint64_t buffered_bytes_ = 0;
  std::uint64_t scheduled_ = 0;  // messages asked for by the calls in flight
  bool first_call_made_ = false;
  bool no_more_calls_ = false;
  bool cancelled_ = false;
  bool payload_limit_reached_ = false;
};

}  // namespace

support::awaitable<FetchMessagesResponse> run_fetch(
    std::shared_ptr<database::Database> database, std::shared_ptr<held_messages::HeldMessages> held,
    sqs_service::SqsService service, records::FetchMessagesRequest request, records::PayloadRetrievalSettings settings,
    support::CancellationToken token, std::optional<FetchLimits> chosen_limits,
    std::optional<support::CancellationToken> dropped, std::function<void()> receiving_over) {
  const FetchLimits limits = chosen_limits ? *chosen_limits : fetch_limits(settings);
  const auto n = static_cast<std::uint64_t>(request.max_messages.value_or(0));
  const std::size_t concurrency = co_await choose_concurrency(service, request.queue_url, n, token);
  auto executor = co_await boost::asio::this_coro::executor;
  message_ingestion::IngestionContext context{std::move(database),
                                              std::move(held),
                                              std::move(service),
                                              std::move(request.queue_id),
                                              std::move(request.queue_name),
                                              std::move(request.queue_url),
                                              std::move(request.region),
                                              request.visibility_timeout,
                                              std::move(settings),
                                              std::move(token),
                                              std::move(dropped),
                                              {}};
  FetchRun run(executor, std::move(context), n, concurrency, limits, std::move(receiving_over));
  co_return co_await run.run();
}

}  // namespace ombrel::message_fetch
