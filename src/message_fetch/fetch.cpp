#include "message_fetch/fetch.hpp"

#include "support/byte_size.hpp"
#include "support/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace ombrel::message_fetch {
namespace {

using message_ingestion::IngestionOutcome;
using message_ingestion::TimedReceivedMessage;
using records::FetchMessagesResponse;
using records::FetchStopReason;

constexpr auto kMaxBatch = static_cast<std::uint64_t>(sqs_service::kMaxReceiveBatch);
constexpr std::size_t kMaxConcurrency = 4;
constexpr std::size_t kMaxGroupsInIngestion = 8;

std::uint64_t ceil_tenth(std::uint64_t value) { return value / 10 + (value % 10 != 0 ? 1 : 0); }

}  // namespace

struct FlushPipeline::Pending {
  Pending(support::Executor executor, std::uint64_t bytes) : bytes(bytes), done(std::move(executor)) {}
  const std::uint64_t bytes;
  std::mutex mutex;
  std::optional<IngestionOutcome> outcome;
  support::Wakeup done;
};

namespace {

void account(const IngestionOutcome& outcome, FetchMessagesResponse& response,
             std::optional<records::AppError>& first_error) {
  response.persisted_count = support::saturating_add(response.persisted_count, outcome.persisted_count);
  response.payload_bytes_received = support::saturating_add(response.payload_bytes_received, outcome.payload_bytes);
  if (outcome.error && !first_error) first_error = outcome.error;
}

}  // namespace

FetchLimits fetch_limits(const records::PayloadRetrievalSettings& settings) {
  FetchLimits limits;
  if (settings.s3_auto_retrieve_enabled) {
    const std::uint64_t threshold =
        settings.s3_auto_retrieve_max_bytes > 0 ? static_cast<std::uint64_t>(settings.s3_auto_retrieve_max_bytes) : 0;
    limits.flush_size = std::max<std::uint64_t>(16'777'216 / (threshold + 1'048'576), 1);
  }
  return limits;
}

