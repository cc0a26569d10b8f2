/*
 * Defines the plain records that the page and the core exchange about receiving messages, and the
 * tables by which the codec maps them to JSON. Requests are read from command arguments, while
 * responses, statuses and live-tail events are written out as results and payloads. The structs
 * hold data only and enforce no rule between their fields, so checks and defaults belong to the
 * code that uses them. A change to a field has to be made twice, in the struct and in its
 * `RecordTraits` entry below.
 */
#pragma once
// The records of receiving messages into the cache, following a queue live and asking whether
// messages are still held: the fetch request and result, the cancel and live-tail requests with the
// live-tail events, the live message status, and the payload retrieval request.
#include "records/app_error.hpp"
#include "records/codec.hpp"
#include "support/time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::records {

// The argument "request" of "fetch_messages". The fetch applies the defaults (10 messages, 900
// seconds) to a none and checks the range; the reader does not.
struct FetchMessagesRequest {
  std::string queue_id{};
  std::string queue_name{};
  std::string queue_url{};
  std::string region{};
  // Signed and optional: a none asks for the default, while an explicit 0 or -1 stays as sent and
  // is left to the range check of the fetch.
  std::optional<std::int32_t> max_messages{};
  std::optional<std::int32_t> visibility_timeout{};
  // Compares the fields as sent, before defaults: a request with no `max_messages` is not equal to
  // one with 10, although the fetch treats both as 10.
  bool operator==(const FetchMessagesRequest&) const = default;
};

// The argument "request" of "cancel_fetch_messages".
struct CancelFetchRequest {
  // The queue URL is the only key; the request carries no identifier of a single fetch.
  std::string queue_url{};
  bool operator==(const CancelFetchRequest&) const = default;
};

// The argument "request" of "toggle_live_tail".
struct LiveTailRequest {
  std::string queue_id{};
  std::string queue_name{};
  std::string queue_url{};
  std::string region{};
  // The wanted state travels in the request itself; a record built without setting it says false.
  bool active = false;
  bool operator==(const LiveTailRequest&) const = default;
};

// The argument "request" of "get_live_message_status".
struct GetLiveMessageStatusRequest {
  // One URL stands for the whole list, so ids from different queues need separate requests.
  std::string queue_url{};
  std::vector<std::string> message_ids{};
  bool operator==(const GetLiveMessageStatusRequest&) const = default;
};

// The argument "request" of "retrieve_message_payload".
struct RetrieveMessagePayloadRequest {
  // Names the queue by id and region and, unlike the other requests here, carries no queue URL.
  std::string queue_id{};
  std::string message_id{};
  std::string region{};
  bool operator==(const RetrieveMessagePayloadRequest&) const = default;
};

// The order is tied to `EnumTraits<FetchStopReason>::spellings` below: `PayloadLimitReached` has
// the value 3 and its text is the element at index 3. A reason added or moved here must be added
// or moved there as well.
enum class FetchStopReason {
  RequestedCountReached,            // "requested_count_reached"
  NoMessagesAvailable,              // "no_messages_available"
  HeldMessagesBlockFurtherReceive,  // "held_messages_block_further_receive"
  PayloadLimitReached,              // "payload_limit_reached"
  Cancelled,                        // "cancelled"
  Failed,                           // "failed"
};

// The result of "fetch_messages"; "error" is the AppError object itself (declaration order), or null.
struct FetchMessagesResponse {
  // The three message counts are kept apart because they can differ, for example 10 requested, 7
  // received and 6 persisted. They are unsigned, so a subtraction that would go below zero wraps
  // to a huge number.
  std::uint64_t requested_count = 0;
  std::uint64_t received_count = 0;
  std::uint64_t persisted_count = 0;
  std::uint64_t payload_bytes_received = 0;
  // The default is the reason of a full fetch, so code that stops for another cause has to set it.
  FetchStopReason stop_reason = FetchStopReason::RequestedCountReached;
  // Independent of `stop_reason` as far as the type goes: setting an error does not turn the
  // reason into `Failed`, so whoever fills the record sets both.
  std::optional<AppError> error{};
  bool operator==(const FetchMessagesResponse&) const = default;
};

// The payload of "live-tail-update".
struct LiveTailUpdateEvent {
  // The event names its queue by id alone, with no URL or region, so the receiver has to match it
  // on the id it gave in the request.
  std::string queue_id{};
  std::uint64_t new_message_count = 0;
  bool operator==(const LiveTailUpdateEvent&) const = default;
};

// The payload of "live-tail-stopped".
struct LiveTailStoppedEvent {
  std::string queue_id{};
  // Free text, unlike the fixed spellings of `FetchStopReason`, so it is no value to branch on.
  std::string reason{};
  bool operator==(const LiveTailStoppedEvent&) const = default;
};

