// Providers that talk to STS, SSO, SSO-OIDC, the container endpoint and instance metadata, each
// pointed at a loopback stub.
#include "aws/credentials/metadata.hpp"
#include "fixture.hpp"
#include "testing/http_stub.hpp"
#include "support/time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>

namespace ombrel::aws::test {
namespace {

using ombrel::testing::HttpStub;
using ombrel::testing::StubRequest;
using ombrel::testing::StubResponse;

StubResponse reply(int status, std::string body) {
  StubResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// The action names the outer elements, so one template serves both AssumeRole and
// AssumeRoleWithWebIdentity. The secret is derived from the key: "ASIA-admin" comes with
// "secret-ASIA-admin", which lets a test see that the two belong together.
std::string sts_answer(const std::string& action, const std::string& key_id, const std::string& token) {
  return fmt::format(
      "<{0}Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><{0}Result><Credentials>"
      "<AccessKeyId>{1}</AccessKeyId><SecretAccessKey>secret-{1}</SecretAccessKey>"
      "<SessionToken>{2}</SessionToken><Expiration>2030-01-01T00:00:00Z</Expiration>"
      "</Credentials></{0}Result></{0}Response>",
      action, key_id, token);
}

// STS that answers AssumeRole for any role with keys named after the role's last path element.
StubResponse fake_sts(const StubRequest& request) {
  auto action = request.form_value("Action").value_or("");
  auto role = request.form_value("RoleArn").value_or("");
  // Takes what follows the last slash: "arn:aws:iam::1:role/base" gives "base". Without a slash
  // rfind returns npos, adding 1 wraps to 0, and the whole text is the name.
  auto name = role.substr(role.rfind('/') + 1);
  // The one role name that is refused; the code and the message of this XML are expected again in
  // the error text of the refusal test.
  if (name == "denied") {
    return reply(403,
            "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code>"
            "<Message>not allowed to assume</Message></Error></ErrorResponse>");
  }
  return reply(200, sts_answer(action, "ASIA-" + name, "token-" + name));
}

// Tells a test whose keys signed a request. The credential scope starts with the access key id, so
// "Credential=AKIDBASE/..." gives "AKIDBASE"; an unsigned request gives an empty string.
std::string authorization_key(const StubRequest& request) {
  auto header = request.header("Authorization").value_or("");
  auto start = header.find("Credential=");
  if (start == std::string::npos) return {};
  // Skips the 11 characters of "Credential=", so that the search for the slash starts at the key
  // itself.
  start += 11;
  return header.substr(start, header.find('/', start) - start);
}

TEST_F(CredentialsTest, AssumeRoleIsSignedWithTheSourceProfilesKeys) {
  HttpStub sts(fake_sts);
  env_.set("AWS_ENDPOINT_URL_STS", sts.url());
  // The admin profile has no keys of its own. It names base as its source, and the keys of base
  // are in the credentials file, so the lookup has to combine both files.
  write_config(
      "[profile admin]\nrole_arn = arn:aws:iam::123:role/admin\nsource_profile = base\n"
      "role_session_name = my-session\nexternal_id = ext-1\nduration_seconds = 1800\n");
  write_credentials("[base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = s\n");
  auto result = resolve("admin");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "ASIA-admin");
  EXPECT_EQ(result->secret_access_key, "secret-ASIA-admin");
  EXPECT_EQ(result->session_token, "token-admin");
  EXPECT_EQ(result->provider_name, "AssumeRole");
  ASSERT_TRUE(result->expiration);

  auto requests = sts.requests();
  // Stops the test here if the count is wrong, because the next line indexes into the list.
  ASSERT_EQ(requests.size(), 1u);
  const auto& call = requests[0];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.form_value("Action"), "AssumeRole");
  EXPECT_EQ(call.form_value("Version"), "2011-06-15");
  EXPECT_EQ(call.form_value("RoleArn"), "arn:aws:iam::123:role/admin");
  EXPECT_EQ(call.form_value("RoleSessionName"), "my-session");
  EXPECT_EQ(call.form_value("ExternalId"), "ext-1");
  // Form values are text, so the duration is compared as a string.
  EXPECT_EQ(call.form_value("DurationSeconds"), "1800");
  EXPECT_EQ(authorization_key(call), "AKIDBASE");
  // The credential scope names the region and the service. The region is the one that options()
  // sets; the service must be sts.
  EXPECT_NE(call.header("Authorization")->find("/us-east-1/sts/aws4_request"), std::string::npos);
}

TEST_F(CredentialsTest, RoleChainsAssumeEachRoleWithThePreviousRolesCredentials) {
  HttpStub sts(fake_sts);
  env_.set("AWS_ENDPOINT_URL", sts.url());  // the general override reaches STS too
  // The chain is followed from top to middle to base, but the roles are assumed in the opposite
  // order, since each call needs the credentials of the one before. The base profile names itself
  // as its source, which has to mean its own static keys and not an endless loop.
  write_config(
      "[profile top]\nrole_arn = arn:aws:iam::1:role/top\nsource_profile = middle\n"
      "[profile middle]\nrole_arn = arn:aws:iam::1:role/middle\nsource_profile = base\n"
      "[profile base]\nrole_arn = arn:aws:iam::1:role/base\nsource_profile = base\n"
      "aws_access_key_id = AKIDROOT\naws_secret_access_key = s\n");
  auto result = resolve("top");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "ASIA-top");

