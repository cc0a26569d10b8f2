#pragma once
// Large messages for the message detail panel's journey and benchmark: minified JSON bodies of a chosen size,
// an object put into the emulator's S3, and the extended client's pointer to it.
#include <string>

#include <nlohmann/json.hpp>

#include "aws/s3.hpp"
#include "support/async.hpp"
#include "testing/aws_calls.hpp"
#include "testing/run.hpp"

namespace ombrel::e2e {

// Minified JSON of at least `size` bytes: the kind first, then an array of small orders.
inline std::string large_json(const std::string& kind, std::size_t size) {
  std::string text = R"({"kind":")" + kind + R"(","orders":[)";
  for (int n = 0; text.size() < size; ++n) {
    if (n > 0) text += ',';
    text += R"({"id":)" + std::to_string(n) + R"(,"sku":"SKU-)" + std::to_string(n) +
            R"(","tags":["a","b"],"price":)" + std::to_string(n) + R"(.5,"ok":)" + (n % 2 == 0 ? "true" : "false") +
            R"(,"note":null})";
  }
  return text + "]}";
}

// Puts `body` as a JSON object into a new bucket of the emulator's S3 and answers the body of a
// message that points to it as the extended client writes one.
inline std::string put_s3_payload(const std::string& endpoint, const std::string& bucket, const std::string& key,
                                  const std::string& body) {
  support::Runtime runtime(1);
  aws::S3Client s3(aws::testing::loopback_config(endpoint));
  ombrel::testing::run_to_end(runtime, aws::testing::s3_raw(s3.core(), "PUT", "/" + bucket));
  ombrel::testing::run_to_end(runtime, aws::testing::s3_raw(s3.core(), "PUT", "/" + bucket + "/" + key, body,
                                                            {{"Content-Type", "application/json"}}));
  return nlohmann::json::array({"software.amazon.payloadoffloading.PayloadS3Pointer",
                                {{"s3BucketName", bucket}, {"s3Key", key}}})
      .dump();
}

}  // namespace ombrel::e2e
