// A tail's bookkeeping: which messages it has seen and how often, the queue's dead-letter limit read
// from its redrive policy, and the warning that stops the tail.
#include "live_tail/live_tail.hpp"

#include "support/decimal.hpp"
#include "support/json_depth.hpp"
#include "support/text.hpp"

#include <fmt/format.h>

#include <limits>

namespace ombrel::live_tail {

namespace {

// Takes the count as a JSON integer or as a string holding one, so 5 and "5" give the same result.
std::optional<std::int64_t> read_count(const nlohmann::json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      // Checked before the cast, which would otherwise turn a larger value negative.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(number);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_string()) {
    return support::parse_decimal<std::int64_t>(support::trim_white_space(value.get_ref<const std::string&>()));
  }
  return std::nullopt;  // a fraction or an exponent, true, false, null, an array or an object
}

}  // namespace

bool is_fifo_queue_name(std::string_view queue_name) { return queue_name.ends_with(".fifo"); }

// An absent policy switches the warnings off altogether. A policy that is present but cannot be
// understood gives Unknown instead, so that observe falls back to counting repeats.
RedriveLimit max_receive_count(const std::optional<std::string>& redrive_policy) {
  if (!redrive_policy) return RedriveLimit::no_policy();
  auto policy = support::parse_json_within_depth(*redrive_policy);
  if (!policy || !policy->is_object()) return RedriveLimit::unknown();
  auto member = policy->find("maxReceiveCount");
  if (member == policy->end()) return RedriveLimit::unknown();
  const auto count = read_count(*member);
  // Zero, negatives and anything above 2147483647 count as unknown, which also keeps the narrowing
  // cast exact.
  if (!count || *count < 1 || *count > std::numeric_limits<std::int32_t>::max()) return RedriveLimit::unknown();
  return RedriveLimit::known(static_cast<std::int32_t>(*count));
}

std::string redrive_warning(const RedriveWarning& warning) {
  if (const auto* at_limit = std::get_if<AtLimit>(&warning)) {
    return fmt::format(
        "a sampled message has now been received {} times and this queue redrives at {}. Receiving it once more "
        "would move it to the dead-letter queue.",
        at_limit->receive_count, at_limit->max_receive_count);
  }
  // With two alternatives, whatever is not AtLimit must be LimitUnknown; a third one added to the
  // variant would make this get throw.
  return fmt::format(
      "the same message came back {} times and this queue's redrive policy could not be read, so there is no way "
      "to tell how many more receives it can take.",
      std::get<LimitUnknown>(warning).times_seen);
}

// A repeated message is left out of new_messages but is still counted and can still raise the
// warning.
Observation LiveTailState::observe(std::vector<TimedReceivedMessage> messages) {
  Observation observation;
  for (auto& received : messages) {
    received_any = true;
    const std::string& id = received.message.message_id;
    std::uint32_t times = 1;
    bool is_new = false;
    if (auto seen = seen_counts.find(id); seen != seen_counts.end()) {
      // Stops at the maximum, because wrapping to 0 would drop the count below the repeat
      // threshold.
      if (seen->second < std::numeric_limits<std::uint32_t>::max()) ++seen->second;
      times = seen->second;
    } else {
      // Makes room before inserting, removing the oldest id from both containers so they keep
      // holding the same ids. A forgotten id that returns is treated as new and counts from 1.
      if (seen_counts.size() >= kMaxTrackedIds) {
        seen_counts.erase(seen_order.front());
        seen_order.pop_front();
      }
      seen_counts.emplace(id, 1);
      seen_order.push_back(id);
      is_new = true;
    }

    if (!observation.warning) {
      const std::int32_t receive_count = received.message.approximate_receive_count;
      // With a limit of 3, a receive count of 2 passes and 3 warns. If the count is not positive,
      // even a known limit cannot be compared, and the tail's own count decides, warning at the
      // third sighting.
      if (redrive_limit.kind == RedriveLimit::Kind::Known && receive_count > 0) {
        if (receive_count >= redrive_limit.max_receive_count) {
          observation.warning = AtLimit{receive_count, redrive_limit.max_receive_count};
        }
      } else if (redrive_limit.kind != RedriveLimit::Kind::NoPolicy && times >= kRepeatThreshold) {
        observation.warning = LimitUnknown{times};
      }
    }
    // The move comes last, since id refers into this message and its receive count is read above.
    if (is_new) observation.new_messages.push_back(std::move(received));
  }
  return observation;
}

}  // namespace ombrel::live_tail
