// Versions and the update manifest.
#include "updater/release.hpp"

#include <gtest/gtest.h>

namespace ombrel::updater {
namespace {

TEST(Version, ParsesThreePartsAndOrdersThemAsNumbers) {
  EXPECT_EQ(to_string(*parse_version("1.2.3")), "1.2.3");
  // Each string breaks the three-number form in its own way: too few or too many parts, a prefix,
  // a suffix, an empty part, a letter or a leading blank.
  for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-beta", "1..3", "1.2.x", " 1.2.3"}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
  EXPECT_LT(*parse_version("1.2.3"), *parse_version("1.2.4"));
  // Compared as text, "1.2.10" would come before "1.2.9", because '1' sorts below '9'; this holds
  // only when the parts are compared as numbers.
  EXPECT_LT(*parse_version("1.2.9"), *parse_version("1.2.10"));
  // A larger first part decides, even though both later parts are smaller.
  EXPECT_LT(*parse_version("1.9.9"), *parse_version("2.0.0"));
  EXPECT_EQ(*parse_version("1.2.3"), *parse_version("1.2.3"));
}

TEST(UpdateManifest, ReadsThisPlatformsRelease) {
  // The two platforms differ in both url and signature, so taking either value from the wrong
  // entry shows up below.
  const std::string manifest = R"({"version":"1.2.4","notes":"Fixes","pub_date":"2026-12-01T09:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://example.test/a","signature":"c2ln"},
                 "linux-aarch64":{"url":"https://example.test/b","signature":"c2lnMg=="}}})";
  auto release = read_release(manifest, "linux-aarch64");
  ASSERT_TRUE(release.has_value()) << release.error();
  EXPECT_EQ(to_string(release->version), "1.2.4");
  EXPECT_EQ(release->url, "https://example.test/b");
  EXPECT_EQ(release->signature, "c2lnMg==");
  EXPECT_EQ(release->notes, "Fixes");
  EXPECT_EQ(release->date, "2026-12-01T09:00:00Z");

  // Notes and date are optional: a manifest without them is still read, and the fields stay empty
  // instead of holding empty text.
  auto bare = read_release(R"({"version":"2.0.0","platforms":{"p":{"url":"https://h/x","signature":"s"}}})", "p");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_FALSE(bare->date.has_value());
}

// Some manifests have more than one fault, which fixes the order of the checks. With version "1.3"
// and empty platforms, the version is reported and not the absent package.
TEST(UpdateManifest, RefusesWhatCannotBeInstalled) {
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {"[1]", "the update manifest is not a JSON object"},
      {"{", "the update manifest is not a JSON object"},
      {std::string(500, '[') + std::string(500, ']'), "the update manifest is not a JSON object"},
      {R"({"platforms":{}})", "the update manifest has no version"},
      {R"({"version":"1.3","platforms":{}})", "the update manifest's invalid version: 1.3"},
      {R"({"version":"1.3.0"})", "the update manifest has no platforms"},
      {R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://h/x","signature":"s"}}})",
       "the update manifest has no package for p"},
      {R"({"version":"1.3.0","platforms":{"p":{"url":"https://h/x"}}})",
       "the update manifest's package lacks its url or signature"},
      {R"({"version":"1.3.0","platforms":{"p":{"url":"http://h/x","signature":"s"}}})",
       "the update package is not served over https"},
      {R"({"version":"1.3.0","platforms":{"p":{"url":"file:///etc/passwd","signature":"s"}}})",
       "the update package is not served over https"},
  };
  for (const auto& c : cases) {
    auto release = read_release(c.manifest, "p");
    // Stops before error() is called on a result that holds a value, which is undefined. The cut
    // to 80 characters keeps the 1000-bracket case from flooding the output.
    ASSERT_FALSE(release.has_value()) << c.manifest.substr(0, 80);
    EXPECT_EQ(release.error(), c.error) << c.manifest.substr(0, 80);
  }
}

}  // namespace
}  // namespace ombrel::updater
