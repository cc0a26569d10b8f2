// Every record header compiles on its own and together.
#include "records/app_error.hpp"
#include "records/browsing.hpp"
#include "records/connection.hpp"
#include "records/fetch.hpp"
#include "records/lifecycle.hpp"
#include "records/messages.hpp"
#include "records/queues.hpp"
#include "records/staged.hpp"
#include "records/view_state.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ombrel::records;

// Writes three default-constructed records and compares the exact text, which fixes their key
// order and defaults. Counts start at 0, absent values appear as null instead of losing their key,
// and a fresh fetch response already carries the stop reason requested_count_reached.
TEST(RecordWriters, WriteEveryResultRecord) {
  EXPECT_EQ(to_json(CacheStats{}), R"({"message_count":0,"last_cached":null})");
  EXPECT_EQ(to_json(ReleaseStatus{}), R"({"held":{"message_count":0,"queue_count":0},"progress":null})");
  EXPECT_EQ(to_json(FetchMessagesResponse{}),
            R"({"requested_count":0,"received_count":0,"persisted_count":0,"payload_bytes_received":0,)"
            R"("stop_reason":"requested_count_reached","error":null})");
}

}  // namespace
