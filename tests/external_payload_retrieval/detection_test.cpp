// Detection of S3-held payloads: one row per form a reference takes and per reason one is refused,
// the location forms with their keys (dot segments, '?', '#', '%', '+' and spaces), and the stored
// form read back.
#include "external_payload_retrieval/detection.hpp"

#include "records/codec.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace epr = ombrel::external_payload_retrieval;
namespace records = ombrel::records;
using nlohmann::json;

namespace {

// What a row expects of a hit. There is no provider field, because the loop expects S3 for every
// hit.
struct Found {
  std::string bucket;
  std::string key;
  std::string detector;
  // Compared with EXPECT_EQ, so it must equal the detector's float bit for bit. Write the same
  // literal the rule yields, such as 0.78f; a value reached by arithmetic could differ in the last
  // bit and fail.
  float confidence;
};

// One row of the table. Rows fill it by position, so a new field belongs at the end with a default
// value; put anywhere else, it would shift the values of the existing rows. Fields a row leaves
// out keep their defaults.
struct Case {
  std::string name;
  std::string body;
  bool reserved = false;  // the message carries "ExtendedPayloadSize"
  records::PayloadRetrievalSettings settings{};
  // Empty means the detector must return nothing for this body. The row then checks no bucket,
  // key, detector or confidence.
  std::optional<Found> expected;
  // Extra attributes for rows that need more than the `reserved` flag can give. The rows using it
  // leave the flag false and pass "SQSLargePayloadSize", which shows that this name alone lifts a
  // pointer from 0.90 to 0.98.
  records::TextMap attributes{};
};

// Settings with three lists of configured property names. The order inside a list matters: with
// {"a", "b"} and a blank "a" in the body, the bucket comes from "b". An empty list means no
// configured name for that part, and a generic name can still fill it, as when "bkt" is configured
// for the bucket and the body's plain "key" supplies the key.
records::PayloadRetrievalSettings names(std::vector<std::string> bucket, std::vector<std::string> key,
                                        std::vector<std::string> path) {
  records::PayloadRetrievalSettings settings;
  // 256 * 1024 bytes, the same for each row built through this helper. Rows that pass {} as
  // settings keep the default of the settings type instead.
  settings.s3_auto_retrieve_max_bytes = 262144;
  settings.s3_bucket_property_names = std::move(bucket);
  settings.s3_key_property_names = std::move(key);
  settings.s3_path_property_names = std::move(path);
  return settings;
}

// Leaves the bucket and key lists empty, so a pair in such a row can match by generic names only,
// and those rows need the reserved attribute for it.
records::PayloadRetrievalSettings path_names(std::vector<std::string> path) { return names({}, {}, std::move(path)); }

// Body of an extended-client message: a two-element array of marker and object. Bucket and key are
// json values, not strings, so that a row can pass a number, as pointer(5, "k1") does to get a
// refusal.
std::string pointer(const json& bucket, const json& key, const std::string& marker = "x.PayloadS3Pointer") {
  // The inner braces become an object because each element is a pair that starts with a string.
  // The text for "my-bucket" and "k1" is
  // ["x.PayloadS3Pointer",{"s3BucketName":"my-bucket","s3Key":"k1"}].
  return json::array({marker, {{"s3BucketName", bucket}, {"s3Key", key}}}).dump();
}

// Envelope whose Message is a JSON string, not a nested object: dump() escapes the inner quotes,
// so the detector has to parse twice, first the envelope and then the message text. The type is a
// parameter so that a row can show "notification" in lower case being refused.
std::string sns(const std::string& message, const std::string& type = "Notification") {
  return json{{"Type", type}, {"Message", message}, {"MessageId", "m-1"}}.dump();
}

// The property name must stay equal to the one in `on_path`. If they differed, the rows expecting
// a hit would fail, and the refusal rows would pass without testing their location.
std::string location(const std::string& text) { return json{{"payloadLocation", text}}.dump(); }

// {"n": {"n": ... {"bucket", "key"}}} with the pair's object at `depth`.
std::string nested_pair(int depth) {
  json value{{"bucket", "bucket-1"}, {"key", "deep"}};
  // Each pass wraps the previous value in one more object, so depth 0 leaves the pair at the root.
  // The table takes both sides of the search limit: 12 wrappers are still found, 13 are not.
  for (int i = 0; i < depth; ++i) value = json{{"n", value}};
  return value.dump();
}

// A bucket/key pair at the top level next to `levels` nested arrays.
std::string pair_beside_arrays(int levels) {
  // The enclosing object is a level too, so 126 arrays make 127 levels and 127 arrays make 128.
  // The pair sits at the top, where the search depth cannot hide it, so a refusal can come only
  // from the nesting of the whole body.
  return R"({"bucket":"bucket-1","key":"k","deep":)" + std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']') + "}";
}

