#pragma once
// Reads the summaries of many queues with a bounded number of reads at a time, handing each result
// to the caller as soon as its read finishes. A cancelled token stops the run: no further read
// starts, and the first read to report the cancellation ends it without delivering the others.
#include "records/app_error.hpp"
#include "records/queues.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace ombrel::sqs_service {

using SummaryResult = std::expected<records::QueueRecord, records::AppError>;
// Called once per finished read, one at a time; the next read starts only after it returns.
using SummaryHandler = std::function<support::awaitable<void>(std::string queue_url, SummaryResult result)>;

support::awaitable<void> hydrate_summaries(SqsService service, std::vector<std::string> queue_urls,
                                           support::CancellationToken token, std::size_t limit,
                                           SummaryHandler handler);

}  // namespace ombrel::sqs_service
