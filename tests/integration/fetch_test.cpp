// Fetching messages into the cache through ombrel-cmd: against the emulator (a Standard and a FIFO
// queue, S3-held payloads with automatic retrieval off and on, the count check) and against a
// scripted SQS stub on 127.0.0.1 where the exact calls, groups and their timing matter (the calls a
// count makes, the groups handed to the cache, a second fetch while one runs, cancellation, a FIFO
// queue whose later call answers after an empty one, bytes that are not UTF-8).
#include "command_runner.hpp"
#include "scripted_sqs.hpp"

#include "aws/s3.hpp"
#include "aws/sqs.hpp"
#include "testing/aws_calls.hpp"
#include "testing/emulator.hpp"
#include "testing/forwarding_proxy.hpp"
#include "testing/http_stub.hpp"
#include "testing/paths.hpp"
#include "testing/run.hpp"
#include "testing/store_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

using nlohmann::json;
using ombrel::database::testing::query_sql;
using ombrel::database::testing::scalar_sql;
using ombrel::testing::CommandRunner;
using ombrel::testing::every_visibility_changed;
using ombrel::testing::run_to_end;
using ombrel::testing::ScriptedSqs;
using ombrel::testing::SentCommands;
using ombrel::testing::sqs_answer;
using ombrel::testing::stub_message;
using ombrel::testing::StubResponse;
using ombrel::testing::TempDir;

namespace {

// An extended-client pointer to an object of the bucket "payloads".
std::string pointer_body(const std::string& key) {
  return R"(["software.amazon.payloadoffloading.PayloadS3Pointer",{"s3BucketName":"payloads","s3Key":")" + key +
         R"("}])";
}

json fetch_request(const std::string& id, const std::string& name, const std::string& url, json max_messages) {
  return {{"request",
           {{"queue_id", id},
            {"queue_name", name},
            {"queue_url", url},
            {"region", "us-east-1"},
            {"max_messages", std::move(max_messages)},
            {"visibility_timeout", 600}}}};
}

class Fetching : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = std::make_unique<TempDir>();
    ombrel::testing::isolate_from_the_machine(home_->path());
  }
  static void TearDownTestSuite() { home_.reset(); }

  void connect_to(const std::string& endpoint) { ombrel::testing::save_compatible_connection(dir_.path(), endpoint); }

  static std::string queue_id(CommandRunner& runner, const std::string& name) {
    return ombrel::testing::listed_queue_id(runner, name);
  }

  std::filesystem::path cache_db() const { return dir_ / "cache.db"; }
  std::string cached_count(const std::string& id) const {
    return scalar_sql(cache_db(), "SELECT count(*) FROM messages WHERE queue_id = '" + id + "'");
  }

  static std::unique_ptr<TempDir> home_;
  TempDir dir_;
};

std::unique_ptr<TempDir> Fetching::home_;

// ---- against the emulator -------------------------------------------------------------------

class FetchFromEmulator : public Fetching {
 protected:
  static void SetUpTestSuite() {
    Fetching::SetUpTestSuite();
    emulator_ = std::make_unique<ombrel::testing::Emulator>();
    ombrel::support::Runtime runtime(1);
    ombrel::aws::S3Client s3(ombrel::aws::testing::loopback_config(emulator_->url()));
    run_to_end(runtime, ombrel::aws::testing::s3_raw(s3.core(), "PUT", "/payloads"));
    run_to_end(runtime, ombrel::aws::testing::s3_raw(s3.core(), "PUT", "/payloads/k1", "hello",
                                                     {{"Content-Type", "text/plain"}}));
    run_to_end(runtime, ombrel::aws::testing::s3_raw(s3.core(), "PUT", "/payloads/latin1", std::string("caf\xE9"),
                                                     {{"Content-Type", "text/plain"}}));
  }
  static void TearDownTestSuite() {
    emulator_.reset();
    Fetching::TearDownTestSuite();
  }

  // Creates a queue (with `attributes` besides the FIFO ones) and sends it `bodies` (FIFO queues:
  // one group); gives its URL.
  static std::string create_queue(const std::string& name, const std::vector<std::string>& bodies,
                                  json attributes = json::object()) {
    ombrel::support::Runtime runtime(1);
    ombrel::aws::SqsClient sqs(ombrel::aws::testing::loopback_config(emulator_->url()));
    const bool fifo = name.ends_with(".fifo");
    json create = {{"QueueName", name}};
    if (fifo) attributes.update({{"FifoQueue", "true"}, {"ContentBasedDeduplication", "true"}});
    if (!attributes.empty()) create["Attributes"] = std::move(attributes);
    auto created = run_to_end(runtime, ombrel::aws::testing::sqs_json(sqs.core(), "CreateQueue", create));
    const std::string url = created["QueueUrl"];
    for (const auto& body : bodies) {
      json send = {{"QueueUrl", url}, {"MessageBody", body}};
      if (fifo) send["MessageGroupId"] = "g";
      run_to_end(runtime, ombrel::aws::testing::sqs_json(sqs.core(), "SendMessage", send));
    }
    return url;
  }

  // One queue attribute as the emulator counts it.
  static std::string attribute(const std::string& url, const std::string& name) {
    ombrel::support::Runtime runtime(1);
    ombrel::aws::SqsClient sqs(ombrel::aws::testing::loopback_config(emulator_->url()));
    auto read = run_to_end(runtime, ombrel::aws::testing::sqs_json(sqs.core(), "GetQueueAttributes",
                                                                   {{"QueueUrl", url}, {"AttributeNames", {name}}}));
    return read["Attributes"].value(name, "<none>");
  }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
};

std::unique_ptr<ombrel::testing::Emulator> FetchFromEmulator::emulator_;

TEST_F(FetchFromEmulator, ACountOutsideOneToTenThousandIsRefused) {
  connect_to(emulator_->url());
  CommandRunner runner(dir_.path());
  for (json count : {json(0), json(-1), json(10001)}) {
    EXPECT_EQ(runner.call("fetch_messages", fetch_request("q", "q", "http://127.0.0.1/000000000000/q", count)),
              (json{{"err", {{"Configuration", {{"message", "Message fetch count must be between 1 and 10000"}}}}}}))
        << count;
  }
  EXPECT_EQ(runner.finish(), 0);
}

TEST_F(FetchFromEmulator, AStandardQueueIsFetchedWholeCachedAndHeld) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) bodies.push_back(R"({"order":)" + std::to_string(i) + "}");
  const std::string url = create_queue("standard-12", bodies);
  connect_to(emulator_->url());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "standard-12");

  auto answer = runner.call("fetch_messages", fetch_request(id, "standard-12", url, 25));
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"], (json{{"requested_count", 25},
                                {"received_count", 12},
                                {"persisted_count", 12},
                                {"payload_bytes_received", answer["ok"]["payload_bytes_received"]},
                                {"stop_reason", "no_messages_available"},
                                {"error", nullptr}}));
  EXPECT_GT(answer["ok"]["payload_bytes_received"].get<std::uint64_t>(), 12u * 11u);
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(cached_count(id), "12");
  EXPECT_NE(scalar_sql(cache_db(), "SELECT last_fetched FROM queues WHERE id = '" + id + "'"), "NULL");
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessagesNotVisible"), "12");
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessages"), "0");
  auto held = runner.events_named("held-messages-changed");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), (json{{"message_count", 12}, {"queue_count", 1}}));
}

// A data folder deleted under the running program takes no message: the fetch is refused for that
// reason before it receives any, so none is hidden in SQS for the visibility timeout.
TEST_F(FetchFromEmulator, AFetchIntoADeletedDataFolderReceivesNothingAndSaysWhy) {
  const std::string url = create_queue("deleted-folder-3", {"a", "b", "c"});
  connect_to(emulator_->url());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "deleted-folder-3");
  std::filesystem::remove_all(dir_.path());

  EXPECT_EQ(
      runner.call("fetch_messages", fetch_request(id, "deleted-folder-3", url, 10)),
      (json{{"err",
             {{"Database", {{"message", "the data folder was deleted while Ombrel was running; restart Ombrel"}}}}}}));
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessagesNotVisible"), "0");
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessages"), "3");
}

// Ten messages of 870,000 bytes come in one answer of more than 8 MiB: every one is cached and
// held, none left hidden in SQS by a call that failed after SQS had handed them out.
TEST_F(FetchFromEmulator, LargeMessagesAreFetchedTenToAnAnswer) {
  const std::vector<std::string> bodies(12, std::string(870'000, 'x'));
  const std::string url = create_queue("large-12", bodies, {{"MaximumMessageSize", "1048576"}});
  connect_to(emulator_->url());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "large-12");

  auto answer = runner.call("fetch_messages", fetch_request(id, "large-12", url, 12));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 2000);
  EXPECT_EQ(answer["ok"]["error"], nullptr);
  EXPECT_EQ(answer["ok"]["received_count"], 12);
  EXPECT_EQ(answer["ok"]["persisted_count"], 12);
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(cached_count(id), "12");
  EXPECT_EQ(
      scalar_sql(cache_db(), "SELECT count(*) FROM messages WHERE queue_id = '" + id + "' AND length(body) = 870000"),
      "12");
  auto held = runner.events_named("held-messages-changed");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), (json{{"message_count", 12}, {"queue_count", 1}}));
}

// The emulator hands out one message of a group per call and none while the group has one in
// flight. Seven messages in one group: the first call brings the group's first message, and every
// later call finds the group held, so the fetch ends with exactly that one message, cached and held,
// and the other six still waiting in the queue.
TEST_F(FetchFromEmulator, AFifoGroupIsFetchedUntilItsHeldMessagesBlockIt) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 7; ++i) bodies.push_back("step " + std::to_string(i));
  const std::string url = create_queue("group-7.fifo", bodies);
  connect_to(emulator_->url());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "group-7.fifo");

  auto answer = runner.call("fetch_messages", fetch_request(id, "group-7.fifo", url, 20));
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["received_count"], 1);
  EXPECT_EQ(answer["ok"]["persisted_count"], 1);
  EXPECT_EQ(answer["ok"]["stop_reason"], "held_messages_block_further_receive");
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(query_sql(cache_db(), "SELECT body FROM messages WHERE queue_id = '" + id + "'"),
            (std::vector<std::vector<std::string>>{{"step 0"}}));
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessagesNotVisible"), "1");
  EXPECT_EQ(attribute(url, "ApproximateNumberOfMessages"), "6");
  auto held = runner.events_named("held-messages-changed");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), (json{{"message_count", 1}, {"queue_count", 1}}));
}

TEST_F(FetchFromEmulator, AnS3PointerIsLeftForTheUserOrRetrievedPerTheSettings) {
  struct Case {
    std::string queue;
    std::string key;
    bool automatic;
    std::string status;
    json resolved_body;
    std::string size;
    std::string not_utf8;
  };
  // An object that is not UTF-8 text is kept with U+FFFD, sized by its own bytes and marked.
  for (const Case& c : {Case{"pointer-manual", "k1", false, "manual_required", nullptr, "NULL", "0"},
                        Case{"pointer-auto", "k1", true, "auto_resolved", "hello", "5", "0"},
                        Case{"pointer-auto-latin1", "latin1", true, "auto_resolved", "caf\xEF\xBF\xBD", "4", "1"}}) {
    SCOPED_TRACE(c.queue);
    const std::string url = create_queue(c.queue, {pointer_body(c.key)});
    connect_to(emulator_->url());
    CommandRunner runner(dir_.path());
    json settings = {{"s3_auto_retrieve_enabled", c.automatic},
                     {"s3_auto_retrieve_max_bytes", 262144},
                     {"s3_bucket_property_names", json::array()},
                     {"s3_key_property_names", json::array()},
                     {"s3_path_property_names", json::array()}};
    ASSERT_TRUE(runner.call("set_payload_retrieval_settings", {{"request", settings}}).contains("ok"));
    const std::string id = queue_id(runner, c.queue);
    auto answer = runner.call("fetch_messages", fetch_request(id, c.queue, url, 10));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["persisted_count"], 1);
    EXPECT_EQ(runner.finish(), 0);

    auto rows = query_sql(cache_db(),
                          "SELECT external_payload_status, external_payload_ref, resolved_body, "
                          "external_payload_size_bytes, external_payload_not_utf8 "
                          "FROM messages WHERE queue_id = '" +
                              id + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], c.status);
    EXPECT_EQ(json::parse(rows[0][1]), (json{{"provider", "s3"},
                                             {"bucket", "payloads"},
                                             {"key", c.key},
                                             {"detector", "sqs_extended_pointer"},
                                             {"confidence", 0.9}}));
    EXPECT_EQ(rows[0][2], c.resolved_body.is_null() ? std::string("NULL") : c.resolved_body.get<std::string>());
    EXPECT_EQ(rows[0][3], c.size);
    EXPECT_EQ(rows[0][4], c.not_utf8);
  }
}

