// The connection choice: its result and file forms, the two conversions, and preferences.json in
// its three shapes.
#include "records/connection.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ombrel::records;

// Pins down the JSON texts of a connection choice, the settings derived from it, and the reading
// of the preferences file. The tests build choices, turn them into text or settings and compare
// the whole result, so a changed key order or spacing fails too. kLocalStack is the one shared
// value; it carries a secret, which shows where each text keeps or drops it. File reading takes
// two steps: read_preferences_file picks one of three shapes, then to_current_preferences turns
// that shape into the current record. shape() stops after the first step, load() runs both.
const AwsConfig kLocalStack{
    AwsConfig::AwsCompatible{"http://localhost:4566", "us-east-1", "test", "s3cr3t", AwsCompatiblePreset::LocalStack}};

TEST(AwsConfigForms, ResultFormIsCompactWithTheSecret) {
  // The target key comes first and tells the two kinds of choice apart. A credential type without
  // data is a bare string, while one with data is an object whose single key is the type, as in
  // {"Profile":"dev"} below.
  EXPECT_EQ(to_json(AwsConfig::environment("eu-west-1")),
            R"({"target":"aws","credential_type":"Environment","region":"eu-west-1"})");
  EXPECT_EQ(to_json(AwsConfig::profile("dev", "eu-west-1")),
            R"({"target":"aws","credential_type":{"Profile":"dev"},"region":"eu-west-1"})");
  EXPECT_EQ(to_json(kLocalStack),
            R"({"target":"aws_compatible","endpoint_url":"http://localhost:4566","region":"us-east-1",)"
            R"("access_key_id":"test","secret_access_key":"s3cr3t","preset":"localstack"})");
  // With neither secret nor preset, the result form still writes both keys, as null. The file form
  // differs: it has no secret key at all.
  const AwsConfig no_secret{AwsConfig::AwsCompatible{"e", "r", "k", std::nullopt, std::nullopt}};
  EXPECT_EQ(
      to_json(no_secret),
      R"({"target":"aws_compatible","endpoint_url":"e","region":"r","access_key_id":"k","secret_access_key":null,)"
      R"("preset":null})");
  // An empty optional is written as a bare null, not as an object with empty fields.
  EXPECT_EQ(to_json(std::optional<AwsConfig>()), "null");
}

TEST(AwsConfigForms, WithRegionKeepsEverythingElse) {
  EXPECT_EQ(AwsConfig::profile("dev", "eu-west-1").with_region("us-east-2"), AwsConfig::profile("dev", "us-east-2"));
  const AwsConfig moved = kLocalStack.with_region("eu-central-1");
  EXPECT_EQ(moved.region(), "eu-central-1");
  EXPECT_EQ(moved.aws_compatible()->endpoint_url, "http://localhost:4566");
  EXPECT_EQ(moved.aws_compatible()->secret_access_key, std::optional<std::string>("s3cr3t"));
  EXPECT_EQ(moved.aws_compatible()->preset, AwsCompatiblePreset::LocalStack);
  // The call above returned a new value, and the shared constant keeps its region. The later tests
  // rely on that.
  EXPECT_EQ(kLocalStack.region(), "us-east-1");
  EXPECT_EQ(kLocalStack.with_region("us-east-1"), kLocalStack);
}

TEST(AwsConnectionSettings, FromConfig) {
  const auto env = AwsConnectionSettings::from_config(AwsConfig::environment("eu-west-1"));
  EXPECT_EQ(env.region, "eu-west-1");
  EXPECT_FALSE(env.endpoint_url);
  // An Environment choice names no credentials itself, so it maps to the default chain and leaves
  // the endpoint unset.
  EXPECT_TRUE(std::holds_alternative<AwsCredentialSource::DefaultChain>(env.credential_source.value));
  EXPECT_FALSE(env.force_path_style);

  // Empty strings are carried over without a check: an empty profile name still selects
  // NamedProfile with the name "" and does not fall back to the default chain.
  const auto profile = AwsConnectionSettings::from_config(AwsConfig::profile("", ""));
  EXPECT_EQ(std::get<AwsCredentialSource::NamedProfile>(profile.credential_source.value).name, "");
  EXPECT_FALSE(profile.endpoint_url);

  const auto local = AwsConnectionSettings::from_config(kLocalStack);
  EXPECT_EQ(local.endpoint_url, std::optional<std::string>("http://localhost:4566"));
  EXPECT_EQ(std::get<AwsCredentialSource::StaticKeys>(local.credential_source.value),
            (AwsCredentialSource::StaticKeys{"test", "s3cr3t"}));
  // Path style is on for this choice with the LocalStack preset and off for the one below that has
  // no preset.
  EXPECT_TRUE(local.force_path_style);

  const auto plain = AwsConnectionSettings::from_config(
      AwsConfig{AwsConfig::AwsCompatible{"e", "r", "k", std::nullopt, std::nullopt}});
  EXPECT_FALSE(plain.force_path_style);
  // StaticKeys holds its secret as a plain string, so a missing secret arrives as "" and can no
  // longer be told from an empty one.
  EXPECT_EQ(std::get<AwsCredentialSource::StaticKeys>(plain.credential_source.value).secret_access_key, "");
}

