#include "sqs_service/visibility.hpp"

#include "sqs_service/errors.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ombrel::sqs_service {
namespace {

// The codes SQS answers a call, or one entry of a batch, on a queue that does not exist with (JSON
// and query protocols).
bool is_missing_queue_code(std::string_view code) {
  return code == "AWS.SimpleQueueService.NonExistentQueue" || code == "QueueDoesNotExist";
}

bool names_a_missing_queue(const records::AppError& error) {
  const auto* call = error.get_if<records::AppError::AwsCall>();
  return call != nullptr && call->code && is_missing_queue_code(*call->code);
}

}  // namespace

support::awaitable<VisibilityChanges> change_message_visibility(SqsService service, std::string queue_url,
                                                                std::vector<VisibilityChange> changes,
                                                                support::CancellationToken cancel) {
  VisibilityChanges outcome;
  for (std::size_t start = 0; start < changes.size(); start += kMaxVisibilityBatch) {
    const std::size_t end = std::min(changes.size(), start + kMaxVisibilityBatch);
    // The entries of this call, and the change each one's place in the call stands for.
    std::vector<aws::VisibilityEntry> batch;
    std::unordered_map<std::string, const VisibilityChange*> by_place;
    for (std::size_t i = start; i < end; ++i) {
      const VisibilityChange& change = changes[i];
      if (change.receipt_handle.empty()) {
        // SQS would refuse the entry, and the same receipt again and again.
        outcome.refused.insert_or_assign(change.id, "ReceiptHandle is required");
        outcome.refused_for_good.insert(change.id);
        continue;
      }
      std::string place = std::to_string(i - start);
      by_place.emplace(place, &change);
      batch.push_back(aws::VisibilityEntry{std::move(place), change.receipt_handle, change.visibility_timeout});
    }
    if (batch.empty()) continue;
    auto answer = co_await service.sqs.change_message_visibility_batch(queue_url, std::move(batch), cancel);
    if (!answer) {
      outcome.failure = map_change_message_visibility_error(queue_url, answer.error());
      outcome.queue_does_not_exist = names_a_missing_queue(*outcome.failure);
      co_return outcome;
    }
    // A place the call did not use names no change: it is left out.
    for (const auto& place : answer->successful) {
      if (auto it = by_place.find(place); it != by_place.end()) outcome.changed.push_back(it->second->id);
    }
    for (const auto& refused : answer->failed) {
      auto it = by_place.find(refused.id);
      if (it == by_place.end()) continue;
      const std::string& id = it->second->id;
      outcome.refused.insert_or_assign(id, refused.message ? *refused.message : refused.code);
      // An entry refused because its queue is gone is gone with it, whatever SenderFault says.
      if (refused.sender_fault || is_missing_queue_code(refused.code)) outcome.refused_for_good.insert(id);
    }
  }
  co_return outcome;
}

}  // namespace ombrel::sqs_service