// ---- beside a release of everything held ------------------------------------------------------

// The command lines of `calls` ({id, command, arguments}), written to ombrel-cmd in one write.
void send_in_one_write(CommandRunner& runner, const std::vector<std::tuple<int, std::string, json>>& calls) {
  std::string lines;
  for (const auto& [id, command, args] : calls) {
    if (!lines.empty()) lines += '\n';
    lines += json{{"cmd", command}, {"args", args}, {"id", id}}.dump();
  }
  runner.send_line(lines);
}

// The commands that act on every queue after the commands written before them: the release of
// everything held, a save of the connection (to the endpoint in use, or to another one) and the
// purge of local data.
enum class EveryQueue { Release, SaveSame, SaveOther, Purge };

// A fetch or a tail start written right before "release_held_messages", "set_aws_credentials" or
// "purge_local_data", in the same write, is stopped by it, as that command acts after every command
// written before it: once it has answered nothing is held, the fetch stored nothing it received
// after it (the purge leaves the cache empty), the tail was stopped for it (said with
// "live-tail-stopped"), and every message of the queue is visible again. Alone, the two commands
// run a few rounds. Behind a clear of the queue, whose release SQS answers only once the later
// commands have arrived, the fetch or the tail acts only once the clear has ended, well after the
// release, the save or the purge would have looked for it had it not waited. The purge runs with
// a connection in the environment, so that a fetch acting after it would still receive.
TEST_F(FetchFromEmulator, AFetchOrATailWrittenRightBeforeAReleaseASaveOrAPurgeIsStoppedByIt) {
  struct Case {
    const char* queue;
    EveryQueue then;
    bool tail;
    bool behind_a_clear;
    int rounds;
  };
  const std::vector<Case> cases = {
      {"before-release-fetch", EveryQueue::Release, false, false, 5},
      {"before-release-fetch-cleared", EveryQueue::Release, false, true, 1},
      {"before-release-tail", EveryQueue::Release, true, false, 5},
      {"before-release-tail-cleared", EveryQueue::Release, true, true, 1},
      {"before-save-fetch", EveryQueue::SaveSame, false, false, 5},
      {"before-save-fetch-cleared", EveryQueue::SaveSame, false, true, 1},
      {"before-save-tail-cleared", EveryQueue::SaveSame, true, true, 1},
      {"before-switch-fetch", EveryQueue::SaveOther, false, false, 5},
      {"before-switch-fetch-cleared", EveryQueue::SaveOther, false, true, 1},
      {"before-switch-tail", EveryQueue::SaveOther, true, false, 5},
      {"before-switch-tail-cleared", EveryQueue::SaveOther, true, true, 1},
      {"before-purge-fetch", EveryQueue::Purge, false, false, 5},
      {"before-purge-fetch-cleared", EveryQueue::Purge, false, true, 1},
      {"before-purge-tail", EveryQueue::Purge, true, false, 5},
      {"before-purge-tail-cleared", EveryQueue::Purge, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    TempDir dir;
    const std::string url = create_queue(c.queue, {"a", "b", "c"});
    std::atomic<bool> held_back{false};
    ombrel::testing::ForwardingProxy proxy(emulator_->url());
    proxy.hold_answers([&held_back](const ombrel::testing::StubRequest& request) -> std::function<bool()> {
      if (ombrel::testing::sqs_operation_of(request) != "ChangeMessageVisibilityBatch") return {};
      return [&held_back] { return held_back.load(); };
    });
    // Another endpoint for the same queues.
    ombrel::testing::ForwardingProxy other(emulator_->url());
    const auto connection_to = [](const std::string& endpoint) {
      return json{{"awsConfig",
                   {{"target", "aws_compatible"},
                    {"endpoint_url", endpoint},
                    {"region", "us-east-1"},
                    {"access_key_id", "test"},
                    {"secret_access_key", "test"},
                    {"preset", "localstack"}}}};
    };
    ombrel::testing::save_compatible_connection(dir.path(), proxy.url());
    ombrel::testing::RunnerOptions options;
    if (c.then == EveryQueue::Purge) {
      options.environment = {{"AWS_ACCESS_KEY_ID", "test"},
                             {"AWS_SECRET_ACCESS_KEY", "test"},
                             {"AWS_REGION", "us-east-1"},
                             {"AWS_ENDPOINT_URL", proxy.url()}};
    }
    CommandRunner runner(dir.path(), options);
    const auto cached = [&] { return std::stoi(scalar_sql(dir / "cache.db", "SELECT count(*) FROM messages")); };
    const auto [command, arguments, tail_stop] = [&]() -> std::tuple<std::string, json, std::string> {
      switch (c.then) {
        case EveryQueue::Release:
          return {"release_held_messages", json::object(), "held messages are being released"};
        case EveryQueue::SaveSame:
          return {"set_aws_credentials", connection_to(proxy.url()), "the connection is being changed"};
        case EveryQueue::SaveOther:
          return {"set_aws_credentials", connection_to(other.url()), "the connection is being changed"};
        case EveryQueue::Purge:
          break;
      }
      return {"purge_local_data", json::object(), "local data is being purged"};
    }();

    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(round);
      runner.events.clear();
      if (c.then == EveryQueue::SaveOther && round > 0) {
        ASSERT_TRUE(runner.call("set_aws_credentials", connection_to(proxy.url())).contains("ok"));
      }
      // Listed again each round: a purge forgets the queue's row.
      const std::string id = queue_id(runner, c.queue);
      const json fetch = fetch_request(id, c.queue, url, 10);
      const json tail = {
          {"request",
           {{"queue_id", id}, {"queue_name", c.queue}, {"queue_url", url}, {"region", "us-east-1"}, {"active", true}}}};
      SentCommands sent(runner);
      if (c.behind_a_clear) {
        ASSERT_EQ(runner.call("fetch_messages", fetch)["ok"]["persisted_count"], 3);
        held_back = true;
        sent.send(1, "clear_queue_cache", {{"queueId", id}});
        for (int waited = 0; proxy.calls_of("ChangeMessageVisibilityBatch") == 0 && waited < 500; ++waited) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(proxy.calls_of("ChangeMessageVisibilityBatch"), 1u) << "the clear is releasing";
      }
      const int cached_before = c.behind_a_clear ? 0 : cached();
      send_in_one_write(runner, {{2, c.tail ? "toggle_live_tail" : "fetch_messages", c.tail ? tail : fetch},
                                 {3, command, arguments},
                                 {4, "get_release_status", json::object()}});
      // Answered at once: the commands written before it have reached the core.
      EXPECT_TRUE(sent.answer_to(4).contains("ok"));
      held_back = false;
      if (c.behind_a_clear) {
        EXPECT_EQ(sent.answer_to(1), (json{{"ok", nullptr}}));
      }
      // A save answers null, or why the choice holds for this run only (no keyring here); none
      // says that held messages stay hidden.
      const json changed = sent.answer_to(3);
      ASSERT_TRUE(changed.contains("ok")) << changed;
      EXPECT_TRUE(changed["ok"].is_null() || !changed["ok"].contains("held_messages_stay_hidden")) << changed;
      const json acted = sent.answer_to(2);
      ASSERT_TRUE(acted.contains("ok")) << acted;

      EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 0}, {"queue_count", 0}}))
          << "nothing is held once " << command << " has answered";
      if (c.tail) {
        bool stopped_for_it = false;
        for (const auto& stop : runner.events_named("live-tail-stopped")) {
          if (stop == json{{"queue_id", id}, {"reason", tail_stop}}) stopped_for_it = true;
        }
        EXPECT_TRUE(stopped_for_it) << command << " stops the tail";
        // Should it still run, it stops here.
        json off = tail;
        off["request"]["active"] = false;
        runner.call("toggle_live_tail", off);
      } else {
        EXPECT_LE(cached(), c.then == EveryQueue::Purge ? 0 : cached_before + acted["ok"]["persisted_count"].get<int>())
            << "nothing received after " << command << " is cached";
        EXPECT_EQ(attribute(url, "ApproximateNumberOfMessagesNotVisible"), "0");
        EXPECT_EQ(attribute(url, "ApproximateNumberOfMessages"), "3") << "every message is visible again";
      }
    }
    EXPECT_EQ(runner.finish(), 0);
  }
}

// A fetch or a tail start written right after "purge_local_data" acts after it, and names a queue
// whose row the purge has deleted: with a connection in the environment, which the purge leaves in
// place, it is refused as a fetch of an unknown queue (named as the request names it) before it
// receives anything, so nothing is left hidden in SQS or held that the cache could never keep, and
// no tail polls on.
TEST_F(FetchFromEmulator, AFetchOrATailWrittenRightAfterAPurgeOfItsQueueReceivesNothing) {
  for (const std::string command : {"fetch_messages", "toggle_live_tail"}) {
    SCOPED_TRACE(command);
    TempDir dir;
    const std::string name = command == "fetch_messages" ? "after-purge" : "tail-after-purge";
    const std::string url = create_queue(name, {"a", "b", "c"});
    CommandRunner runner(dir.path(), ombrel::testing::RunnerOptions{{},
                                                                    {{"AWS_ACCESS_KEY_ID", "test"},
                                                                     {"AWS_SECRET_ACCESS_KEY", "test"},
                                                                     {"AWS_REGION", "us-east-1"},
                                                                     {"AWS_ENDPOINT_URL", emulator_->url()}}});
    const std::string id = queue_id(runner, name);
    const json fetch = fetch_request(id, name, url, 10);
    ASSERT_EQ(runner.call("fetch_messages", fetch)["ok"]["persisted_count"], 3);
    const json tail = {
        {"request",
         {{"queue_id", id}, {"queue_name", name}, {"queue_url", url}, {"region", "us-east-1"}, {"active", true}}}};

    SentCommands sent(runner);
    send_in_one_write(
        runner, {{1, "purge_local_data", json::object()}, {2, command, command == "fetch_messages" ? fetch : tail}});
    EXPECT_EQ(sent.answer_to(1), (json{{"ok", nullptr}}));
    EXPECT_EQ(sent.answer_to(2), (json{{"err", {{"QueueNotFound", {{"queue_name", name}}}}}}));
    // A tail that had started would sample the queue every 3 s.
    runner.read_events_for(std::chrono::milliseconds(3500));
    EXPECT_TRUE(runner.events_named("live-tail-update").empty());
    EXPECT_TRUE(runner.events_named("live-tail-stopped").empty()) << "no tail ran to stop";
    EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 0}, {"queue_count", 0}}));
    EXPECT_EQ(runner.finish(), 0);
    EXPECT_EQ(scalar_sql(dir / "cache.db", "SELECT count(*) FROM messages"), "0");
    EXPECT_EQ(attribute(url, "ApproximateNumberOfMessagesNotVisible"), "0");
    EXPECT_EQ(attribute(url, "ApproximateNumberOfMessages"), "3") << "every message is visible";
  }
}

