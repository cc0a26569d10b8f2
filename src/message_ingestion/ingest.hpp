#pragma once
// Making one batch of just-received messages durable and usable, the same way for a fetch and a
// live tail: every receipt handle is recorded as held first, then each message becomes a cache row,
// payloads already fetched from S3 for the same message are carried over, bodies that point into
// S3 are fetched when the settings and the byte budget allow, and the rows are written to the
// cache in one store call.
#include "database/database.hpp"
#include "held_messages/held_messages.hpp"
#include "records/app_error.hpp"
#include "records/messages.hpp"
#include "sqs_service/messages.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::message_ingestion {

inline constexpr std::string_view kLogTarget = "ombrel_lib::message_ingestion";

// One received message with the moment the response that carried it arrived.
struct TimedReceivedMessage {
  sqs_service::ReceivedMessage message;
  support::UtcTime received_at{};
};

// What a batch is ingested with. Held by value: a fetch hands a copy to each of its flushes.
struct IngestionContext {
  std::shared_ptr<database::Database> database;
  std::shared_ptr<held_messages::HeldMessages> held;
  sqs_service::SqsService service;
  std::string queue_id;
  std::string queue_name;
  std::string queue_url;
  std::string region;
  std::optional<std::int32_t> visibility_timeout;  // as requested from SQS; gives each receipt its deadline
  records::PayloadRetrievalSettings settings;
  // Stops automatic S3 retrieval, never the caching.
  std::optional<support::CancellationToken> cancel;
  // Once cancelled, what the batch brought is no longer wanted (its queue's cache is being cleared,
  // every held message released, or the program is shutting down): no row is written, and the
  // receipts are returned at once through the service that received them. They are held meanwhile,
  // and what that service does not take back stays held, as any receipt a release could not return.
  std::optional<support::CancellationToken> dropped;
  // Called once the batch's receipts are recorded (or, for a batch received through a connection
  // since replaced, found not to be), before anything is written or given back.
  std::function<void()> recorded;
};

struct IngestionOutcome {
  std::uint64_t persisted_count = 0;  // rows the cache write stored; 0 when it failed
  std::uint64_t payload_bytes = 0;    // bytes charged to the budget by S3 retrievals
  std::optional<records::AppError> error;  // the cache write's failure
};

// Ingests the batch; never fails as a whole. `remaining_payload_budget` bounds the S3 bytes this
// call may fetch (none: no bound besides the auto-retrieve threshold).
support::awaitable<IngestionOutcome> ingest_received_messages(IngestionContext context,
                                                              std::vector<TimedReceivedMessage> messages,
                                                              std::optional<std::uint64_t> remaining_payload_budget);

}  // namespace ombrel::message_ingestion
