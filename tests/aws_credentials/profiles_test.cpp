/*
 * Checks how AWS profiles are parsed from text, merged from the config and credentials files, and
 * tested for single sign-on. The parser tests work on strings alone; the fixture tests write files
 * under a scratch home, then call the listing or sign-on functions, which find those files through
 * the environment. Results are mostly compared as one compact string, so a mismatch shows the
 * whole list. The environment and the default logger belong to the whole process, so the fixture
 * has to undo its changes to both after each test.
 */
#include "sqs_service/profiles.hpp"
#include "testing/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace ombrel::sqs_service {
namespace {

using records::AwsProfile;

// A region or output left out here means the key is absent, which differs from an empty string:
// "region =" yields the latter.
AwsProfile profile(std::string name, std::optional<std::string> region = std::nullopt,
                   std::optional<std::string> output = std::nullopt) {
  return AwsProfile{std::move(name), std::move(region), std::move(output)};
}

// An absent value prints as a dash and an empty one as nothing, so "region =" under [c] gives
// [c||-]. A value that is itself a single dash would look absent.
std::string describe(const std::vector<AwsProfile>& profiles) {
  std::string out;
  for (const auto& p : profiles) {
    out += fmt::format("[{}|{}|{}]", p.name, p.region.value_or("-"), p.output.value_or("-"));
  }
  return out;
}

TEST(ParseProfileFile, FollowsTheFilesLineLayout) {
  struct Case {
    std::string name, content;
    // Selects the header rules. In the config file "profile " with one space is removed, so
    // [profile  x] names " x", while [profile] and [profilex] stay whole. In the credentials file
    // the text between the brackets is the name as it stands.
    bool credentials;
    std::vector<AwsProfile> expected;
  };
  // Keys before the first section are dropped, key names are case-sensitive, the line splits at
  // its first equals sign, and a repeated key takes its last value. A # or ; starts a comment only
  // at the beginning of a line. Repeated sections stay separate here, because merging is the
  // listing's work. A header with no closing bracket, or with text after it, opens no section.
  const Case cases[] = {
      {"HeadersOfTheConfigFile",
       "[default]\n[profile dev]\n[profile  x]\n[profile]\n[profilex]\n[sso-session corp]\n[]\n", false,
       {profile("default"), profile("dev"), profile(" x"), profile("profile"), profile("profilex"),
        profile("sso-session corp"), profile("")}},
      {"HeadersOfTheCredentialsFile", "[profile x]\n[default]\n[ dev ]\n", true,
       {profile("profile x"), profile("default"), profile(" dev ")}},
      {"KeyLines",
       "region = before-any-section\n[a]\nRegion = ignored\nregion=eu-west-1\n[b]\nregion = eu-west-2\noutput = "
       "json\n[c]\nregion =\n[d]\nregion = a = b\n[e]\nregion = first\nregion = second\nno equals sign\n",
       false,
       {profile("a", "eu-west-1"), profile("b", "eu-west-2", "json"), profile("c", ""), profile("d", "a = b"),
        profile("e", "second")}},
      {"CommentsAndOrdinaryText",
       "# [profile hidden]\n[p]\n  # region = commented\n; region = semicolon\nregion = x # not a comment\n"
       "output = \"quoted\"\n",
       false, {profile("p", "x # not a comment", "\"quoted\"")}},
      {"UnicodeWhiteSpaceIsTrimmed", "\u00a0[profile u]\u3000\n\tregion\u2003=\u00a0eu-north-1\u2029\n", false,
       {profile("u", "eu-north-1")}},
      {"CrLfLineEnds", "[default]\r\nregion = us-west-2\r\n[profile dev]\r\noutput = json\r\n", false,
       {profile("default", "us-west-2"), profile("dev", std::nullopt, "json")}},
      {"RepeatedSectionsGiveTwoEntries", "[a]\nregion = 1\n[a]\noutput = 2\n", true,
       {profile("a", "1"), profile("a", std::nullopt, "2")}},
      {"NotQuiteHeaders", "[a\n[b]x\n[c]\n", true, {profile("c")}},
      {"Empty", "", false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_profile_file(c.content, c.credentials)), describe(c.expected)) << c.name;
  }
}

TEST(ParseProfileFile, CrLfAndLfParseAlike) {
  // Neither text ends with a line break, so the last line must count without one.
  std::string lf = "[default]\nregion = us-west-2\noutput = text\n[profile b]\nregion = eu-west-1";
  std::string crlf = "[default]\r\nregion = us-west-2\r\noutput = text\r\n[profile b]\r\nregion = eu-west-1";
  EXPECT_EQ(parse_profile_file(lf, false), parse_profile_file(crlf, false));
}