TEST(PreferencesFile, PrettyTextIsExact) {
  // An empty record still writes both keys, indented by two spaces and with no newline at the end
  // of the text.
  EXPECT_EQ(preferences_file_text({}), "{\n  \"saved_config\": null,\n  \"last_used_profile\": null\n}");
  EXPECT_EQ(preferences_file_text({AwsConfig::profile("dev", "eu-west-1"), "dev"}),
            "{\n"
            "  \"saved_config\": {\n"
            "    \"target\": \"aws\",\n"
            "    \"credential_type\": {\n"
            "      \"Profile\": \"dev\"\n"
            "    },\n"
            "    \"region\": \"eu-west-1\"\n"
            "  },\n"
            "  \"last_used_profile\": \"dev\"\n"
            "}");
  // The secret stays out of the file.
  EXPECT_EQ(preferences_file_text({kLocalStack, std::nullopt}),
            "{\n"
            "  \"saved_config\": {\n"
            "    \"target\": \"aws_compatible\",\n"
            "    \"endpoint_url\": \"http://localhost:4566\",\n"
            "    \"region\": \"us-east-1\",\n"
            "    \"access_key_id\": \"test\",\n"
            "    \"preset\": \"localstack\"\n"
            "  },\n"
            "  \"last_used_profile\": null\n"
            "}");
  // The compact writer keeps the secret for the very value whose file text above leaves it out.
  // The two writers are therefore not interchangeable: only preferences_file_text may produce what
  // goes to disk.
  EXPECT_EQ(to_json(CredentialPreferences{kLocalStack, "p"}),
            R"({"saved_config":{"target":"aws_compatible","endpoint_url":"http://localhost:4566","region":"us-east-1",)"
            R"("access_key_id":"test","secret_access_key":"s3cr3t","preset":"localstack"},"last_used_profile":"p"})");
}

TEST(PreferencesFile, WrittenTextReadsBackAndRewritesIdentically) {
  // These choices come back complete, so they can be compared whole. An aws_compatible choice
  // loses its secret in the file and would fail the equality, which is why it is checked
  // separately after the loop. The quoted name exercises escaping.
  for (const CredentialPreferences& preferences :
       {CredentialPreferences{}, CredentialPreferences{AwsConfig::environment("eu-west-1"), "a \"quoted\" name"},
        CredentialPreferences{AwsConfig::profile("dev", "ap-south-1"), std::nullopt}}) {
    const std::string text = preferences_file_text(preferences);
    auto read = read_preferences_file(text);
    ASSERT_TRUE(read) << read.error();
    // Index 0 is the current shape. Text written now must be recognised as that and not fall
    // through to one of the older shapes.
    ASSERT_EQ(read->index(), 0u);
    EXPECT_EQ(to_current_preferences(*read), preferences);
    EXPECT_EQ(preferences_file_text(to_current_preferences(*read)), text);
  }
  // The aws_compatible choice reads back without its secret (the credential store keeps it).
  auto read = read_preferences_file(preferences_file_text({kLocalStack, std::nullopt}));
  ASSERT_TRUE(read);
  const auto current = to_current_preferences(*read);
  // A secret key that is absent reads as none, not as a refusal. The preset does come back, and
  // the conversion needs it to keep the choice at all.
  EXPECT_FALSE(current.saved_config->aws_compatible()->secret_access_key);
  EXPECT_EQ(current.saved_config->aws_compatible()->preset, AwsCompatiblePreset::LocalStack);
}

// Which shape a text is read as, or the refusal.
std::string shape(std::string_view text) {
  auto read = read_preferences_file(text);
  // The refusal comes back through the same string as the shape name, so one table can list both
  // outcomes.
  if (!read) return read.error();
  // The order of the names has to follow the order of the alternatives in the value that
  // read_preferences_file returns.
  return std::array{"current", "middle", "oldest"}[read->index()];
}