  auto requests = sts.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].form_value("RoleArn"), "arn:aws:iam::1:role/base");
  EXPECT_EQ(authorization_key(requests[0]), "AKIDROOT");  // a profile may be its own source
  // The static keys have no session token, so no token header is sent. The next call is signed
  // with temporary credentials and must send theirs.
  EXPECT_FALSE(requests[0].header("X-Amz-Security-Token"));
  EXPECT_EQ(requests[1].form_value("RoleArn"), "arn:aws:iam::1:role/middle");
  EXPECT_EQ(authorization_key(requests[1]), "ASIA-base");
  EXPECT_EQ(requests[1].header("X-Amz-Security-Token"), "token-base");
  EXPECT_EQ(authorization_key(requests[2]), "ASIA-middle");
}

TEST_F(CredentialsTest, RefusedAssumeRoleCarriesTheServiceCode) {
  HttpStub sts(fake_sts);
  env_.set("AWS_ENDPOINT_URL_STS", sts.url());
  // Here the source of the keys is the environment, not another profile, so the two variables
  // below sign the call.
  write_config("[profile p]\nrole_arn = arn:aws:iam::1:role/denied\ncredential_source = Environment\n");
  env_.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  env_.set("AWS_SECRET_ACCESS_KEY", "s");
  auto result = resolve("p");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "failed to load credentials: STS AssumeRole for role arn:aws:iam::1:role/denied failed: AccessDenied: not "
            "allowed to assume");
  // A refusal is final: the call is not repeated.
  ASSERT_EQ(sts.request_count(), 1u);
  EXPECT_EQ(authorization_key(sts.requests()[0]), "AKIDENV");
}

TEST_F(CredentialsTest, UnreachableStsIsACredentialsError) {
  // Relies on nothing listening on this loopback port, so that the connection fails at once.
  env_.set("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9");
  write_config("[profile p]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = k\n");
  write_credentials("[k]\naws_access_key_id = A\naws_secret_access_key = s\n");
  auto result = resolve("p");
  ASSERT_FALSE(result);
  // Only the start of the message is compared; the rest may describe the connection error in more
  // detail.
  EXPECT_TRUE(result.error().message.starts_with(
      "failed to load credentials: STS AssumeRole for role arn:aws:iam::1:role/r failed: dispatch failure"))
      << result.error().message;
}

