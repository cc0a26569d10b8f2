#pragma once
// Changing the visibility of received messages through their receipts: the release of held
// messages sets it to 0, a publish run keeps the messages it will delete hidden until it reaches
// them.
#include "records/app_error.hpp"
#include "sqs_service/service.hpp"
#include "support/async.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ombrel::sqs_service {

// One receipt whose visibility changes: the entry id the answer names it by, its receipt handle and
// the visibility timeout asked for, in seconds.
struct VisibilityChange {
  std::string id;
  std::string receipt_handle;
  std::int32_t visibility_timeout = 0;
};

// What SQS answered for each receipt.
struct VisibilityChanges {
  // The entry ids SQS reported as changed, in the order of its answers (as SQS listed them).
  std::vector<std::string> changed;
  // Entry id -> the reason SQS gave for refusing it (its message, else its code); a later refusal
  // of an id replaces an earlier one.
  std::unordered_map<std::string, std::string> refused;
  // The first call that failed. The calls after it are not made; the answers before it are kept.
  std::optional<records::AppError> failure;
  // The failed call was answered that the queue does not exist (deleted by another client): no
  // receipt of it can ever be taken back.
  bool queue_does_not_exist = false;
  // The refused entry ids that SQS put down to the sender (SenderFault: a receipt handle that is
  // invalid, or whose message is no longer in flight) or to their queue no longer existing, and
  // those without a receipt handle, which are not sent: the same receipt would be refused again.
  std::unordered_set<std::string> refused_for_good;
};

// The largest number of entries one ChangeMessageVisibilityBatch call takes.
inline constexpr std::size_t kMaxVisibilityBatch = 10;

// ChangeMessageVisibilityBatch for `changes` on the queue, 10 entries per call and one call after
// the other, stopping at the first call that fails. Each entry is sent under its place in its call
// ("0" to "9"), whatever its own id holds, and SQS's answers are mapped back to the ids by it.
// Cancelling `cancel` abandons the call under way.
support::awaitable<VisibilityChanges> change_message_visibility(SqsService service, std::string queue_url,
                                                                std::vector<VisibilityChange> changes,
                                                                support::CancellationToken cancel = {});

}  // namespace ombrel::sqs_service
