#pragma once
// One fetch run: up to four receive calls side by side until the requested count is covered, the
// received messages buffered and handed to the ingestion in groups, and the reason it stopped.
//
// The run and the cache writes overlap: a group handed to the ingestion is prepared and committed
// in a task of its own while the run goes on receiving the next group. At most eight groups, and at
// most the buffer limit of message data between them, are in the ingestion at once (one when S3
// payloads are retrieved automatically, whose byte budget depends on what the previous group
// fetched), so receiving waits for the store only when it runs well ahead of the commits.
#include "database/database.hpp"
#include "held_messages/held_messages.hpp"
#include "records/fetch.hpp"
#include "records/messages.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ombrel::message_fetch {

struct FetchLimits {
  std::uint64_t byte_budget = 268'435'456;        // no call starts once this much was counted
  std::uint64_t flush_size = 50;                  // messages per group handed to the ingestion
  std::uint64_t buffer_limit_bytes = 16'777'216;  // message size buffered at most (unless one is larger)
};

// The whole run; never fails as a whole. The request comes with its count (1 to 10,000) and its
// visibility timeout given: the caller has applied their defaults and checked the count. It keeps
// within `limits`, by default 50 messages per group and, with automatic retrieval, 16 MiB /
// (threshold + 1 MiB), at least 1 (the tests give small budgets and groups).
// The messages go to `database` and their receipts to `held`; once `dropped` is cancelled, what
// lands is given back instead (see message_ingestion::IngestionContext::dropped).
// `receiving_over` is called once no receive call is left in flight or to start and everything
// received has its receipt recorded: from then on the run only finishes its cache writes and S3
// retrievals (which a cancellation abandons), and brings nothing more out of SQS.
support::awaitable<records::FetchMessagesResponse> run_fetch(
    std::shared_ptr<database::Database> database, std::shared_ptr<held_messages::HeldMessages> held,
    sqs_service::SqsService service, records::FetchMessagesRequest request, records::PayloadRetrievalSettings settings,
    support::CancellationToken token, std::optional<FetchLimits> limits = std::nullopt,
    std::optional<support::CancellationToken> dropped = std::nullopt, std::function<void()> receiving_over = {});

}  // namespace ombrel::message_fetch