TEST_F(CredentialsTest, WebIdentityFromAProfileAndFromTheEnvironment) {
  HttpStub sts(fake_sts);
  env_.set("AWS_ENDPOINT_URL_STS", sts.url());
  // The file ends with a line feed that is not part of the token. The stub must receive the token
  // without it, as the loop below checks.
  auto token_file = write("token", "eyJ.web.identity\n");
  write_config(fmt::format("[profile w]\nrole_arn = arn:aws:iam::1:role/web\nweb_identity_token_file = {}\n"
                           "role_session_name = w-session\n",
                           token_file.string()));
  auto from_profile = resolve("w");
  ASSERT_TRUE(from_profile) << from_profile.error().message;
  EXPECT_EQ(from_profile->access_key_id, "ASIA-web");
  EXPECT_EQ(from_profile->provider_name, "WebIdentityToken");

  // These variables are set after the first lookup, so that one could use nothing but the profile.
  // The second lookup names no profile and has to find the role through the environment.
  env_.set("AWS_WEB_IDENTITY_TOKEN_FILE", token_file.string());
  env_.set("AWS_ROLE_ARN", "arn:aws:iam::1:role/envweb");
  env_.set("AWS_ROLE_SESSION_NAME", "env-session");
  auto from_environment = resolve();
  ASSERT_TRUE(from_environment) << from_environment.error().message;
  EXPECT_EQ(from_environment->access_key_id, "ASIA-envweb");

  auto requests = sts.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both ways of configuring a web identity must lead to the same kind of call; they differ only
  // in the role and the session name.
  for (const auto& request : requests) {
    EXPECT_EQ(request.form_value("Action"), "AssumeRoleWithWebIdentity");
    EXPECT_EQ(request.form_value("WebIdentityToken"), "eyJ.web.identity");
    EXPECT_FALSE(request.header("Authorization"));  // the token is the proof; nothing is signed
  }
  EXPECT_EQ(requests[0].form_value("RoleSessionName"), "w-session");
  EXPECT_EQ(requests[1].form_value("RoleSessionName"), "env-session");
}

// Runs two stubs, one for the portal that trades a token for role credentials and one for the
// service that renews tokens. The modern profile refers to a named session and the legacy one
// holds the start URL itself, which decides the cache file that a test must write.
class SsoTest : public CredentialsTest {
 protected:
  SsoTest()
      : portal_([this](const StubRequest& request) { return portal(request); }),
        oidc_([this](const StubRequest& request) { return token_service(request); }) {
    env_.set("AWS_ENDPOINT_URL_SSO", portal_.url());
    env_.set("AWS_ENDPOINT_URL_SSO_OIDC", oidc_.url());
    write_config(
        "[profile modern]\nsso_session = corp\nsso_account_id = 111122223333\nsso_role_name = Dev Role\n"
        "[sso-session corp]\nsso_start_url = https://example.awsapps.com/start\nsso_region = eu-west-1\n"
        "[profile legacy]\nsso_start_url = https://example.awsapps.com/start\nsso_region = eu-west-1\n"
        "sso_account_id = 444455556666\nsso_role_name = ReadOnly\n");
  }

  StubResponse portal(const StubRequest& request) {
    // The token comes back as part of the access key id, so "cached" yields "ASIA-SSO-cached" and
    // a test can see which token was sent. The value "revoked" stands for a token that the portal
    // no longer accepts.
    auto token = request.header("x-amz-sso_bearer_token").value_or("");
    if (token == "revoked") return reply(401, R"({"message":"Session token not found or invalid"})");
    nlohmann::json answer = {{"roleCredentials",
                              {{"accessKeyId", "ASIA-SSO-" + token},
                               {"secretAccessKey", "sso-secret"},
                               {"sessionToken", "sso-session-token"},
                               {"expiration", 1893456000000LL}}}};
    return reply(200, answer.dump());
  }

  StubResponse token_service(const StubRequest& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    // Accepts a single refresh token and answers with a different one, so a test can tell whether
    // the new one was stored.
    if (body.value("refreshToken", "") != "refresh-1") return reply(400, R"({"error":"invalid_grant"})");
    return reply(200, R"({"accessToken":"renewed","expiresIn":3600,"refreshToken":"refresh-2","tokenType":"Bearer"})");
  }

  std::filesystem::path cache_file(const std::string& hash) { return home() / ".aws/sso/cache" / (hash + ".json"); }

  void write_token(const std::string& hash, nlohmann::json token) {
    // write() takes a path relative to the home folder, so the absolute cache path is converted
    // back first.
    write(cache_file(hash).lexically_relative(home()), token.dump());
  }

  // The name of a cache file is the SHA-1 of the session name or of the start URL, in hex. If the
  // profiles in the constructor change, these constants must change with them, or the provider
  // will look for other files.
  static constexpr const char* kSessionHash = "ee0bfd2552fbd840c02cc48b6e823320543c450f";  // SHA-1 of "corp"
  static constexpr const char* kStartUrlHash = "e8be5486177c5b5392bd9aa76563515b29358e6e";  // of the start URL

  HttpStub portal_;
  HttpStub oidc_;
};

