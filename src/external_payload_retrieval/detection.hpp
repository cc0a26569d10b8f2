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

namespace ombrel::external_payload_retrieval {

using records::ExternalPayloadRef;
using records::PayloadRetrievalSettings;

// The reference the message's body makes to an S3 object, or none.
std::optional<ExternalPayloadRef> detect_external_payload(std::string_view body, const records::TextMap& attributes,
                                                          const PayloadRetrievalSettings& settings);

// A stored reference (its JSON form) read back; none when it does not read.
std::optional<ExternalPayloadRef> parse_payload_ref(std::string_view text);

}  // namespace ombrel::external_payload_retrieval
