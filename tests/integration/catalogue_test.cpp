// The connection, queue catalogue, identity and redrive commands through ombrel-cmd against the
// emulator, in a throw-away data folder and a private Secret Service (the test runs under
// with_keyring.sh); what the commands store is read back from preferences.json and cache.db, and
// what they do to the queues from the emulator itself.
#include "command_runner.hpp"
#include "emulator_queues.hpp"

#include "testing/store_fixture.hpp"
#include "testing/aws_calls.hpp"
#include "aws/sqs.hpp"
#include "testing/emulator.hpp"
#include "testing/http_stub.hpp"
#include "testing/paths.hpp"
#include "testing/silent_secret_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using ombrel::testing::read_file;

using nlohmann::json;
using ombrel::database::testing::query_sql;
using ombrel::testing::CommandRunner;
using ombrel::testing::TempDir;
namespace aws = ombrel::aws;

namespace {

json compatible(const std::string& endpoint, bool localstack) {
  return {{"target", "aws_compatible"},
          {"endpoint_url", endpoint},
          {"region", "us-east-1"},
          {"access_key_id", "test"},
          {"secret_access_key", "test-secret"},
          {"preset", localstack ? json("localstack") : json(nullptr)}};
}

// The answer of "set_aws_credentials" for a choice that holds for this run only, and why.
json session_only(const std::string& reason, bool saved_stays = false) {
  return {{"ok", {{"reason", reason}, {"saved_connection_stays", saved_stays}}}};
}
const std::string kNotRemembered = "custom endpoints are not remembered";

bool is_uuid_v4(const std::string& text) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, form);
}

class CatalogueCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = std::make_unique<ombrel::testing::Emulator>(); }
  static void TearDownTestSuite() { emulator_.reset(); }

  void SetUp() override {
    // No AWS call of these tests may leave the loopback; the private keyring's bus stays.
    ombrel::testing::isolate_from_the_machine(dir_.path(), true);
    queues_ = std::make_unique<ombrel::testing::EmulatorQueues>(emulator_->url());
  }

  json sqs(const std::string& operation, json body) { return queues_->call(operation, std::move(body)); }
  std::string create_queue(const std::string& name, json attributes = json::object()) {
    return queues_->create_queue(name, std::move(attributes));
  }
  std::string queue_arn(const std::string& url) { return queues_->queue_arn(url); }
  json receive(const std::string& url, int visibility) { return queues_->receive(url, visibility); }

  void connect(CommandRunner& runner) {
    auto saved = runner.call("set_aws_credentials", {{"awsConfig", compatible(emulator_->url(), false)}});
    ASSERT_EQ(saved, session_only(kNotRemembered));
  }

  static std::unique_ptr<ombrel::testing::Emulator> emulator_;
  TempDir dir_;
  std::unique_ptr<ombrel::testing::EmulatorQueues> queues_;
};

std::unique_ptr<ombrel::testing::Emulator> CatalogueCommands::emulator_;