TEST_F(SsoTest, SessionFormUsesTheTokenCachedUnderTheSessionName) {
  write_token(kSessionHash, {{"startUrl", "https://example.awsapps.com/start"},
                             {"region", "eu-west-1"},
                             {"accessToken", "cached"},
                             {"expiresAt", "2999-01-01T00:00:00Z"}});
  auto result = resolve("modern");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "ASIA-SSO-cached");
  EXPECT_EQ(result->session_token, "sso-session-token");
  EXPECT_EQ(result->provider_name, "SSO");
  ASSERT_TRUE(result->expiration);
  // Comparing whole seconds shows that the milliseconds from the portal were converted; read as
  // seconds they would be off by a factor of 1000.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(result->expiration->time_since_epoch()).count(),
            1893456000);
  auto requests = portal_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/federation/credentials");
  EXPECT_EQ(requests[0].form_value("account_id"), "111122223333");
  // The blank in the role name must survive the encoding into the URL.
  EXPECT_EQ(requests[0].form_value("role_name"), "Dev Role");
  // The cached token is valid until 2999, so there is no reason to renew it.
  EXPECT_EQ(oidc_.request_count(), 0u);
}

TEST_F(SsoTest, LegacyFormUsesTheTokenCachedUnderTheStartUrl) {
  // Only the file named after the start URL exists here, so a lookup under any other name finds no
  // token.
  write_token(kStartUrlHash, {{"startUrl", "https://example.awsapps.com/start"},
                              {"region", "eu-west-1"},
                              {"accessToken", "legacy"},
                              {"expiresAt", "2999-01-01T00:00:00Z"}});
  auto result = resolve("legacy");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "ASIA-SSO-legacy");
  EXPECT_EQ(portal_.requests().at(0).form_value("account_id"), "444455556666");
}

