#pragma once
// What the tests of the ingestion and of the fetch share: a real cache.db holding the queue "q1"
// under an AppState, the rows it holds, a region's service over loopback endpoints, objects put
// into the emulator's S3, and the body of an extended-client pointer to one of them.
#include "app_state/app_state.hpp"
#include "aws/s3.hpp"
#include "sqs_service/clients.hpp"
#include "sqs_service/service.hpp"
#include "testing/aws_calls.hpp"
#include "testing/run.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::message_ingestion::testing {

inline constexpr const char* kQueueId = "q1";
inline constexpr const char* kBucket = "payloads";

using Rows = std::vector<std::vector<std::string>>;

struct StateOverCache {
  StateOverCache() {
    auto opened = store.open_and_initialize();
    EXPECT_TRUE(opened) << "cache.db could not be opened";
    database::testing::insert_queue(store.file, kQueueId);
    state = std::make_shared<app_state::AppState>(store.dir.path(), store.db, store.runtime.executor());
  }

  template <class T>
  T await(support::awaitable<T> work) {
    return store.await(std::move(work));
  }
  Rows rows(const std::string& sql) const { return database::testing::query_sql(store.file, sql); }

  database::testing::StoreFixture store;
  app_state::AppStatePtr state;
};

// SQS calls go to `sqs_endpoint`, S3 calls to `s3_endpoint` (the same one when not given).
inline sqs_service::SqsService loopback_service(const std::string& sqs_endpoint, std::string s3_endpoint = {}) {
  if (s3_endpoint.empty()) s3_endpoint = sqs_endpoint;
  // It stands for the state's connection (none saved: the default chain in us-east-1), as a lookup
  // would give it, so that what it receives is held.
  return sqs_service::SqsService{"us-east-1", aws::SqsClient(aws::testing::loopback_config(sqs_endpoint)),
                                 aws::S3Client(aws::testing::loopback_config(s3_endpoint)),
                                 sqs_service::connection_identity(records::AwsConfig::environment("us-east-1"))};
}

// The bucket, and each object of `sizes` filled with that many bytes.
inline void put_objects(const std::string& endpoint, const std::map<std::string, std::size_t>& sizes) {
  support::Runtime runtime(1);
  aws::S3Client s3(aws::testing::loopback_config(endpoint));
  ombrel::testing::run_to_end(runtime, aws::testing::s3_raw(s3.core(), "PUT", std::string("/") + kBucket));
  for (const auto& [key, size] : sizes) {
    ombrel::testing::run_to_end(
        runtime, aws::testing::s3_raw(s3.core(), "PUT", std::string("/") + kBucket + "/" + key, std::string(size, 'p'),
                                      {{"Content-Type", "text/plain"}}));
  }
}

inline std::string s3_pointer(const std::string& key) {
  return std::string(R"(["software.amazon.payloadoffloading.PayloadS3Pointer",{"s3BucketName":")") + kBucket +
         R"(","s3Key":")" + key + R"("}])";
}

}  // namespace ombrel::message_ingestion::testing
