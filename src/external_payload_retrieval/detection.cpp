#include "external_payload_retrieval/detection.hpp"

#include "records/codec.hpp"
#include "records/json_writer.hpp"
#include "support/json_depth.hpp"
#include "support/text.hpp"

#include <algorithm>

namespace ombrel::external_payload_retrieval {

namespace {

// The deepest level of the body that the scans look at (the body itself is level 0).
constexpr int kMaxScanDepth = 12;

// The detectors and their fixed scores.
namespace detector {
constexpr std::string_view kSqsExtendedPointer = "sqs_extended_pointer";
constexpr std::string_view kSnsExtendedPointer = "sns_envelope_sqs_extended_pointer";
constexpr std::string_view kSnsGenericBucketKey = "sns_envelope_generic_bucket_key";
constexpr std::string_view kSnsCustomBucketKey = "sns_envelope_custom_bucket_key";
constexpr std::string_view kCustomS3Path = "custom_s3_path";
constexpr std::string_view kGenericBucketKey = "generic_bucket_key_with_reserved_attr";
constexpr std::string_view kCustomBucketKey = "custom_bucket_key";
}  // namespace detector

struct S3Location {
  std::string bucket;
  std::string key;
  bool operator==(const S3Location&) const = default;
};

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
// fragment (from '#') do not belong to the location.
std::optional<S3Location> parse_s3_https_url(std::string_view rest);

// "bucket/key" (further slashes after the first skipped); the key percent-decoded.
std::optional<S3Location> split_bucket_and_key(std::string_view text);

// Percent-decoding ("%2F" -> "/"; a stray '%' and '+' stay); the text unchanged when the decoded
// bytes are not valid UTF-8.
std::string decode_object_key(std::string_view text);

// The trimmed text of the first member (in key order) whose normalised name is one of the
// candidates (written normalised): a blank text is skipped, a value that is not text ends the lookup.
std::optional<std::string> find_loose_string_property(const nlohmann::json& object,
                                                      const std::vector<std::string_view>& candidates);

// The ASCII letters (lower-cased) and digits of a name, in order.
std::string normalize_property_name(std::string_view name);

// The S3 bucket naming rule.
bool is_valid_bucket_name(std::string_view name);

// 1 to 1024 bytes once trimmed, without a line feed or carriage return.
bool is_valid_object_key(std::string_view key);

using nlohmann::json;

constexpr float kPointerScore = 0.90f;
constexpr float kPointerScoreReserved = 0.98f;
constexpr float kSnsPointerScore = 0.92f;
constexpr float kReservedScoreFloor = 0.95f;
constexpr float kSnsGenericScore = 0.72f;
constexpr float kSnsCustomScore = 0.68f;
constexpr float kPathScore = 0.82f;
constexpr float kGenericScore = 0.78f;
constexpr float kCustomScore = 0.68f;

const std::vector<std::string_view> kPointerBucketNames{"s3bucketname"};
const std::vector<std::string_view> kPointerKeyNames{"s3key"};
const std::vector<std::string_view> kGenericBucketNames{"s3bucketname", "s3bucket", "bucketname", "bucket"};
const std::vector<std::string_view> kGenericKeyNames{"s3key", "s3objectkey", "objectkey", "key"};

constexpr std::string_view kGlobalEndpointHost = "s3.amazonaws.com";

// The JSON document that the whole text is, or none (arrays and objects nested past 127 levels
// included).
std::optional<json> read_document(std::string_view text) {
  auto parsed = support::parse_json_within_depth(text, 127);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool has_reserved_size_attribute(const records::TextMap& attributes) {
  return attributes.contains("ExtendedPayloadSize") || attributes.contains("SQSLargePayloadSize");
}

bool has_configured_bucket_or_key_names(const PayloadRetrievalSettings& settings) {
  return !settings.s3_bucket_property_names.empty() || !settings.s3_key_property_names.empty();
}

ExternalPayloadRef make_ref(std::string bucket, std::string key, std::string_view detector, float score) {
  return ExternalPayloadRef{records::ExternalPayloadProvider::S3, std::move(bucket), std::move(key),
                            std::string(detector), score};
}

// The trimmed, non-blank text of the first configured name that the object holds exactly as text.
std::optional<std::string> find_configured_string_property(const json& object, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto member = object.find(name);
    if (member == object.end() || !member->is_string()) continue;
    std::string_view trimmed = support::trim_white_space(member->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<S3Location> valid_location(std::optional<S3Location> location) {
  if (!location || !is_valid_bucket_name(location->bucket) || !is_valid_object_key(location->key)) return std::nullopt;
  return location;
}

// The S3 location a path property's text names, or none.
std::optional<S3Location> location_of(std::string_view text) {
  text = support::trim_white_space(text);
  if (text.size() < 5) return std::nullopt;
  if (text.starts_with("s3://")) return valid_location(split_bucket_and_key(text.substr(5)));
  if (text.size() >= 8 && text.starts_with("https://")) return valid_location(parse_s3_https_url(text.substr(8)));
  if (text.size() >= 7 && text.starts_with("http://")) return valid_location(parse_s3_https_url(text.substr(7)));
  return std::nullopt;
}

}  // namespace

std::optional<ExternalPayloadRef> detect_external_payload(std::string_view body, const records::TextMap& attributes,
                                                          const PayloadRetrievalSettings& settings) {
  const auto document = read_document(body);
  if (!document) return std::nullopt;
  const bool reserved = has_reserved_size_attribute(attributes);
  const bool configured_names = has_configured_bucket_or_key_names(settings);

  // 1. The body is an extended-client pointer.
  if (auto found = parse_extended_client_pointer(*document, reserved, detector::kSqsExtendedPointer,
                                                 reserved ? kPointerScoreReserved : kPointerScore)) {
    return found;
  }

  // 2. An SNS notification whose message is itself JSON. Its message is searched here only: the
  // later steps look at the envelope, never inside the message's text.
  if (document->is_object()) {
    auto type = document->find("Type");
    auto message = document->find("Message");
    if (type != document->end() && type->is_string() && type->get_ref<const std::string&>() == "Notification" &&
        message != document->end() && message->is_string()) {
      if (const auto inner = read_document(message->get_ref<const std::string&>())) {
        auto pointer = parse_extended_client_pointer(*inner, reserved, detector::kSnsExtendedPointer, kSnsPointerScore);
        if (auto found = detect_sns_bucket_key(std::move(pointer), reserved, configured_names, *inner, settings)) {
          return found;
        }
      }
    }
  }

  // 3. A configured path property holding an S3 location.
  if (!settings.s3_path_property_names.empty()) {
    if (auto found = scan_path_properties(*document, settings, 0)) return found;
  }

  // 4. A bucket and a key in one object.
  if (reserved) return scan_bucket_key_properties(*document, detector::kGenericBucketKey, kGenericScore, 0, settings);
  if (configured_names)
    return scan_bucket_key_properties(*document, detector::kCustomBucketKey, kCustomScore, 0, settings);
  return std::nullopt;
}

namespace {

std::optional<ExternalPayloadRef> parse_extended_client_pointer(const json& value, bool reserved,
                                                                std::string_view detector, float score) {
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  const json& marker = value[0];
  const json& pointer = value[1];
  if (!marker.is_string()) return std::nullopt;
  const auto& marker_text = marker.get_ref<const std::string&>();
  if (marker_text.find("PayloadS3Pointer") == std::string::npos &&
      marker_text.find("MessageS3Pointer") == std::string::npos) {
    return std::nullopt;
  }
  if (!pointer.is_object()) return std::nullopt;
  auto bucket = find_loose_string_property(pointer, kPointerBucketNames);
  auto key = find_loose_string_property(pointer, kPointerKeyNames);
  if (!bucket || !key || !is_valid_bucket_name(*bucket) || !is_valid_object_key(*key)) return std::nullopt;
  if (reserved && score < kReservedScoreFloor) score = kReservedScoreFloor;
  return make_ref(std::move(*bucket), std::move(*key), detector, score);
}

std::optional<ExternalPayloadRef> detect_sns_bucket_key(std::optional<ExternalPayloadRef> pointer, bool reserved,
                                                        bool configured_names, const json& inner,
                                                        const PayloadRetrievalSettings& settings) {
  if (pointer) return pointer;
  if (reserved) return scan_bucket_key_properties(inner, detector::kSnsGenericBucketKey, kSnsGenericScore, 0, settings);
  if (configured_names) {
    return scan_bucket_key_properties(inner, detector::kSnsCustomBucketKey, kSnsCustomScore, 0, settings);
  }
  return std::nullopt;
}

std::optional<ExternalPayloadRef> scan_path_properties(const json& value, const PayloadRetrievalSettings& settings,
                                                       int depth) {
  if (depth > kMaxScanDepth) return std::nullopt;
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto found = scan_path_properties(element, settings, depth + 1)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& name : settings.s3_path_property_names) {
    auto member = value.find(name);
    if (member == value.end() || !member->is_string()) continue;
    if (auto location = location_of(member->get_ref<const std::string&>())) {
      return make_ref(std::move(location->bucket), std::move(location->key), detector::kCustomS3Path, kPathScore);
    }
  }
  for (const auto& [name, member] : value.items()) {
    if (auto found = scan_path_properties(member, settings, depth + 1)) return found;
  }
  return std::nullopt;
}

std::optional<ExternalPayloadRef> scan_bucket_key_properties(const json& value, std::string_view detector, float score,
                                                             int depth, const PayloadRetrievalSettings& settings) {
  if (depth > kMaxScanDepth) return std::nullopt;
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto found = scan_bucket_key_properties(element, detector, score, depth + 1, settings)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  auto bucket = settings.s3_bucket_property_names.empty()
                    ? find_loose_string_property(value, kGenericBucketNames)
                    : find_configured_string_property(value, settings.s3_bucket_property_names);
  auto key = settings.s3_key_property_names.empty()
                 ? find_loose_string_property(value, kGenericKeyNames)
                 : find_configured_string_property(value, settings.s3_key_property_names);
  if (bucket && key && is_valid_bucket_name(*bucket) && is_valid_object_key(*key)) {
    return make_ref(std::move(*bucket), std::move(*key), detector, score);
  }
  for (const auto& [name, member] : value.items()) {
    if (auto found = scan_bucket_key_properties(member, detector, score, depth + 1, settings)) return found;
  }
  return std::nullopt;
}

std::optional<S3Location> parse_s3_https_url(std::string_view rest) {
  // The query and the fragment name neither bucket nor key; a '?' or '#' that belongs to a key is
  // written %3F or %23 and decoded below.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = rest.substr(0, slash);
  std::string_view path = rest.substr(slash + 1);
  path.remove_prefix(std::min(path.find_first_not_of('/'), path.size()));

  if (host == kGlobalEndpointHost || host.starts_with("s3.")) return split_bucket_and_key(path);

  const auto marker = host.find(".s3");
  if (marker == std::string_view::npos || marker == 0 || path.empty()) return std::nullopt;
  return S3Location{std::string(host.substr(0, marker)), decode_object_key(path)};
}

std::optional<S3Location> split_bucket_and_key(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view key = text.substr(slash + 1);
  key.remove_prefix(std::min(key.find_first_not_of('/'), key.size()));
  if (key.empty()) return std::nullopt;
  return S3Location{std::string(text.substr(0, slash)), decode_object_key(key)};
}

std::string decode_object_key(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = support::hex_digit_value(text[i + 1]);
      const int lo = support::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(text[i]);
  }
  if (!records::json::is_valid_utf8(decoded)) return std::string(text);
  return decoded;
}

std::optional<std::string> find_loose_string_property(const json& object,
                                                      const std::vector<std::string_view>& candidates) {
  if (!object.is_object()) return std::nullopt;
  for (const auto& [name, member] : object.items()) {
    if (std::find(candidates.begin(), candidates.end(), normalize_property_name(name)) == candidates.end()) continue;
    if (!member.is_string()) return std::nullopt;
    std::string_view trimmed = support::trim_white_space(member.get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

std::string normalize_property_name(std::string_view name) {
  std::string normalized;
  normalized.reserve(name.size());
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') normalized.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) normalized.push_back(c);
  }
  return normalized;
}

bool is_valid_bucket_name(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (name.front() == '.' || name.back() == '.' || name.front() == '-' || name.back() == '-') return false;
  if (name.find("..") != std::string_view::npos) return false;
  const bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
  if (!allowed) return false;
  // Not shaped like an IPv4 address: four non-empty parts of digits only.
  int parts = 0;
  bool all_digits = true;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++parts;
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !(parts == 4 && all_digits);
}

bool is_valid_object_key(std::string_view key) {
  const std::string_view trimmed = support::trim_white_space(key);
  if (trimmed.empty() || trimmed.size() > 1024) return false;
  return trimmed.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

std::optional<ExternalPayloadRef> parse_payload_ref(std::string_view text) {
  auto ref = records::from_json<ExternalPayloadRef>(text);
  if (!ref) return std::nullopt;
  return std::move(*ref);
}

}  // namespace ombrel::external_payload_retrieval
