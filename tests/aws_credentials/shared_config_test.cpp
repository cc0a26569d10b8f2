/*
 * Checks how the text of the AWS config and credentials files becomes profiles, and how a chosen
 * profile, environment variables and those files lead to credentials or to an error text. The
 * parser tests hand two strings, the config text first and the credentials text second, straight
 * to parse_shared_config and touch no files. The resolving tests go through the CredentialsTest
 * fixture: they write files, set variables in env_, and only then call resolve, whose result holds
 * either credentials or an error with a message. One parameterised test runs a table of such
 * cases, and the tests after it cover paths, unreadable files and the static provider.
 */
#include "aws/credentials/shared_config.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

namespace ombrel::aws::test {
namespace {

// One pair of texts covers many naming rules at once. In the config text a profile needs the
// "profile " prefix, apart from default, and the blanks around the name are dropped, so "[profile
// spaced  ]" gives "spaced". In the credentials text the section name is taken whole: "[dev]"
// joins the config's "[profile dev]", while "[profile x]" becomes a profile called "profile x".
TEST(SharedConfigParse, SectionsBecomeProfilesAsInTheAwsTools) {
  auto config = parse_shared_config(
      "region = ignored-before-any-section\n"
      "[default]\r\n"
      "region = us-west-2\r\n"
      "# a comment\n"
      "; another comment\n"
      "[profile dev]  # trailing comment\n"
      "Region = eu-west-1\n"
      "s3 =\n"
      "  addressing_style = path\n"
      "aws_access_key_id = AKIDCONFIG\n"
      "[bare]\n"
      "region = nowhere\n"
      "[sso-session corp]\n"
      "sso_start_url = https://corp.example/start\n"
      "[services local]\n"
      "sqs =\n"
      "  endpoint_url = http://localhost:4566\n"
      "[profile   spaced  ]\n"
      "output = json\n",
      "[dev]\n"
      "aws_access_key_id = AKIDCREDS\n"
      "[profile x]\n"
      "aws_access_key_id = AKIDX\n");

  // The comparison is ordered, so it relies on profiles being walked in name order: "profile x"
  // comes from the second text, yet it is expected before "spaced" from the first.
  std::vector<std::string> names;
  for (const auto& [name, section] : config.profiles) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "dev", "profile x", "spaced"}));

  // This section's lines end in CRLF, so a carriage return left on the value would make the
  // comparison fail.
  EXPECT_EQ(section_value(*config.profile("default"), "region"), "us-west-2");
  const auto& dev = *config.profile("dev");
  EXPECT_EQ(section_value(dev, "region"), "eu-west-1");  // key names are case-insensitive
  EXPECT_FALSE(section_value(dev, "addressing_style"));  // a nested key is not a key of the profile
  EXPECT_EQ(section_value(dev, "aws_access_key_id"), "AKIDCREDS");  // the credentials file wins
  // An ASSERT rather than an EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(config.sso_session("corp"), nullptr);
  EXPECT_EQ(section_value(*config.sso_session("corp"), "sso_start_url"), "https://corp.example/start");
  // A config section without the "profile " prefix gives no profile, and neither does one of
  // another kind such as "[services local]"; the lookup answers null for both.
  EXPECT_EQ(config.profile("bare"), nullptr);
  EXPECT_EQ(config.profile("local"), nullptr);
}

// The two spellings are not merged. Once "[profile default]" is present, nothing of "[default]"
// remains: region is b, and output, which only the bare section set, is gone.
TEST(SharedConfigParse, ProfileDefaultSectionReplacesBareDefault) {
  auto config = parse_shared_config("[default]\nregion = a\noutput = text\n[profile default]\nregion = b\n", "");
  EXPECT_EQ(section_value(*config.profile("default"), "region"), "b");
  EXPECT_FALSE(section_value(*config.profile("default"), "output"));
}