TEST(PreferencesFile, ShapesAndRefusals) {
  // This text stands for valid JSON that fits none of the three shapes, and it carries no
  // position. Broken JSON gives the parser's own message instead: in "{} x" the stray x is at
  // column 4.
  const std::string no_match = "data did not match any variant of untagged enum StoredCredentialPreferences";
  // The current shape refuses unknown and repeated keys, while the oldest ignores keys it does not
  // know. Hence the row with saved_config given twice plus both preferred_ keys ends as "oldest",
  // and the same repetition without them matches nothing. A target may also be a number, 0 for aws
  // and 1 for aws_compatible; 2 and -1 are refused. Manual credentials are what takes a
  // saved_config to "middle".
  const std::pair<std::string_view, std::string> cases[] = {
      {"{}", "current"},
      {R"({"saved_config":null,"last_used_profile":null})", "current"},
      {"[null,null]", "current"},
      {"[null]", no_match},
      {R"({"saved_config":null,"last_used_profile":null,"x":1})", no_match},
      {R"({"preferred_credential_type":"Environment","preferred_region":"eu","x":1})", "oldest"},
      {R"({"preferred_credential_type":"Environment"})", no_match},
      {R"({"preferred_credential_type":null,"preferred_region":"eu"})", no_match},
      {R"({"preferred_credential_type":"Profile","preferred_region":"eu"})", no_match},
      {R"({"preferred_credential_type":{"Profile":"p"},"preferred_region":"eu"})", "oldest"},
      {R"({"preferred_credential_type":{"Profile":"p","Manual":{"access_key_id":"a"}},"preferred_region":"eu"})",
       no_match},
      {R"({"saved_config":{"target":"aws","credential_type":{"Manual":{"access_key_id":"a"}},"region":"r"}})",
       "middle"},
      {R"({"saved_config":{}})", no_match},
      {R"({"saved_config":null,"saved_config":null})", no_match},
      {R"({"saved_config":null,"saved_config":null,"preferred_credential_type":"Environment","preferred_region":"r"})",
       "oldest"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}  \n ", "current"},
      {R"({"saved_config":{"target":0,"credential_type":"Environment","region":"r"}})", "current"},
      {R"({"saved_config":{"target":1,"endpoint_url":"e","region":"r","access_key_id":"k","preset":"localstack"}})",
       "current"},
      {R"({"saved_config":{"target":2,"credential_type":"Environment","region":"r"}})", no_match},
      {R"({"saved_config":{"target":-1,"credential_type":"Environment","region":"r"}})", no_match},
      {R"({"saved_config":{"target":"aws","credential_type":{"Environment":{}},"region":"r"}})", "current"},
      {R"({"saved_config":{"target":"aws","credential_type":{"Environment":[]},"region":"r"}})", no_match},
      {R"({"saved_config":{"target":"aws_compatible","endpoint_url":"e","region":"r","access_key_id":"k",)"
       R"("secret_access_key":"s","preset":null}})",
       "current"},
      {R"({"saved_config":["aws","Environment","r"],"last_used_profile":"p"})", "current"},
      {R"({"saved_config":["aws_compatible","e","r","k",null]})", no_match},
      {R"({"saved_config":{"target":"aws","target":"aws","credential_type":"Environment","region":"r"}})", no_match},
      {R"({"saved_config":{"target":"aws","credential_type":"Environment","region":"r","region":"s"}})", no_match},
      {R"(["Environment","eu",null])", "oldest"},
      {R"({"last_used_profile":5})", no_match},
      {R"({"saved_config":{"target":"aws","credential_type":"Manual","region":"r"}})", no_match},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(shape(text), expected) << text;
}

CredentialPreferences load(std::string_view text) {
  auto read = read_preferences_file(text);
  // The error is asked for only when the read failed.
  EXPECT_TRUE(read) << (read ? "" : read.error());
  // A failed read yields an empty record so that the test can go on. The expectation above is what
  // reports it, since the last case below expects an empty record anyway.
  return read ? to_current_preferences(*read) : CredentialPreferences{};
}

TEST(PreferencesFile, OlderShapesBecomeTheCurrentRecord) {
  // The oldest shape keeps credential type and region as separate keys; the conversion joins them
  // into one saved choice.
  EXPECT_EQ(
      load(R"({"preferred_credential_type":"Environment","preferred_region":"eu-west-1","last_used_profile":"x"})"),
      (CredentialPreferences{AwsConfig::environment("eu-west-1"), "x"}));
  EXPECT_EQ(load(R"({"preferred_credential_type":{"Profile":"dev"},"preferred_region":"eu-west-1"})"),
            (CredentialPreferences{AwsConfig::profile("dev", "eu-west-1"), std::nullopt}));
  // Manual keys have no counterpart in the current record, so the saved choice is dropped, region
  // included, while last_used_profile is kept.
  EXPECT_EQ(load(R"({"preferred_credential_type":{"Manual":{"access_key_id":"a","secret_access_key":"s"}},)"
                 R"("preferred_region":"eu-west-1","last_used_profile":"p"})"),
            (CredentialPreferences{std::nullopt, "p"}));
  // The middle shape treats Manual the same way, although here it sits inside saved_config.
  EXPECT_EQ(load(R"({"saved_config":{"target":"aws","credential_type":{"Manual":{"access_key_id":"a"}},"region":"r"},)"
                 R"("last_used_profile":"p"})"),
            (CredentialPreferences{std::nullopt, "p"}));
  // An aws_compatible choice survives only with its preset; a secret found in the file is taken.
  EXPECT_EQ(
      load(R"({"saved_config":{"target":"aws_compatible","endpoint_url":"http://localhost:4566","region":"us-east-1",)"
           R"("access_key_id":"test","secret_access_key":"s3cr3t","preset":"localstack"}})"),
      (CredentialPreferences{kLocalStack, std::nullopt}));
  // This text is readable, but without a preset the choice is dropped during conversion, which
  // leaves an empty record.
  EXPECT_EQ(load(R"({"saved_config":{"target":"aws_compatible","endpoint_url":"e","region":"r","access_key_id":"k"}})"),
            (CredentialPreferences{}));
}

}  // namespace
