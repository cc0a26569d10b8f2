// The identity-policy context against the emulator (a root caller) and a loopback STS/IAM stub
// (roles and users with paged, partly refused policy reads).
#include "testing/aws_calls.hpp"
#include "sqs_service/identity.hpp"
#include "testing/emulator.hpp"
#include "testing/http_stub.hpp"
#include "testing/log_capture.hpp"
#include "testing/run.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace ombrel::sqs_service {
namespace {

using ombrel::testing::run_to_end;
using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;
using records::AppError;
using records::AwsConfig;
using records::IdentityPolicy;

// Builds a connection with fixed keys, aimed at the given endpoint. The default region matters to
// the tests: a refused GetCallerIdentity reports "eu-central-1" as its resource.
AwsConfig compatible(const std::string& endpoint, const std::string& region = "eu-central-1") {
  AwsConfig::AwsCompatible value;
  value.endpoint_url = endpoint;
  value.region = region;
  value.access_key_id = "AKIDTESTEXAMPLE";
  value.secret_access_key = "test-secret";
  return AwsConfig{value};
}

// Puts the inner XML into the two elements named after the action, so ok("GetPolicy", "<Policy/>")
// gives GetPolicyResponse around GetPolicyResult around Policy. The inner text goes in unescaped,
// so callers must pass well-formed XML.
StubResponse ok(const std::string& action, const std::string& inner) {
  return StubResponse(200, "<" + action + "Response><" + action + "Result>" + inner + "</" + action + "Result></" +
                               action + "Response>");
}

// Doubles as IamStub's answer for a key without an entry, so a test refuses a read simply by not
// registering it. The loader's warnings render this refusal as "service error".
StubResponse denied() {
  return StubResponse(403, "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
                           "<Message>not allowed</Message></Error></ErrorResponse>");
}

// An STS and IAM stand-in: a fixed caller, and a table of answers by action (and marker).
class IamStub {
 public:
  // The handler captures this, so the stub must stay where it was built; the mutex member already
  // rules out copying and moving.
  explicit IamStub(std::string arn)
      : arn_(std::move(arn)), stub_([this](const StubRequest& request) { return answer(request); }) {}

  // Registers the answer for one key: the action, then the values of PolicyName, PolicyArn and
  // Marker that the request carries, in that order, joined with "|". A second call with the same
  // key replaces the first answer.
  void on(const std::string& key, StubResponse response) {
    std::lock_guard lock(mutex_);
    answers_[key] = std::move(response);
  }
  // Gives the Action of each recorded request, GetCallerIdentity included. A request without one
  // yields an empty string, so positions still match those of http().requests().
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& request : stub_.requests()) out.push_back(request.form_value("Action").value_or(""));
    return out;
  }
  const HttpStub& http() const { return stub_; }
  std::string url() const { return stub_.url(); }

 private:
  // Answers the identity call before looking at the table, so on() cannot override it. Other
  // requests are looked up by key: ListRolePolicies with the marker page2 becomes
  // "ListRolePolicies|page2". RoleName and VersionId are not part of the key.
  StubResponse answer(const StubRequest& request) {
    auto action = request.form_value("Action").value_or("");
    if (action == "GetCallerIdentity")
      return ok(action, "<Arn>" + arn_ + "</Arn><UserId>AID</UserId><Account>123456789012</Account>");
    std::string key = action;
    for (auto name : {"PolicyName", "PolicyArn", "Marker"}) {
      if (auto value = request.form_value(name)) key += "|" + *value;
    }
    // Guards the table against a concurrent on(). The response is copied out before the lock is
    // released.
    std::lock_guard lock(mutex_);
    auto it = answers_.find(key);
    return it != answers_.end() ? it->second : denied();
  }

  std::string arn_;
  std::mutex mutex_;
  std::map<std::string, StubResponse> answers_;
  // Declared last so that the table and its mutex exist before the server can call answer(), and
  // are destroyed after the server is gone.
  HttpStub stub_;
};

class IdentityTest : public ::testing::Test {
 protected:
  // Runs the loader to its end on the fixture's runtime and hands back either the context or the
  // error. The local config outlives that run.
  std::expected<records::IdentityPolicyContext, AppError> load(const std::string& endpoint) {
    auto config = compatible(endpoint);
    return run_to_end(runtime_, load_identity_policy_context(load_sdk_config(config), config));
  }
  support::Runtime runtime_{2};
};