// Two servers with a queue of one name. A queue row belongs to the endpoint and region that listed
// it: a fetch or a tail start naming the first server's row, written right after a save to the
// second server (in the same write) or later, is refused as a fetch of an unknown queue, and
// nothing of the second server's queue is received or cached under the first's row. Once the
// second connection has listed its queue, its row takes its messages. Another spelling of the
// endpoint that lists the row (its scheme and host in capitals, a trailing slash) is the same
// connection.
TEST_F(FetchFromEmulator, AQueueRowTakesMessagesOnlyFromTheConnectionThatListedIt) {
  ombrel::testing::Emulator second;
  const std::string first_url = create_queue("twin", {"first-1", "first-2"});
  std::string second_url;
  {
    ombrel::support::Runtime runtime(1);
    ombrel::aws::SqsClient sqs(ombrel::aws::testing::loopback_config(second.url()));
    auto created =
        run_to_end(runtime, ombrel::aws::testing::sqs_json(sqs.core(), "CreateQueue", {{"QueueName", "twin"}}));
    second_url = created["QueueUrl"];
    for (const char* body : {"second-1", "second-2", "second-3"}) {
      run_to_end(runtime, ombrel::aws::testing::sqs_json(sqs.core(), "SendMessage",
                                                         {{"QueueUrl", second_url}, {"MessageBody", body}}));
    }
  }
  const auto second_counts = [&] {
    ombrel::support::Runtime runtime(1);
    ombrel::aws::SqsClient sqs(ombrel::aws::testing::loopback_config(second.url()));
    auto read = run_to_end(
        runtime, ombrel::aws::testing::sqs_json(
                     sqs.core(), "GetQueueAttributes",
                     {{"QueueUrl", second_url},
                      {"AttributeNames", {"ApproximateNumberOfMessages", "ApproximateNumberOfMessagesNotVisible"}}}));
    return read["Attributes"]["ApproximateNumberOfMessages"].get<std::string>() + "/" +
           read["Attributes"]["ApproximateNumberOfMessagesNotVisible"].get<std::string>();
  };
  const auto connection_to = [](const std::string& endpoint) {
    return json{{"awsConfig",
                 {{"target", "aws_compatible"},
                  {"endpoint_url", endpoint},
                  {"region", "us-east-1"},
                  {"access_key_id", "test"},
                  {"secret_access_key", "test"},
                  {"preset", "localstack"}}}};
  };
  connect_to(emulator_->url());
  CommandRunner runner(dir_.path());
  const std::string first_id = queue_id(runner, "twin");
  const json fetch = fetch_request(first_id, "twin", first_url, 10);
  const json tail = {{"request",
                      {{"queue_id", first_id},
                       {"queue_name", "twin"},
                       {"queue_url", first_url},
                       {"region", "us-east-1"},
                       {"active", true}}}};
  const json refused = {{"err", {{"QueueNotFound", {{"queue_name", "twin"}}}}}};
  const auto cached_bodies = [&](const std::string& id) {
    return query_sql(cache_db(), "SELECT body FROM messages WHERE queue_id = '" + id + "' ORDER BY body");
  };

  // Right after the save, in the same write.
  SentCommands sent(runner);
  send_in_one_write(runner, {{1, "set_aws_credentials", connection_to(second.url())}, {2, "fetch_messages", fetch}});
  ASSERT_TRUE(sent.answer_to(1).contains("ok")) << sent.answer_to(1);
  EXPECT_EQ(sent.answer_to(2), refused);
  // Later, a fetch and a tail.
  EXPECT_EQ(runner.call("fetch_messages", fetch), refused);
  EXPECT_EQ(runner.call("toggle_live_tail", tail), refused);
  runner.read_events_for(std::chrono::milliseconds(3500));
  EXPECT_TRUE(runner.events_named("live-tail-update").empty());
  EXPECT_EQ(cached_bodies(first_id), (std::vector<std::vector<std::string>>{}));
  EXPECT_EQ(second_counts(), "3/0") << "nothing of the second server's queue was received";
  EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 0}, {"queue_count", 0}}));

  // Listed by the second connection, its row takes its messages.
  const std::string second_id = queue_id(runner, "twin");
  const json fetched = runner.call("fetch_messages", fetch_request(second_id, "twin", second_url, 10));
  ASSERT_EQ(fetched.value("ok", json::object()).value("persisted_count", 0), 3) << fetched;
  EXPECT_EQ(cached_bodies(second_id),
            (std::vector<std::vector<std::string>>{{"second-1"}, {"second-2"}, {"second-3"}}));
  ASSERT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));

  // Back on the first server, spelled otherwise: its listing's row is the connection's again.
  const std::string first_spelled_otherwise = "HTTP://127.0.0.1:" + std::to_string(emulator_->port()) + "/";
  ASSERT_TRUE(runner.call("set_aws_credentials", connection_to(emulator_->url())).contains("ok"));
  EXPECT_EQ(queue_id(runner, "twin"), first_id);
  ASSERT_TRUE(runner.call("set_aws_credentials", connection_to(first_spelled_otherwise)).contains("ok"));
  const json fetched_first = runner.call("fetch_messages", fetch);
  ASSERT_EQ(fetched_first.value("ok", json::object()).value("persisted_count", 0), 2) << fetched_first;
  EXPECT_EQ(cached_bodies(first_id), (std::vector<std::vector<std::string>>{{"first-1"}, {"first-2"}}));
  ASSERT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.finish(), 0);
}

// A summary read after a save to a second server, naming the first server's queue URL (as the
// page's hydration of the rows it shows does, when it began before the save), leaves the first
// server's row and sends no event of it: the second server's queue of that name is not its queue,
// as a fetch of that row is refused as QueueNotFound.
TEST_F(FetchFromEmulator, ASummaryReadAfterASaveToAnotherServerLeavesTheFormerServersRow) {
  ombrel::testing::Emulator second;
  const std::string first_url = create_queue("twin-summary", {"first-1"});
  {
    ombrel::support::Runtime runtime(1);
    ombrel::aws::SqsClient sqs(ombrel::aws::testing::loopback_config(second.url()));
    auto created = run_to_end(runtime,
                              ombrel::aws::testing::sqs_json(sqs.core(), "CreateQueue", {{"QueueName", "twin-summary"}}));
    for (const char* body : {"second-1", "second-2", "second-3", "second-4", "second-5"}) {
      run_to_end(runtime, ombrel::aws::testing::sqs_json(sqs.core(), "SendMessage",
                                                         {{"QueueUrl", created["QueueUrl"]}, {"MessageBody", body}}));
    }
  }
  connect_to(emulator_->url());
  CommandRunner runner(dir_.path());
  const std::string first_id = queue_id(runner, "twin-summary");
  ASSERT_EQ(runner.call("hydrate_queue_summaries",
                        {{"region", "us-east-1"}, {"queueUrls", {first_url}}, {"queueLoadSession", "s0"}}),
            (json{{"ok", nullptr}}));
  ASSERT_EQ(scalar_sql(cache_db(), "SELECT approximate_message_count FROM queues WHERE id = '" + first_id + "'"), "1");
  runner.events.clear();
  const json to_second = ombrel::testing::compatible_connection_request(second.url());
  ASSERT_TRUE(runner.call("set_aws_credentials", to_second).contains("ok"));
  runner.events.clear();
  EXPECT_EQ(runner.call("hydrate_queue_summaries",
                        {{"region", "us-east-1"}, {"queueUrls", {first_url}}, {"queueLoadSession", "s"}}),
            (json{{"ok", nullptr}}));
  for (const auto& update : runner.events_named("queue-summary-update")) {
    EXPECT_FALSE(update.contains("summary") && update["summary"].is_object())
        << "the first server's row was given the second server's summary: " << update.dump().substr(0, 300);
  }
  EXPECT_EQ(scalar_sql(cache_db(), "SELECT coalesce(approximate_message_count, 'NULL') FROM queues WHERE id = '" +
                                       first_id + "'"),
            "1")
      << "the first server's queue holds 1 message; the second's holds 5";
  EXPECT_EQ(runner.finish(), 0);
}

// What keeps the first command waiting in the cases below.
enum class SlowFirst { HeldReceive, NeverAnsweringSave, HangingPublish };

// A release, save or purge that waits on the network holds no other queue back: its place in a
// queue's order lasts until that queue's earlier work has stopped and what it holds is taken. Each
// case starts something slow through a proxy that keeps its answers back 15 s (a fetch of one queue
// whose receive is held, then a release; a save to an endpoint that never answers; a publish run
// whose deletes are held, then a release), then writes, in the same write as the slow command, a
// command of another queue: it answers while the slow one still waits. So it does with a second
// release (or a save of the same choice) written between them: that one finds the other queue idle
// and lets it go, though it acts after the first's answer. (A fetch written after a save waits for
// the save's outcome, which waits for the held receive to end: no such case here.)
TEST_F(FetchFromEmulator, ASlowReleaseSaveOrPurgeHoldsNoOtherQueueBack) {
  struct Case {
    const char* name;
    SlowFirst slow;
    const char* then;              // the command of another queue
    const char* second = nullptr;  // a release or a save written right after the slow one
  };
  const std::vector<Case> cases = {
      {"held-receive", SlowFirst::HeldReceive, "fetch_messages"},
      {"dead-save", SlowFirst::NeverAnsweringSave, "clear_queue_cache"},
      {"dead-save-stop", SlowFirst::NeverAnsweringSave, "toggle_live_tail"},
      {"hanging-publish", SlowFirst::HangingPublish, "fetch_messages"},
      {"two-releases-fetch", SlowFirst::HeldReceive, "fetch_messages", "release_held_messages"},
      {"two-releases-clear", SlowFirst::HeldReceive, "clear_queue_cache", "release_held_messages"},
      {"release-save-clear", SlowFirst::HeldReceive, "clear_queue_cache", "set_aws_credentials"},
  };
  constexpr auto kHold = std::chrono::seconds(15);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string slow_name = std::string("slow-") + c.name;
    const std::string other_name = std::string("other-") + c.name;
    const std::string slow_url = create_queue(slow_name, {"a", "b", "c"});
    const std::string other_url = create_queue(other_name, {"d", "e"});
    std::atomic<bool> holding{false};
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    const auto held = [&holding, until] { return holding.load() && std::chrono::steady_clock::now() < until; };
    ombrel::testing::ForwardingProxy proxy(emulator_->url());
    proxy.hold_answers([&](const ombrel::testing::StubRequest& request) -> std::function<bool()> {
      const std::string op = ombrel::testing::sqs_operation_of(request);
      const bool slow = (c.slow == SlowFirst::HeldReceive && op == "ReceiveMessage" &&
                         request.body.find(slow_name) != std::string::npos) ||
                        (c.slow == SlowFirst::HangingPublish && op.starts_with("DeleteMessage"));
      if (!slow) return {};
      return held;
    });
    // An endpoint that takes connections and answers nothing while the case holds.
    ombrel::testing::ForwardingProxy dead(emulator_->url());
    dead.hold_answers([&](const ombrel::testing::StubRequest&) -> std::function<bool()> { return held; });
    ombrel::testing::save_compatible_connection(dir.path(), proxy.url());
    CommandRunner runner(dir.path());
    const std::string slow_id = queue_id(runner, slow_name);
    const std::string other_id = queue_id(runner, other_name);
    SentCommands sent(runner);

    const auto wait_for_call = [&](const char* operation) {
      for (int waited = 0; proxy.calls_of(operation) == 0 && waited < 1000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return proxy.calls_of(operation) > 0;
    };
    std::vector<std::tuple<int, std::string, json>> slow_commands;
    switch (c.slow) {
      case SlowFirst::HeldReceive:
        holding = true;
        sent.send(1, "fetch_messages", fetch_request(slow_id, slow_name, slow_url, 10));
        ASSERT_TRUE(wait_for_call("ReceiveMessage")) << "the fetch is receiving";
        slow_commands = {{2, "release_held_messages", json::object()}};
        break;
      case SlowFirst::NeverAnsweringSave:
        holding = true;
        slow_commands = {{2,
                          "set_aws_credentials",
                          {{"awsConfig",
                            {{"target", "aws_compatible"},
                             {"endpoint_url", dead.url()},
                             {"region", "us-east-1"},
                             {"access_key_id", "test"},
                             {"secret_access_key", "test"},
                             {"preset", "localstack"}}}}}};
        break;
      case SlowFirst::HangingPublish: {
        ASSERT_EQ(
            runner.call("fetch_messages", fetch_request(slow_id, slow_name, slow_url, 10))["ok"]["persisted_count"], 3);
        const std::string message_id =
            scalar_sql(dir / "cache.db", "SELECT message_id FROM messages WHERE queue_id = '" + slow_id + "' LIMIT 1");
        const json staged = runner.call("upsert_staged_action", {{"request",
                                                                  {{"queue_id", slow_id},
                                                                   {"queue_name", slow_name},
                                                                   {"queue_url", slow_url},
                                                                   {"queue_region", "us-east-1"},
                                                                   {"message_id", message_id},
                                                                   {"action_type", "delete"},
                                                                   {"delete_original", false}}}});
        ASSERT_TRUE(staged.contains("ok")) << staged;
        holding = true;
        sent.send(1, "publish_staged_actions", {{"request", {{"queue_id", slow_id}}}});
        ASSERT_TRUE(wait_for_call("DeleteMessage") || wait_for_call("DeleteMessageBatch")) << "the run is deleting";
        slow_commands = {{2, "release_held_messages", json::object()}};
        break;
      }
    }
    json then_args;
    if (std::string_view(c.then) == "fetch_messages") {
      then_args = fetch_request(other_id, other_name, other_url, 10);
    } else if (std::string_view(c.then) == "clear_queue_cache") {
      then_args = {{"queueId", other_id}};
    } else {
      then_args = {{"request",
                    {{"queue_id", other_id},
                     {"queue_name", other_name},
                     {"queue_url", other_url},
                     {"region", "us-east-1"},
                     {"active", false}}}};
    }
    if (c.second) {
      const json same_choice = ombrel::testing::compatible_connection_request(proxy.url());
      slow_commands.emplace_back(3, c.second,
                                 std::string_view(c.second) == "set_aws_credentials" ? same_choice : json::object());
    }
    const int then_id = c.second ? 4 : 3;
    slow_commands.emplace_back(then_id, c.then, then_args);
    const auto written = std::chrono::steady_clock::now();
    send_in_one_write(runner, slow_commands);
    const json other = sent.answer_to(then_id);
    const auto waited = std::chrono::steady_clock::now() - written;
    const bool slow_still_waits = std::ranges::find(sent.order(), 2) == sent.order().end();
    holding = false;
    EXPECT_TRUE(other.contains("ok")) << other;
    EXPECT_LT(waited, std::chrono::seconds(5)) << c.then << " of another queue waited for the slow command";
    EXPECT_TRUE(slow_still_waits) << "the slow command answered first";
    EXPECT_LT(waited, kHold);
    EXPECT_TRUE(sent.answer_to(2).contains("ok")) << sent.answer_to(2);
    if (c.second) {
      EXPECT_TRUE(sent.answer_to(3).contains("ok")) << sent.answer_to(3);
    }
    if (c.slow != SlowFirst::NeverAnsweringSave) {
      EXPECT_TRUE(sent.answer_to(1).contains("ok")) << sent.answer_to(1);
    }
    EXPECT_EQ(runner.finish(), 0);
  }
}