TEST_F(CatalogueCommands, ConnectionIsProvedBeforeItIsSavedAndKeptByTheSavingRule) {
  const auto preferences = dir_.path() / "preferences.json";
  {
    CommandRunner runner(dir_.path());
    EXPECT_EQ(runner.call("get_credential_preferences"),
              json::parse(R"({"ok":{"saved_config":null,"last_used_profile":null}})"));
    EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", nullptr}}));

    EXPECT_EQ(runner.call("test_aws_connection_with_config", {{"awsConfig", compatible(emulator_->url(), false)}}),
              (json{{"ok", true}}));
    EXPECT_EQ(runner.call("test_aws_connection_with_config", {{"awsConfig", compatible("http://127.0.0.1:1", false)}}),
              (json{{"ok", false}}));
    EXPECT_FALSE(std::filesystem::exists(preferences)) << "a check stores nothing";

    auto refused = runner.call("set_aws_credentials", {{"awsConfig", compatible("http://127.0.0.1:1", true)}});
    EXPECT_EQ(refused, json::parse(R"({"err":{"AwsSdk":{"message":"Invalid AWS credentials"}}})"));
    EXPECT_FALSE(std::filesystem::exists(preferences));
    EXPECT_TRUE(runner.events_named("release-progress").empty()) << "nothing released for a refused choice";
    EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", nullptr}}));

    // The emulator with the local-emulator preset: saved whole, its secret in the Secret Service.
    const json localstack = compatible(emulator_->url(), true);
    EXPECT_EQ(runner.call("set_aws_credentials", {{"awsConfig", localstack}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(runner.events_named("release-progress").size(), 1u);
    const auto file = json::parse(read_file(preferences));
    EXPECT_EQ(file["saved_config"]["preset"], "localstack");
    EXPECT_FALSE(file["saved_config"].contains("secret_access_key")) << read_file(preferences);
    EXPECT_EQ(read_file(preferences).find("test-secret"), std::string::npos);
    EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", localstack}}));
    EXPECT_EQ(runner.call("test_aws_connection", {{"region", "us-east-1"}}), (json{{"ok", true}}));
    EXPECT_EQ(runner.finish(), 0);
  }
  {
    // The next start reads the choice back whole.
    CommandRunner runner(dir_.path());
    EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", compatible(emulator_->url(), true)}}));

    // Without the preset the choice holds for this run only, and the answer says so.
    const json other = compatible(emulator_->url(), false);
    EXPECT_EQ(runner.call("set_aws_credentials", {{"awsConfig", other}}), session_only(kNotRemembered));
    EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", other}}));
    EXPECT_EQ(runner.call("get_credential_preferences"),
              json::parse(R"({"ok":{"saved_config":null,"last_used_profile":null}})"));
    EXPECT_EQ(json::parse(read_file(preferences))["saved_config"], nullptr);
    EXPECT_EQ(runner.finish(), 0);
  }
}

TEST_F(CatalogueCommands, ProfilesComeFromTheSharedFiles) {
  { std::ofstream(dir_.path() / "home" / "no-config") << "[profile dev]\nregion = eu-west-1\noutput = json\n"; }
  CommandRunner runner(dir_.path());
  EXPECT_EQ(runner.call("list_aws_profiles"),
            json::parse(R"({"ok":[{"name":"default","region":"us-east-1","output":null},)"
                        R"({"name":"dev","region":"eu-west-1","output":"json"}]})"));
}

TEST_F(CatalogueCommands, QueuesAreListedWithStableIdsAndHydrated) {
  const auto dlq = create_queue("orders-dlq");
  const auto orders = create_queue(
      "orders", {{"RedrivePolicy", json{{"deadLetterTargetArn", queue_arn(dlq)}, {"maxReceiveCount", 1}}.dump()}});
  const auto jobs = create_queue("jobs.fifo", {{"FifoQueue", "true"}});
  CommandRunner runner(dir_.path());
  connect(runner);

  auto listed = runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}});
  ASSERT_TRUE(listed.contains("ok")) << listed;
  std::map<std::string, json> by_name;
  for (const auto& queue : listed["ok"]) by_name[queue["name"]] = queue;
  ASSERT_GE(by_name.size(), 3u) << listed;
  const std::map<std::string, std::pair<std::string, std::string>> expected{
      {"orders-dlq", {dlq, "Standard"}}, {"orders", {orders, "Standard"}}, {"jobs.fifo", {jobs, "FIFO"}}};
  for (const auto& [name, url_and_type] : expected) {
    const json& queue = by_name[name];
    EXPECT_EQ(queue.size(), 20u);
    EXPECT_EQ(queue["url"], url_and_type.first);
    EXPECT_EQ(queue["queue_type"], url_and_type.second);
    EXPECT_EQ(queue["region"], "us-east-1");
    EXPECT_TRUE(is_uuid_v4(queue["id"])) << queue["id"];
    EXPECT_EQ(queue["queue_arn"], nullptr) << "a listing carries no attributes";
  }
  auto again = runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}});
  for (const auto& queue : again["ok"]) EXPECT_EQ(queue["id"], by_name[queue["name"]]["id"]) << queue["name"];

  const std::vector<std::string> urls{orders, dlq, jobs};
  runner.events.clear();
  EXPECT_EQ(runner.call("hydrate_queue_summaries",
                        {{"region", "us-east-1"}, {"queueUrls", urls}, {"queueLoadSession", "session-1"}}),
            (json{{"ok", nullptr}}));
  auto updates = runner.events_named("queue-summary-update");
  ASSERT_EQ(updates.size(), 3u);
  std::map<std::string, json> summaries;
  for (const auto& update : updates) {
    EXPECT_EQ(update["queue_load_session"], "session-1");
    EXPECT_EQ(update["error"], nullptr);
    summaries[update["queue_url"]] = update["summary"];
  }
  EXPECT_EQ(summaries[orders]["id"], by_name["orders"]["id"]);
  EXPECT_EQ(summaries[orders]["dead_letter_queue"], "orders-dlq");
  EXPECT_EQ(summaries[orders]["queue_arn"], queue_arn(orders));
  EXPECT_NE(summaries[orders]["redrive_policy_json"], nullptr);
  const auto db = dir_.path() / "cache.db";
  EXPECT_EQ(query_sql(db, "SELECT dead_letter_queue, queue_arn, approximate_message_count FROM queues WHERE url = '" +
                              orders + "'"),
            (std::vector<std::vector<std::string>>{{"orders-dlq", queue_arn(orders), "0"}}));

  // Details: the live record under the same id; the row keeps the nine fields, not the live-only ones.
  auto details = runner.call("get_queue_details", {{"queueUrl", orders}, {"region", "us-east-1"}});
  ASSERT_TRUE(details.contains("ok")) << details;
  EXPECT_EQ(details["ok"]["id"], by_name["orders"]["id"]);
  EXPECT_TRUE(details["ok"]["max_message_size"].is_number_integer()) << details;
  EXPECT_EQ(runner.call("list_dead_letter_source_queues", {{"queueUrl", dlq}, {"region", "us-east-1"}}),
            (json{{"ok", {orders}}}));
  EXPECT_EQ(runner.call("list_dead_letter_source_queues", {{"queueUrl", jobs}, {"region", "us-east-1"}}),
            (json{{"ok", json::array()}}));

  // A listed queue that is deleted afterwards: its event carries the failure.
  sqs("DeleteQueue", {{"QueueUrl", jobs}});
  runner.events.clear();
  runner.call("hydrate_queue_summaries", {{"region", "us-east-1"}, {"queueUrls", {jobs}}, {"queueLoadSession", "s2"}});
  updates = runner.events_named("queue-summary-update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["summary"], nullptr);
  EXPECT_EQ(updates[0]["error_detail"]["AwsCall"]["operation"], "sqs:GetQueueAttributes");
  EXPECT_EQ(updates[0]["error_detail"]["AwsCall"]["kind"], "not_found");
  EXPECT_TRUE(updates[0]["error"].get<std::string>().starts_with("sqs:GetQueueAttributes failed for " + jobs))
      << updates[0]["error"];
}

