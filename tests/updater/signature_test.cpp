// Package signatures: files made by the minisign tool itself, and signatures of a throw-away key
// with each way a signature can be wrong.
#include "updater/signature.hpp"

#include <gtest/gtest.h>

#include "support/base64.hpp"
#include "testing/paths.hpp"
#include "testing/update_signing.hpp"

namespace ombrel::updater {
namespace {

using support::base64_encode;

std::string fixture(const std::string& name) {
  return testing::read_file(testing::source_dir() / "tests" / "updater" / "fixtures" / name);
}

TEST(PackageSignature, FilesMadeByMinisignVerify) {
  // The key file already holds a Base64 line, but verify_package takes the Base64 of the whole
  // file, comment line included, so the text is encoded once more.
  const std::string key = base64_encode(fixture("key.pub"));
  const std::string package = fixture("package.bin");
  ASSERT_FALSE(package.empty());
  // The default (prehashed) signature and the legacy one of the whole file.
  for (const char* name : {"package.bin.minisig", "legacy.minisig"}) {
    const std::string signature = base64_encode(fixture(name));
    EXPECT_TRUE(verify_package(key, signature, package, "1.2.4").has_value()) << name;
    // One added byte changes the signed content in both forms, whether the signature covers the
    // hash or the package itself.
    EXPECT_EQ(verify_package(key, signature, package + "x", "1.2.4").error(), "the package signature does not match")
        << name;
    // Nothing is altered here but the version asked for, so the refusal must come from the version
    // named in the fixture's trusted comment.
    EXPECT_EQ(verify_package(key, signature, package, "1.2.5").error(), "the package signature is for another version")
        << name;
  }
}

TEST(PackageSignature, EveryWrongSignatureIsRefused) {
  // Both keys draw random 8-byte ids, so a signature by `other` can be turned away by its key id
  // before any signature is computed against `key`.
  const testing::UpdateSigningKey key;
  const testing::UpdateSigningKey other;
  const std::string package = "the new program";
  const std::string good = key.sign_release(package, "1.2.4");
  // The untouched signature has to pass first; otherwise the refusals below could have a cause
  // other than the change made in each case.
  ASSERT_TRUE(verify_package(key.public_key(), good, package, "1.2.4").has_value());
  ASSERT_TRUE(verify_package(key.public_key(), key.sign(package, "version:1.2.4", false), package, "1.2.4"));

  // A trusted comment changed after signing: the signature line still matches the package.
  std::string text = *support::base64_decode(good);
  // The text must be found: with npos, the replace below would throw. Both version texts are 13
  // characters long, so the rest of the signature file stays as it was.
  const auto comment = text.find("version:1.2.4");
  text.replace(comment, 13, "version:9.9.9");
  const std::string retagged = base64_encode(text);

  // `version` is the one asked for. The retagged case asks for 9.9.9, matching its altered
  // comment, so only the signature over the comment can refuse it. The comment "version:1.2.45"
  // begins with "version:1.2.4", so a plain prefix or substring search would wrongly accept it.
  struct Case {
    const char* what;
    std::string key;
    std::string signature;
    std::string version;
    std::string error;
  } cases[] = {
      {"signature of another package", key.public_key(), key.sign_release("another program", "1.2.4"), "1.2.4",
       "the package signature does not match"},
      {"signed by another key id", key.public_key(), other.sign_release(package, "1.2.4"), "1.2.4",
       "the package was signed with another key"},
      {"trusted comment changed", key.public_key(), retagged, "9.9.9",
       "the signature's trusted comment does not match"},
      {"no version in the comment", key.public_key(), key.sign(package, "timestamp:1 file:ombrel"), "1.2.4",
       "the package signature is for another version"},
      {"a longer version in the comment", key.public_key(), key.sign(package, "version:1.2.45"), "1.2.4",
       "the package signature is for another version"},
      {"signature not Base64", key.public_key(), "%%%", "1.2.4", "the package signature is not Base64"},
      {"signature of three lines", key.public_key(), base64_encode("untrusted comment: x\nAAAA\ntrusted comment: y\n"),
       "1.2.4", "the package signature is not a minisign signature"},
      {"key not Base64", "%%%", good, "1.2.4", "the update key is not Base64"},
      {"key of one line", base64_encode("untrusted comment: only\n"), good, "1.2.4",
       "the update key is not a minisign public key"},
      {"empty key", "", good, "1.2.4", "the update key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    // The package stays the same in every case; the first case signs other bytes instead of
    // changing what is verified.
    auto result = verify_package(c.key, c.signature, package, c.version);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace ombrel::updater