// Indentation counts relative to the section's other keys, not to the margin. Here the keys stand
// at two blanks, so the line at four belongs to s3, and region, back at two, is a key of the
// profile again. Were the nested line read as a key, the profile would gain the session token
// "nested".
TEST(SharedConfigParse, EquallyIndentedKeysAreKeysAndDeeperLinesContinueTheKey) {
  auto config = parse_shared_config("", "[a]\n  aws_access_key_id = A\n  aws_secret_access_key = S\n"
                                        "  s3 =\n    aws_session_token = nested\n  region = r\n");
  const auto& a = *config.profile("a");
  EXPECT_EQ(section_value(a, "aws_access_key_id"), "A");
  EXPECT_EQ(section_value(a, "aws_secret_access_key"), "S");
  EXPECT_FALSE(section_value(a, "aws_session_token"));
  EXPECT_EQ(section_value(a, "region"), "r");
}

// The section [b] in between makes the second [a] a real reopening. Merging goes key by key: x is
// set only the first time and stays 1, while y goes from 2 to 3.
TEST(SharedConfigParse, RepeatedSectionsMergeWithLaterValuesWinning) {
  auto config = parse_shared_config("", "[a]\nx = 1\ny = 2\n[b]\n[a]\ny = 3\n");
  EXPECT_EQ(section_value(*config.profile("a"), "x"), "1");
  EXPECT_EQ(section_value(*config.profile("a"), "y"), "3");
}

// One row of the table below. It is an aggregate filled by position, so a new field belongs at the
// end with a default value, or every row has to change.
struct ResolveCase {
  std::string name;
  std::string config;
  std::string credentials;
  // With nullopt the choice falls to the environment: AWS_PROFILE if it is set, otherwise the
  // default chain, in which environment keys come before the default profile.
  std::optional<std::string> profile;  // explicitly chosen
  std::map<std::string, std::string> env;
  std::string expect_key_id;   // empty: expect an error
  std::string expect_error;    // a part of the error text
  // Compared only when credentials are expected. A row names it just where the keys come from
  // somewhere other than a profile, as the "Environment" row does.
  std::string expect_provider = "Profile";

  // GoogleTest finds this by argument-dependent lookup and prints the row's name in failures,
  // where it would otherwise dump the bytes of the struct.
  friend void PrintTo(const ResolveCase& c, std::ostream* out) { *out << c.name; }
};

// Adds the parameter to the shared fixture, so that the table test can use TEST_P while the tests
// further down use CredentialsTest with plain TEST_F.
class ResolveFromFiles : public CredentialsTest, public ::testing::WithParamInterface<ResolveCase> {};

// The files and variables have to be in place before resolve runs. Whatever the cause of a
// failure, its message must begin with the same "failed to load credentials: " prefix; the row's
// own text may stand anywhere in it.
TEST_P(ResolveFromFiles, GivesCredentialsOrACredentialsError) {
  const auto& c = GetParam();
  write_config(c.config);
  write_credentials(c.credentials);
  // These come on top of what the fixture sets. InstanceMetadataSourceWhileDisabled sets no
  // variable and still expects AWS_EC2_METADATA_DISABLED to be in force, so a row that wants the
  // metadata service tried has to blank that variable first, as
  // InstanceMetadataSourceWhileUnreachable does.
  for (const auto& [name, value] : c.env) env_.set(name, value);
  auto result = resolve(c.profile);
  if (!c.expect_key_id.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->access_key_id, c.expect_key_id);
    EXPECT_EQ(result->provider_name, c.expect_provider);
  } else {
    // A wrongly resolved key is printed, since it tells which source supplied it.
    ASSERT_FALSE(result.has_value()) << "resolved " << result->access_key_id;
    EXPECT_TRUE(result.error().message.starts_with("failed to load credentials: ")) << result.error().message;
    EXPECT_NE(result.error().message.find(c.expect_error), std::string::npos) << result.error().message;
  }
}