// Points HOME and the two AWS variables at a scratch folder, and restores them afterwards.
class ProfilesTest : public ::testing::Test {
 protected:
  ProfilesTest() {
    // Clearing the variables keeps the developer's own AWS settings out of the tests.
    for (const char* name : {"HOME", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
      // Only variables that were set are stored, and the value is copied before unsetenv can
      // invalidate the pointer. The destructor takes a missing entry to mean that the variable was
      // unset.
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    ::setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::create_directories(home_.path() / ".aws");
    // Keeps the latest 32 messages, enough for the few that a test expects.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    spdlog::default_logger_raw()->sinks().push_back(sink_);
  }

  ~ProfilesTest() override {
    auto& sinks = spdlog::default_logger_raw()->sinks();
    // Removes this fixture's sink alone; otherwise every test would leave one more behind in the
    // shared logger.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    for (const char* name : {"HOME", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE"}) {
      auto found = saved_.find(name);
      if (found == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, found->second.c_str(), 1);
      }
    }
  }

  // Binary mode keeps line ends and invalid bytes exactly as given. An existing file is replaced,
  // and the temporary stream closes at the end of its statement, so the content is on disk before
  // the path is returned.
  std::filesystem::path write(const std::string& relative, const std::string& content) {
    auto path = home_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Returns whatever reached the sink, oldest first and at any level, without clearing it. Tests
  // rely on that order when they index the result.
  std::vector<std::string> warnings() { return sink_->last_formatted(); }

  std::string listed() {
    auto profiles = list_aws_profiles();
    if (!profiles) return "error: " + profiles.error().display_text();
    return describe(*profiles);
  }

  ombrel::testing::TempDir home_;
  std::map<std::string, std::string> saved_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(ProfilesTest, MergesBothFilesByNameWithTheConfigFileFirst) {
  write(".aws/config", "[default]\nregion = us-west-2\n[profile dev]\nregion = eu-west-1\noutput = json\n");
  write(".aws/credentials", "[dev]\nregion = ap-south-1\n[ci]\naws_access_key_id = x\n");
  // The entry for dev is the one from the config file, so ap-south-1 is dropped. A default that a
  // file defines is sorted by name like the others, here after ci.
  EXPECT_EQ(listed(), "[ci|-|-][default|us-west-2|-][dev|eu-west-1|json]");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ProfilesTest, KeptEntryIsNotCombinedWithTheDroppedOne) {
  write(".aws/config", "[profile dev]\noutput = json\n[profile dev]\nregion = second\n");
  write(".aws/credentials", "[dev]\nregion = eu-west-1\n");
  // The first of the three dev sections wins whole: its missing region is filled neither from the
  // second section nor from the credentials file.
  EXPECT_EQ(listed(), "[default|us-east-1|-][dev|-|json]");
}

TEST_F(ProfilesTest, DefaultIsAddedFirstWhenNoFileDefinesIt) {
  write(".aws/credentials", "[dev-2]\n[Prod]\n[dev]\n[alpha]\n[]\n");
  // The added default goes ahead of even the empty name. The rest follow in byte order, which puts
  // Prod before alpha and dev before dev-2.
  EXPECT_EQ(listed(), "[default|us-east-1|-][|-|-][Prod|-|-][alpha|-|-][dev|-|-][dev-2|-|-]");
}

TEST_F(ProfilesTest, MissingFilesGiveOnlyTheDefaultEntry) {
  // Absent files and empty files give the same list, and neither is worth a warning.
  EXPECT_EQ(listed(), "[default|us-east-1|-]");
  write(".aws/config", "");
  write(".aws/credentials", "\n\n");
  EXPECT_EQ(listed(), "[default|us-east-1|-]");
  EXPECT_TRUE(warnings().empty());
}

TEST_F(ProfilesTest, UnreadableFilesAreSkippedWithAWarning) {
  // The bytes ff and fe cannot occur in UTF-8. One bad value discards the whole file, so the
  // profile "bad" is not listed even though its header is readable.
  write(".aws/config", "[profile bad]\nregion = \xff\xfe\n");
  // A directory stands where the credentials file should be, which makes reading fail on an
  // existing path.
  std::filesystem::create_directories(home_.path() / ".aws/credentials");
  write("other/config", "[profile ok]\n");
  EXPECT_EQ(listed(), "[default|us-east-1|-]");
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(
      logged[0].find("ombrel_lib::sqs_service: Failed to read AWS config file: stream did not contain valid UTF-8"),
      std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("ombrel_lib::sqs_service: Failed to read AWS credentials file: Is a directory"),
            std::string::npos)
      << logged[1];

  ::setenv("AWS_CONFIG_FILE", (home_.path() / "other/config").c_str(), 1);
  // The variable is looked up on each call, so the new path takes effect at once, while the
  // credentials path is still unreadable and skipped.
  EXPECT_EQ(listed(), "[default|us-east-1|-][ok|-|-]");
}

TEST_F(ProfilesTest, AFifoOrADeviceIsSkippedWithAWarningInsteadOfHanging) {
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end, so the kind of file has to be known before its content is read. The symbolic link is
  // followed: the warning names the device behind it.
  ASSERT_EQ(::mkfifo((home_.path() / ".aws/config").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", home_.path() / ".aws/credentials");
  EXPECT_EQ(listed(), "[default|us-east-1|-]");
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("Failed to read AWS config file: is a FIFO, not a regular file"), std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("Failed to read AWS credentials file: is a character device, not a regular file"),
            std::string::npos)
      << logged[1];
  // The sign-on check reads the same config path, so it must return here too and not block on the
  // FIFO.
  EXPECT_FALSE(profile_uses_sso("default"));
}

TEST_F(ProfilesTest, FilesNamedByTheEnvironmentAreTakenAsWritten) {
  write("elsewhere/config", "[profile from-config]\n");
  write("elsewhere/creds", "[from-creds]\n");
  write(".aws/config", "[profile home]\n");
  ::setenv("AWS_CONFIG_FILE", (home_.path() / "elsewhere/config").c_str(), 1);
  ::setenv("AWS_SHARED_CREDENTIALS_FILE", (home_.path() / "elsewhere/creds").c_str(), 1);
  // A set variable replaces the usual path and does not add to it, so the profile "home" is
  // missing.
  EXPECT_EQ(listed(), "[default|us-east-1|-][from-config|-|-][from-creds|-|-]");

  ::setenv("AWS_CONFIG_FILE", "", 1);  // empty counts as unset
  EXPECT_EQ(aws_config_file_path(), home_.path() / ".aws/config");
  // Only the config path falls back to the home folder; the credentials variable is still set, so
  // from-creds remains.
  EXPECT_EQ(listed(), "[default|us-east-1|-][from-creds|-|-][home|-|-]");

  ::setenv("AWS_CONFIG_FILE", "~/elsewhere/config", 1);  // no tilde expansion
  EXPECT_EQ(aws_config_file_path(), std::filesystem::path("~/elsewhere/config"));
  // The AWS folder follows HOME alone, whatever the two file variables say.
  EXPECT_EQ(aws_home_dir(), home_.path() / ".aws");
}

TEST_F(ProfilesTest, SingleSignOnIsReadFromTheProfilesConfigSection) {
  // A line starting with sso_ after trimming is enough, even the bare "sso_" under flag, which has
  // no equals sign. A commented line does not count, nor does a section without the "profile "
  // prefix, apart from default.
  write(".aws/config",
        "[default]\nsso_start_url = https://x\n"
        "[profile dev]\nregion = eu-west-1\n  sso_session = corp\n"
        "[profile plain]\n# sso_session = commented\nregion = x\n"
        "[bare]\nsso_session = corp\n"
        "[profile  spaced]\nsso_session = corp\n"
        "[profile flag]\nsso_\n");
  // The key in the credentials file must not make plain a sign-on profile, since only the config
  // file is consulted.
  write(".aws/credentials", "[plain]\nsso_session = corp\n");
  struct Case {
    std::string profile;
    bool uses_sso;
  };
  const Case cases[] = {{"dev", true},   {"default", true}, {"plain", false},  {"bare", false},
                        {"spaced", false}, {" spaced", true}, {"flag", true}, {"missing", false}};
  for (const auto& c : cases) EXPECT_EQ(profile_uses_sso(c.profile), c.uses_sso) << c.profile;

  write(".aws/config", "[profile default]\nsso_session = corp\n");
  EXPECT_FALSE(profile_uses_sso("default"));  // default is looked for as [default] only
  ::setenv("AWS_CONFIG_FILE", (home_.path() / "nowhere").c_str(), 1);
  // A config path that leads to no file means no sign-on and is not an error.
  EXPECT_FALSE(profile_uses_sso("dev"));
}

}  // namespace
}  // namespace ombrel::sqs_service