// An answer leaves before every event of a command written after it, in every round: a tail
// started right before a release or a purge (in the same write) is stopped by it, and
// "live-tail-stopped" comes after the tail's answer; a fetch stopped by a release answers before
// the release's "release-progress"; a clear written before a release answers before the stop of
// another queue's tail that the release ends.
TEST_F(FetchFromEmulator, AnAnswerLeavesBeforeTheEventsOfACommandWrittenAfterIt) {
  enum class First { Tail, Fetch, Clear };
  struct Case {
    const char* queue;
    First first;
    const char* then;
    // The event of the later command, and whether it names the other queue's tail.
    const char* event;
    bool other_tail;
    int rounds;
  };
  const std::vector<Case> cases = {
      {"answer-before-release", First::Tail, "release_held_messages", "live-tail-stopped", false, 600},
      {"answer-before-purge", First::Tail, "purge_local_data", "live-tail-stopped", false, 300},
      {"fetch-before-release", First::Fetch, "release_held_messages", "release-progress", false, 60},
      {"clear-before-release", First::Clear, "release_held_messages", "live-tail-stopped", true, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    TempDir dir;
    const std::string url = create_queue(c.queue, {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    const std::string other = std::string(c.queue) + "-other";
    const std::string other_url = create_queue(other, {});
    // The purge forgets the saved connection; one in the environment stays.
    CommandRunner runner(dir.path(), ombrel::testing::RunnerOptions{{},
                                                                    {{"AWS_ACCESS_KEY_ID", "test"},
                                                                     {"AWS_SECRET_ACCESS_KEY", "test"},
                                                                     {"AWS_REGION", "us-east-1"},
                                                                     {"AWS_ENDPOINT_URL", emulator_->url()}}});
    const auto tail_of = [](const std::string& id, const std::string& name, const std::string& queue_url) {
      return json{{"request",
                   {{"queue_id", id},
                    {"queue_name", name},
                    {"queue_url", queue_url},
                    {"region", "us-east-1"},
                    {"active", true}}}};
    };
    int overtaken = 0;
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(round);
      const std::string id = queue_id(runner, c.queue);
      const std::string other_id = c.other_tail ? queue_id(runner, other) : std::string();
      if (c.other_tail) {
        ASSERT_EQ(runner.call("toggle_live_tail", tail_of(other_id, other, other_url))["ok"], true);
      }
      json first;
      std::string first_command;
      switch (c.first) {
        case First::Tail:
          first_command = "toggle_live_tail";
          first = tail_of(id, c.queue, url);
          break;
        case First::Fetch:
          first_command = "fetch_messages";
          first = fetch_request(id, c.queue, url, 10);
          break;
        case First::Clear:
          // Messages held, so that the clear gives them back before it answers.
          ASSERT_EQ(runner.call("fetch_messages", fetch_request(id, c.queue, url, 10))["ok"]["persisted_count"], 10);
          first_command = "clear_queue_cache";
          first = {{"queueId", id}};
          break;
      }
      send_in_one_write(runner, {{1, first_command, first}, {2, c.then, json::object()}});
      const std::string& stopped_id = c.other_tail ? other_id : id;
      const bool stop_expected = c.first == First::Tail || c.other_tail;
      // The lines in the order they were written, until both answers (and the stop) have come.
      std::optional<std::size_t> first_answer;
      std::optional<std::size_t> event;
      bool then_answered = false;
      for (std::size_t at = 0; !(first_answer && then_answered && (event || !stop_expected)); ++at) {
        const auto line = runner.next_line(std::chrono::seconds(30));
        ASSERT_TRUE(line) << "the output ended";
        if (line->contains("event")) {
          const bool named = (*line)["event"] == c.event;
          const bool of_queue =
              named && (std::string(c.event) != "live-tail-stopped" || line->at("payload").value("queue_id", "") == stopped_id);
          if (of_queue && !event) event = at;
          continue;
        }
        if (line->value("id", 0) == 1) {
          EXPECT_TRUE(line->contains("ok")) << *line;
          first_answer = at;
        } else if (line->value("id", 0) == 2) {
          EXPECT_TRUE(line->contains("ok")) << *line;
          then_answered = true;
        }
      }
      if (event && *event < *first_answer) ++overtaken;
    }
    EXPECT_EQ(overtaken, 0) << "rounds whose later command spoke before the first one's answer, of " << c.rounds;
    EXPECT_EQ(runner.finish(), 0);
  }
}

// ---- against a scripted SQS ------------------------------------------------------------------

// `count` fresh messages, numbered from `first`.
json messages_from(int first, int count) {
  json list = json::array();
  for (int i = first; i < first + count; ++i) list.push_back(stub_message("m-" + std::to_string(i)));
  return {{"Messages", list}};
}

// The receipt handles the visibility changes gave back (visibility 0), sorted.
std::vector<std::string> receipts_given_back(const ScriptedSqs& sqs) {
  std::vector<std::string> returned;
  for (const auto& call : sqs.calls_of("AmazonSQS.ChangeMessageVisibilityBatch")) {
    for (const auto& entry : call["Entries"]) {
      EXPECT_EQ(entry["VisibilityTimeout"], 0);
      returned.push_back(entry["ReceiptHandle"]);
    }
  }
  std::sort(returned.begin(), returned.end());
  return returned;
}

class FetchFromScriptedSqs : public Fetching {
 protected:
  struct Grouped {
    json answer;
    std::string cached;         // the queue's messages in the cache
    std::multiset<int> groups;  // the size of each group the cache stored, as ombrel-cmd logged them
    std::string log;
  };

  // Fetches `n` from `sqs` through ombrel-cmd, its log kept.
  Grouped fetch_in_groups(const ScriptedSqs& sqs, const std::string& name, int n) {
    connect_to(sqs.endpoint());
    const auto log = dir_ / "stderr.log";
    Grouped grouped;
    {
      CommandRunner runner(dir_.path(), log);
      const std::string id = queue_id(runner, name);
      grouped.answer = runner.call("fetch_messages", fetch_request(id, name, sqs.url(), n));
      EXPECT_EQ(runner.finish(), 0);
      grouped.cached = cached_count(id);
    }
    grouped.log = ombrel::testing::read_file(log);
    const std::regex cached(R"(Database: Cached (\d+) message\(s\))");
    for (auto it = std::sregex_iterator(grouped.log.begin(), grouped.log.end(), cached); it != std::sregex_iterator();
         ++it) {
      grouped.groups.insert(std::stoi((*it)[1]));
    }
    return grouped;
  }
};

TEST_F(FetchFromScriptedSqs, TwentyFiveAreAskedForInCallsOfTenTenAndFive) {
  std::atomic<int> next{0};
  ScriptedSqs sqs("calls", 100,
                  [&](int, int asked) { return sqs_answer(messages_from(next.fetch_add(asked), asked)); });
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "calls");
  auto answer = runner.call("fetch_messages", fetch_request(id, "calls", sqs.url(), 25));
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["stop_reason"], "requested_count_reached");
  EXPECT_EQ(answer["ok"]["persisted_count"], 25);
  EXPECT_EQ(runner.finish(), 0);

  std::multiset<std::pair<int, int>> calls;  // (asked, wait)
  for (const auto& input : sqs.receives()) {
    calls.emplace(input["MaxNumberOfMessages"].get<int>(), input["WaitTimeSeconds"].get<int>());
    EXPECT_EQ(input["VisibilityTimeout"], 600);
    EXPECT_EQ(input["MessageAttributeNames"], json::array({"All"}));
    EXPECT_EQ(input["MessageSystemAttributeNames"], json::array({"All"}));
  }
  EXPECT_EQ(calls, (std::multiset<std::pair<int, int>>{{10, 1}, {10, 0}, {5, 0}}));
  EXPECT_EQ(cached_count(id), "25");
}

TEST_F(FetchFromScriptedSqs, AHundredAndTwentyAreCachedInGroupsOfFiftyFiftyAndTwenty) {
  std::atomic<int> next{0};
  ScriptedSqs sqs("groups", 1000,
                  [&](int, int asked) { return sqs_answer(messages_from(next.fetch_add(asked), asked)); });
  const auto fetched = fetch_in_groups(sqs, "groups", 120);
  ASSERT_TRUE(fetched.answer.contains("ok")) << fetched.answer;
  EXPECT_EQ(fetched.answer["ok"]["persisted_count"], 120);
  EXPECT_EQ(fetched.cached, "120");
  EXPECT_EQ(fetched.groups, (std::multiset<int>{50, 50, 20})) << fetched.log;
}

// Messages of 700,000 bytes (each with its two system attributes, 50 bytes more): the 24th does not
// fit beside the 23 buffered ones (24 of 700,050 bytes pass 16 MiB), so those 23 go to the cache as a
// group of their own long before the count of 50, and the 24th goes alone at the end.
TEST_F(FetchFromScriptedSqs, AGroupIsHandedOnWhenItsBytesWouldPassSixteenMebibytesBeforeItsCount) {
  const std::string body(700'000, 'x');
  std::atomic<int> next{0};
  ScriptedSqs sqs("large", 1000, [&](int, int asked) {
    json list = json::array();
    for (int i = 0; i < asked; ++i) list.push_back(stub_message("big-" + std::to_string(next.fetch_add(1)), body));
    return sqs_answer({{"Messages", list}});
  });
  const auto fetched = fetch_in_groups(sqs, "large", 24);
  ASSERT_TRUE(fetched.answer.contains("ok")) << fetched.answer;
  EXPECT_EQ(fetched.answer["ok"]["stop_reason"], "requested_count_reached");
  EXPECT_EQ(fetched.answer["ok"]["persisted_count"], 24);
  EXPECT_EQ(fetched.answer["ok"]["payload_bytes_received"], 24 * 700'050);
  EXPECT_EQ(fetched.cached, "24");
  EXPECT_EQ(fetched.groups, (std::multiset<int>{23, 1}));
}

TEST_F(FetchFromScriptedSqs, ASecondFetchIsRefusedAndACancelledOneKeepsEveryMessageItReceived) {
  std::atomic<int> next{0};
  ScriptedSqs sqs("endless", 100000, [&](int, int asked) {
    return sqs_answer(messages_from(next.fetch_add(asked), asked), std::chrono::milliseconds(40));
  });
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "endless");

  // Answers are matched by id: the running fetch may answer in between.
  SentCommands sent(runner);
  sent.send(900, "fetch_messages", fetch_request(id, "endless", sqs.url(), 10000));
  // Wait until the fetch is receiving.
  sqs.wait_for_receives(8, std::chrono::seconds(2));
  ASSERT_GE(sqs.receives().size(), 8u);

  sent.send(901, "fetch_messages", fetch_request(id, "endless", sqs.url(), 10));
  EXPECT_EQ(
      sent.answer_to(901),
      (json{{"err", {{"Configuration", {{"message", "A message fetch is already in progress for this queue"}}}}}}));
  sent.send(902, "cancel_fetch_messages", {{"request", {{"queue_url", sqs.url()}}}});
  EXPECT_EQ(sent.answer_to(902), (json{{"ok", true}}));
  // A URL that differs only in letter case names no running fetch.
  std::string upper = sqs.url();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  sent.send(903, "cancel_fetch_messages", {{"request", {{"queue_url", upper}}}});
  EXPECT_EQ(sent.answer_to(903), (json{{"ok", false}}));

  const json answer = sent.answer_to(900);
  ASSERT_TRUE(answer.contains("ok")) << answer;
  const auto& response = answer["ok"];
  EXPECT_EQ(response["stop_reason"], "cancelled");
  const auto received = response["received_count"].get<std::uint64_t>();
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 10000u);
  EXPECT_EQ(response["persisted_count"], received);
  // After the cancellation the same URL may be fetched again, and a cancel finds nothing.
  EXPECT_EQ(runner.call("cancel_fetch_messages", {{"request", {{"queue_url", sqs.url()}}}}), (json{{"ok", false}}));
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(cached_count(id), std::to_string(received));
  auto held = runner.events_named("held-messages-changed");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), (json{{"message_count", received}, {"queue_count", 1}}));
}