// The listings are deliberately out of order and hold a duplicate, a refused read and incomplete
// entries. The context must sort the policies, while the warnings keep the order in which the
// loader met the problems.
TEST_F(IdentityTest, AssumedRolePoliciesWithPagesWarningsAndOrder) {
  IamStub iam("arn:aws:sts::123456789012:assumed-role/Admin/alice");
  // A truncated page with a marker makes the loader ask again, and that request arrives under the
  // key "ListRolePolicies|page2".
  iam.on("ListRolePolicies", ok("ListRolePolicies", "<PolicyNames><member>b</member><member>A</member></PolicyNames>"
                                                    "<IsTruncated>true</IsTruncated><Marker>page2</Marker>"));
  // "refused" has no GetRolePolicy answer, so its read is denied. "b" repeats a name from the
  // first page and must show up twice in the result.
  iam.on("ListRolePolicies|page2", ok("ListRolePolicies", "<PolicyNames><member>refused</member><member>b</member>"
                                                          "</PolicyNames><IsTruncated>false</IsTruncated>"));
  // The document is percent-encoded, as IAM sends it; decoded it is {"a":1}. The document of "b"
  // below has nothing to decode and must come through unchanged.
  iam.on("GetRolePolicy|A",
         ok("GetRolePolicy", "<PolicyName>A</PolicyName><PolicyDocument>%7B%22a%22%3A1%7D</PolicyDocument>"));
  iam.on("GetRolePolicy|b", ok("GetRolePolicy", "<PolicyName>b</PolicyName><PolicyDocument>{}</PolicyDocument>"));
  // Four attachments take four paths: "a" is read in full, NoArn cannot be looked up,
  // arn:p/unnamed has no name and no default version, and arn:p/hidden has no GetPolicy answer and
  // is denied.
  iam.on("ListAttachedRolePolicies",
         ok("ListAttachedRolePolicies",
            "<AttachedPolicies><member><PolicyName>a</PolicyName><PolicyArn>arn:p/a</PolicyArn></member>"
            "<member><PolicyName>NoArn</PolicyName></member>"
            "<member><PolicyArn>arn:p/unnamed</PolicyArn></member>"
            "<member><PolicyName>Hidden</PolicyName><PolicyArn>arn:p/hidden</PolicyArn></member></AttachedPolicies>"
            "<IsTruncated>true</IsTruncated>"));
  // A managed document takes two calls: GetPolicy for the default version id, then
  // GetPolicyVersion for the document of that version.
  iam.on("GetPolicy|arn:p/a", ok("GetPolicy", "<Policy><DefaultVersionId>v3</DefaultVersionId></Policy>"));
  iam.on("GetPolicyVersion|arn:p/a",
         ok("GetPolicyVersion", "<PolicyVersion><Document>%7B%7D</Document></PolicyVersion>"));
  // The answer succeeds but lacks DefaultVersionId, so no document can be requested. The name "x"
  // in it is not taken over: the policy is still listed as "unknown".
  iam.on("GetPolicy|arn:p/unnamed", ok("GetPolicy", "<Policy><PolicyName>x</PolicyName></Policy>"));

  auto context = load(iam.url());
  ASSERT_TRUE(context.has_value()) << context.error().display_text();
  EXPECT_EQ(context->identity_arn, "arn:aws:sts::123456789012:assumed-role/Admin/alice");
  EXPECT_EQ(context->account_id, "123456789012");
  EXPECT_EQ(context->principal_type, "assumed_role");
  // For an assumed role the name is the part after "assumed-role/"; the session name "alice" is
  // dropped.
  EXPECT_EQ(context->principal_name, "Admin");
  // Inline policies come before managed ones, each group in byte order of its names, so capitals
  // precede small letters: Hidden, NoArn, a, unknown. The refused inline policy is left out,
  // whereas managed policies that could not be read stay, without a document.
  std::vector<IdentityPolicy> expected = {
      {"A", "inline", "role", std::nullopt, std::string(R"({"a":1})")},
      {"b", "inline", "role", std::nullopt, std::string("{}")},
      {"b", "inline", "role", std::nullopt, std::string("{}")},
      {"Hidden", "managed", "role", std::string("arn:p/hidden"), std::nullopt},
      {"NoArn", "managed", "role", std::nullopt, std::nullopt},
      {"a", "managed", "role", std::string("arn:p/a"), std::string("{}")},
      {"unknown", "managed", "role", std::string("arn:p/unnamed"), std::nullopt},
  };
  EXPECT_EQ(context->policies, expected);
  // These follow the listings, not the sorted policies: the inline refusal first, then the managed
  // entries as IAM returned them.
  std::vector<std::string> warnings = {
      "Unable to read inline role policy refused on Admin: service error",
      "Managed role policy NoArn on Admin did not return a policy ARN.",
      "Managed policy arn:p/unnamed did not return a default version id.",
      "Unable to read managed policy metadata for arn:p/hidden: service error",
  };
  EXPECT_EQ(context->warnings, warnings);
  // IsTruncated without a Marker ends the managed listing after its first page; the role name was
  // sent on every role call, and the second inline page carried the marker.
  auto requests = iam.http().requests();
  auto actions = iam.actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "ListAttachedRolePolicies"), 1);
  for (const auto& request : requests) {
    auto action = request.form_value("Action").value_or("");
    // GetPolicy, GetPolicyVersion and GetCallerIdentity carry no role name, and the search for
    // "Role" in the action passes over them.
    if (action.find("Role") != std::string::npos) {
      EXPECT_EQ(request.form_value("RoleName"), "Admin");
    }
  }
}

