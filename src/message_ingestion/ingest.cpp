#include "message_ingestion/ingest.hpp"

#include "database/database.hpp"
#include "external_payload_retrieval/detection.hpp"
#include "external_payload_retrieval/retrieval.hpp"
#include "held_messages/held_messages.hpp"
#include "records/codec.hpp"
#include "sqs_service/s3_objects.hpp"
#include "support/byte_size.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

namespace ombrel::message_ingestion {
namespace {

using records::CachedMessage;
using records::ExternalPayloadRef;
using records::ExternalPayloadStatus;

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

bool dropped(const IngestionContext& context) { return context.dropped && context.dropped->is_cancelled(); }

// A batch that landed where it is not wanted: its fetch dropped (its queue's cache being cleared,
// every held message being released, local data purged, the connection changed, the program
// shutting down), or received through a connection since replaced.
struct LateBatch {
  std::vector<held_messages::ReleaseEntry> receipts;
  bool dropped = false;  // the fetch was dropped: nothing is cached
  bool held = false;     // recorded in the registry: dropped, through the connection still in use
};

// Records the receipt of every message, then publishes the held counts, under one write lock. A
// batch whose fetch was dropped is recorded too, so that what SQS keeps hidden is held like any
// other receipt: counted by the footer, and taken by the release of whoever dropped the fetch (it
// waits for the fetch before it releases) or by the next one; it is also given back at once, since
// that release may have run already. A batch received through a connection replaced meanwhile (a
// receive that ended after the change stopped the work in flight) is not recorded: no release
// could send it anywhere; it is given back through that connection.
LateBatch record_receipts(const IngestionContext& context, const std::vector<TimedReceivedMessage>& messages) {
  const auto now = held_messages::now();
  LateBatch late;
  // Read before the registry's lock, which is held with no other. A connection change drops the
  // fetches in flight before it releases, so what lands during it is recorded as dropped below;
  // this catches a receive that ended after the change, on an endpoint the new choice does not reach.
  const bool replaced = context.held->connection_replaced(context.service.connection, context.region);
  context.held->change([&](held_messages::HeldReceiptRegistry& registry) {
    // Looked at under the registry's lock: a clear, a quit or a release of everything held (with a
    // connection change) drops the fetch before its release takes the receipts, so a receipt
    // recorded before the drop is released there, and one recorded after it is given back here too.
    late.dropped = dropped(context);
    if (late.dropped || replaced) {
      for (const auto& received : messages) {
        late.receipts.push_back(
            held_messages::ReleaseEntry{received.message.message_id, received.message.receipt_handle});
      }
    }
    if (replaced) return;
    for (const auto& received : messages) {
      held_messages::record_receipt(
          registry,
          held_messages::receipt_key(context.queue_url, received.message.message_id, received.message.receipt_handle),
          context.region, received.message.receipt_handle, received.received_at, context.visibility_timeout, now,
          context.service.connection);
    }
  });
  late.held = late.dropped && !replaced;
  return late;
}

support::awaitable<std::expected<sqs_service::SqsService, records::AppError>> the_service(
    sqs_service::SqsService service, std::string) {
  co_return service;
}

// Takes the entries out of the registry while it still holds them under the same receipt (a newer
// receive of a message keeps its own); gives how many it took.
std::uint64_t forget_entries(held_messages::HeldReceiptRegistry& registry, const std::string& queue_url,
                             const std::vector<held_messages::ReleaseEntry>& entries) {
  std::uint64_t taken = 0;
  for (const auto& entry : entries) {
    const auto key = held_messages::receipt_key(queue_url, entry.message_id, entry.receipt_handle);
    const auto it = registry.receipts.find(key);
    if (it == registry.receipts.end() || it->second.receipt_handle != entry.receipt_handle) continue;
    held_messages::remove(registry, key);
    ++taken;
  }
  return taken;
}

// Returns the messages of a late batch through the service that received them, a batch at a time,
// each under the release's time limit. Those of a dropped fetch leave the registry as SQS takes
// them back (or refuses them for good); what it refuses for now stays held, as any receipt a
// release could not return, unless the connection in use no longer reaches their endpoint by then.
// Those of a replaced connection were never held: what it does not take back is forgotten and
// stays hidden until its visibility timeout ends.
support::awaitable<void> return_late_receipts(const IngestionContext& context, LateBatch late_batch) {
  std::vector<held_messages::ReleaseEntry> late = std::move(late_batch.receipts);
  if (late_batch.dropped) {
    support::log::warn(kLogTarget,
                       "{} message(s) of {} were received after their fetch was stopped (its queue's cache cleared, "
                       "every held message released, or Ombrel shutting down): they are not cached, and are returned",
                       late.size(), context.queue_url);
  } else {
    support::log::warn(kLogTarget,
                       "{} message(s) of {} were received through a connection since replaced: they are not held, "
                       "and are returned through that connection",
                       late.size(), context.queue_url);
  }
  const held_messages::ServiceLookup lookup = [service = context.service](std::string region) {
    return the_service(service, std::move(region));
  };
  std::uint64_t not_taken = 0;
  std::uint64_t given_up = 0;
  for (std::size_t start = 0; start < late.size(); start += held_messages::kBatchSize) {
    const std::size_t end = std::min(late.size(), start + held_messages::kBatchSize);
    held_messages::ReleaseBatch batch{
        context.region, context.queue_url,
        std::vector<held_messages::ReleaseEntry>(late.begin() + static_cast<std::ptrdiff_t>(start),
                                                 late.begin() + static_cast<std::ptrdiff_t>(end)),
        context.service.connection};
    const std::size_t sent = batch.entries.size();
    auto restore = held_messages::restore_visibility(lookup, std::move(batch));
    const auto outcome = co_await std::move(restore);
    not_taken += sent - outcome.released.size();
    given_up += outcome.given_up.size();
    if (late_batch.held) {
      context.held->change([&](held_messages::HeldReceiptRegistry& registry) {
        forget_entries(registry, context.queue_url, outcome.released);
        forget_entries(registry, context.queue_url, outcome.given_up);
      });
    }
  }
  if (late_batch.held) {
    if (not_taken == given_up) co_return;
    // A save to another endpoint that ended meanwhile has left these receipts behind: no release
    // could send them anywhere now.
    if (context.held->connection_replaced(context.service.connection, context.region)) {
      const std::uint64_t forgotten = context.held->change([&](held_messages::HeldReceiptRegistry& registry) {
        return forget_entries(registry, context.queue_url, late);
      });
      if (forgotten > 0) {
        support::log::warn(kLogTarget,
                           "Forgot {} message(s) of {} whose connection was replaced while they were being returned; "
                           "they stay hidden until their visibility timeout ends",
                           forgotten, context.queue_url);
      }
      co_return;
    }
    support::log::warn(kLogTarget,
                       "{} message(s) of {} were not taken back: they stay held, for the next release to return",
                       not_taken - given_up, context.queue_url);
    co_return;
  }
  if (not_taken == 0) co_return;
  support::log::warn(kLogTarget,
                     "Forgot {} message(s) of {} that their connection did not take back; they stay hidden until "
                     "their visibility timeout ends",
                     not_taken, context.queue_url);
}

CachedMessage to_row(const IngestionContext& context, sqs_service::ReceivedMessage& message) {
  CachedMessage row;
  row.id = support::new_uuid_v4();
  row.queue_id = context.queue_id;
  row.queue_name = context.queue_name;
  row.message_id = std::move(message.message_id);
  row.receipt_handle = std::move(message.receipt_handle);
  row.body = std::move(message.body);
  row.system_attributes = std::move(message.system_attributes);
  row.message_attributes = std::move(message.message_attributes);
  row.attributes = std::move(message.attributes);
  row.sent_timestamp = message.sent_timestamp;
  row.approximate_receive_count = message.approximate_receive_count;
  row.cached_at = support::utc_now();
  return row;
}

// The stored payloads of the messages `ids`; empty (with a warning) when they cannot be read.
support::awaitable<std::unordered_map<std::string, database::ResolvedPayload>> stored_payloads(
    const IngestionContext& context, const std::vector<std::string>& ids) {
  std::unordered_map<std::string, database::ResolvedPayload> map;
  if (ids.empty()) co_return map;
  auto found = co_await context.database->resolved_payloads(context.queue_id, ids);
  if (!found) {
    support::log::warn(kLogTarget, "Failed to read already-resolved external payloads: {}",
                       found.error().display_text());
    co_return map;
  }
  for (auto& payload : *found) {
    std::string id = payload.message_id;
    map.insert_or_assign(std::move(id), std::move(payload));
  }
  co_return map;
}

// Decides the payload fields of a row whose body refers to `ref`; `candidate` is the payload already
// stored for the message, if any. Returns the bytes charged.
support::awaitable<std::uint64_t> decide_payload(const IngestionContext& context, CachedMessage& row,
                                                 const ExternalPayloadRef& ref,
                                                 const database::ResolvedPayload* candidate, std::uint64_t remaining) {
  const auto& settings = context.settings;
  const bool cancelled = context.cancel && context.cancel->is_cancelled();
  const bool automatic = settings.s3_auto_retrieve_enabled && !cancelled && remaining != 0;
  const std::int64_t limit = std::min<std::int64_t>(
      static_cast<std::int64_t>(std::min<std::uint64_t>(remaining, std::numeric_limits<std::int64_t>::max())),
      settings.s3_auto_retrieve_max_bytes);

  row.external_payload_ref = records::to_json(ref);

  if (candidate) {
    const auto stored = external_payload_retrieval::parse_payload_ref(candidate->external_payload_ref);
    if (stored && stored->bucket == ref.bucket && stored->key == ref.key) {
      // The payload fetched earlier stays; the reference as detected now is what is stored with it.
      row.resolved_body = candidate->resolved_body;
      row.external_payload_status = candidate->external_payload_status;
      row.external_payload_size_bytes = candidate->external_payload_size_bytes;
      row.external_payload_not_utf8 = candidate->external_payload_not_utf8;
      co_return 0;
    }
  }

  row.external_payload_status = ExternalPayloadStatus::ManualRequired;
  if (!automatic) co_return 0;

  auto length = co_await sqs_service::head_s3_object(context.service, ref.bucket, ref.key);
  if (!length) {
    row.external_payload_error = external_payload_retrieval::single_line_error(length.error());
    co_return 0;
  }
  row.external_payload_size_bytes = *length;
  if (!*length || **length > limit) co_return 0;
  if (context.cancel && context.cancel->is_cancelled()) co_return 0;

  // The object is read as the size HeadObject gave, which is within the limit.
  std::expected<sqs_service::S3ObjectText, records::AppError> text;
  if (context.cancel) {
    auto raced = co_await external_payload_retrieval::retrieve_payload(context.service, ref.bucket, ref.key, **length,
                                                                       *context.cancel);
    if (!raced) co_return 0;  // cancelled first: the download is abandoned
    text = std::move(*raced);
  } else {
    text = co_await sqs_service::get_s3_object_text_of_size(context.service, ref.bucket, ref.key, **length);
  }
  if (!text) {
    row.external_payload_status = ExternalPayloadStatus::RetrievalFailed;
    row.external_payload_error = external_payload_retrieval::single_line_error(text.error());
    co_return static_cast<std::uint64_t>(limit);
  }
  const std::uint64_t charged = text->text.size();
  row.resolved_body = std::move(text->text);
  row.external_payload_not_utf8 = text->replaced_invalid_utf8;
  row.external_payload_status = ExternalPayloadStatus::AutoResolved;
  co_return charged;
}

}  // namespace

support::awaitable<IngestionOutcome> ingest_received_messages(IngestionContext context,
                                                              std::vector<TimedReceivedMessage> messages,
                                                              std::optional<std::uint64_t> remaining_payload_budget) {
  IngestionOutcome outcome;
  if (messages.empty()) co_return outcome;

  auto late = record_receipts(context, messages);
  if (context.recorded) context.recorded();
  if (!late.receipts.empty()) {
    const bool given_back = late.dropped;
    auto returning = return_late_receipts(context, std::move(late));
    co_await std::move(returning);
    // Dropped: nothing is cached either, since the cache is being cleared or left.
    if (given_back) co_return outcome;
  }

  std::vector<CachedMessage> rows;
  rows.reserve(messages.size());
  for (auto& received : messages) rows.push_back(to_row(context, received.message));
  messages.clear();

  // The store is asked for payloads fetched earlier only for the messages that refer to one.
  std::vector<std::optional<ExternalPayloadRef>> refs;
  refs.reserve(rows.size());
  std::vector<std::string> referring;
  for (const auto& row : rows) {
    refs.push_back(external_payload_retrieval::detect_external_payload(row.body, row.attributes, context.settings));
    if (refs.back()) referring.push_back(row.message_id);
  }
  const auto stored = co_await stored_payloads(context, referring);

  std::uint64_t charged = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!refs[i]) continue;
    std::uint64_t remaining = kUnbounded;
    if (remaining_payload_budget)
      remaining = *remaining_payload_budget > charged ? *remaining_payload_budget - charged : 0;
    const auto it = stored.find(rows[i].message_id);
    const std::uint64_t charge =
        co_await decide_payload(context, rows[i], *refs[i], it != stored.end() ? &it->second : nullptr, remaining);
    charged = support::saturating_add(charged, charge);
  }
  outcome.payload_bytes = charged;

  if (dropped(context)) {
    // Dropped while the rows were made: their receipts are held, and the clear or the quit that
    // dropped the fetch releases them; the rows would land in the cache it clears or leaves.
    support::log::info(kLogTarget, "{} message(s) of {} are not cached: their fetch was stopped meanwhile",
                       rows.size(), context.queue_url);
    co_return outcome;
  }
  auto written = co_await context.database->cache_messages(rows);
  if (written) {
    outcome.persisted_count = *written;
  } else {
    outcome.error = records::AppError(written.error());
  }
  co_return outcome;
}

}  // namespace ombrel::message_ingestion