// The same queue stored earlier under another URL (the emulator reached through another endpoint)
// holds its ARN: the row of the URL in use takes it over, so hydration, details and redrive work,
// and the earlier row keeps everything else.
TEST_F(CatalogueCommands, AQueueStoredUnderAnotherUrlBeforeTakesItsArnOver) {
  const auto url = create_queue("moved-dlq");
  const auto arn = queue_arn(url);
  CommandRunner runner(dir_.path());
  connect(runner);
  const auto listed = runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}});
  std::string id;
  for (const auto& queue : listed["ok"]) {
    if (queue["url"] == url) id = queue["id"];
  }
  ASSERT_FALSE(id.empty());
  const auto db = dir_.path() / "cache.db";
  const std::string earlier_url = "http://localhost:4566/000000000000/moved-dlq";
  ombrel::database::testing::exec_sql(
      db, fmt::format("INSERT INTO queues (id, queue_arn, name, url, region, queue_type, approximate_message_count, "
                      "last_fetched) VALUES ('earlier', '{}', 'moved-dlq', '{}', 'us-east-1', 'Standard', 3, "
                      "'2026-01-01T00:00:00+00:00');",
                      arn, earlier_url));

  runner.events.clear();
  EXPECT_EQ(runner.call("hydrate_queue_summaries",
                        {{"region", "us-east-1"}, {"queueUrls", {url}}, {"queueLoadSession", "session-1"}}),
            (json{{"ok", nullptr}}));
  const auto updates = runner.events_named("queue-summary-update");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["summary"]["id"], id) << updates[0];
  EXPECT_EQ(updates[0]["summary"]["queue_arn"], arn);

  const auto details = runner.call("get_queue_details", {{"queueUrl", url}, {"region", "us-east-1"}});
  ASSERT_TRUE(details.contains("ok")) << details;
  EXPECT_EQ(details["ok"]["id"], id);
  const auto tasks = runner.call("list_message_move_tasks", {{"request", {{"source_queue_id", id}}}});
  EXPECT_EQ(tasks, (json{{"ok", json::array()}}));

  EXPECT_EQ(query_sql(db,
                      "SELECT id, queue_arn, approximate_message_count, last_fetched FROM queues "
                      "WHERE name = 'moved-dlq' ORDER BY id <> 'earlier'"),
            (std::vector<std::vector<std::string>>{{"earlier", "NULL", "3", "2026-01-01T00:00:00+00:00"},
                                                   {id, arn, "0", "NULL"}}));
}

// More than a thousand queues: every page is listed and stored, each URL under an id of its own.
// The checks a person waits for at the connection dialog and the start screen, against an endpoint
// that accepts the connection and never answers (a tunnel whose far end is down, a server starting
// up): Test Connection, the save's proof, the test of the saved connection, the caller identity,
// and a listing whose proof was answered but whose page is not. Each ends within the 30 s limit
// (asserted as under 40 s, the endpoint staying silent for as long as the test runs) and says that
// the endpoint did not answer; the save changes nothing. Sent side by side, the test lasts one limit.
TEST_F(CatalogueCommands, AChecksEndpointThatNeverAnswersIsGivenUpWithin30Seconds) {
  using Clock = std::chrono::steady_clock;
  ombrel::testing::HttpStub silent(
      [](const ombrel::testing::StubRequest&) { return ombrel::testing::StubResponse::stalled(); });
  // Answers the proof of a connection (a ListQueues without arguments) only.
  ombrel::testing::HttpStub silent_after_the_proof([](const ombrel::testing::StubRequest& request) {
    if (request.header("X-Amz-Target") == "AmazonSQS.ListQueues" && json::parse(request.body).empty())
      return ombrel::testing::sqs_json_response(200, R"({"QueueUrls":[]})");
    return ombrel::testing::StubResponse::stalled();
  });
  const auto no_answer = [](const std::string& operation) {
    const std::string message = operation + " failed for us-east-1: the endpoint did not answer within 30 s";
    return json{{"err",
                 {{"AwsCall",
                   {{"kind", "network"},
                    {"operation", operation},
                    {"resource", "us-east-1"},
                    {"code", nullptr},
                    {"kms_action", nullptr},
                    {"message", message}}}}}};
  };
  struct Case {
    const char* name;
    std::string saved_endpoint;  // the connection the runner starts with; none when empty
    std::string command;
    json arguments;
    json answer;
  };
  const json region = {{"region", "us-east-1"}};
  const std::vector<Case> cases = {
      {"Test Connection",
       "",
       "test_aws_connection_with_config",
       {{"awsConfig", compatible(silent.url(), false)}},
       no_answer("sqs:ListQueues")},
      {"the save's proof",
       "",
       "set_aws_credentials",
       {{"awsConfig", compatible(silent.url(), true)}},
       no_answer("sqs:ListQueues")},
      {"the test of the saved connection", silent.url(), "test_aws_connection", region, no_answer("sqs:ListQueues")},
      {"the caller identity", silent.url(), "get_aws_identity", json::object(), no_answer("sts:GetCallerIdentity")},
      {"a page of the listing",
       silent_after_the_proof.url(),
       "list_queues",
       {{"request", region}},
       no_answer("sqs:ListQueues")},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::unique_ptr<CommandRunner>> runners;
  for (const Case& c : cases) {
    dirs.push_back(std::make_unique<TempDir>());
    if (!c.saved_endpoint.empty()) ombrel::testing::save_compatible_connection(dirs.back()->path(), c.saved_endpoint);
    runners.push_back(std::make_unique<CommandRunner>(dirs.back()->path()));
  }
  const auto sent_at = Clock::now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    runners[i]->send_line(json{{"cmd", cases[i].command}, {"args", cases[i].arguments}, {"id", 1}}.dump());
  }
  // Read for at most 45 s in all, so that the test ends in bounded time whatever the answers.
  const auto give_up = sent_at + std::chrono::seconds(45);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::optional<json> answer;
    while (!answer) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      if (left.count() <= 0) break;
      auto line = runners[i]->next_line(left);
      if (!line) break;
      if (line->contains("event")) continue;
      line->erase("id");
      answer = std::move(*line);
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at);
    ASSERT_TRUE(answer) << "no answer within " << waited.count() << " ms";
    EXPECT_LT(waited, std::chrono::seconds(40));
    EXPECT_EQ(*answer, cases[i].answer);
    if (cases[i].command == "set_aws_credentials") {
      EXPECT_EQ(runners[i]->call("get_current_aws_config"), (json{{"ok", nullptr}})) << "the save changed nothing";
      EXPECT_FALSE(std::filesystem::exists(dirs[i]->path() / "preferences.json"));
    }
  }
  for (auto& runner : runners) runner->kill_now();
}