// One element of the result of "get_live_message_status".
struct LiveMessageStatus {
  std::string message_id{};
  // False until set, so a status filled with nothing but an id reports the message as not
  // actionable.
  bool actionable = false;
  // Both times are optional independently of each other and of `actionable`; a reader has to check
  // each one before use.
  std::optional<support::UtcTime> received_at{};
  std::optional<support::UtcTime> visibility_deadline{};
  bool operator==(const LiveMessageStatus&) const = default;
};

}  // namespace ombrel::records

namespace ombrel::records::codec {

template <>
struct RecordTraits<FetchMessagesRequest> {
  using R = FetchMessagesRequest;
  static constexpr std::string_view expecting = "struct FetchMessagesRequest";
  // The strings are the JSON keys the page uses. Renaming a member leaves the key alone, while
  // changing a string breaks the exchange with the page.
  static constexpr auto fields = std::tuple{
      field("queue_id", &R::queue_id),         field("queue_name", &R::queue_name),
      field("queue_url", &R::queue_url),       field("region", &R::region),
      field("max_messages", &R::max_messages), field("visibility_timeout", &R::visibility_timeout),
  };
};

template <>
struct RecordTraits<CancelFetchRequest> {
  static constexpr std::string_view expecting = "struct CancelFetchRequest";
  static constexpr auto fields = std::tuple{field("queue_url", &CancelFetchRequest::queue_url)};
};

template <>
struct RecordTraits<LiveTailRequest> {
  using R = LiveTailRequest;
  static constexpr std::string_view expecting = "struct LiveTailRequest";
  static constexpr auto fields =
      std::tuple{field("queue_id", &R::queue_id), field("queue_name", &R::queue_name),
                 field("queue_url", &R::queue_url), field("region", &R::region), field("active", &R::active)};
};

template <>
struct RecordTraits<GetLiveMessageStatusRequest> {
  using R = GetLiveMessageStatusRequest;
  static constexpr std::string_view expecting = "struct GetLiveMessageStatusRequest";
  static constexpr auto fields = std::tuple{field("queue_url", &R::queue_url), field("message_ids", &R::message_ids)};
};

template <>
struct RecordTraits<RetrieveMessagePayloadRequest> {
  using R = RetrieveMessagePayloadRequest;
  static constexpr std::string_view expecting = "struct RetrieveMessagePayloadRequest";
  static constexpr auto fields =
      std::tuple{field("queue_id", &R::queue_id), field("message_id", &R::message_id), field("region", &R::region)};
};

template <>
struct EnumTraits<FetchStopReason> {
  // The array's size does not protect against a forgotten text: with fewer than six strings the
  // rest would be empty views and still compile, while a seventh would be a compile error.
  static constexpr std::array<std::string_view, 6> spellings{
      "requested_count_reached", "no_messages_available", "held_messages_block_further_receive",
      "payload_limit_reached",   "cancelled",             "failed"};
};

template <>
struct RecordTraits<FetchMessagesResponse> {
  using R = FetchMessagesResponse;
  static constexpr std::string_view expecting = "struct FetchMessagesResponse";
  // No field is marked `omitted_when_none`, so a fetch without error still writes the "error" key,
  // with null.
  static constexpr auto fields = std::tuple{
      field("requested_count", &R::requested_count),
      field("received_count", &R::received_count),
      field("persisted_count", &R::persisted_count),
      field("payload_bytes_received", &R::payload_bytes_received),
      field("stop_reason", &R::stop_reason),
      field("error", &R::error),
  };
};

template <>
struct RecordTraits<LiveTailUpdateEvent> {
  using R = LiveTailUpdateEvent;
  static constexpr std::string_view expecting = "struct LiveTailUpdateEvent";
  // This table also shapes the event's payload, since `emit` writes the record through `to_json`.
  static constexpr auto fields =
      std::tuple{field("queue_id", &R::queue_id), field("new_message_count", &R::new_message_count)};
};

template <>
struct RecordTraits<LiveTailStoppedEvent> {
  using R = LiveTailStoppedEvent;
  static constexpr std::string_view expecting = "struct LiveTailStoppedEvent";
  static constexpr auto fields = std::tuple{field("queue_id", &R::queue_id), field("reason", &R::reason)};
};

template <>
struct RecordTraits<LiveMessageStatus> {
  using R = LiveMessageStatus;
  static constexpr std::string_view expecting = "struct LiveMessageStatus";
  // As with "error" above, a time that is none is written as null under its key, so each element
  // of the result has the same four keys.
  static constexpr auto fields =
      std::tuple{field("message_id", &R::message_id), field("actionable", &R::actionable),
                 field("received_at", &R::received_at), field("visibility_deadline", &R::visibility_deadline)};
};

}  // namespace ombrel::records::codec