// A FIFO queue whose calls in flight answer after an empty one: what they bring was handed out by
// SQS and is cached and held like the rest.
// A refused receive ends the fetch as "failed" with that first error; what the calls before it
// brought is cached, and no call starts after it.
TEST_F(FetchFromScriptedSqs, ARefusedReceiveFailsTheFetchAndKeepsWhatCameBefore) {
  std::atomic<int> next{0};
  ScriptedSqs sqs("refusing", 1, [&](int call, int asked) {
    if (call == 3) {
      return StubResponse(400, R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"no more for you"})",
                          {{"Content-Type", "application/x-amz-json-1.0"}});
    }
    return sqs_answer(messages_from(next.fetch_add(asked), asked));
  });
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "refusing");
  auto answer = runner.call("fetch_messages", fetch_request(id, "refusing", sqs.url(), 100));
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["stop_reason"], "failed");
  EXPECT_EQ(answer["ok"]["received_count"], 20);
  EXPECT_EQ(answer["ok"]["persisted_count"], 20);
  EXPECT_EQ(answer["ok"]["error"]["AwsCall"]["operation"], "sqs:ReceiveMessage");
  EXPECT_EQ(answer["ok"]["error"]["AwsCall"]["kind"], "access_denied");
  EXPECT_EQ(sqs.receives().size(), 3u) << "one call at a time (depth 1), none after the refusal";
  EXPECT_EQ(cached_count(id), "20");
  EXPECT_EQ(runner.finish(), 0);
}

// A receive that SQS fails (here after 1.5 s) while its fetch is cancelled, by the user, by a clear
// of its queue or by a quit, is not tried again: a retry would leave after the fetch was told to
// stop, and what it brought would land after the clear or the quit had released the queue. The
// fetch ends with that one call, nothing is received, cached or held, and nothing is left to give
// back.
TEST_F(FetchFromScriptedSqs, AReceiveFailingAfterItsFetchWasCancelledIsNotTriedAgain) {
  for (const std::string how : {"cancel_fetch_messages", "clear_queue_cache", "quit_app"}) {
    SCOPED_TRACE(how);
    TempDir dir;
    std::atomic<int> next{0};
    ScriptedSqs sqs("retried", 5, [&](int call, int asked) {
      if (call == 1) {
        StubResponse failure(500, R"({"__type":"InternalError","message":"try again"})",
                             {{"Content-Type", "application/x-amz-json-1.0"}});
        failure.delay = std::chrono::milliseconds(1500);
        return failure;
      }
      return sqs_answer(messages_from(next.fetch_add(asked), asked));
    });
    ombrel::testing::save_compatible_connection(dir.path(), sqs.endpoint());
    CommandRunner runner(dir.path());
    const std::string id = queue_id(runner, "retried");

    SentCommands sent(runner);
    sent.send(900, "fetch_messages", fetch_request(id, "retried", sqs.url(), 5));
    sqs.wait_for_receives(1);
    ASSERT_EQ(sqs.receives().size(), 1u);
    if (how == "cancel_fetch_messages") {
      sent.send(901, how, {{"request", {{"queue_url", sqs.url()}}}});
    } else if (how == "clear_queue_cache") {
      sent.send(901, how, {{"queueId", id}});
    } else {
      sent.send(901, how);
    }
    const json fetched = sent.answer_to(900);
    ASSERT_TRUE(fetched.contains("ok")) << fetched;
    EXPECT_EQ(fetched["ok"]["received_count"], 0) << fetched;
    EXPECT_TRUE(sent.answer_to(901).contains("ok"));
    if (how != "quit_app") {
      EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 0}, {"queue_count", 0}}));
    }
    EXPECT_EQ(runner.finish(), 0);
    EXPECT_EQ(sqs.receives().size(), 1u) << "the failed receive was not tried again";
    EXPECT_EQ(next.load(), 0) << "SQS handed nothing out";
    EXPECT_TRUE(sqs.calls_of("AmazonSQS.ChangeMessageVisibilityBatch").empty()) << "nothing was held to give back";
    EXPECT_EQ(scalar_sql(dir / "cache.db", "SELECT count(*) FROM messages"), "0");
  }
}

// Runs `one` for each case at once, each on a thread of its own (each with its own folder, stub
// and ombrel-cmd), so that cases that each wait for a receive's time limit wait for it once.
template <class Case, std::size_t N>
void each_at_once(const Case (&cases)[N], const std::function<void(const Case&)>& one) {
  std::vector<std::thread> threads;
  for (const auto& c : cases) threads.emplace_back([&one, &c] { one(c); });
  for (auto& thread : threads) thread.join();
}

// The stopping command written while the fetch's first receive is under way, `how` as the command
// is named; a connection change saves `endpoint`.
void send_stop(SentCommands& sent, const std::string& how, const std::string& queue_id, const std::string& endpoint) {
  if (how == "clear_queue_cache") {
    sent.send(901, how, {{"queueId", queue_id}});
  } else if (how == "set_aws_credentials") {
    sent.send(901, how,
              {{"awsConfig",
                {{"target", "aws_compatible"},
                 {"endpoint_url", endpoint},
                 {"region", "us-east-1"},
                 {"access_key_id", "test"},
                 {"secret_access_key", "test-secret"},
                 {"preset", nullptr}}}});
  } else {
    sent.send(901, how);
  }
}

// A receive in flight when a clear of its queue, a purge, a connection change or a quit begins,
// whose answer SQS never sends: the command waits for it only until the receive's own time limit
// (its 1 s wait and the 30 s margin) has ended it, so it never hangs on it, and it answers once the
// fetch has ended. The receive brought nothing: nothing of it is cached or held, and what was held
// before is given back by the purge's and the change's release.
TEST_F(FetchFromScriptedSqs, AReceiveThatNeverAnswersHoldsAStopOnlyUntilItsOwnTimeLimit) {
  const std::string cases[] = {"clear_queue_cache", "quit_app", "purge_local_data", "set_aws_credentials"};
  each_at_once<std::string>(cases, [](const std::string& how) {
    SCOPED_TRACE(how);
    TempDir dir;
    std::atomic<bool> held_back{true};
    const bool held_before = how == "purge_local_data" || how == "set_aws_credentials";
    ScriptedSqs sqs("silent", 8, [&](int call, int asked) {
      if (held_before && call == 1) return sqs_answer(messages_from(0, 3));
      StubResponse response = sqs_answer(messages_from(3, asked));
      response.hold_while = [&held_back] { return held_back.load(); };
      return response;
    });
    sqs.script("AmazonSQS.ChangeMessageVisibilityBatch", every_visibility_changed(std::chrono::milliseconds(0)));
    ombrel::testing::save_compatible_connection(dir.path(), sqs.endpoint());
    CommandRunner runner(dir.path());
    const std::string id = queue_id(runner, "silent");
    if (held_before) {
      ASSERT_EQ(runner.call("fetch_messages", fetch_request(id, "silent", sqs.url(), 3))["ok"]["received_count"], 3);
    }

    SentCommands sent(runner);
    sent.send(900, "fetch_messages", fetch_request(id, "silent", sqs.url(), 5));
    const std::size_t receives = held_before ? 2 : 1;
    sqs.wait_for_receives(receives);
    ASSERT_EQ(sqs.receives().size(), receives);
    send_stop(sent, how, id, sqs.endpoint());
    const json stopped = sent.answer_to(901);
    held_back = false;
    EXPECT_TRUE(stopped.contains("ok")) << stopped;
    EXPECT_EQ(sent.order().front(), 900) << "the fetch ended before the command that stopped it answered";
    const json fetched = sent.answer_to(900);
    ASSERT_TRUE(fetched.contains("ok")) << fetched;
    EXPECT_EQ(fetched["ok"]["received_count"], 0) << fetched;
    EXPECT_EQ(fetched["ok"]["persisted_count"], 0) << fetched;
    if (how != "quit_app") {
      EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 0}, {"queue_count", 0}}));
    }
    EXPECT_EQ(runner.finish(), 0);
    EXPECT_EQ(
        scalar_sql(dir / "cache.db", "SELECT count(*) FROM messages WHERE message_id NOT IN ('m-0', 'm-1', 'm-2')"),
        "0")
        << "nothing of the silent receive is cached";
    const std::vector<std::string> before = {"rh-m-0", "rh-m-1", "rh-m-2"};
    EXPECT_EQ(receipts_given_back(sqs), held_before ? before : std::vector<std::string>{})
        << "what was held before was given back";
  });
}

// A receive in flight when a release, a save to another endpoint, a purge, a clear of its queue or
// a quit begins, whose answer comes after 30.5 s: within the receive's own time limit, after a wait
// of 30 s for the fetch. The command waits for it, so what it brought is held when the command
// releases: here SQS refuses to take anything back, and the release and the save say that the five
// stay hidden, the clear leaves them held for the footer and the next release, the purge sends them
// back before it forgets them, and nothing of the batch is cached (in the emptied store least of all).
TEST_F(FetchFromScriptedSqs, ABatchLandingLateInItsReceivesTimeLimitIsTakenByTheCommandThatStoppedItsFetch) {
  const std::string cases[] = {"release_held_messages", "set_aws_credentials", "purge_local_data", "clear_queue_cache",
                               "quit_app"};
  each_at_once<std::string>(cases, [](const std::string& how) {
    SCOPED_TRACE(how);
    TempDir dir;
    ScriptedSqs sqs("late", 5, [&](int, int asked) {
      StubResponse response = sqs_answer(messages_from(0, asked));
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30500);
      response.hold_while = [until] { return std::chrono::steady_clock::now() < until; };
      return response;
    });
    sqs.script("AmazonSQS.ChangeMessageVisibilityBatch", [](const json&) {
      return StubResponse(403, R"({"__type":"com.amazonaws.sqs#AccessDenied","message":"not now"})",
                          {{"Content-Type", "application/x-amz-json-1.0"}});
    });
    ScriptedSqs other("elsewhere", 0, [](int, int) { return sqs_answer(json::object()); });
    ombrel::testing::save_compatible_connection(dir.path(), sqs.endpoint());
    CommandRunner runner(dir.path());
    const std::string id = queue_id(runner, "late");

    SentCommands sent(runner);
    sent.send(900, "fetch_messages", fetch_request(id, "late", sqs.url(), 5));
    sqs.wait_for_receives(1);
    ASSERT_EQ(sqs.receives().size(), 1u);
    send_stop(sent, how, id, other.endpoint());
    const json stopped = sent.answer_to(901);
    const std::vector<std::string> late = {"rh-m-0", "rh-m-1", "rh-m-2", "rh-m-3", "rh-m-4"};
    auto sent_back = receipts_given_back(sqs);
    sent_back.erase(std::unique(sent_back.begin(), sent_back.end()), sent_back.end());
    EXPECT_EQ(sent_back, late) << "the batch was sent back before the command answered";
    const bool says_hidden = stopped.dump().find("5 of 5 held messages could not be returned") != std::string::npos;
    EXPECT_EQ(says_hidden, how == "release_held_messages" || how == "set_aws_credentials") << stopped;
    const json fetched = sent.answer_to(900);
    ASSERT_TRUE(fetched.contains("ok")) << fetched;
    EXPECT_EQ(fetched["ok"]["received_count"], 5) << fetched;
    EXPECT_EQ(fetched["ok"]["persisted_count"], 0) << fetched;
    if (how != "quit_app") {
      const json held = runner.call("get_release_status")["ok"]["held"];
      const bool still_held = how == "release_held_messages" || how == "clear_queue_cache";
      const json expected =
          still_held ? json{{"message_count", 5}, {"queue_count", 1}} : json{{"message_count", 0}, {"queue_count", 0}};
      EXPECT_EQ(held, expected);
    }
    EXPECT_EQ(runner.finish(), 0);
    EXPECT_EQ(scalar_sql(dir / "cache.db", "SELECT count(*) FROM messages"), "0") << "nothing of the batch is cached";
  });
}