// The default confidence is that of a pointer without a reserved attribute; rows that carry one
// pass 0.98f.
Found pointer_found(std::string bucket, std::string key, float confidence = 0.90f) {
  return Found{std::move(bucket), std::move(key), "sqs_extended_pointer", confidence};
}

// Takes the key first, the reverse of pointer_found, because nearly all path rows share
// "bucket-1". Both arguments are strings, so swapping them compiles and shows only as a failing
// row. The confidence is fixed: a path hit stays at 0.82 even when the reserved attribute is
// present.
Found path_found(std::string key, std::string bucket = "bucket-1") {
  return Found{std::move(bucket), std::move(key), "custom_s3_path", 0.82f};
}

// Parentheses are needed here: with braces, 63 and 'b' would become a string of two characters.
// Each length comes in two constants, the longest accepted and one byte more, so that a limit
// moved by one breaks a row.
const std::string kBucket63(63, 'b');
const std::string kBucket64(64, 'b');
const std::string kKey1024(1024, 'k');
const std::string kKey1025(1025, 'k');

// Builds the rows in the field order of Case. Where a body offers two references, the expected
// detector fixes which rule goes first: a pointer beats a path location, and a path location beats
// a bucket/key pair. Among pairs the shallower one wins, then the first in key order, so "a" is
// taken before "z" even when "z" is written first.
std::vector<Case> cases() {
  // Shared by the path rows. It is also set on rows that must be refused or matched by another
  // rule, such as a location inside an SNS message, where configured path names do not apply.
  const auto on_path = path_names({"payloadLocation"});
  return {
      // Extended-client pointers.
      {"pointer with the reserved attribute",
       pointer("my-bucket", "k1"),
       true,
       {},
       pointer_found("my-bucket", "k1", 0.98f)},
      {"pointer without it", pointer("my-bucket", "k1"), false, {}, pointer_found("my-bucket", "k1")},
      {"pointer with the other reserved name",
       pointer("my-bucket", "k1"),
       false,
       {},
       pointer_found("my-bucket", "k1", 0.98f),
       {{"SQSLargePayloadSize", "9"}}},
      {"message pointer marker",
       pointer("my-bucket", "k1", "com.example.MessageS3Pointer"),
       false,
       {},
       pointer_found("my-bucket", "k1")},
      {"pointer names matched loosely",
       json::array({"x.PayloadS3Pointer", {{"S3_BUCKET_NAME", "my-bucket"}, {"S3Key", "k1"}}}).dump(),
       false,
       {},
       pointer_found("my-bucket", "k1")},
      {"blank member skipped for the next in key order",
       json::array({"x.PayloadS3Pointer", {{"s3BucketName", "my-bucket"}, {"s3Key", "  "}, {"s3key", "k"}}}).dump(),
       false,
       {},
       pointer_found("my-bucket", "k")},
      {"values trimmed of Unicode white space",
       pointer("\u00A0my-bucket ", "\u3000k1\t"),
       false,
       {},
       pointer_found("my-bucket", "k1")},
      {"generic names are no pointer, but a pair inside the array",
       json::array({"x.PayloadS3Pointer", {{"bucket", "my-bucket"}, {"key", "k1"}}}).dump(),
       true,
       {},
       Found{"my-bucket", "k1", "generic_bucket_key_with_reserved_attr", 0.78f}},
      {"generic names without the reserved attribute",
       json::array({"x.PayloadS3Pointer", {{"bucket", "my-bucket"}, {"key", "k1"}}}).dump(),
       false,
       {},
       std::nullopt},
      {"refused: bucket is a number", pointer(5, "k1"), false, {}, std::nullopt},
      {"refused: three elements",
       json::array({"x.PayloadS3Pointer", {{"s3BucketName", "my-bucket"}, {"s3Key", "k1"}}, 1}).dump(),
       false,
       {},
       std::nullopt},
      {"refused: marker in the wrong case", pointer("my-bucket", "k1", "x.payloads3pointer"), false, {}, std::nullopt},

      // Bucket names (through a pointer).
      {"bucket a.b.c", pointer("a.b.c", "k"), false, {}, pointer_found("a.b.c", "k")},
      {"bucket 1.2.3.4.5", pointer("1.2.3.4.5", "k"), false, {}, pointer_found("1.2.3.4.5", "k")},
      {"bucket 1.2.3", pointer("1.2.3", "k"), false, {}, pointer_found("1.2.3", "k")},
      {"bucket of 63 bytes", pointer(kBucket63, "k"), false, {}, pointer_found(kBucket63, "k")},
      {"refused bucket: ab", pointer("ab", "k"), false, {}, std::nullopt},
      {"refused bucket: 64 bytes", pointer(kBucket64, "k"), false, {}, std::nullopt},
      {"refused bucket: upper case", pointer("My-Bucket", "k"), false, {}, std::nullopt},
      {"refused bucket: leading hyphen", pointer("-ab", "k"), false, {}, std::nullopt},
      {"refused bucket: trailing dot", pointer("ab.", "k"), false, {}, std::nullopt},
      {"refused bucket: two dots", pointer("a..b", "k"), false, {}, std::nullopt},
      {"refused bucket: IPv4 shape", pointer("10.0.0.1", "k"), false, {}, std::nullopt},
      {"refused bucket: underscore", pointer("my_bucket", "k"), false, {}, std::nullopt},

      // Keys (through a pointer).
      {"key of 1024 bytes", pointer("my-bucket", kKey1024), false, {}, pointer_found("my-bucket", kKey1024)},
      {"key with dot segments, ?, #, %, + and spaces",
       pointer("my-bucket", "../a b/c+d?e#f%20"),
       false,
       {},
       pointer_found("my-bucket", "../a b/c+d?e#f%20")},
      {"refused key: 1025 bytes", pointer("my-bucket", kKey1025), false, {}, std::nullopt},
      {"refused key: line feed", pointer("my-bucket", "a\nb"), false, {}, std::nullopt},
      {"refused key: carriage return", pointer("my-bucket", "a\rb"), false, {}, std::nullopt},

      // SNS envelopes.
      {"SNS pointer",
       sns(pointer("my-bucket", "k1")),
       false,
       {},
       Found{"my-bucket", "k1", "sns_envelope_sqs_extended_pointer", 0.92f}},
      {"SNS pointer with the reserved attribute",
       sns(pointer("my-bucket", "k1")),
       false,
       {},
       Found{"my-bucket", "k1", "sns_envelope_sqs_extended_pointer", 0.95f},
       {{"SQSLargePayloadSize", "9"}}},
      {"SNS generic pair",
       sns(R"({"bucket":"bucket-1","key":"k"})"),
       true,
       {},
       Found{"bucket-1", "k", "sns_envelope_generic_bucket_key", 0.72f}},
      {"SNS pair by configured names", sns(R"({"bucket":"bucket-1","key":"k"})"), false, names({"bucket"}, {}, {}),
       Found{"bucket-1", "k", "sns_envelope_custom_bucket_key", 0.68f}},
      {"refused: SNS pair without reserved attribute or names",
       sns(R"({"bucket":"bucket-1","key":"k"})"),
       false,
       {},
       std::nullopt},
      {"refused: Type in lower case", sns(pointer("my-bucket", "k1"), "notification"), false, {}, std::nullopt},
      {"not an envelope: the envelope's own pair",
       json{{"Type", "SubscriptionConfirmation"},
            {"Message", pointer("my-bucket", "k1")},
            {"bucket", "bucket-1"},
            {"key", "k"}}
           .dump(),
       true,
       {},
       Found{"bucket-1", "k", "generic_bucket_key_with_reserved_attr", 0.78f}},
      {"message not JSON: the envelope's own pair",
       json{{"Type", "Notification"}, {"Message", "plain text"}, {"bucket", "bucket-1"}, {"key", "k"}}.dump(),
       true,
       {},
       Found{"bucket-1", "k", "generic_bucket_key_with_reserved_attr", 0.78f}},
      {"refused: path properties are not searched inside a message", sns(location("s3://bucket-1/k")), false, on_path,
       std::nullopt},

      // Path properties: s3:// locations.
      {"s3 location, trimmed, slashes skipped, key decoded", location(" s3://bucket-1//a/b%2Fc "), false, on_path,
       path_found("a/b/c")},
      {"s3 location keeps ? and #", location("s3://bucket-1/a?b#c"), false, on_path, path_found("a?b#c")},
      {"s3 location with dot segments", location("s3://bucket-1/../etc/passwd"), false, on_path,
       path_found("../etc/passwd")},
      {"s3 location: + stays, %20 and a raw space are spaces", location("s3://bucket-1/a+b%20c d"), false, on_path,
       path_found("a+b c d")},
      {"s3 location: decoded white space kept", location("s3://bucket-1/k%20"), false, on_path, path_found("k ")},
      {"s3 location: %25, a stray % and bad hex", location("s3://bucket-1/100%25/50%off/%zz"), false, on_path,
       path_found("100%/50%off/%zz")},
      {"s3 location: decoded bytes not UTF-8 keep the text", location("s3://bucket-1/a%FFb"), false, on_path,
       path_found("a%FFb")},
      {"refused: s3 location with an empty bucket", location("s3:///bucket/key"), false, on_path, std::nullopt},
      {"refused: s3 location without a key", location("s3://bucket-1/"), false, on_path, std::nullopt},
      {"refused: decoded key holds a line feed", location("s3://bucket-1/a%0Ab"), false, on_path, std::nullopt},
      {"refused: too short", location("s3:/"), false, on_path, std::nullopt},

      // Path properties: http(s) locations.
      {"virtual-hosted", location("https://bucket-1.s3.eu-west-1.amazonaws.com/a%20b"), false, on_path,
       path_found("a b")},
      {"path style on the global endpoint", location("https://s3.amazonaws.com/bucket-1/x"), false, on_path,
       path_found("x")},
      {"path style on a regional endpoint", location("http://s3.eu-west-1.amazonaws.com/bucket-1/a/b"), false, on_path,
       path_found("a/b")},
      {"a port stays part of the host", location("https://s3.amazonaws.com:443/bucket-1/x"), false, on_path,
       path_found("x")},
      {"query is not part of the key", location("https://bucket-1.s3.amazonaws.com/reports/a.json?versionId=3"), false,
       on_path, path_found("reports/a.json")},
      {"fragment is not part of the key", location("https://bucket-1.s3.amazonaws.com/a.json#part"), false, on_path,
       path_found("a.json")},
      {"path style with a query", location("https://s3.amazonaws.com/bucket-1/k+1?x=1#y"), false, on_path,
       path_found("k+1")},
      {"encoded ? and # belong to the key", location("https://bucket-1.s3.amazonaws.com/a%3Fb%23c?x=1"), false, on_path,
       path_found("a?b#c")},
      {"dot segments and spaces in an https key", location("https://bucket-1.s3.amazonaws.com/../x%20y"), false,
       on_path, path_found("../x y")},
      {"refused: only a query after the host", location("https://bucket-1.s3.amazonaws.com?x/y"), false, on_path,
       std::nullopt},
      {"refused: query right after the bucket", location("https://s3.amazonaws.com/bucket-1?k"), false, on_path,
       std::nullopt},
      {"refused: not an S3 host", location("https://example.com/bucket-1/x"), false, on_path, std::nullopt},
      {"refused: scheme in capitals", location("HTTPS://s3.amazonaws.com/bucket-1/x"), false, on_path, std::nullopt},
      {"refused: path style without a key", location("https://s3.amazonaws.com/bucket-1"), false, on_path,
       std::nullopt},
      {"refused: virtual-hosted without a path", location("https://bucket-1.s3.amazonaws.com/"), false, on_path,
       std::nullopt},
      {"refused: empty virtual-hosted bucket", location("https://.s3.amazonaws.com/k"), false, on_path, std::nullopt},
      {"next configured name after an invalid location",
       json{{"first", "s3://Bad_Bucket/k"}, {"second", "s3://bucket-1/k2"}}.dump(), false,
       path_names({"first", "second"}), path_found("k2")},
      {"location in a nested object", json{{"a", json::array({1, {{"payloadLocation", "s3://bucket-1/n"}}})}}.dump(),
       false, on_path, path_found("n")},
      {"refused: configured path name holds no text", json{{"payloadLocation", 5}}.dump(), false, on_path,
       std::nullopt},

      // Bucket and key properties.
      {"configured bucket name and generic key", R"({"bkt":"bucket-1","key":"k"})", false, names({"bkt"}, {}, {}),
       Found{"bucket-1", "k", "custom_bucket_key", 0.68f}},
      {"generic bucket and configured key", R"({"bucket":"bucket-1","ref":"k"})", false, names({}, {"ref"}, {}),
       Found{"bucket-1", "k", "custom_bucket_key", 0.68f}},
      {"blank configured name sends on to the next", R"({"a":"  ","b":"bucket-1","key":"k"})", false,
       names({"a", "b"}, {}, {}), Found{"bucket-1", "k", "custom_bucket_key", 0.68f}},
      {"refused: configured names are exact", R"({"bkt":"bucket-1","key":"k"})", false, names({"Bkt"}, {}, {}),
       std::nullopt},
      {"generic names matched loosely",
       R"({"S3_Bucket_Name":"bucket-1","object-key":"k"})",
       true,
       {},
       Found{"bucket-1", "k", "generic_bucket_key_with_reserved_attr", 0.78f}},
      {"refused: first bucket member in key order is no text",
       R"({"bucketName":"bucket-1","bucket":5,"key":"k"})",
       true,
       {},
       std::nullopt},
      {"refused: pair without reserved attribute or names",
       R"({"bucket":"bucket-1","key":"k"})",
       false,
       {},
       std::nullopt},
      {"first object in key order wins",
       R"({"z":{"bucket":"bucket-z","key":"kz"},"a":{"bucket":"bucket-a","key":"ka"}})",
       true,
       {},
       Found{"bucket-a", "ka", "generic_bucket_key_with_reserved_attr", 0.78f}},
      {"shallower pair wins",
       R"({"a":{"bucket":"bucket-deep","key":"k"},"bucket":"bucket-top","key":"top"})",
       true,
       {},
       Found{"bucket-top", "top", "generic_bucket_key_with_reserved_attr", 0.78f}},
      {"repeated member keeps its last value",
       R"({"bucket":"bucket-one","bucket":"bucket-two","key":"k"})",
       true,
       {},
       Found{"bucket-two", "k", "generic_bucket_key_with_reserved_attr", 0.78f}},
      {"pair at depth 12",
       nested_pair(12),
       true,
       {},
       Found{"bucket-1", "deep", "generic_bucket_key_with_reserved_attr", 0.78f}},
      {"refused: pair at depth 13", nested_pair(13), true, {}, std::nullopt},

      // Order of the rules.
      {"path location before a pair", R"({"payloadLocation":"s3://bucket-1/p","bucket":"bucket-2","key":"k"})", true,
       on_path, path_found("p")},
      {"pointer before anything else",
       json::array({"x.PayloadS3Pointer",
                    {{"s3BucketName", "my-bucket"}, {"s3Key", "k1"}, {"payloadLocation", "s3://bucket-1/p"}}})
           .dump(),
       true, on_path, pointer_found("my-bucket", "k1", 0.98f)},

      // Bodies that are no reference.
      {"refused: not JSON", "hello", true, on_path, std::nullopt},
      {"refused: trailing text", pointer("my-bucket", "k1") + " x", true, {}, std::nullopt},
      {"refused: JSON text", R"("s3://bucket-1/k")", true, on_path, std::nullopt},
      {"refused: number", "42", true, {}, std::nullopt},
      {"refused: empty object", "{}", true, on_path, std::nullopt},
      {"nesting of 127 levels is read",
       pair_beside_arrays(126),
       true,
       {},
       Found{"bucket-1", "k", "generic_bucket_key_with_reserved_attr", 0.78f}},
      {"refused: nesting of 128 levels", pair_beside_arrays(127), true, {}, std::nullopt},
  };
}

TEST(Detection, EveryFormAndRefusal) {
  // Each row is copied, because the loop adds attributes to it before the call.
  for (auto c : cases()) {
    if (c.reserved) c.attributes.emplace("ExtendedPayloadSize", "300000");
    // An unrelated attribute goes into every row, so the rows without a reserved attribute also
    // prove that the mere presence of attributes does not count: their pointers must stay at 0.90
    // and their generic pairs must be refused.
    c.attributes.emplace("SentTimestamp", "1700000000000");
    const auto found = epr::detect_external_payload(c.body, c.attributes, c.settings);
    if (!c.expected) {
      // The ternary keeps an empty result from being dereferenced while the message is built. The
      // check is not fatal, so the remaining rows still run.
      EXPECT_FALSE(found.has_value()) << c.name << ": found " << (found ? records::to_json(*found) : "");
      // Needed because the checks below dereference `c.expected`, which is empty here.
      continue;
    }
    // Fatal, since the next lines dereference `found`. It leaves the whole test, so one missed hit
    // also hides the outcome of the rows after it.
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->provider, records::ExternalPayloadProvider::S3) << c.name;
    EXPECT_EQ(found->bucket, c.expected->bucket) << c.name;
    EXPECT_EQ(found->key, c.expected->key) << c.name;
    // Tells which rule produced the hit. Several rules can yield "bucket-1" and "k", so bucket and
    // key alone would not notice the wrong one answering.
    EXPECT_EQ(found->detector, c.expected->detector) << c.name;
    EXPECT_EQ(found->confidence, c.expected->confidence) << c.name;
  }
}

TEST(Detection, StoredFormReadsBack) {
  // The key holds a slash and a space, which must come through as they are, neither escaped nor
  // percent-encoded.
  const records::ExternalPayloadRef ref{records::ExternalPayloadProvider::S3, "bucket-1", "a/b c", "custom_s3_path",
                                        0.82f};
  const std::string text = records::to_json(ref);
  // Compares the exact text, so member order and number format are part of the stored form. The
  // confidence must be written as 0.82; widening the float to double first would print about
  // 0.81999999.
  EXPECT_EQ(text,
            R"({"provider":"s3","bucket":"bucket-1","key":"a/b c","detector":"custom_s3_path","confidence":0.82})");
  // An empty result compares unequal to `ref`, so a failed parse fails here without a dereference.
  // Equality also needs the text 0.82 to return to the same float.
  EXPECT_EQ(epr::parse_payload_ref(text), ref);
  // Covers text that is not JSON as well as valid JSON lacking some or all members. Each must give
  // an empty result; an exception would fail the test too.
  for (const std::string bad : {"{}", "not json", R"({"provider":"s3"})", ""}) {
    EXPECT_FALSE(epr::parse_payload_ref(bad).has_value()) << bad;
  }
}

}  // namespace
