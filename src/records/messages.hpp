#pragma once
// The records around one cached message: the SQS message attribute and the attribute map, the S3
// reference of an external payload with its provider and status, the full cached-message record,
// and the payload retrieval settings.
#include "records/codec.hpp"
#include "support/time.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrel::records {

// One SQS message attribute: its data type and its value as text or as standard base64 (with
// padding) of a binary value. The record checks nothing about the values.
struct SqsMessageAttribute {
  std::string data_type{};
  std::optional<std::string> string_value{};
  std::optional<std::string> binary_value_base64{};
  bool operator==(const SqsMessageAttribute&) const = default;
};

// A message's attributes by name. Written as a JSON object (names in ascending byte order); read
// from an object, a name given twice keeping its later value. Stored as compact JSON text in
// messages.message_attributes and staged_actions.edited_attributes.
using MessageAttributeMap = std::unordered_map<std::string, SqsMessageAttribute>;
// SQS system attributes ("SenderId", ...) by name; stored as compact JSON text in
// messages.system_attributes.
using TextMap = std::unordered_map<std::string, std::string>;

// The system attributes and the message attributes folded into one map of texts: an attribute's
// string value, else its base64 binary value, else it is left out; a message attribute replaces a
// system attribute of the same name.
TextMap message_attribute_text_map(const TextMap& system_attributes, const MessageAttributeMap& message_attributes);

enum class ExternalPayloadProvider { S3 };

// Where the real body of a message lies in S3, as the payload detection found it. Stored as compact
// JSON text in messages.external_payload_ref (`to_json` / `from_json`).
struct ExternalPayloadRef {
  ExternalPayloadProvider provider = ExternalPayloadProvider::S3;
  std::string bucket{};
  std::string key{};
  std::string detector{};
  float confidence = 0;  // written as its shortest 32-bit form (0.98), null when not finite
  bool operator==(const ExternalPayloadRef&) const = default;
};

// Spelled "none", "manual_required", "auto_resolved", "manual_resolved", "retrieval_failed" (also in
// messages.external_payload_status): `spelling(status)`, `from_spelling<ExternalPayloadStatus>(text)`
// (exact match; any other stored text is not recognised and reads as None at the row reader).
enum class ExternalPayloadStatus { None, ManualRequired, AutoResolved, ManualResolved, RetrievalFailed };

// One cached message in full: the result of "get_message_detail" and "retrieve_message_payload".
struct CachedMessage {
  std::string id{};
  std::string queue_id{};
  std::string queue_name{};
  std::string message_id{};
  std::string receipt_handle{};
  std::string body{};
  TextMap system_attributes{};
  MessageAttributeMap message_attributes{};
  TextMap attributes{};  // message_attribute_text_map of the two above
  support::UtcTime sent_timestamp{};
  std::int32_t approximate_receive_count = 0;
  support::UtcTime cached_at{};
  std::optional<std::string> resolved_body{};
  // The stored JSON text of the ExternalPayloadRef, passed on as a JSON string.
  std::optional<std::string> external_payload_ref{};
  ExternalPayloadStatus external_payload_status = ExternalPayloadStatus::None;
  std::optional<std::int64_t> external_payload_size_bytes{};
  std::optional<std::string> external_payload_error{};
  // The resolved body was read from an object that is not UTF-8 text: it shows U+FFFD for the bytes
  // that are not, and its text is not the object's content.
  bool external_payload_not_utf8 = false;
  bool operator==(const CachedMessage&) const = default;
};

// The settings of external payloads: the result of "get_payload_retrieval_settings".
struct PayloadRetrievalSettings {
  bool s3_auto_retrieve_enabled = false;
  std::int64_t s3_auto_retrieve_max_bytes = 0;
  std::vector<std::string> s3_bucket_property_names{};
  std::vector<std::string> s3_key_property_names{};
  std::vector<std::string> s3_path_property_names{};
  bool operator==(const PayloadRetrievalSettings&) const = default;
};

// The argument "request" of "set_payload_retrieval_settings": the same five fields; only
// "s3_auto_retrieve_max_bytes" is required, the flag defaults to false and the lists to empty.
struct SetPayloadRetrievalSettingsRequest {
  bool s3_auto_retrieve_enabled = false;
  std::int64_t s3_auto_retrieve_max_bytes = 0;
  std::vector<std::string> s3_bucket_property_names{};
  std::vector<std::string> s3_key_property_names{};
  std::vector<std::string> s3_path_property_names{};
  bool operator==(const SetPayloadRetrievalSettingsRequest&) const = default;
};

}  // namespace ombrel::records