// Some rows also fix the order of checks. RoleWithBothSources defines no default profile, yet
// expects the complaint about two sources, so that conflict is found before the source is looked
// up. SourceProfileLoop starts at a, follows source_profile to b and meets a again, and the
// message lists the whole path, "a -> b -> a"; a profile naming itself without keys gives "a ->
// a". CustomFilePaths names a credentials file that the row never writes: the absent file is no
// error in itself, and the search ends with no credentials found.
const ResolveCase kResolveCases[] = {
    {"DefaultProfileStaticKeys", "", "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n",
     std::nullopt, {}, "AKIDDEFAULT", ""},
    {"ConfigFileKeysOfNamedProfile", "[profile dev]\naws_access_key_id = AKIDDEV\naws_secret_access_key = s\n", "",
     "dev", {}, "AKIDDEV", ""},
    {"AwsProfileSelectsTheProfile", "",
     "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n[ci]\naws_access_key_id = AKIDCI\n"
     "aws_secret_access_key = s\n",
     std::nullopt, {{"AWS_PROFILE", "ci"}}, "AKIDCI", ""},
    {"EnvironmentKeysComeFirstInTheDefaultChain", "",
     "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n", std::nullopt,
     {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, "AKIDENV", "", "Environment"},
    {"ChosenProfileWinsOverEnvironmentKeys", "",
     "[dev]\naws_access_key_id = AKIDDEV\naws_secret_access_key = s\n", "dev",
     {{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, "AKIDDEV", ""},
    {"EmptyEnvironmentKeysCountAsUnset", "", "[default]\naws_access_key_id = AKIDDEFAULT\naws_secret_access_key = s\n",
     std::nullopt, {{"AWS_ACCESS_KEY_ID", ""}, {"AWS_SECRET_ACCESS_KEY", ""}}, "AKIDDEFAULT", ""},
    {"CustomFilePaths", "", "", std::nullopt,
     {{"AWS_SHARED_CREDENTIALS_FILE", "~/elsewhere/creds"}}, "", "no credentials were found"},
    {"ChosenProfileMissing", "", "[default]\naws_access_key_id = a\naws_secret_access_key = s\n", "nope", {}, "",
     "the profile 'nope' is not defined"},
    {"AwsProfileMissing", "", "", std::nullopt, {{"AWS_PROFILE", "nope"}}, "", "'nope' (AWS_PROFILE) is not defined"},
    {"KeyWithoutSecret", "", "[default]\naws_access_key_id = AKID\n", std::nullopt, {}, "",
     "must set both aws_access_key_id and aws_secret_access_key"},
    {"EnvironmentKeyWithoutSecret", "", "", std::nullopt, {{"AWS_ACCESS_KEY_ID", "AKIDENV"}}, "",
     "AWS_SECRET_ACCESS_KEY is not"},
    {"NothingAnywhere", "", "", std::nullopt, {}, "", "no credentials were found"},
    {"ChosenProfileWithoutCredentialSettings", "[profile dev]\nregion = eu-west-1\n", "", "dev", {}, "",
     "holds no credential settings"},
    {"RoleWithoutSource", "[profile r]\nrole_arn = arn:aws:iam::1:role/r\n", "", "r", {}, "",
     "without source_profile, credential_source or web_identity_token_file"},
    {"RoleWithBothSources",
     "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = default\ncredential_source = Environment\n", "",
     "r", {}, "", "sets both source_profile and credential_source"},
    {"SourceProfileLoop",
     "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
     "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = a\n",
     "", "a", {}, "", "the source_profile chain loops: a -> b -> a"},
    {"SelfSourceWithoutKeys", "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = a\n", "", "a", {}, "",
     "loops: a -> a"},
    {"SourceProfileUndefined", "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = gone\n", "", "a", {},
     "", "the source_profile 'gone' of profile 'a' is not defined"},
    {"SourceProfileWithoutCredentials",
     "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n[profile b]\nregion = x\n", "", "a", {}, "",
     "the source_profile 'b' of profile 'a' holds no credentials"},
    {"MfaIsRefused",
     "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = default\n"
     "mfa_serial = arn:aws:iam::1:mfa/me\n",
     "[default]\naws_access_key_id = a\naws_secret_access_key = s\n", "a", {}, "",
     "requires an MFA code (mfa_serial) to assume its role, and Ombrel cannot prompt for one"},
    {"MfaInTheSourceChainIsRefused",
     "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = b\n"
     "[profile b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = default\nmfa_serial = arn:aws:iam::1:mfa/me\n",
     "[default]\naws_access_key_id = a\naws_secret_access_key = s\n", "a", {}, "", "profile 'b' requires an MFA code"},
    {"UnknownCredentialSource", "[profile a]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Mainframe\n", "",
     "a", {}, "", "has the credential_source 'Mainframe'"},
    {"EnvironmentCredentialSourceWithoutKeys",
     "[profile a]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Environment\n", "", "a", {}, "",
     "AWS_ACCESS_KEY_ID is not set"},
    {"InstanceMetadataSourceWhileUnreachable",
     "[profile a]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Ec2InstanceMetadata\n", "", "a",
     {{"AWS_EC2_METADATA_DISABLED", ""}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9"}}, "",
     "no instance metadata service answered"},
    {"InstanceMetadataSourceWhileDisabled",
     "[profile a]\nrole_arn = arn:aws:iam::1:role/a\ncredential_source = Ec2InstanceMetadata\n", "", "a", {}, "",
     "which AWS_EC2_METADATA_DISABLED turns off"},
    {"InvalidDuration",
     "[profile a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = default\nduration_seconds = soon\n",
     "[default]\naws_access_key_id = a\naws_secret_access_key = s\n", "a", {}, "", "invalid duration_seconds"},
    {"UndefinedSsoSession", "[profile s]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n", "", "s", {},
     "", "names the sso-session 'corp', which is not defined"},
    {"IncompleteSsoSettings", "[profile s]\nsso_start_url = https://x/start\nsso_region = us-east-1\n", "", "s", {}, "",
     "lack sso_account_id, sso_role_name"},
    {"SsoRegionThatIsNotAHostLabel",
     "[profile s]\nsso_start_url = https://x/start\nsso_region = evil.example/#\nsso_account_id = 1\n"
     "sso_role_name = r\n",
     "", "s", {}, "", "has an invalid sso_region 'evil.example/#'"},
    {"SsoWithoutCachedToken",
     "[profile s]\nsso_session = corp\nsso_account_id = 1\nsso_role_name = r\n"
     "[sso-session corp]\nsso_start_url = https://x/start\nsso_region = us-east-1\n",
     "", "s", {}, "", "no SSO token is cached for profile 's': run `aws sso login --profile s`"},
    {"WebIdentityTokenFileMissing",
     "[profile w]\nrole_arn = arn:aws:iam::1:role/w\nweb_identity_token_file = /nonexistent/token\n", "", "w", {}, "",
     "the web identity token file /nonexistent/token could not be read"},
    {"ProcessCommandLineUnclosedQuote", "[profile p]\ncredential_process = \"/bin/true\n", "", "p", {}, "",
     "credential_process command line is invalid: unclosed double quote"},
    {"ContainerFullUriOnARemotePlainHost", "", "", std::nullopt,
     {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://198.51.100.7/creds"}}, "",
     "must use https or a loopback or container agent address"},
};

// The row's name becomes the end of the test's name, so it has to be unique in the table and hold
// only characters GoogleTest allows there: no blanks or dashes.
INSTANTIATE_TEST_SUITE_P(Table, ResolveFromFiles, ::testing::ValuesIn(kResolveCases),
                         [](const auto& info) { return info.param.name; });

// The home file defines the same profile with another key, so reading it instead of the named file
// would show up as AKIDHOME.
TEST_F(CredentialsTest, FilesNamedByTheEnvironmentReplaceTheHomeFiles) {
  write("elsewhere/config", "[profile dev]\nregion = eu-west-1\n");
  write("elsewhere/creds", "[dev]\naws_access_key_id = AKIDELSEWHERE\naws_secret_access_key = s\n");
  write_credentials("[dev]\naws_access_key_id = AKIDHOME\naws_secret_access_key = s\n");
  env_.set("AWS_CONFIG_FILE", (home() / "elsewhere/config").string());
  // No shell is involved here, so the "~" reaches the resolver as it stands and has to be expanded
  // there to the test's home; the config path above is absolute and covers the other form.
  env_.set("AWS_SHARED_CREDENTIALS_FILE", "~/elsewhere/creds");
  auto result = resolve("dev");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->access_key_id, "AKIDELSEWHERE");
}

// The optional session token must come through with the key pair, and keys read from a file carry
// no expiry.
TEST_F(CredentialsTest, StaticProfileKeepsSessionTokenAndHasNoExpiry) {
  write_credentials("[default]\naws_access_key_id = AKID\naws_secret_access_key = SECRET\naws_session_token = TOKEN\n");
  auto result = resolve();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->secret_access_key, "SECRET");
  EXPECT_EQ(result->session_token, "TOKEN");
  EXPECT_FALSE(result->expiration);
}

// A path that exists but cannot be read as a file is reported, unlike an absent credentials file,
// which merely counts as holding nothing.
TEST_F(CredentialsTest, ConfigPathThatIsAFolderIsACredentialsError) {
  std::filesystem::create_directories(home() / "folder");
  env_.set("AWS_CONFIG_FILE", (home() / "folder").string());
  auto result = resolve("dev");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("failed to load credentials: the AWS config file"));
}

// Opening a FIFO that nobody writes to would block, and reading /dev/zero would never end, so a
// loader that simply opened and read the path would hang here instead of failing. The kind of file
// and its size have to be checked.
TEST_F(CredentialsTest, ConfigThatIsAFifoADeviceOrTooLargeIsAnUnreadableFile) {
  struct Case {
    std::string name;
    // Creates the unusable file at the given path. It is a std::function because the "large" case
    // captures the fixture, which a plain function pointer could not.
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;
  };
  // An ASSERT inside one of these lambdas leaves only the lambda, not the test, and it compiles
  // only because the lambda returns void.
  const Case cases[] = {
      {"fifo", [](const std::filesystem::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"zero", [](const std::filesystem::path& path) { std::filesystem::create_symlink("/dev/zero", path); },
       "is a character device, not a regular file"},
      {"large",
       [this](const std::filesystem::path& path) {
         // The fixture's write takes a path relative to home, hence the conversion. 5 << 20 is
         // 5,242,880 bytes, past the limit of 4 MiB, which is 4,194,304.
         write(path.lexically_relative(home()), "[profile dev]\n" + std::string(5 << 20, '#'));
       },
       "is larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    // Names the case in each failure below, as the loop runs all three within one test.
    SCOPED_TRACE(c.name);
    auto path = home() / c.name;
    c.make(path);
    env_.set("AWS_CONFIG_FILE", path.string());
    auto result = resolve("dev");
    ASSERT_FALSE(result);
    // The whole message is compared, so the path and the reason must both appear, in this order
    // and with this punctuation.
    EXPECT_EQ(result.error().message,
              "failed to load credentials: could not read the AWS config file " + path.string() + ": " + c.reason);
  }
}

// Neither files nor variables take part: the two strings are the only input. The provider's name
// sets such keys apart from those of a profile, and without a token or an expiry both fields stay
// empty.
TEST_F(CredentialsTest, StaticProviderForCompatibleEndpoints) {
  auto provider = make_static_provider("AKIDSTATIC", "SECRET");
  auto result = run(provider->credentials(support::CancellationToken()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->access_key_id, "AKIDSTATIC");
  EXPECT_EQ(result->secret_access_key, "SECRET");
  EXPECT_EQ(result->provider_name, "static-credentials");
  EXPECT_FALSE(result->session_token);
  EXPECT_FALSE(result->expiration);
}

}  // namespace
}  // namespace ombrel::aws::test