TEST_F(SsoTest, ExpiredSessionTokenIsRenewedThroughTheTokenService) {
  // The access token expired in 2020, but the entry has all that a renewal needs: a client id and
  // secret, a registration that is still valid, and a refresh token.
  write_token(kSessionHash, {{"startUrl", "https://example.awsapps.com/start"},
                             {"region", "eu-west-1"},
                             {"accessToken", "stale"},
                             {"expiresAt", "2020-01-01T00:00:00Z"},
                             {"clientId", "client-1"},
                             {"clientSecret", "client-secret"},
                             {"registrationExpiresAt", "2999-01-01T00:00:00Z"},
                             {"refreshToken", "refresh-1"}});
  auto result = resolve("modern");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "ASIA-SSO-renewed");

  auto calls = oidc_.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/token");
  auto body = nlohmann::json::parse(calls[0].body);
  EXPECT_EQ(body["grantType"], "refresh_token");
  EXPECT_EQ(body["clientId"], "client-1");
  EXPECT_EQ(body["clientSecret"], "client-secret");

  // The renewed token must be written back to the cache file. The access and refresh tokens are
  // replaced, while fields that the answer does not contain, such as the client id, are kept.
  std::ifstream in(cache_file(kSessionHash));
  auto cached = nlohmann::json::parse(in);
  EXPECT_EQ(cached["accessToken"], "renewed");
  EXPECT_EQ(cached["refreshToken"], "refresh-2");
  EXPECT_EQ(cached["clientId"], "client-1");
  // Timestamps in this format sort as text in the order of time, so a string comparison is enough
  // to show that the date from 2020 was replaced.
  EXPECT_GT(cached["expiresAt"].get<std::string>(), "2026");
  // The comparison is exact: the file holds tokens, so its owner may read and write it and nobody
  // else has access.
  EXPECT_EQ(std::filesystem::status(cache_file(kSessionHash)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SsoTest, ExpiredTokensThatCannotBeRenewedAskForALogin) {
  // The error field holds a part of the expected message, not the whole of it, so a row can name
  // just the words that matter for its case.
  struct Case {
    std::string profile, hash;
    nlohmann::json token;
    std::string error;
  };
  // The legacy row has a refresh token, yet that form is never renewed. The next two lack the
  // client data or have an expired registration. The fourth does reach the token service and is
  // refused. The fifth looks valid until the portal answers 401, and the last has no expiry date
  // at all.
  const Case cases[] = {
      {"legacy", kStartUrlHash,
       {{"accessToken", "old"}, {"expiresAt", "2020-01-01T00:00:00Z"}, {"clientId", "c"}, {"clientSecret", "s"},
        {"refreshToken", "refresh-1"}},
       "the SSO session token has expired for profile 'legacy': run `aws sso login --profile legacy` and retry"},
      {"modern", kSessionHash,
       {{"accessToken", "old"}, {"expiresAt", "2020-01-01T00:00:00Z"}},
       "the SSO session token has expired for profile 'modern'"},
      {"modern", kSessionHash,
       {{"accessToken", "old"}, {"expiresAt", "2020-01-01T00:00:00Z"}, {"clientId", "c"}, {"clientSecret", "s"},
        {"registrationExpiresAt", "2021-01-01T00:00:00Z"}, {"refreshToken", "refresh-1"}},
       "the SSO session token has expired for profile 'modern'"},
      {"modern", kSessionHash,
       {{"accessToken", "old"}, {"expiresAt", "2020-01-01T00:00:00Z"}, {"clientId", "c"}, {"clientSecret", "s"},
        {"refreshToken", "refresh-bad"}},
       "has expired and could not be renewed (the token service answered 400 invalid_grant)"},
      {"modern", kSessionHash, {{"accessToken", "revoked"}, {"expiresAt", "2999-01-01T00:00:00Z"}},
       "SSO refused the cached token of profile 'modern' (HTTP 401): run `aws sso login --profile modern`"},
      {"modern", kSessionHash, {{"accessToken", "x"}}, "the cached SSO token of profile 'modern' is unreadable"},
  };
  for (const auto& c : cases) {
    // Replaces the file of the previous row, so rows that share a cache file don't affect one
    // another.
    write_token(c.hash, c.token);
    auto result = resolve(c.profile);
    ASSERT_FALSE(result) << c.token.dump();
    EXPECT_TRUE(result.error().message.starts_with("failed to load credentials: "));
    EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
    // In the fifth row "revoked" is the access token itself, so this check would catch a message
    // that quotes it.
    EXPECT_EQ(result.error().message.find("revoked"), std::string::npos);  // tokens never appear in errors
  }
  EXPECT_EQ(oidc_.request_count(), 1u);  // only the refreshable case asked the token service
}

TEST_F(SsoTest, ADeeplyNestedTokenCacheIsRefusedBeforeAnyUse) {
  // The brackets are balanced, so the file is valid JSON and can be refused for its depth alone.
  // Code that walks such a value recursively could run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Written as plain text rather than with write_token, which would first have to build and print
  // the nested value.
  write(cache_file(kSessionHash).lexically_relative(home()),
        R"({"accessToken":"old","expiresAt":"2020-01-01T00:00:00Z","clientId":"c","clientSecret":"s",)"
        R"("refreshToken":"refresh-1","extra":)" + deep + "}");
  auto result = resolve("modern");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "failed to load credentials: the cached SSO token of profile 'modern' nests deeper than 128 levels: "
            "run `aws sso login --profile modern` and retry");
  // The token is expired and has a refresh token, so without the depth check the provider would
  // have a reason to call the token service. No call shows that the file was refused first.
  EXPECT_EQ(oidc_.request_count(), 0u);
}

TEST_F(CredentialsTest, ContainerCredentialsFromAFullUriWithAnAuthorizationTokenFile) {
  HttpStub agent([](const StubRequest& request) -> StubResponse {
    // The comparison is exact, so the line feed at the end of the token file must be removed
    // before the header is sent.
    if (request.header("Authorization") != "container-token") return reply(401, "");
    return reply(200, R"({"AccessKeyId":"ASIA-CONTAINER","SecretAccessKey":"s","Token":"t",
                         "Expiration":"2030-01-01T00:00:00Z","RoleArn":"arn:aws:iam::1:role/task"})");
  });
  auto token_file = write("container-token", "container-token\n");
  env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent.url() + "/v2/credentials/abc");
  // Both sources of the token are set. The stub would answer 401 to this one, so the success below
  // proves that the file takes precedence.
  env_.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored-when-a-file-is-named");
  env_.set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file.string());
  auto result = resolve();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "ASIA-CONTAINER");
  EXPECT_EQ(result->session_token, "t");
  EXPECT_EQ(result->provider_name, "EcsContainer");
  EXPECT_EQ(agent.requests().at(0).target, "/v2/credentials/abc");

  // Without the file the provider falls back to the variable, whose value the stub refuses.
  env_.unset("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  auto refused = resolve();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "failed to load credentials: the container credentials endpoint answered HTTP 401");

  // Sent as it is, this value would end the header early and add a second one to the request.
  env_.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "a\r\nX-Injected: 1");
  auto injected = resolve();
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().message.find("contains a line break"), std::string::npos);
  // Two requests came from the first two lookups. The third was stopped before anything was sent.
  EXPECT_EQ(agent.request_count(), 2u);
}