// A fetch stopped while it reads its queue's depth has handed nothing out: the read is abandoned,
// no receive starts, and the release that stopped it answers once the fetch has ended, never held
// by the read (whose answer SQS here keeps back until the release has answered).
TEST_F(FetchFromScriptedSqs, AStopDuringAFetchsDepthReadAbandonsTheReadAndEndsTheFetch) {
  std::atomic<bool> held_back{true};
  ScriptedSqs sqs("unread", 5, [&](int, int asked) { return sqs_answer(messages_from(0, asked)); });
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "unread");
  sqs.script("AmazonSQS.GetQueueAttributes", [&held_back](const json&) {
    StubResponse response = sqs_answer({{"Attributes", {{"ApproximateNumberOfMessages", "5"}}}});
    response.hold_while = [&held_back] { return held_back.load(); };
    return response;
  });
  const std::size_t reads = sqs.calls_of("AmazonSQS.GetQueueAttributes").size();

  SentCommands sent(runner);
  sent.send(900, "fetch_messages", fetch_request(id, "unread", sqs.url(), 5));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sqs.calls_of("AmazonSQS.GetQueueAttributes").size() == reads && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(sqs.calls_of("AmazonSQS.GetQueueAttributes").size(), reads) << "the fetch reads the depth";
  sent.send(901, "release_held_messages");
  const json released = sent.answer_to(901);
  held_back = false;
  EXPECT_EQ(released, (json{{"ok", nullptr}}));
  EXPECT_EQ(sent.order().front(), 900) << "the fetch ended before the release answered";
  const json fetched = sent.answer_to(900);
  ASSERT_TRUE(fetched.contains("ok")) << fetched;
  EXPECT_EQ(fetched["ok"]["received_count"], 0) << fetched;
  EXPECT_EQ(fetched["ok"]["stop_reason"], "cancelled") << fetched;
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_TRUE(sqs.receives().empty()) << "no receive started";
}

TEST_F(FetchFromScriptedSqs, AFifoFetchTakesUpTheCallsStillInFlightAfterAnEmptyOne) {
  ScriptedSqs sqs("late.fifo", 30, [&](int call, int) {
    if (call == 1) return sqs_answer(messages_from(0, 3));
    if (call == 2) return sqs_answer(json::object(), std::chrono::milliseconds(300));
    if (call == 3) return sqs_answer(messages_from(3, 4), std::chrono::milliseconds(900));
    return sqs_answer(json::object());
  });
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "late.fifo");
  auto answer = runner.call("fetch_messages", fetch_request(id, "late.fifo", sqs.url(), 30));
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["received_count"], 7);
  EXPECT_EQ(answer["ok"]["persisted_count"], 7);
  EXPECT_EQ(answer["ok"]["stop_reason"], "held_messages_block_further_receive");
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_GE(sqs.receives().size(), 3u);
  EXPECT_EQ(cached_count(id), "7");
  auto held = runner.events_named("held-messages-changed");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), (json{{"message_count", 7}, {"queue_count", 1}}));
}

TEST_F(FetchFromScriptedSqs, TextThatIsNotUtf8IsCachedWithReplacementCharacters) {
  // Raw bytes that are not UTF-8 in a body and an attribute, and an escaped lone surrogate.
  const std::string answer_text =
      std::string(R"({"Messages":[{"MessageId":"bad-1","ReceiptHandle":"rh-1","Body":"caf)") + "\xE9" +
      R"( au lait","Attributes":{"SentTimestamp":"1700000000000"},"MessageAttributes":{"origin":{"DataType":"String","StringValue":"M)" +
      "\xFC" + R"(nchen"}}},{"MessageId":"bad-2","ReceiptHandle":"rh-2","Body":"x\ud800y"}]})";
  ScriptedSqs sqs("bytes", 2, [&](int call, int) {
    if (call == 1) return StubResponse(200, answer_text, {{"Content-Type", "application/x-amz-json-1.0"}});
    return sqs_answer(json::object());
  });
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "bytes");
  auto answer = runner.call("fetch_messages", fetch_request(id, "bytes", sqs.url(), 10));
  ASSERT_TRUE(answer.contains("ok")) << answer;
  EXPECT_EQ(answer["ok"]["persisted_count"], 2) << answer;
  auto page = runner.call(
      "query_cached_messages",
      {{"request",
        {{"queue_id", id}, {"facet_filters", json::array()}, {"sort_direction", "desc"}, {"page_size", 50}}}});
  EXPECT_EQ(runner.finish(), 0);

  auto rows = query_sql(cache_db(), "SELECT message_id, body, message_attributes FROM messages ORDER BY message_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "caf\xEF\xBF\xBD au lait");
  EXPECT_NE(rows[0][2].find("M\xEF\xBF\xBDnchen"), std::string::npos) << rows[0][2];
  EXPECT_EQ(rows[1][1], "x\xEF\xBF\xBDy");
  ASSERT_TRUE(page.contains("ok")) << page;
  EXPECT_NE(page.dump().find("caf\xEF\xBF\xBD au lait"), std::string::npos) << page;
}

// ---- beside a clear, a purge and a release ----------------------------------------------------

// A scripted queue that answers every receive with fresh messages, numbered by `next`.
std::unique_ptr<ScriptedSqs> queue_of_fresh_messages(const std::string& name, std::atomic<int>& next) {
  return std::make_unique<ScriptedSqs>(
      name, 1000, [&next](int, int asked) { return sqs_answer(messages_from(next.fetch_add(asked), asked)); });
}

// Fetches 20 messages of `sqs` through `runner`, so that they are cached and held; gives the
// queue's id.
std::string fetch_twenty(CommandRunner& runner, const ScriptedSqs& sqs, const std::string& name) {
  const std::string id = ombrel::testing::listed_queue_id(runner, name);
  const json fetched = runner.call("fetch_messages", fetch_request(id, name, sqs.url(), 20));
  EXPECT_EQ(fetched.value("ok", json::object()).value("persisted_count", 0), 20) << fetched;
  return id;
}

// A fetch of a queue sent while its cache is being cleared (here while the clear releases its held
// messages, which SQS answers slowly) is stored after the clear's deletion: what it answers as
// stored is in the cache, and nothing it received is left hidden and uncached.
TEST_F(FetchFromScriptedSqs, AFetchSentWhileItsQueuesCacheIsClearedIsStoredAfterTheClear) {
  std::atomic<int> next{0};
  const auto queue = queue_of_fresh_messages("cleared", next);
  const ScriptedSqs& sqs = *queue;
  queue->script("AmazonSQS.ChangeMessageVisibilityBatch", every_visibility_changed(std::chrono::milliseconds(1500)));
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = fetch_twenty(runner, sqs, "cleared");

  SentCommands sent(runner);
  sent.send(800, "clear_queue_cache", {{"queueId", id}});
  ASSERT_TRUE(sqs.wait_for_call_of("AmazonSQS.ChangeMessageVisibilityBatch"));
  sent.send(801, "fetch_messages", fetch_request(id, "cleared", sqs.url(), 5));
  EXPECT_EQ(sent.answer_to(800), (json{{"ok", nullptr}}));
  const json fetched = sent.answer_to(801);
  ASSERT_TRUE(fetched.contains("ok")) << fetched;
  EXPECT_EQ(fetched["ok"]["persisted_count"], 5) << fetched;
  EXPECT_EQ(sent.order(), (std::vector<int>{800, 801})) << "the fetch runs once the clear has answered";
  EXPECT_EQ(runner.finish(), 0);

  EXPECT_EQ(cached_count(id), "5") << "what the fetch answered as stored is in the cache";
  auto held = runner.events_named("held-messages-changed");
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), (json{{"message_count", 5}, {"queue_count", 1}}));
}

// A fetch sent while local data is purged (here while the purge releases the held messages) waits
// for the purge, whose end forgets the connection: it is refused before it receives anything, so
// no message is left hidden in SQS that the store could not keep.
TEST_F(FetchFromScriptedSqs, AFetchSentWhileLocalDataIsPurgedReceivesNothing) {
  std::atomic<int> next{0};
  const auto queue = queue_of_fresh_messages("purged", next);
  const ScriptedSqs& sqs = *queue;
  queue->script("AmazonSQS.ChangeMessageVisibilityBatch", every_visibility_changed(std::chrono::milliseconds(1500)));
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = fetch_twenty(runner, sqs, "purged");
  const auto receives_before = sqs.receives().size();

  SentCommands sent(runner);
  sent.send(800, "purge_local_data");
  ASSERT_TRUE(sqs.wait_for_call_of("AmazonSQS.ChangeMessageVisibilityBatch"));
  sent.send(801, "fetch_messages", fetch_request(id, "purged", sqs.url(), 5));
  const json purged = sent.answer_to(800);
  EXPECT_TRUE(purged.contains("ok")) << purged;
  const json fetched = sent.answer_to(801);
  EXPECT_TRUE(fetched.contains("err")) << fetched;
  EXPECT_EQ(sqs.receives().size(), receives_before) << "nothing was received after the purge began";
  EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 0}, {"queue_count", 0}}));
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(scalar_sql(cache_db(), "SELECT count(*) FROM messages"), "0");
}

// A fetch, a clear and a fetch of one queue written back to back take effect in that order: the
// clear stops the fetch written before it, and the one written after it stores its messages after
// the clear. They are written while an earlier clear of the queue releases its held messages, which
// SQS answers only once they have arrived: the first fetch registers only once that clear has ended,
// long after the second clear would have begun had it not waited for the fetch.
TEST_F(FetchFromScriptedSqs, AClearAndAFetchWrittenBackToBackTakeEffectInThatOrder) {
  std::atomic<int> next{0};
  const auto queue = queue_of_fresh_messages("in-order", next);
  const ScriptedSqs& sqs = *queue;
  std::atomic<bool> held_back{false};
  queue->script("AmazonSQS.ChangeMessageVisibilityBatch", [&held_back](const json& input) {
    StubResponse response = every_visibility_changed(std::chrono::milliseconds(0))(input);
    response.hold_while = [&held_back] { return held_back.load(); };
    return response;
  });
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = fetch_twenty(runner, sqs, "in-order");
  const json fetch = fetch_request(id, "in-order", sqs.url(), 5);

  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    SentCommands sent(runner);
    const auto releases_before = sqs.calls_of("AmazonSQS.ChangeMessageVisibilityBatch").size();
    held_back = true;
    sent.send(1, "clear_queue_cache", {{"queueId", id}});
    for (int waited = 0; sqs.calls_of("AmazonSQS.ChangeMessageVisibilityBatch").size() == releases_before && waited < 500;
         ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(sqs.calls_of("AmazonSQS.ChangeMessageVisibilityBatch").size(), releases_before) << "the clear is releasing";
    send_in_one_write(runner, {{2, "fetch_messages", fetch},
                               {3, "clear_queue_cache", {{"queueId", id}}},
                               {4, "fetch_messages", fetch},
                               {5, "get_release_status", json::object()}});
    // Answered at once: the commands written before it have reached the core.
    EXPECT_TRUE(sent.answer_to(5).contains("ok"));
    held_back = false;
    EXPECT_EQ(sent.answer_to(1), (json{{"ok", nullptr}}));
    const json before = sent.answer_to(2);
    EXPECT_TRUE(before.contains("ok")) << "each fetch registers in its turn: " << before;
    EXPECT_EQ(sent.answer_to(3), (json{{"ok", nullptr}}));
    const json after = sent.answer_to(4);
    ASSERT_TRUE(after.contains("ok")) << after;
    EXPECT_EQ(after["ok"]["stop_reason"], "requested_count_reached") << after;
    EXPECT_EQ(after["ok"]["persisted_count"], 5) << after;
    EXPECT_EQ(cached_count(id), "5") << "the fetch before the clear left nothing, the one after it its five";
    EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 5}, {"queue_count", 1}}));
  }
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(receipts_given_back(sqs).size(), static_cast<std::size_t>(next.load() - 5))
      << "every message received but the last fetch's was given back";
}