support::awaitable<std::size_t> choose_concurrency(sqs_service::SqsService service, std::string queue_url,
                                                   std::uint64_t n) {
  std::size_t concurrency = static_cast<std::size_t>(std::clamp<std::uint64_t>(ceil_tenth(n), 1, kMaxConcurrency));
  auto attributes = co_await sqs_service::get_queue_attributes(std::move(service), std::move(queue_url));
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

void FlushPipeline::account_oldest(FetchMessagesResponse& response, std::optional<records::AppError>& first_error) {
  auto oldest = std::move(pending_.front());
  pending_.pop_front();
  pending_bytes_ -= oldest->bytes;
  std::lock_guard lock(oldest->mutex);
  if (oldest->outcome) account(*oldest->outcome, response, first_error);
}

void FlushPipeline::collect_finished(FetchMessagesResponse& response, std::optional<records::AppError>& first_error) {
  while (!pending_.empty()) {
    {
      std::lock_guard lock(pending_.front()->mutex);
      if (!pending_.front()->outcome) return;
    }
    account_oldest(response, first_error);
  }
}

support::awaitable<void> FlushPipeline::take_oldest(FetchMessagesResponse& response,
                                                    std::optional<records::AppError>& first_error) {
  auto oldest = pending_.front();
  co_await oldest->done.wait_until(std::chrono::steady_clock::time_point::max());
  account_oldest(response, first_error);
}

support::awaitable<void> FlushPipeline::make_room(std::uint64_t bytes, FetchMessagesResponse& response,
                                                  std::optional<records::AppError>& first_error) {
  collect_finished(response, first_error);
  while (!pending_.empty() && (pending_.size() >= max_groups_ || support::saturating_add(pending_bytes_, bytes) > max_bytes_)) {
    co_await take_oldest(response, first_error);
  }
}

support::awaitable<void> FlushPipeline::drain(FetchMessagesResponse& response,
                                              std::optional<records::AppError>& first_error) {
  while (!pending_.empty()) co_await take_oldest(response, first_error);
}

void FlushPipeline::start(support::Executor executor, message_ingestion::IngestionContext context,
                          std::vector<TimedReceivedMessage> messages, std::uint64_t bytes,
                          std::uint64_t remaining_budget) {
  auto pending = std::make_shared<Pending>(executor, bytes);
  auto finished = [pending](std::exception_ptr failure, IngestionOutcome outcome) {
    if (failure) {
      outcome = IngestionOutcome{};
      outcome.error = records::AppError::internal("Storing received messages failed unexpectedly");
    }
    {
      std::lock_guard lock(pending->mutex);
      pending->outcome = std::move(outcome);
    }
    pending->done.fire();
  };
  boost::asio::co_spawn(
      executor,
      message_ingestion::ingest_received_messages(std::move(context), std::move(messages), remaining_budget),
      std::move(finished));
  pending_bytes_ = support::saturating_add(pending_bytes_, bytes);
  pending_.push_back(std::move(pending));
}

support::awaitable<void> flush_buffer(const FetchLimits& limits, FetchMessagesResponse& response,
                                      std::optional<records::AppError>& first_error,
                                      const message_ingestion::IngestionContext& context,
                                      std::vector<TimedReceivedMessage>& buffer, std::uint64_t& buffered_bytes,
                                      FlushPipeline& pipeline) {
  if (buffer.empty()) co_return;
  std::vector<TimedReceivedMessage> messages = std::move(buffer);
  const std::uint64_t bytes = buffered_bytes;
  buffer.clear();
  buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limits.flush_size, 1'000)));
  buffered_bytes = 0;
  // Room first: the budget handed on must include what the earlier groups fetched from S3.
  co_await pipeline.make_room(bytes, response, first_error);
  const std::uint64_t remaining =
      limits.byte_budget > response.payload_bytes_received ? limits.byte_budget - response.payload_bytes_received : 0;
  auto executor = co_await boost::asio::this_coro::executor;
  pipeline.start(executor, context, std::move(messages), bytes, remaining);
}

support::awaitable<FetchMessagesResponse> run_fetch(app_state::AppStatePtr state, sqs_service::SqsService service,
                                                    std::string queue_id, std::string queue_name,
                                                    std::string queue_url, std::string region, std::uint64_t n,
                                                    std::int32_t visibility_timeout,
                                                    records::PayloadRetrievalSettings settings,
                                                    support::CancellationToken token,
                                                    std::optional<FetchLimits> chosen_limits) {
  const FetchLimits limits = chosen_limits ? *chosen_limits : fetch_limits(settings);
  FetchMessagesResponse response;
  response.requested_count = n;
  response.stop_reason = FetchStopReason::NoMessagesAvailable;
  std::optional<records::AppError> first_error;

  const std::size_t concurrency = co_await choose_concurrency(service, queue_url, n);
  const bool fifo = queue_name.ends_with(".fifo");

  auto executor = co_await boost::asio::this_coro::executor;
  message_ingestion::IngestionContext context{state->database, state->held, service,           queue_id, queue_name, queue_url,
                                              region,          visibility_timeout, settings, token};
  // With automatic retrieval each group's byte budget depends on what the groups before it fetched
  // from S3, so one group at a time. Otherwise a few groups, within the buffer limit: one commits
  // while the next ones are derived and wait, and receiving goes on meanwhile; more would only hold
  // memory when receiving outruns the store.
  FlushPipeline pipeline(settings.s3_auto_retrieve_enabled ? 1 : kMaxGroupsInIngestion, limits.buffer_limit_bytes);
  ReceiveSet in_flight(executor);
  std::vector<TimedReceivedMessage> buffer;
  std::uint64_t buffered_bytes = 0;
  std::uint64_t scheduled = 0;
  bool first_call_made = false;
  bool no_more_calls = false;
  bool cancelled = false;
  bool payload_limit_reached = false;

  for (;;) {
    pipeline.collect_finished(response, first_error);
    if (token.is_cancelled()) cancelled = true;
    // The bytes counted so far: the messages received, and the S3 payloads of the groups accounted
    // for. Once they reach the budget no call starts.
    if (response.payload_bytes_received >= limits.byte_budget) payload_limit_reached = true;

    while (!no_more_calls && !cancelled && !payload_limit_reached && !first_error) {
      if (in_flight.size() >= concurrency) break;
      const std::uint64_t taken = support::saturating_add(response.received_count, scheduled);
      if (taken >= n) break;
      const std::uint64_t batch = std::min(n - taken, kMaxBatch);
      const std::optional<int> wait = first_call_made ? 0 : 1;
      first_call_made = true;
      scheduled += batch;
      in_flight.start(service, queue_url, static_cast<int>(batch), visibility_timeout, wait);
    }
    if (in_flight.empty()) break;

    std::optional<ReceiveOutcome> outcome;
    if (cancelled) {
      // After a cancellation the calls in flight are still taken up, without watching the token.
      outcome = co_await in_flight.next();
      if (!outcome) break;
    } else {
      auto next = co_await next_batch_or_cancel(token, in_flight);
      if (std::holds_alternative<Cancelled>(next)) {
        cancelled = true;
        continue;
      }
      if (std::holds_alternative<NoneInFlight>(next)) break;
      outcome = std::move(std::get<ReceiveOutcome>(next));
    }

    scheduled = scheduled > outcome->requested ? scheduled - outcome->requested : 0;
    if (!outcome->result) {
      if (!first_error) first_error = std::move(outcome->result).error();
      continue;
    }
    auto& messages = *outcome->result;
    if (messages.empty()) {
      // The queue has nothing more to give now (on a FIFO queue: its groups are held by the
      // messages received so far). The calls still in flight were started without waiting and
      // answer at once; what they bring was handed out by SQS and is taken up like any other.
      no_more_calls = true;
      continue;
    }
    for (auto& message : messages) {
      const std::uint64_t size = message_size_bytes(message);
      if (!buffer.empty() && (buffer.size() >= limits.flush_size ||
                              support::saturating_add(buffered_bytes, size) > limits.buffer_limit_bytes)) {
        co_await flush_buffer(limits, response, first_error, context, buffer, buffered_bytes, pipeline);
      }
      response.received_count += 1;
      response.payload_bytes_received = support::saturating_add(response.payload_bytes_received, size);
      buffered_bytes = support::saturating_add(buffered_bytes, size);
      buffer.push_back(TimedReceivedMessage{std::move(message), outcome->finished_at});
      if (buffer.size() >= limits.flush_size || buffered_bytes >= limits.buffer_limit_bytes) {
        co_await flush_buffer(limits, response, first_error, context, buffer, buffered_bytes, pipeline);
      }
    }
  }

  if (settings.s3_auto_retrieve_enabled) {
    // The groups handed on while receiving may still be fetching payloads from S3 (automatic
    // retrieval is the only way a group adds bytes). Those bytes belong to the batches that
    // brought the groups, so they count before the stop reason is decided; what the group flushed
    // at the end fetches does not change it.
    co_await pipeline.drain(response, first_error);
    if (response.payload_bytes_received >= limits.byte_budget) payload_limit_reached = true;
  }
  co_await flush_buffer(limits, response, first_error, context, buffer, buffered_bytes, pipeline);
  co_await pipeline.drain(response, first_error);

  if (first_error) {
    response.stop_reason = FetchStopReason::Failed;
  } else if (cancelled) {
    response.stop_reason = FetchStopReason::Cancelled;
  } else if (payload_limit_reached) {
    response.stop_reason = FetchStopReason::PayloadLimitReached;
  } else if (response.received_count >= n) {
    response.stop_reason = FetchStopReason::RequestedCountReached;
  } else if (response.received_count > 0 && fifo) {
    response.stop_reason = FetchStopReason::HeldMessagesBlockFurtherReceive;
  } else {
    response.stop_reason = FetchStopReason::NoMessagesAvailable;
  }
  response.error = std::move(first_error);
  co_return response;
}

}  // namespace ombrel::message_fetch