TEST(ContainerUrl, RelativeUriGoesToTheAgentAndFullUriMustBeSafe) {
  struct Case {
    std::string variable, value, url;  // empty url: refused
  };
  // A relative URI must start with a slash and is joined to a fixed host. A full URI is accepted
  // with https, or with http for a loopback host or the container address 169.254.170.23. The row
  // with 127.0.0.1.example.com shows that the whole host has to be compared, because a check of
  // its beginning would accept that name.
  const Case cases[] = {
      {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/x", "http://169.254.170.2/v2/credentials/x"},
      {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "v2/credentials", ""},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/c", "http://127.0.0.1:8080/c"},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.3.4.5/c", "http://127.3.4.5/c"},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://localhost/c", "http://localhost/c"},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://[::1]:80/c", "http://[::1]:80/c"},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.170.23/v1/credentials",
       "http://169.254.170.23/v1/credentials"},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "https://creds.example.com/c", "https://creds.example.com/c"},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://creds.example.com/c", ""},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/c", ""},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1.example.com/c", ""},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "file:///etc/passwd", ""},
  };
  for (const auto& c : cases) {
    // A new environment for each row, so the variable of one row is not still set in the next.
    Environment env;
    env.set(c.variable, c.value);
    auto url = container_credentials_url(env);
    if (c.url.empty()) {
      ASSERT_FALSE(url) << c.value;
      EXPECT_TRUE(url.error().message.starts_with("failed to load credentials: "));
    } else {
      ASSERT_TRUE(url) << c.value << ": " << url.error().message;
      EXPECT_EQ(*url, c.url);
    }
  }
}

TEST_F(CredentialsTest, InstanceMetadataUsesASessionToken) {
  // Plays the steps of the metadata service in order: a PUT yields a session token, the listing
  // names the role, and a third request returns its credentials. A GET without the session token
  // gets 401, so a provider that skips the first step fails.
  HttpStub imds([](const StubRequest& request) -> StubResponse {
    if (request.method == "PUT" && request.path == "/latest/api/token") {
      if (request.header("x-aws-ec2-metadata-token-ttl-seconds") != "21600") return reply(400, "");
      return reply(200, "imds-session");
    }
    if (request.header("x-aws-ec2-metadata-token") != "imds-session") return reply(401, "");
    // The role name ends with a line feed. It must be trimmed before it becomes part of the next
    // path, or the stub answers 404.
    if (request.path == "/latest/meta-data/iam/security-credentials/") return reply(200, "web-role\n");
    if (request.path == "/latest/meta-data/iam/security-credentials/web-role") {
      return reply(200, R"({"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"ASIA-IMDS","SecretAccessKey":"s",
                           "Token":"t","Expiration":"2030-01-01T00:00:00Z"})");
    }
    return reply(404, "");
  });
  // The fixture switches instance metadata off for every test, so a test that needs it has to
  // remove the variable.
  env_.unset("AWS_EC2_METADATA_DISABLED");
  // The extra slash checks that the endpoint and the path are joined without a double slash; the
  // stub compares paths exactly.
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url() + "/");
  auto result = resolve();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "ASIA-IMDS");
  EXPECT_EQ(result->provider_name, "Ec2InstanceMetadata");
  auto requests = imds.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[1].path, "/latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(requests[2].path, "/latest/meta-data/iam/security-credentials/web-role");

  // The same service as a profile's credential_source, then switched off for the default chain.
  write_config("[profile viaimds]\nrole_arn = arn:aws:iam::1:role/x\ncredential_source = Ec2InstanceMetadata\n");
  HttpStub sts(fake_sts);
  env_.set("AWS_ENDPOINT_URL_STS", sts.url());
  auto assumed = resolve("viaimds");
  ASSERT_TRUE(assumed) << assumed.error().message;
  // The role is assumed with the keys of the instance, which shows that the profile's
  // credential_source was used.
  EXPECT_EQ(authorization_key(sts.requests().at(0)), "ASIA-IMDS");

  // Upper case must count as true as well.
  env_.set("AWS_EC2_METADATA_DISABLED", "TRUE");
  auto disabled = resolve();
  ASSERT_FALSE(disabled);
  EXPECT_NE(disabled.error().message.find("no credentials were found"), std::string::npos);
  // Three requests for the first lookup and three for the profile; the lookup with metadata
  // switched off adds none.
  EXPECT_EQ(imds.request_count(), 6u);
}