// ListUserPolicies has no answer here, so the inline listing is refused as a whole. That must cost
// one warning and leave the managed listing untouched.
TEST_F(IdentityTest, UserWithRefusedListingsStillListsManagedPolicies) {
  IamStub iam("arn:aws:iam::123456789012:user/ops/alice");
  iam.on("ListAttachedUserPolicies",
         ok("ListAttachedUserPolicies",
            "<AttachedPolicies><member><PolicyName>P</PolicyName><PolicyArn>arn:p/P</PolicyArn>"
            "</member></AttachedPolicies><IsTruncated>false</IsTruncated>"));
  iam.on("GetPolicy|arn:p/P", ok("GetPolicy", "<Policy><DefaultVersionId>v1</DefaultVersionId></Policy>"));
  // The version comes back without a Document. The policy is then kept with no document, and no
  // warning is added for it.
  iam.on("GetPolicyVersion|arn:p/P",
         ok("GetPolicyVersion", "<PolicyVersion><VersionId>v1</VersionId></PolicyVersion>"));
  auto context = load(iam.url());
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->principal_type, "user");
  // The IAM path "ops/" is not part of the user name; the last segment of the ARN is.
  EXPECT_EQ(context->principal_name, "alice");
  ASSERT_EQ(context->policies.size(), 1u);
  EXPECT_EQ(context->policies[0], (IdentityPolicy{"P", "managed", "user", std::string("arn:p/P"), std::nullopt}));
  EXPECT_EQ(context->warnings,
            std::vector<std::string>{"Unable to list inline user policies for alice: service error"});
}

// Without an identity there is no role or user to ask about, so the refusal of the first call must
// end the load.
TEST_F(IdentityTest, FailedIdentityCallMakesNoIamRequest) {
  HttpStub stub([](const StubRequest&) { return denied(); });
  auto context = load(stub.url());
  ASSERT_FALSE(context.has_value());
  const auto* call = context.error().get_if<AppError::AwsCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->operation, "sts:GetCallerIdentity");
  EXPECT_EQ(call->resource, "eu-central-1");
  EXPECT_EQ(call->kind, records::AwsErrorKind::AccessDenied);
  // A count of one shows both that the 403 was not retried and that nothing was sent to IAM.
  EXPECT_EQ(stub.request_count(), 1u);
}

// Root has no IAM role or user behind it, so the context succeeds with an empty policy list, no
// principal name and one warning in place of the reads.
TEST_F(IdentityTest, RootCallerOfTheEmulatorGetsOneWarningAndNoIamCall) {
  ombrel::testing::Emulator emulator;
  auto context = load(emulator.url());
  ASSERT_TRUE(context.has_value()) << context.error().display_text();
  EXPECT_EQ(context->identity_arn, "arn:aws:iam::000000000000:root");
  EXPECT_EQ(context->account_id, "000000000000");
  EXPECT_EQ(context->principal_type, "root");
  EXPECT_FALSE(context->principal_name.has_value());
  EXPECT_TRUE(context->policies.empty());
  EXPECT_EQ(context->warnings,
            std::vector<std::string>{"Identity principal type 'root' does not map to IAM role/user policy APIs."});
}

// Builds the inside of a single, complete ListAccountAliases page; the names go in exactly as
// given, white space included.
std::string aliases(const std::vector<std::string>& names) {
  std::string members;
  for (const auto& name : names) members += "<member>" + name + "</member>";
  return "<AccountAliases>" + members + "</AccountAliases><IsTruncated>false</IsTruncated>";
}

