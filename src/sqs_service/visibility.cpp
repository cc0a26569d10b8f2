#include "sqs_service/visibility.hpp"

#include "sqs_service/errors.hpp"

#include <algorithm>
#include <expected>
#include <string_view>

namespace ombrel::sqs_service {
namespace {

// One request entry; refuses what SQS would refuse as an entry.
std::expected<aws::VisibilityEntry, records::AppError> build_entry(const VisibilityChange& change) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(
        records::AppError::aws_sdk("Failed to build visibility batch entry " + change.id + ": " + std::string(why)));
  };
  if (change.id.empty()) return refuse("Id is required");
  if (change.receipt_handle.empty()) return refuse("ReceiptHandle is required");
  return aws::VisibilityEntry{change.id, change.receipt_handle, change.visibility_timeout};
}

}  // namespace

support::awaitable<VisibilityChanges> change_message_visibility(SqsService service, std::string queue_url,
                                                                std::vector<VisibilityChange> changes,
                                                                support::CancellationToken cancel) {
  VisibilityChanges outcome;
  for (std::size_t start = 0; start < changes.size(); start += kMaxVisibilityBatch) {
    const std::size_t end = std::min(changes.size(), start + kMaxVisibilityBatch);
    std::vector<aws::VisibilityEntry> batch;
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      auto built = build_entry(changes[i]);
      if (!built) {
        outcome.failure = std::move(built).error();
        co_return outcome;
      }
      batch.push_back(std::move(*built));
    }
    auto answer = co_await service.sqs.change_message_visibility_batch(queue_url, std::move(batch), cancel);
    if (!answer) {
      outcome.failure = map_change_message_visibility_error(queue_url, answer.error());
      co_return outcome;
    }
    outcome.changed.insert(outcome.changed.end(), answer->successful.begin(), answer->successful.end());
    for (const auto& refused : answer->failed) {
      outcome.refused.insert_or_assign(refused.id, refused.message ? *refused.message : refused.code);
      if (refused.sender_fault) outcome.refused_for_good.insert(refused.id);
    }
  }
  co_return outcome;
}

}  // namespace ombrel::sqs_service