namespace ombrel::records::codec {

template <>
struct RecordTraits<SqsMessageAttribute> {
  using R = SqsMessageAttribute;
  static constexpr std::string_view expecting = "struct SqsMessageAttribute";
  static constexpr auto fields = std::tuple{field("data_type", &R::data_type), field("string_value", &R::string_value),
                                            field("binary_value_base64", &R::binary_value_base64)};
};

template <>
struct EnumTraits<ExternalPayloadProvider> {
  static constexpr std::array<std::string_view, 1> spellings{"s3"};
};

template <>
struct RecordTraits<ExternalPayloadRef> {
  using R = ExternalPayloadRef;
  static constexpr std::string_view expecting = "struct ExternalPayloadRef";
  static constexpr auto fields = std::tuple{field("provider", &R::provider), field("bucket", &R::bucket),
                                            field("key", &R::key), field("detector", &R::detector),
                                            field("confidence", &R::confidence)};
};

// The reader refuses a null confidence, so a confidence that is not finite is written as 0.
template <>
struct Codec<ExternalPayloadRef> {
  template <class N>
  static Result<ExternalPayloadRef> read(const N& node) {
    return read_record<ExternalPayloadRef>(node);
  }
  static void write(Writer& writer, const ExternalPayloadRef& ref) {
    if (std::isfinite(ref.confidence)) return write_record(writer, ref);
    ExternalPayloadRef finite = ref;
    finite.confidence = 0;
    write_record(writer, finite);
  }
};

template <>
struct EnumTraits<ExternalPayloadStatus> {
  static constexpr std::array<std::string_view, 5> spellings{"none", "manual_required", "auto_resolved",
                                                             "manual_resolved", "retrieval_failed"};
};

template <>
struct RecordTraits<CachedMessage> {
  using R = CachedMessage;
  static constexpr std::string_view expecting = "struct CachedMessage";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("queue_id", &R::queue_id),
      field("queue_name", &R::queue_name),
      field("message_id", &R::message_id),
      field("receipt_handle", &R::receipt_handle),
      field("body", &R::body),
      field("system_attributes", &R::system_attributes),
      field("message_attributes", &R::message_attributes),
      field("attributes", &R::attributes),
      field("sent_timestamp", &R::sent_timestamp),
      field("approximate_receive_count", &R::approximate_receive_count),
      field("cached_at", &R::cached_at),
      field("resolved_body", &R::resolved_body),
      field("external_payload_ref", &R::external_payload_ref),
      field("external_payload_status", &R::external_payload_status),
      field("external_payload_size_bytes", &R::external_payload_size_bytes),
      field("external_payload_error", &R::external_payload_error),
      field("external_payload_not_utf8", &R::external_payload_not_utf8).with_default(),
  };
};

template <>
struct RecordTraits<PayloadRetrievalSettings> {
  using R = PayloadRetrievalSettings;
  static constexpr std::string_view expecting = "struct PayloadRetrievalSettings";
  static constexpr auto fields = std::tuple{
      field("s3_auto_retrieve_enabled", &R::s3_auto_retrieve_enabled),
      field("s3_auto_retrieve_max_bytes", &R::s3_auto_retrieve_max_bytes),
      field("s3_bucket_property_names", &R::s3_bucket_property_names),
      field("s3_key_property_names", &R::s3_key_property_names),
      field("s3_path_property_names", &R::s3_path_property_names),
  };
};

template <>
struct RecordTraits<SetPayloadRetrievalSettingsRequest> {
  using R = SetPayloadRetrievalSettingsRequest;
  static constexpr std::string_view expecting = "struct SetPayloadRetrievalSettingsRequest";
  static constexpr auto fields = std::tuple{
      field("s3_auto_retrieve_enabled", &R::s3_auto_retrieve_enabled).with_default(),
      field("s3_auto_retrieve_max_bytes", &R::s3_auto_retrieve_max_bytes),
      field("s3_bucket_property_names", &R::s3_bucket_property_names).with_default(),
      field("s3_key_property_names", &R::s3_key_property_names).with_default(),
      field("s3_path_property_names", &R::s3_path_property_names).with_default(),
  };
};

}  // namespace ombrel::records::codec