// A fetch that waited for a clear of its queue (here while the clear releases the queue's held
// messages, which SQS holds back until the test lets it answer), then a quit: the quit has begun
// before the clear ends, so the fetch is refused instead of receiving messages that no release
// would give back; so is a tail of the queue started after it. A tail of another queue shows when
// the quit has begun: the quit stops it.
TEST_F(FetchFromScriptedSqs, AFetchWaitingForAClearIsRefusedOnceTheProgramQuits) {
  std::atomic<int> next{0};
  // A tail asks for one message at a time; it gets none.
  ScriptedSqs sqs("quitting", 1000, [&](int, int asked) {
    if (asked == 1) return sqs_answer(json::object());
    return sqs_answer(messages_from(next.fetch_add(asked), asked));
  });
  std::atomic<bool> held_back{true};
  sqs.script("AmazonSQS.ChangeMessageVisibilityBatch", [&held_back](const json& input) {
    StubResponse response = every_visibility_changed(std::chrono::milliseconds(0))(input);
    response.hold_while = [&held_back] { return held_back.load(); };
    return response;
  });
  // Another queue of the endpoint, for the watching tail: a tail starts only on a listed queue.
  const std::string watcher_url = "http://127.0.0.1/000000000000/watcher";
  sqs.script("AmazonSQS.ListQueues", [&](const json&) {
    return sqs_answer({{"QueueUrls", {sqs.url(), watcher_url}}});
  });
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = fetch_twenty(runner, sqs, "quitting");
  const std::string watcher_id = queue_id(runner, "watcher");
  const json watcher = {{"request",
                         {{"queue_id", watcher_id},
                          {"queue_name", "watcher"},
                          {"queue_url", watcher_url},
                          {"region", "us-east-1"},
                          {"active", true}}}};
  ASSERT_EQ(runner.call("toggle_live_tail", watcher), (json{{"ok", true}}));

  SentCommands sent(runner);
  sent.send(800, "clear_queue_cache", {{"queueId", id}});
  ASSERT_TRUE(sqs.wait_for_call_of("AmazonSQS.ChangeMessageVisibilityBatch"));
  const auto fetched_before = next.load();
  sent.send(801, "fetch_messages", fetch_request(id, "quitting", sqs.url(), 5));
  sent.send(802, "quit_app");
  // A tail of the cleared queue, started after the fetch, waits for the clear as well.
  json tail = watcher;
  tail["request"]["queue_id"] = id;
  tail["request"]["queue_name"] = "quitting";
  tail["request"]["queue_url"] = sqs.url();
  sent.send(803, "toggle_live_tail", tail);
  const auto stopped = runner.wait_for_event("live-tail-stopped", std::chrono::seconds(10));
  ASSERT_TRUE(stopped.has_value()) << "the quit stops the tail";
  EXPECT_EQ((*stopped)["queue_id"], watcher_id);
  held_back = false;

  EXPECT_EQ(sent.answer_to(800), (json{{"ok", nullptr}}));
  const json fetched = sent.answer_to(801);
  EXPECT_TRUE(fetched.contains("err")) << fetched;
  const json tailed = sent.answer_to(803);
  EXPECT_TRUE(tailed.contains("err")) << tailed;
  EXPECT_EQ(next.load(), fetched_before) << "nothing was received once the quit had begun";
  EXPECT_EQ(runner.finish(), 0);
  std::size_t released = 0;
  for (const auto& call : sqs.calls_of("AmazonSQS.ChangeMessageVisibilityBatch")) released += call["Entries"].size();
  EXPECT_EQ(released, 20u) << "every message received was given back";
}

// A cancel written right after a fetch that waits for a clear of its queue (here while the clear
// releases the queue's held messages, which SQS holds back until the cancel has been answered) acts
// on that fetch, though it has not begun: the cancel answers true, and the fetch, once the clear
// has ended, ends as cancelled having received nothing. A cancel written before a fetch leaves it
// alone.
TEST_F(FetchFromScriptedSqs, ACancelWrittenAfterAFetchWaitingForAClearCancelsIt) {
  std::atomic<int> next{0};
  const auto queue = queue_of_fresh_messages("cancelled", next);
  const ScriptedSqs& sqs = *queue;
  std::atomic<bool> held_back{true};
  queue->script("AmazonSQS.ChangeMessageVisibilityBatch", [&held_back](const json& input) {
    StubResponse response = every_visibility_changed(std::chrono::milliseconds(0))(input);
    response.hold_while = [&held_back] { return held_back.load(); };
    return response;
  });
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = fetch_twenty(runner, sqs, "cancelled");
  const json cancel = {{"request", {{"queue_url", sqs.url()}}}};

  SentCommands sent(runner);
  const auto fetched_before = next.load();
  sent.send(800, "clear_queue_cache", {{"queueId", id}});
  sent.send(801, "fetch_messages", fetch_request(id, "cancelled", sqs.url(), 5));
  sent.send(802, "cancel_fetch_messages", cancel);
  const json cancelled = sent.answer_to(802);
  held_back = false;
  EXPECT_EQ(cancelled, (json{{"ok", true}}));
  EXPECT_EQ(sent.answer_to(800), (json{{"ok", nullptr}}));
  EXPECT_EQ(sent.answer_to(801), (json{{"ok",
                                        {{"requested_count", 5},
                                         {"received_count", 0},
                                         {"persisted_count", 0},
                                         {"payload_bytes_received", 0},
                                         {"stop_reason", "cancelled"},
                                         {"error", nullptr}}}}));
  EXPECT_EQ(next.load(), fetched_before) << "nothing was received after the cancel";

  sent.send(803, "cancel_fetch_messages", cancel);
  sent.send(804, "fetch_messages", fetch_request(id, "cancelled", sqs.url(), 5));
  EXPECT_EQ(sent.answer_to(803), (json{{"ok", false}}));
  const json later = sent.answer_to(804);
  EXPECT_EQ(later.value("ok", json::object()).value("persisted_count", 0), 5) << later;
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_EQ(cached_count(id), "5");
}

// "release_held_messages" answers null only when every held message is back in its queue or can
// never be returned (its message or queue gone); otherwise it says how many stay hidden, and until
// when (the log says why). Each entry is sent under its place in the batch, whatever its message
// id, and counted by its own answer.
TEST_F(FetchFromScriptedSqs, AReleaseThatCouldNotReturnEveryHeldMessageSaysHowManyStayHidden) {
  struct Case {
    const char* name;
    std::optional<ScriptedSqs::Answer> visibility;  // none: SQS refuses the call
    std::optional<std::string> answer;              // none: null; else the start of the refusal's text
    std::optional<std::string> answer_again;        // of a second release
  };
  // SQS refuses the entries of the messages m-0 to m-2 (known by their receipts) as `refusal` says,
  // and takes the others back.
  const auto refusing_three = [](json refusal) {
    return [refusal](const json& input) {
      json changed = json::array();
      json refused = json::array();
      for (const auto& entry : input["Entries"]) {
        const std::string receipt = entry["ReceiptHandle"];
        if (receipt == "rh-m-0" || receipt == "rh-m-1" || receipt == "rh-m-2") {
          json failed = refusal;
          if (!failed.contains("Id")) failed["Id"] = entry["Id"];
          refused.push_back(failed);
        } else {
          changed.push_back({{"Id", entry["Id"]}});
        }
      }
      return sqs_answer({{"Successful", changed}, {"Failed", refused}});
    };
  };
  const auto queue_gone = [](const std::string& body, std::optional<std::string> query_error) {
    return [body, query_error](const json&) {
      StubResponse response(400, body, {{"Content-Type", "application/x-amz-json-1.0"}});
      if (query_error) response.headers.emplace_back("x-amzn-query-error", *query_error);
      return response;
    };
  };
  const std::string stay_hidden =
      " held messages could not be returned to their queues; they stay hidden until their visibility timeout ends, "
      "at the latest ";
  const Case cases[] = {
      {"every one returned", every_visibility_changed(std::chrono::milliseconds(0)), std::nullopt, std::nullopt},
      {"three deleted by another client",
       refusing_three({{"Code", "ReceiptHandleIsInvalid"}, {"Message", "gone"}, {"SenderFault", true}}), std::nullopt,
       std::nullopt},
      {"three refused for now", refusing_three({{"Code", "InternalError"}, {"SenderFault", false}}),
       "3 of 20" + stay_hidden, "3 of 3" + stay_hidden},
      {"three answered with an Id that is not text", refusing_three({{"Id", 7}, {"Code", "InternalError"}}),
       "3 of 20" + stay_hidden, "3 of 3" + stay_hidden},
      {"the call refused", std::nullopt, "20 of 20" + stay_hidden, "20 of 20" + stay_hidden},
      {"the queue deleted by another client",
       queue_gone(R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist","message":"The specified queue does not exist."})",
                  "AWS.SimpleQueueService.NonExistentQueue;Sender"),
       std::nullopt, std::nullopt},
      {"the queue deleted, said of each entry",
       refusing_three({{"Code", "AWS.SimpleQueueService.NonExistentQueue"}, {"SenderFault", false}}), std::nullopt,
       std::nullopt},
      {"the queue deleted, said of each entry in the JSON protocol's words",
       refusing_three({{"Code", "QueueDoesNotExist"}, {"SenderFault", false}}), std::nullopt, std::nullopt},
      {"the queue deleted, said in the JSON protocol's words alone",
       queue_gone(R"({"__type":"com.amazonaws.sqs#QueueDoesNotExist"})", std::nullopt), std::nullopt, std::nullopt},
  };
  const auto check = [](const json& answer, const std::optional<std::string>& expected) {
    if (!expected) {
      EXPECT_EQ(answer, (json{{"ok", nullptr}}));
      return;
    }
    const std::string text = answer.value("err", json::object()).value("AwsSdk", json::object()).value("message", "");
    EXPECT_EQ(text.substr(0, expected->size()), *expected) << answer;
    // The deadline, then what the endpoint answered.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(at the latest \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\. The endpoint answered: \S.*$)")))
        << answer;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::atomic<int> next{0};
    const auto queue = queue_of_fresh_messages("released", next);
    if (c.visibility) queue->script("AmazonSQS.ChangeMessageVisibilityBatch", *c.visibility);
    ombrel::testing::save_compatible_connection(dir.path(), queue->endpoint());
    CommandRunner runner(dir.path());
    fetch_twenty(runner, *queue, "released");
    check(runner.call("release_held_messages"), c.answer);
    check(runner.call("release_held_messages"), c.answer_again);
    EXPECT_EQ(runner.finish(), 0);
  }
}

// An endpoint that gives the messages it hands out no id (an empty MessageId): each one is held by
// its own receipt, so the held count is every message received, and a release gives every one back.
TEST_F(FetchFromScriptedSqs, MessagesWithoutAnIdAreEachHeldAndReleased) {
  ScriptedSqs sqs("nameless", 4, [](int, int asked) {
    json list = json::array();
    for (int i = 0; i < asked; ++i) {
      json message = stub_message("", "body-" + std::to_string(i));
      message["ReceiptHandle"] = "rh-nameless-" + std::to_string(i);
      list.push_back(message);
    }
    return sqs_answer({{"Messages", list}});
  });
  sqs.script("AmazonSQS.ChangeMessageVisibilityBatch", every_visibility_changed(std::chrono::milliseconds(0)));
  connect_to(sqs.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = queue_id(runner, "nameless");
  const json fetched = runner.call("fetch_messages", fetch_request(id, "nameless", sqs.url(), 4));
  ASSERT_EQ(fetched.value("ok", json::object()).value("received_count", 0), 4) << fetched;
  EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 4}, {"queue_count", 1}}));
  EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 0}, {"queue_count", 0}}));
  EXPECT_EQ(runner.finish(), 0);
  std::vector<std::string> returned;
  for (const auto& call : sqs.calls_of("AmazonSQS.ChangeMessageVisibilityBatch")) {
    for (const auto& entry : call["Entries"]) returned.push_back(entry["ReceiptHandle"]);
  }
  std::sort(returned.begin(), returned.end());
  EXPECT_EQ(returned,
            (std::vector<std::string>{"rh-nameless-0", "rh-nameless-1", "rh-nameless-2", "rh-nameless-3"}));
}