TEST_F(CatalogueCommands, ARegionOfMoreThanAThousandQueuesIsListedWhole) {
  auto page = [](int from, int count, const char* token) {
    json urls = json::array();
    for (int i = from; i < from + count; ++i) urls.push_back("http://127.0.0.1/000000000000/many-" + std::to_string(i));
    json body = {{"QueueUrls", urls}};
    if (token) body["NextToken"] = token;
    return ombrel::testing::sqs_json_response(200, body.dump());
  };
  ombrel::testing::HttpStub stub([&](const ombrel::testing::StubRequest& request) {
    auto input = json::parse(request.body);
    if (input.value("NextToken", "") == "second") return page(1000, 500, nullptr);
    return page(0, 1000, "second");
  });
  CommandRunner runner(dir_.path());
  ASSERT_EQ(runner.call("set_aws_credentials", {{"awsConfig", compatible(stub.url(), false)}}),
            session_only(kNotRemembered));
  auto listed = runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump().substr(0, 500);
  ASSERT_EQ(listed["ok"].size(), 1500u);
  EXPECT_EQ(listed["ok"][1499]["name"], "many-1499");
  std::set<std::string> ids;
  for (const auto& queue : listed["ok"]) ids.insert(queue["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 1500u);
  EXPECT_EQ(query_sql(dir_.path() / "cache.db", "SELECT COUNT(*) FROM queues"),
            (std::vector<std::vector<std::string>>{{"1500"}}));
}

// A region that is not a region name never reaches the peer (not even as an injected header line
// of the signature) and is stored nowhere: not as a queue's region, not as the connection's.
TEST_F(CatalogueCommands, ARegionThatIsNotARegionNameIsRefusedAndNothingIsStored) {
  const std::string queue_url = "http://127.0.0.1/000000000000/orders";
  ombrel::testing::HttpStub stub([&](const ombrel::testing::StubRequest&) {
    return ombrel::testing::sqs_json_response(200, json{{"QueueUrls", {queue_url}}}.dump());
  });
  ombrel::testing::save_compatible_connection(dir_.path(), stub.url());
  const auto preferences = dir_.path() / "preferences.json";
  // As start-up leaves it: the secret moved into the Secret Service.
  json saved = json::parse(read_file(preferences));
  saved["saved_config"].erase("secret_access_key");
  const std::string bad = "us-east-1\r\nX-Injected: yes";
  const std::string refusal = "invalid region 'us-east-1\\r\\nX-Injected: yes'";
  json bad_config = compatible(stub.url(), false);
  bad_config["region"] = bad;

  CommandRunner runner(dir_.path());
  struct Case {
    std::string command;
    json args;
  };
  const Case refused[] = {
      {"list_queues", {{"request", {{"region", bad}}}}},
      {"test_aws_connection", {{"region", bad}}},
      {"get_queue_details", {{"queueUrl", queue_url}, {"region", bad}}},
      {"list_dead_letter_source_queues", {{"queueUrl", queue_url}, {"region", bad}}},
      {"hydrate_queue_summaries", {{"region", bad}, {"queueUrls", {queue_url}}, {"queueLoadSession", "s1"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.command);
    auto answer = runner.call(c.command, c.args);
    ASSERT_TRUE(answer.contains("err")) << answer;
    EXPECT_EQ(answer["err"]["AwsCall"]["operation"], "sqs:ListQueues");
    EXPECT_TRUE(answer["err"]["AwsCall"]["message"].get<std::string>().ends_with(refusal)) << answer;
  }
  EXPECT_EQ(runner.call("test_aws_connection_with_config", {{"awsConfig", bad_config}}), (json{{"ok", false}}));
  EXPECT_EQ(runner.call("set_aws_credentials", {{"awsConfig", bad_config}}),
            json::parse(R"({"err":{"AwsSdk":{"message":"Invalid AWS credentials"}}})"));
  EXPECT_EQ(stub.request_count(), 0u);
  EXPECT_EQ(query_sql(dir_.path() / "cache.db", "SELECT COUNT(*) FROM queues"),
            (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(json::parse(read_file(preferences)), saved);
  EXPECT_EQ(runner.call("get_current_aws_config")["ok"]["region"], "us-east-1");

  // The same peer lists the queue for a region name.
  auto listed = runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}});
  ASSERT_TRUE(listed.contains("ok")) << listed;
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["region"], "us-east-1");
  EXPECT_EQ(runner.finish(), 0);
  for (const auto& request : stub.requests()) EXPECT_EQ(request.header("x-injected"), std::nullopt);
}

// Outside text reaches the answers and the log (ombrel-cmd's standard error) escaped, cut and without
// a URL's password: a region with a forged log line, an endpoint URL with a password, an unknown
// command's 100 MiB name, and a tab and a terminal escape in a profile name and in a queue URL.
TEST_F(CatalogueCommands, OutsideTextReachesAnswersAndTheLogEscapedCutAndWithoutPasswords) {
  // The saved choice names a profile that no file defines.
  {
    std::ofstream(dir_.path() / "preferences.json")
        << json{{"saved_config", {{"target", "aws"}, {"credential_type", {{"Profile", "dev\t\x1b[31mred"}}},
                                  {"region", "us-east-1"}}},
                {"last_used_profile", nullptr}}
               .dump();
  }
  const auto errors = dir_.path() / "stderr.txt";
  CommandRunner runner(dir_.path(), errors);
  const auto aws_call = [](const json& answer) -> json {
    EXPECT_TRUE(answer.contains("err") && answer["err"].contains("AwsCall")) << answer.dump().substr(0, 400);
    return answer.contains("err") ? answer["err"].value("AwsCall", json::object()) : json::object();
  };

  // A tab and a terminal escape in the saved profile's name.
  auto profile = aws_call(runner.call("test_aws_connection", {{"region", "us-east-1"}}));
  EXPECT_NE(profile.value("message", "").find("the profile 'dev\\t\\x1b[31mred' is not defined"), std::string::npos)
      << profile;

  // The emulator without the preset: made current, never stored.
  connect(runner);

  // A region with a forged log line and bidi controls that would turn the line's text around.
  auto region = aws_call(runner.call("test_aws_connection", {{"region", "eu-west-1\nFAKE LOG LINE\u202e\u2066"}}));
  EXPECT_EQ(region.value("resource", ""), "eu-west-1\\nFAKE LOG LINE\\u202e\\u2066");
  EXPECT_EQ(region.value("message", ""),
            "sqs:ListQueues failed for eu-west-1\\nFAKE LOG LINE\\u202e\\u2066: failed to construct request: invalid "
            "region 'eu-west-1\\nFAKE LOG LINE\\u202e\\u2066'");

  // An endpoint URL with a password is refused, and its password is neither answered nor logged.
  EXPECT_EQ(runner.call("test_aws_connection_with_config",
                        {{"awsConfig", compatible("http://user:hunter2@127.0.0.1:4566", true)}}),
            (json{{"ok", false}}));
  EXPECT_EQ(runner.call("set_aws_credentials", {{"awsConfig", compatible("http://user:hunter2@127.0.0.1:4566", true)}}),
            json::parse(R"({"err":{"AwsSdk":{"message":"Invalid AWS credentials"}}})"));
  // So is one typed without its scheme, wherever its password stands: before a later "://", holding
  // a bracket or white space.
  for (const char* endpoint : {"admin:hunter2@127.0.0.1:1", "admin:hunter2a@127.0.0.1:1/x?next=http://y",
                               "admin:hunter2b)x@127.0.0.1:1", "admin:hunter2c x@127.0.0.1:1"}) {
    EXPECT_EQ(runner.call("set_aws_credentials", {{"awsConfig", compatible(endpoint, false)}}),
              json::parse(R"({"err":{"AwsSdk":{"message":"Invalid AWS credentials"}}})"))
        << endpoint;
  }

  // A tab and a terminal escape in a queue URL: refused while no listing of this connection holds
  // it, and asked of SQS once a row this connection listed does (stored here as a listing would
  // store it, with the owner of a queue this connection listed).
  const std::string queue_url = emulator_->url() + "/000000000000/orders\t\x1b[31mred";
  EXPECT_EQ(runner.call("get_queue_details", {{"queueUrl", queue_url}, {"region", "us-east-1"}}),
            (json{{"err", {{"QueueNotFound", {{"queue_name", "orders\\t\\x1b[31mred"}}}}}}));
  create_queue("escaping");
  ASSERT_TRUE(runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}}).contains("ok"));
  const auto db = dir_.path() / "cache.db";
  const std::string owner = ombrel::database::testing::scalar_sql(db, "SELECT listed_by FROM queues LIMIT 1");
  ombrel::database::testing::exec_sql(
      db, fmt::format("INSERT INTO queues (id, name, url, region, queue_type, listed_by) VALUES ('escaped', "
                      "'orders\t\x1b[31mred', '{}', 'us-east-1', 'Standard', '{}');",
                      queue_url, owner));
  auto queue = aws_call(runner.call("get_queue_details", {{"queueUrl", queue_url}, {"region", "us-east-1"}}));
  EXPECT_EQ(queue.value("resource", ""), emulator_->url() + "/000000000000/orders\\t\\x1b[31mred");
  EXPECT_TRUE(
      queue.value("message", "").starts_with("sqs:GetQueueAttributes failed for " + queue.value("resource", "")))
      << queue;

  // An unknown command's name of 100 MiB is echoed cut.
  const std::string name(100 << 20, 'n');
  EXPECT_EQ(runner.call(name),
            (json{{"err", "Command " + std::string(256, 'n') + "\u2026 (104857344 bytes cut) not found"}}));
  EXPECT_EQ(runner.finish(), 0);

  const std::string logged = read_file(errors);
  EXPECT_LT(logged.size(), 1'000'000u);
  EXPECT_EQ(logged.find('\x1b'), std::string::npos) << logged;
  EXPECT_EQ(logged.find('\t'), std::string::npos) << logged;
  EXPECT_EQ(logged.find("hunter2"), std::string::npos) << logged;
  EXPECT_NE(logged.find("http://user:***@127.0.0.1:4566"), std::string::npos) << logged;
  EXPECT_NE(logged.find("'admin:***@127.0.0.1:1'"), std::string::npos) << logged;
  EXPECT_NE(logged.find("'admin:***@127.0.0.1:1/x?next=http://y'"), std::string::npos) << logged;
  EXPECT_NE(logged.find("eu-west-1\\nFAKE LOG LINE\\u202e\\u2066"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("\u202e"), std::string::npos) << logged;
  EXPECT_NE(logged.find("dev\\t\\x1b[31mred"), std::string::npos) << logged;
  std::istringstream lines(logged);
  for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("FAKE LOG LINE")) << line;

  // A saved choice whose secret the keyring does not hold, its endpoint with a password (split by
  // white space, or before a host without a port): the endpoint is logged without the password, as
  // is the connection it fails to make.
  struct Saved {
    std::string endpoint;
    std::string shown;
  };
  for (const Saved& saved : {Saved{"http://admin:hunter2h x@127.0.0.1:1", "http://admin:***@127.0.0.1:1"},
                             Saved{"admin:hunter2g@sqs.example.com", "admin:***@sqs.example.com"}}) {
    SCOPED_TRACE(saved.endpoint);
    std::ofstream(dir_.path() / "preferences.json") << json{
        {"saved_config",
         {{"target", "aws_compatible"},
          {"endpoint_url", saved.endpoint},
          {"region", "us-east-1"},
          {"access_key_id", "test"},
          {"preset", "localstack"}}},
        {"last_used_profile", nullptr}}.dump();
    const auto restarted_errors = dir_.path() / "restarted-stderr.txt";
    CommandRunner restarted(dir_.path(), restarted_errors);
    aws_call(restarted.call("test_aws_connection", {{"region", "us-east-1"}}));
    EXPECT_EQ(restarted.finish(), 0);
    const std::string restarted_log = read_file(restarted_errors);
    EXPECT_EQ(restarted_log.find("hunter2"), std::string::npos) << restarted_log;
    EXPECT_NE(restarted_log.find("No connection secret is stored in the Secret Service for " + saved.shown),
              std::string::npos)
        << restarted_log;
    EXPECT_NE(
        restarted_log.find("SQS service construction failed for aws-compatible-" + saved.shown + "-us-east-1-test"),
        std::string::npos)
        << restarted_log;
  }
}

