#pragma once
// Whether a received message's body is a reference to a payload kept in S3, and where it lies.
//
// Detection looks at one message alone (its body and its attribute map) and the configured
// property names; it is pure: it reads no file, makes no call, logs nothing and cannot fail. The
// rules, tried in order, the first match winning:
//   1. the body is an extended-client pointer: ["...PayloadS3Pointer", {"s3BucketName", "s3Key"}];
//   2. the body is an SNS notification whose message is such a pointer, or holds a bucket and a key;
//   3. a configured path property holds an S3 location (s3://, https://, http://);
//   4. an object of the body holds a bucket and a key (by the configured names, or by the generic
//      ones when the message carries the reserved size attribute).
// Objects are walked in ascending byte order of their keys (a repeated key keeps its last value),
// at most 12 levels below the body.
#include "records/messages.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::external_payload_retrieval {

using records::ExternalPayloadRef;
using records::PayloadRetrievalSettings;

// The deepest level of the body that the scans look at (the body itself is level 0).
inline constexpr int kMaxScanDepth = 12;

// The detectors and their fixed scores.
namespace detector {
inline constexpr std::string_view kSqsExtendedPointer = "sqs_extended_pointer";
inline constexpr std::string_view kSnsExtendedPointer = "sns_envelope_sqs_extended_pointer";
inline constexpr std::string_view kSnsGenericBucketKey = "sns_envelope_generic_bucket_key";
inline constexpr std::string_view kSnsCustomBucketKey = "sns_envelope_custom_bucket_key";
inline constexpr std::string_view kCustomS3Path = "custom_s3_path";
inline constexpr std::string_view kGenericBucketKey = "generic_bucket_key_with_reserved_attr";
inline constexpr std::string_view kCustomBucketKey = "custom_bucket_key";
}  // namespace detector

struct S3Location {
  std::string bucket;
  std::string key;
  bool operator==(const S3Location&) const = default;
};

// The reference the message's body makes to an S3 object, or none.
std::optional<ExternalPayloadRef> detect_external_payload(std::string_view body, const records::TextMap& attributes,
                                                          const PayloadRetrievalSettings& settings);

// The value itself (no descent) as an extended-client pointer: a two-element array of a text naming
// "PayloadS3Pointer" or "MessageS3Pointer" and an object with "s3BucketName" and "s3Key" (names
// matched loosely). The score is raised to 0.95 when `reserved` holds and it is lower.
std::optional<ExternalPayloadRef> parse_extended_client_pointer(const nlohmann::json& value, bool reserved,
                                                                std::string_view detector, float score);

// The bucket-and-key side of an SNS envelope: `pointer` when it is a reference; otherwise a scan of
// the envelope's message with the generic names (reserved attribute present) or the configured ones.
std::optional<ExternalPayloadRef> detect_sns_bucket_key(std::optional<ExternalPayloadRef> pointer, bool reserved,
                                                        bool configured_names, const nlohmann::json& inner,
                                                        const PayloadRetrievalSettings& settings);

// The first configured path property (depth first, shallower levels first) holding a valid S3
// location.
std::optional<ExternalPayloadRef> scan_path_properties(const nlohmann::json& value,
                                                       const PayloadRetrievalSettings& settings, int depth);

// The first object (depth first, shallower levels first) holding a valid bucket and key.
std::optional<ExternalPayloadRef> scan_bucket_key_properties(const nlohmann::json& value, std::string_view detector,
                                                             float score, int depth,
                                                             const PayloadRetrievalSettings& settings);

// Bucket and key of an http(s) S3 location, given the text after the scheme: path style on a host
// beginning "s3.", virtual-hosted style ("<bucket>.s3...") otherwise. The query (from '?') and the
// fragment (from '#') are not part of the location.
std::optional<S3Location> parse_s3_https_url(std::string_view rest);

// "bucket/key" (further slashes after the first skipped); the key percent-decoded.
std::optional<S3Location> split_bucket_and_key(std::string_view text);

// Percent-decoding ("%2F" -> "/"; a stray '%' and '+' stay); the text unchanged when the decoded
// bytes are not valid UTF-8.
std::string decode_object_key(std::string_view text);

// The trimmed text of the first member (in key order) whose normalised name is one of the
// normalised candidates: a blank text is skipped, a value that is not text ends the lookup.
std::optional<std::string> find_loose_string_property(const nlohmann::json& object,
                                                      const std::vector<std::string_view>& candidates);

// The ASCII letters (lower-cased) and digits of a name, in order.
std::string normalize_property_name(std::string_view name);

// The S3 bucket naming rule.
bool is_valid_bucket_name(std::string_view name);

// 1 to 1024 bytes once trimmed, without a line feed or carriage return.
bool is_valid_object_key(std::string_view key);

// A stored reference (its JSON form) read back; none when it does not read.
std::optional<ExternalPayloadRef> parse_payload_ref(std::string_view text);

}  // namespace ombrel::external_payload_retrieval