// Messages received through a connection that is then replaced (its server down meanwhile) are
// never sent to the new connection's endpoint: they are forgotten, and the new connection's
// releases answer null.
TEST_F(FetchFromScriptedSqs, HeldMessagesOfAReplacedConnectionAreNeverSentToTheNewOne) {
  std::atomic<int> next{0};
  auto first = queue_of_fresh_messages("released", next);
  std::atomic<int> next_of_second{100};
  const auto second = queue_of_fresh_messages("other", next_of_second);
  second->script("AmazonSQS.ChangeMessageVisibilityBatch", every_visibility_changed(std::chrono::milliseconds(0)));
  connect_to(first->endpoint());
  CommandRunner runner(dir_.path());
  fetch_twenty(runner, *first, "released");
  first.reset();

  const json second_choice = {{"target", "aws_compatible"},    {"endpoint_url", second->endpoint()},
                              {"region", "us-east-1"},         {"access_key_id", "test"},
                              {"secret_access_key", "secret"}, {"preset", nullptr}};
  const json saved = runner.call("set_aws_credentials", {{"awsConfig", second_choice}});
  EXPECT_TRUE(saved.contains("ok")) << saved;
  EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 0}, {"queue_count", 0}}));
  EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_TRUE(second->calls_of("AmazonSQS.ChangeMessageVisibilityBatch").empty())
      << "no receipt of the first connection reached the second";
}

// Two servers that name a queue by one URL (two LocalStacks write the same host into their URLs).
// The URL's row stays with the connection that listed it: the second server's listing gets a row
// of its own, each row takes only its own server's messages, the first's staged delete is never
// sent to the second, and the first's row, with its messages and staged action, is the first's
// again when it lists anew. Until a connection has listed the URL, every command that names the
// other's row or the URL through it is refused as a fetch is, and reads nothing into that row; so
// is a fetch or a tail that names a row with a URL the row does not hold.
TEST_F(FetchFromScriptedSqs, TwoServersNamingAQueueByOneUrlKeepARowEach) {
  std::atomic<int> next_of_first{0};
  std::atomic<int> next_of_second{100};
  // The first server's messages point at an S3 payload, for the manual retrieval below.
  ScriptedSqs first("twin", 5, [&](int, int asked) {
    json list = json::array();
    for (int i = 0; i < asked; ++i) {
      list.push_back(stub_message("m-" + std::to_string(next_of_first.fetch_add(1)), pointer_body("k1")));
    }
    return sqs_answer({{"Messages", list}});
  });
  ScriptedSqs second("twin", 5,
                     [&](int, int asked) { return sqs_answer(messages_from(next_of_second.fetch_add(asked), asked)); });
  ASSERT_EQ(first.url(), second.url());
  const std::string url = first.url();
  for (auto* sqs : {&first, &second}) {
    sqs->script("AmazonSQS.ChangeMessageVisibilityBatch", every_visibility_changed(std::chrono::milliseconds(0)));
  }
  const auto choice_of = [](const ScriptedSqs& sqs) {
    return json{{"awsConfig",
                 {{"target", "aws_compatible"},
                  {"endpoint_url", sqs.endpoint()},
                  {"region", "us-east-1"},
                  {"access_key_id", "test"},
                  {"secret_access_key", "secret"},
                  {"preset", nullptr}}}};
  };
  const auto cached_ids = [&](const std::string& id) {
    return query_sql(cache_db(), "SELECT message_id FROM messages WHERE queue_id = '" + id + "' ORDER BY message_id");
  };
  using Rows = std::vector<std::vector<std::string>>;
  connect_to(first.endpoint());
  CommandRunner runner(dir_.path());
  const std::string first_id = queue_id(runner, "twin");
  ASSERT_EQ(runner.call("fetch_messages", fetch_request(first_id, "twin", url, 3)).value("ok", json::object())
                .value("persisted_count", 0),
            3);
  const json staged = runner.call("upsert_staged_action", {{"request",
                                                            {{"queue_id", first_id},
                                                             {"queue_name", "twin"},
                                                             {"queue_url", url},
                                                             {"queue_region", "us-east-1"},
                                                             {"message_id", "m-0"},
                                                             {"action_type", "delete"},
                                                             {"delete_original", false}}}});
  ASSERT_TRUE(staged.contains("ok")) << staged;
  ASSERT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(runner.call("set_aws_credentials", choice_of(second)).contains("ok"));

  // Through the second connection, before it listed the URL.
  const json refused = {{"err", {{"QueueNotFound", {{"queue_name", "twin"}}}}}};
  struct Case {
    const char* command;
    json args;
    json answer;
  };
  const std::vector<Case> cases = {
      {"fetch_messages", fetch_request(first_id, "twin", url, 3), refused},
      {"toggle_live_tail",
       {{"request",
         {{"queue_id", first_id},
          {"queue_name", "twin"},
          {"queue_url", url},
          {"region", "us-east-1"},
          {"active", true}}}},
       refused},
      {"get_queue_details", {{"queueUrl", url}, {"region", "us-east-1"}}, refused},
      {"list_dead_letter_source_queues", {{"queueUrl", url}, {"region", "us-east-1"}}, refused},
      {"retrieve_message_payload",
       {{"request", {{"queue_id", first_id}, {"message_id", "m-0"}, {"region", "us-east-1"}}}},
       refused},
      {"publish_staged_actions", {{"request", {{"queue_id", first_id}}}}, refused},
      {"list_message_move_tasks",
       {{"request", {{"source_queue_id", first_id}}}},
       {{"err", {{"QueueNotFound", {{"queue_name", first_id}}}}}}},
      {"hydrate_queue_summaries",
       {{"region", "us-east-1"}, {"queueUrls", {url}}, {"queueLoadSession", "s"}},
       {{"ok", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(runner.call(c.command, c.args), c.answer) << c.command;
  runner.read_events_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(runner.events_named("queue-summary-update").empty()) << "the second's summary read into the first's row";
  EXPECT_EQ(scalar_sql(cache_db(), "SELECT count(*) FROM queues WHERE approximate_message_count IS NOT NULL"), "0");
  EXPECT_EQ(cached_ids(first_id), (Rows{{"m-0"}, {"m-1"}, {"m-2"}}));

  // Listed by the second connection: a row of its own.
  const std::string second_id = queue_id(runner, "twin");
  EXPECT_NE(second_id, first_id);
  ASSERT_EQ(runner.call("fetch_messages", fetch_request(second_id, "twin", url, 3)).value("ok", json::object())
                .value("persisted_count", 0),
            3);
  EXPECT_EQ(runner.call("fetch_messages", fetch_request(first_id, "twin", url, 3)), refused);
  EXPECT_EQ(runner.call("publish_staged_actions", {{"request", {{"queue_id", first_id}}}}), refused);
  // A row named with a URL it does not hold takes nothing from that URL either.
  const std::string other_url = "http://127.0.0.1/000000000000/other";
  EXPECT_EQ(runner.call("fetch_messages", fetch_request(second_id, "twin", other_url, 3)), refused);
  EXPECT_EQ(runner.call("toggle_live_tail", {{"request",
                                              {{"queue_id", second_id},
                                               {"queue_name", "twin"},
                                               {"queue_url", other_url},
                                               {"region", "us-east-1"},
                                               {"active", true}}}}),
            refused);
  const json details = runner.call("get_queue_details", {{"queueUrl", url}, {"region", "us-east-1"}});
  EXPECT_EQ(details.value("ok", json::object()).value("id", ""), second_id) << details;
  EXPECT_EQ(cached_ids(second_id), (Rows{{"m-100"}, {"m-101"}, {"m-102"}}));
  EXPECT_EQ(cached_ids(first_id), (Rows{{"m-0"}, {"m-1"}, {"m-2"}}));
  EXPECT_TRUE(second.calls_of("AmazonSQS.DeleteMessage").empty());
  EXPECT_TRUE(second.calls_of("AmazonSQS.DeleteMessageBatch").empty());
  ASSERT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));

  // Back on the first server: its row, with its messages and staged action, is its own again.
  ASSERT_TRUE(runner.call("set_aws_credentials", choice_of(first)).contains("ok"));
  EXPECT_EQ(queue_id(runner, "twin"), first_id);
  EXPECT_EQ(scalar_sql(cache_db(), "SELECT count(*) FROM staged_actions WHERE queue_id = '" + first_id + "'"), "1");
  EXPECT_EQ(runner.call("fetch_messages", fetch_request(second_id, "twin", url, 3)), refused);
  ASSERT_EQ(runner.call("fetch_messages", fetch_request(first_id, "twin", url, 3)).value("ok", json::object())
                .value("persisted_count", 0),
            3);
  EXPECT_EQ(cached_ids(first_id), (Rows{{"m-0"}, {"m-1"}, {"m-2"}, {"m-3"}, {"m-4"}, {"m-5"}}));
  EXPECT_EQ(cached_ids(second_id), (Rows{{"m-100"}, {"m-101"}, {"m-102"}}));
  ASSERT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.finish(), 0);
}

// A fetch sent while a connection change releases the former connection's held messages waits for
// the change, then runs on the new connection (here refused: its endpoint went down after the
// change was proved). Nothing is received through the connection being left once it has been
// released, and the new connection's releases, which cannot even build a service, never count
// receipts of the one it replaced as staying hidden.
TEST_F(FetchFromScriptedSqs, AFetchSentDuringAConnectionChangeWaitsForItAndRunsOnTheNewConnection) {
  std::atomic<int> next{0};
  std::atomic<int> receive_delay_ms{0};
  ScriptedSqs first("left", 1000, [&](int, int asked) {
    return sqs_answer(messages_from(next.fetch_add(asked), asked), std::chrono::milliseconds(receive_delay_ms.load()));
  });
  first.script("AmazonSQS.ChangeMessageVisibilityBatch", every_visibility_changed(std::chrono::milliseconds(1500)));
  std::atomic<int> next_of_second{100};
  auto second = queue_of_fresh_messages("taken", next_of_second);
  second->script("AmazonSQS.ChangeMessageVisibilityBatch", every_visibility_changed(std::chrono::milliseconds(0)));
  // The change proves the new connection with one listing; from then on its endpoint is down.
  std::atomic<int> listings{0};
  second->script("AmazonSQS.ListQueues", [&](const json&) {
    if (listings.fetch_add(1) == 0) return sqs_answer({{"QueueUrls", json::array()}});
    return StubResponse(500, R"({"__type":"InternalError","message":"down"})",
                        {{"Content-Type", "application/x-amz-json-1.0"}});
  });
  connect_to(first.endpoint());
  CommandRunner runner(dir_.path());
  const std::string id = ombrel::testing::listed_queue_id(runner, "left");
  const json fetched_first = runner.call("fetch_messages", fetch_request(id, "left", first.url(), 3));
  ASSERT_EQ(fetched_first.value("ok", json::object()).value("persisted_count", 0), 3) << fetched_first;
  const auto receives_before = first.receives().size();
  receive_delay_ms = 3000;

  const json second_choice = {{"target", "aws_compatible"},    {"endpoint_url", second->endpoint()},
                              {"region", "us-east-1"},         {"access_key_id", "test"},
                              {"secret_access_key", "secret"}, {"preset", nullptr}};
  SentCommands sent(runner);
  sent.send(800, "set_aws_credentials", {{"awsConfig", second_choice}});
  ASSERT_TRUE(first.wait_for_call_of("AmazonSQS.ChangeMessageVisibilityBatch"));
  sent.send(801, "fetch_messages", fetch_request(id, "left", first.url(), 5));
  const json saved = sent.answer_to(800);
  EXPECT_TRUE(saved.contains("ok")) << saved;
  const json fetched = sent.answer_to(801);
  EXPECT_TRUE(fetched.contains("err")) << "the new connection's endpoint is down: " << fetched;
  EXPECT_EQ(first.receives().size(), receives_before) << "nothing received through the connection left";
  EXPECT_EQ(runner.call("get_release_status")["ok"]["held"], (json{{"message_count", 0}, {"queue_count", 0}}));
  EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.call("release_held_messages"), (json{{"ok", nullptr}}));
  EXPECT_EQ(runner.finish(), 0);
  EXPECT_TRUE(second->calls_of("AmazonSQS.ChangeMessageVisibilityBatch").empty());
}

}  // namespace