// A Secret Service that never answers: the connection is made current all the same, and the answer
// says that it holds for this run only and why; no preferences.json names a choice whose secret is
// stored nowhere.
TEST_F(CatalogueCommands, SilentSecretServiceLeavesTheConnectionForThisRunOnlyAndSaysSo) {
  if (std::getenv("OMBREL_PRIVATE_KEYRING") != nullptr) {
    GTEST_SKIP() << "runs on a bus whose Secret Service never answers (ctest: CatalogueCommands.SilentSecretService)";
  }
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_BUS"), nullptr) << "run through with_keyring.sh --no-keyring";
  ombrel::testing::SilentSecretService silent;
  ASSERT_EQ(silent.failure(), "");
  const auto preferences = dir_.path() / "preferences.json";

  CommandRunner runner(dir_.path());
  const json localstack = compatible(emulator_->url(), true);
  EXPECT_EQ(runner.call("set_aws_credentials", {{"awsConfig", localstack}}),
            session_only("the system keyring did not store its secret (the Secret Service did not answer within 3 s)"));
  EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", localstack}}));
  EXPECT_EQ(runner.call("test_aws_connection", {{"region", "us-east-1"}}), (json{{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(preferences)));
  // A choice that preferences.json does not keep by its rule says why.
  EXPECT_EQ(runner.call("set_aws_credentials", {{"awsConfig", compatible(emulator_->url(), false)}}),
            session_only(kNotRemembered));
  EXPECT_EQ(runner.finish(), 0);
}

// A Secret Service that fails every call with 100 KB of hostile text (terminal escapes, a bell, line
// breaks, a bidi override, a URL's password): the answer's reason and the log show it escaped, cut
// and without the password, as any other outside text.
TEST_F(CatalogueCommands, HostileSecretServiceFailureIsShownAsOutsideText) {
  if (std::getenv("OMBREL_PRIVATE_KEYRING") != nullptr) {
    GTEST_SKIP() << "runs on a bus whose Secret Service fails (ctest: CatalogueCommands.SilentSecretService)";
  }
  ASSERT_NE(std::getenv("OMBREL_PRIVATE_BUS"), nullptr) << "run through with_keyring.sh --no-keyring";
  std::string hostile = "locked\x1b \x1b]0;owned\a\x1b[2J\nFAKE LOG LINE\r\u202eenil http://admin:hunter2@10.0.0.1:1/ ";
  while (hostile.size() < 100'000) hostile += "\x07\x1b[31m\n";
  ombrel::testing::SilentSecretService failing(hostile);
  ASSERT_EQ(failing.failure(), "");
  const auto errors = dir_.path() / "stderr.txt";

  CommandRunner runner(dir_.path(), errors);
  const json localstack = compatible(emulator_->url(), true);
  const json answer = runner.call("set_aws_credentials", {{"awsConfig", localstack}});
  const std::string reason = answer["ok"].value("reason", "");
  EXPECT_TRUE(reason.starts_with("the system keyring did not store its secret (")) << answer.dump().substr(0, 400);
  EXPECT_NE(
      reason.find("locked\\x1b \\x1b]0;owned\\x07\\x1b[2J\\nFAKE LOG LINE\\r\\u202eenil http://admin:***@10.0.0.1:1/"),
      std::string::npos)
      << reason.substr(0, 400);
  EXPECT_NE(reason.find(" bytes cut)"), std::string::npos) << reason.substr(0, 400);
  EXPECT_LT(reason.size(), 4 * 4'096u + 100u) << "4,096 bytes shown, each written as at most four";
  EXPECT_EQ(runner.call("get_current_aws_config"), (json{{"ok", localstack}}));
  EXPECT_EQ(runner.finish(), 0);

  const std::string logged = read_file(errors);
  EXPECT_LT(logged.size(), 100'000u);
  for (const char* raw : {"\x1b", "\x07", "\r", "\xE2\x80\xAE", "hunter2"}) {
    EXPECT_EQ(logged.find(raw), std::string::npos) << logged.substr(0, 2'000);
  }
  std::istringstream lines(logged);
  for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("FAKE LOG LINE")) << line;
}

TEST_F(CatalogueCommands, IdentityOfTheEmulatorsRootCaller) {
  CommandRunner none(dir_.path());
  EXPECT_EQ(none.call("get_aws_identity"), (json{{"ok", nullptr}}));
  EXPECT_EQ(none.call("get_identity_policy_context"), (json{{"ok", nullptr}}));
  none.finish();

  const auto errors = dir_.path() / "stderr.txt";
  {
    CommandRunner runner(dir_.path(), errors);
    connect(runner);
    auto identity = runner.call("get_aws_identity");
    ASSERT_TRUE(identity.contains("ok")) << identity;
    EXPECT_EQ(identity["ok"]["account_id"], "000000000000");
    EXPECT_EQ(identity["ok"]["arn"], "arn:aws:iam::000000000000:root");
    EXPECT_FALSE(identity["ok"].contains("account_name")) << identity;
    auto context = runner.call("get_identity_policy_context");
    ASSERT_TRUE(context.contains("ok")) << context;
    EXPECT_EQ(context["ok"]["principal_type"], "root");
    EXPECT_EQ(context["ok"]["warnings"],
              json::array({"Identity principal type 'root' does not map to IAM role/user policy APIs."}));
    runner.finish();
  }
  EXPECT_NE(read_file(errors).find("Failed to fetch AWS account alias: "), std::string::npos) << read_file(errors);
}

TEST_F(CatalogueCommands, RedriveMovesADeadLetterBackAndIsListed) {
  const auto dlq = create_queue("redrive-dlq");
  const auto source = create_queue(
      "redrive-src", {{"RedrivePolicy", json{{"deadLetterTargetArn", queue_arn(dlq)}, {"maxReceiveCount", 1}}.dump()}});
  const auto fifo = create_queue("redrive-other.fifo", {{"FifoQueue", "true"}});
  sqs("SendMessage", {{"QueueUrl", source}, {"MessageBody", "poison"}});
  // Received once, then handed back: the next receive moves it to the dead-letter queue.
  ASSERT_EQ(receive(source, 0).size(), 1u);
  for (int attempt = 0; attempt < 20 && sqs("GetQueueAttributes", {{"QueueUrl", dlq}, {"AttributeNames", {"All"}}})
                                                ["Attributes"]
                                                .value("ApproximateNumberOfMessages", "0") == "0";
       ++attempt) {
    receive(source, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(sqs("GetQueueAttributes", {{"QueueUrl", dlq}, {"AttributeNames", {"All"}}})["Attributes"]
                .value("ApproximateNumberOfMessages", "0"),
            "1");

  CommandRunner runner(dir_.path());
  connect(runner);
  std::map<std::string, std::string> ids;
  const auto listed = runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}});
  for (const auto& queue : listed["ok"]) ids[queue["name"]] = queue["id"];
  const json rate_zero = {{"source_queue_id", ids["redrive-dlq"]}, {"max_number_of_messages_per_second", 0}};
  EXPECT_EQ(
      runner.call("start_message_move_task", {{"request", rate_zero}}),
      json::parse(
          R"({"err":{"Configuration":{"message":"Redrive velocity must be between 1 and 500 messages per second"}}})"));
  const json to_fifo = {{"source_queue_id", ids["redrive-dlq"]}, {"destination_queue_id", ids["redrive-other.fifo"]}};
  EXPECT_EQ(
      runner.call("start_message_move_task", {{"request", to_fifo}}),
      json::parse(
          R"({"err":{"Configuration":{"message":"Queue redrive requires a destination of the same queue type"}}})"));
  EXPECT_EQ(runner.call("start_message_move_task", {{"request", {{"source_queue_id", "no-such-id"}}}}),
            json::parse(R"({"err":{"QueueNotFound":{"queue_name":"no-such-id"}}})"));
  // The rate refusal above already resolved the source's ARN into its row.
  const auto db = dir_.path() / "cache.db";
  EXPECT_EQ(query_sql(db, "SELECT queue_arn FROM queues WHERE id = '" + ids["redrive-dlq"] + "'"),
            (std::vector<std::vector<std::string>>{{queue_arn(dlq)}}));

  auto started = runner.call("start_message_move_task", {{"request", {{"source_queue_id", ids["redrive-dlq"]}}}});
  ASSERT_TRUE(started.contains("ok")) << started;
  const std::string handle = started["ok"]["task_handle"];
  EXPECT_FALSE(handle.empty());

  json moved_back = json::array();
  for (int attempt = 0; attempt < 40 && moved_back.empty(); ++attempt) {
    moved_back = receive(source, 30);
    if (moved_back.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(moved_back.size(), 1u);
  EXPECT_EQ(moved_back[0]["Body"], "poison");

  auto tasks = runner.call("list_message_move_tasks", {{"request", {{"source_queue_id", ids["redrive-dlq"]}}}});
  ASSERT_TRUE(tasks.contains("ok")) << tasks;
  ASSERT_EQ(tasks["ok"].size(), 1u) << tasks;
  EXPECT_EQ(tasks["ok"][0]["task_handle"], nullptr) << "SQS names only running tasks by handle";
  EXPECT_EQ(tasks["ok"][0]["status"], "COMPLETED");
  EXPECT_EQ(tasks["ok"][0]["approximate_number_of_messages_moved"], 1);
  EXPECT_EQ(tasks["ok"][0]["source_arn"], queue_arn(dlq));

  // The emulator's tasks end at once, so a cancel is refused; the error names the handle.
  auto cancelled = runner.call("cancel_message_move_task",
                               {{"request", {{"source_queue_id", ids["redrive-dlq"]}, {"task_handle", handle}}}});
  ASSERT_TRUE(cancelled.contains("err")) << cancelled;
  EXPECT_EQ(cancelled["err"]["AwsCall"]["operation"], "sqs:CancelMessageMoveTask");
  EXPECT_EQ(cancelled["err"]["AwsCall"]["resource"], handle);
}

// A row belongs to the connection that listed it: after a save to a second server that has a queue
// of the same name, the first server's row starts, lists and cancels no move task there.
TEST_F(CatalogueCommands, AMoveTaskOfARowListedByAnotherEndpointIsRefused) {
  ombrel::testing::Emulator second;
  create_queue("elsewhere-dlq");
  ombrel::testing::EmulatorQueues(second.url()).create_queue("elsewhere-dlq");
  CommandRunner runner(dir_.path());
  connect(runner);
  std::string id;
  const auto listed = runner.call("list_queues", {{"request", {{"region", "us-east-1"}}}});
  for (const auto& queue : listed["ok"]) {
    if (queue["name"] == "elsewhere-dlq") id = queue["id"];
  }
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(runner.call("set_aws_credentials", {{"awsConfig", compatible(second.url(), false)}}),
            session_only(kNotRemembered));
  const json refused = {{"err", {{"QueueNotFound", {{"queue_name", id}}}}}};
  EXPECT_EQ(runner.call("list_message_move_tasks", {{"request", {{"source_queue_id", id}}}}), refused);
  EXPECT_EQ(runner.call("start_message_move_task", {{"request", {{"source_queue_id", id}}}}), refused);
  EXPECT_EQ(runner.call("cancel_message_move_task", {{"request", {{"source_queue_id", id}, {"task_handle", "h"}}}}),
            refused);
  EXPECT_EQ(runner.finish(), 0);
}

}  // namespace
