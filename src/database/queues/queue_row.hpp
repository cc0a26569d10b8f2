#pragma once
// One row of the `queues` table as stored; the commands build the page's QueueRecord from it.
#include "records/queues.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ombrel::database {

struct QueueRow {
  std::string id;
  std::optional<std::string> queue_arn;
  std::string name;
  std::string url;
  std::string region;
  std::string queue_type;  // "Standard" or "FIFO"
  std::optional<std::int64_t> approximate_message_count;
  std::optional<std::int32_t> visibility_timeout;        // seconds
  std::optional<std::int32_t> message_retention_period;  // whole days
  std::optional<std::string> dead_letter_queue;
  std::optional<support::UtcTime> last_fetched;
  // The connection whose listing stored or last claimed the row (`sqs_service::connection_identity`:
  // the endpoint and the signing region); none for a row no listing has claimed since the store
  // began to record it.
  std::optional<std::string> listed_by;
  bool operator==(const QueueRow&) const = default;
};

}  // namespace ombrel::database
