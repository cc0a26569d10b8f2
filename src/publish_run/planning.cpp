// The pure decisions of a run: what a send puts on the wire, whether a failed send proves that
// nothing was sent, the FIFO order of the claimed actions and the groups whose order holds later
// messages back, and the progress record.
#include "publish_run/publish_run.hpp"

#include "records/codec.hpp"
#include "records/events.hpp"

#include <algorithm>
#include <array>

namespace ombrel::publish_run {

namespace {

std::string_view without_leading_zeros(std::string_view text) {
  const auto first = text.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : text.substr(first);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::expected<PreparedSend, AppError> prepare_send(const StagedAction& action, const CachedMessage& source) {
  if (!action.target_queue_url)
    return std::unexpected(AppError::configuration("Send action is missing a destination queue"));
  PreparedSend send;
  send.destination_queue_url = *action.target_queue_url;
  if (action.action_type == records::StagedActionType::EditSend) {
    if (!action.edited_body)
      return std::unexpected(AppError::configuration("Edit & Send action is missing an edited body"));
    // An edit replaces the attributes too: the source's own are not carried over.
    send.body = *action.edited_body;
    send.message_attributes = action.edited_attributes;
  } else {
    // The body as SQS delivered it, not one resolved from S3.
    send.body = source.body;
    if (!source.message_attributes.empty()) send.message_attributes = source.message_attributes;
  }
  if (auto group = source.system_attributes.find("MessageGroupId"); group != source.system_attributes.end()) {
    send.message_group_id = group->second;
  }
  // Every send of one staged action carries the same deduplication id, so SQS drops a repeat that
  // lands within its deduplication window.
  if (send.destination_queue_url.ends_with(".fifo") && send.message_group_id) {
    send.message_deduplication_id = action.deduplication_id;
  }
  return send;
}

bool is_definite_send_rejection(const AppError& error) {
  if (error.is<AppError::Configuration>() || error.is<AppError::QueueNotFound>()) return true;
  const auto* call = error.get_if<AppError::AwsCall>();
  if (call == nullptr) return false;
  if (call->kind == records::AwsErrorKind::AccessDenied || call->kind == records::AwsErrorKind::NotFound) return true;
  if (!call->code) return false;
  static constexpr std::array<std::string_view, 6> kRefusals{
      "invalidparameter", "invalidmessagecontents", "invalidattribute", "messagetoolong", "unsupportedoperation",
      "validation"};
  const std::string code = ascii_lower(*call->code);
  return std::any_of(kRefusals.begin(), kRefusals.end(),
                     [&](std::string_view refusal) { return code.find(refusal) != std::string::npos; });
}

std::strong_ordering compare_sequence_numbers(std::string_view x, std::string_view y) {
  x = without_leading_zeros(x);
  y = without_leading_zeros(y);
  if (x.size() != y.size()) return x.size() <=> y.size();
  return x.compare(y) <=> 0;
}

bool fifo_order_less(const FifoPositions& positions, const StagedAction& a, const StagedAction& b) {
  if (positions.empty()) return false;
  const auto pa = positions.find(a.id);
  if (pa == positions.end()) return false;
  const auto pb = positions.find(b.id);
  if (pb == positions.end()) return true;
  const std::string_view group_a = pa->second.message_group_id;
  const std::string_view group_b = pb->second.message_group_id;
  if (group_a != group_b) return group_a < group_b;
  return compare_sequence_numbers(pa->second.sequence_number, pb->second.sequence_number) < 0;
}

std::optional<FifoPosition> fifo_position_of(const CachedMessage& message) {
  const auto& system = message.system_attributes;
  const auto group = system.find("MessageGroupId");
  const auto sequence = system.find("SequenceNumber");
  if (group == system.end() || sequence == system.end()) return std::nullopt;
  return FifoPosition{group->second, sequence->second};
}

void UnsentGroups::add(const FifoPosition& position) {
  auto [first, added] = first_unsent_.try_emplace(position.message_group_id, position.sequence_number);
  if (!added && compare_sequence_numbers(position.sequence_number, first->second) < 0) {
    first->second = position.sequence_number;
  }
}

bool UnsentGroups::behind(const FifoPosition& position) const {
  const auto first = first_unsent_.find(position.message_group_id);
  return first != first_unsent_.end() && compare_sequence_numbers(first->second, position.sequence_number) < 0;
}

void PublishProgressEmitter::emit(const records::PublishProgress& progress) const {
  // The page follows the run through these events; a window that is gone changes nothing.
  if (events_) records::emit(*events_, records::events::publish_progress, progress);
}

void report_progress(const PublishProgressEmitter* emitter, const std::string& queue_id, std::uint64_t total,
                     const std::vector<PublishActionResult>& results) {
  if (emitter == nullptr || results.empty()) return;
  const PublishActionResult& last = results.back();
  emitter->emit(records::PublishProgress{queue_id, results.size(), total, last.message_id, last.status});
}

}  // namespace ombrel::publish_run