// The alias is the first one that is not blank, trimmed of Unicode white space; a refused alias
// read costs the identity nothing but a warning naming the kind of failure.
TEST_F(IdentityTest, CallerIdentityTakesTheFirstAliasThatIsNotBlank) {
  struct Case {
    // An empty list and no list differ: the first is a successful answer without aliases and logs
    // nothing, the second is a refusal and must log a warning.
    std::optional<std::vector<std::string>> listed;  // none: IAM refuses the read
    std::optional<std::string> alias;
  };
  // The first row skips a blank alias and trims the next. The second trims U+00A0, U+3000 and
  // U+2028. The fourth has nothing but blanks, so no alias results.
  const Case cases[] = {
      {std::vector<std::string>{"  ", " team-main "}, "team-main"},
      {std::vector<std::string>{"\u00a0\u3000ops\u2028"}, "ops"},
      {std::vector<std::string>{}, std::nullopt},
      {std::vector<std::string>{" ", "\\t"}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh stub per case keeps the recorded actions of one case out of the next one's check.
    IamStub stub("arn:aws:iam::123456789012:user/dev");
    if (c.listed) {
      std::vector<std::string> listed;
      // Reading the name as a JSON string turns the two characters \t of the fourth row into a
      // real tab; the other names pass through unchanged.
      for (const auto& name : *c.listed) listed.push_back(nlohmann::json::parse("\"" + name + "\"").get<std::string>());
      stub.on("ListAccountAliases", ok("ListAccountAliases", aliases(listed)));
    }
    // Has to exist before the load starts, or the warning would be logged uncaptured.
    ombrel::testing::LogCapture log;
    auto config = compatible(stub.url());
    auto identity = run_to_end(runtime_, load_caller_identity(load_sdk_config(config), config));
    ASSERT_TRUE(identity.has_value()) << identity.error().display_text();
    EXPECT_EQ(identity->account_name, c.alias);
    EXPECT_EQ(identity->account_id, "123456789012");
    EXPECT_EQ(identity->arn, "arn:aws:iam::123456789012:user/dev");
    EXPECT_EQ(identity->user_id, "AID");
    EXPECT_EQ(stub.actions(), (std::vector<std::string>{"GetCallerIdentity", "ListAccountAliases"}));
    const bool warned = log.text().find("Failed to fetch AWS account alias: service error") != std::string::npos;
    EXPECT_EQ(warned, !c.listed) << log.text();
    if (!c.alias) {
      // A missing alias leaves the key out of the JSON altogether instead of writing null.
      EXPECT_EQ(records::to_json(*identity).find("account_name"), std::string::npos);
    }
  }
}

// The alias is read only after the identity is known, so a refused GetCallerIdentity must be the
// sole request.
TEST_F(IdentityTest, RefusedCallerIdentitySendsNoAliasRequest) {
  HttpStub stub([](const StubRequest&) { return denied(); });
  auto config = compatible(stub.url());
  auto identity = run_to_end(runtime_, load_caller_identity(load_sdk_config(config), config));
  ASSERT_FALSE(identity.has_value());
  const auto* call = identity.error().get_if<AppError::AwsCall>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->operation, "sts:GetCallerIdentity");
  EXPECT_EQ(call->resource, "eu-central-1");
  EXPECT_EQ(stub.request_count(), 1u);
}

// A policy read that outlasts the limit fails the context with the time-out, and the requests the
// loader would still make after that moment are never sent.
TEST_F(IdentityTest, PolicyContextPastItsLimitTimesOutAndSendsNothingMore) {
  IamStub stub("arn:aws:iam::123456789012:role/slow");
  // The late answer is a valid one naming p1. A loader that was still running when it arrived
  // would go on to read that policy and to list the attached ones, which the action check below
  // would show.
  StubResponse slow =
      ok("ListRolePolicies", "<PolicyNames><member>p1</member></PolicyNames><IsTruncated>false</IsTruncated>");
  slow.delay = std::chrono::milliseconds(3000);
  stub.on("ListRolePolicies", slow);
  auto config = compatible(stub.url());
  auto started = std::chrono::steady_clock::now();
  auto context = run_to_end(runtime_, load_identity_policy_context_with_timeout(load_sdk_config(config), config,
                                                                                std::chrono::milliseconds(300)));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(), AppError::configuration("Timed out loading identity policy context."));
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the limit ended the wait, not the slow answer";
  // At least 300 ms have passed by now, so this wait ends 3500 ms or more after the start, beyond
  // the 3000 ms at which the slow answer is due. A loader still at work would have had time to
  // send its next request.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  EXPECT_EQ(stub.actions(), (std::vector<std::string>{"GetCallerIdentity", "ListRolePolicies"}))
      << "no inline policy read and no managed listing after the limit";

  // Well within its limit, the same operation gives its context unchanged.
  IamStub quick("arn:aws:iam::123456789012:role/quick");
  // This stub has no IAM answers, so both listings are refused. Refusals become warnings and the
  // context still loads, here under the default limit.
  auto quick_config = compatible(quick.url());
  auto loaded =
      run_to_end(runtime_, load_identity_policy_context_with_timeout(load_sdk_config(quick_config), quick_config));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display_text();
  EXPECT_EQ(loaded->principal_name, "quick");
}

}  // namespace
}  // namespace ombrel::sqs_service