TEST_F(CredentialsTest, InstanceMetadataWithoutARoleIsACredentialsError) {
  HttpStub imds([](const StubRequest& request) -> StubResponse {
    // The session token is granted and the role listing gets 404, as on an instance without a
    // role. The lookup must report that, and not merely that no credentials were found.
    if (request.method == "PUT") return reply(200, "imds-session");
    return reply(404, "");
  });
  env_.unset("AWS_EC2_METADATA_DISABLED");
  env_.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url());
  auto result = resolve();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "failed to load credentials: the instance metadata service names no instance role (HTTP 404)");
}

}  // namespace
}  // namespace ombrel::aws::test

namespace ombrel::aws::test {
namespace {

// The container agent hands out credentials that expire `lifetime` from now.
class ExpiringAgentTest : public CredentialsTest {
 protected:
  ExpiringAgentTest()
      : agent_([this](const StubRequest&) {
          // The expiry is worked out per request, so a lifetime changed by a test applies from the
          // next fetch on.
          auto expiry = std::chrono::system_clock::now() + lifetime_.load();
          StubResponse response;
          // Keeps a fetch open long enough for the other callers to arrive while it is running.
          response.delay = std::chrono::milliseconds(200);
          // The doubled braces are fmt's way of writing a single one. The counter is raised before
          // it is printed, so the first answer is ASIA-1 and a key tells which fetch produced it.
          response.body =
              fmt::format(R"({{"AccessKeyId":"ASIA-{}","SecretAccessKey":"s","Token":"t","Expiration":"{}"}})",
                          ++served_, support::format_rfc3339(std::chrono::floor<std::chrono::seconds>(expiry)));
          return response;
        }) {
    env_.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", agent_.url() + "/creds");
  }

  // The handler of the stub uses both values. They are declared before the stub so that they exist
  // before it starts and are destroyed after it; keep this order.
  std::atomic<int> served_{0};
  std::atomic<std::chrono::seconds> lifetime_{std::chrono::hours(1)};
  HttpStub agent_;
};

TEST_F(ExpiringAgentTest, ConcurrentCallersOfAConnectionShareOneFetch) {
  auto provider = make_credentials_chain(options());
  // The loop keeps the returned vector alive until it ends, so the futures can be used by
  // reference.
  for (auto& future : ask_together(provider, 12)) {
    auto result = future.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->access_key_id, "ASIA-1");
  }
  // A request made after the fetch has finished must come from the cache, so the count stays at
  // one.
  EXPECT_EQ(run(provider->credentials(no_cancel_))->access_key_id, "ASIA-1");
  EXPECT_EQ(agent_.request_count(), 1u);
}

TEST_F(ExpiringAgentTest, CredentialsCloseToExpiryAreFetchedAgain) {
  // Four minutes are less than the window, so each request fetches again. The credentials are
  // still valid and are handed out all the same.
  lifetime_ = std::chrono::minutes(4);  // already inside the five-minute refresh window
  auto provider = make_credentials_chain(options());
  EXPECT_EQ(run(provider->credentials(no_cancel_))->access_key_id, "ASIA-1");
  EXPECT_EQ(run(provider->credentials(no_cancel_))->access_key_id, "ASIA-2");
  // The cached ASIA-2 still has about four minutes, so the next request fetches once more. ASIA-3
  // lasts an hour and also serves the request after it: four requests, three fetches.
  lifetime_ = std::chrono::hours(1);
  EXPECT_EQ(run(provider->credentials(no_cancel_))->access_key_id, "ASIA-3");
  EXPECT_EQ(run(provider->credentials(no_cancel_))->access_key_id, "ASIA-3");
  EXPECT_EQ(agent_.request_count(), 3u);
}

}  // namespace
}  // namespace ombrel::aws::test
