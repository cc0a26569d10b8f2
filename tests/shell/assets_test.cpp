/*
 * Checks the embedded web page: an EmbeddedAssets is built over an AssetTable and its answers are
 * compared with the files in the fixture folder. The parameterised suite covers serve(), which may
 * answer a request with another entry, while the later tests cover exact lookup through get(),
 * shared storage, content types, script hashes and the page's security policy. Expected bodies are
 * read from disk and expected hashes are computed with OpenSSL, so neither depends on what the
 * table itself claims. The last two tests build tables by hand to reach the error paths.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "testing/paths.hpp"

namespace ombrel::shell {
// Declared outside the anonymous namespace: inside it the name would have internal linkage and
// would not link to the table's definition.
AssetTable fixture_asset_table();

namespace {

std::string fixture(const std::string& relative) {
  return testing::read_file(testing::source_dir() / "tests/shell/fixture_page" / relative);
}

// The policy hash of some bytes, computed here independently of the generator.
std::string expected_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[64] = {};
  EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

// One request and the path of the entry that must answer it. The name becomes part of the test's
// name, so it may hold only letters, digits and underscores.
struct ServeCase {
  const char* name;
  const char* request;
  const char* entry;
};

class ServeTest : public ::testing::TestWithParam<ServeCase> {};

TEST_P(ServeTest, LookupAndFallbacks) {
  const EmbeddedAssets assets(fixture_asset_table());
  auto served = assets.serve(GetParam().request);
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->path, GetParam().entry);
  // The entry's leading slash is dropped to get a path relative to the fixture folder:
  // "/about.html" is compared with about.html.
  EXPECT_EQ(served->body, fixture(std::string(GetParam().entry).substr(1)));
}

// An exact path wins, then a page of that name ("/about" gives "/about.html"), then a folder's
// index ("/nested" gives "/nested/index.html"). What matches none of these gets "/index.html",
// even when it looks like a script file.
INSTANTIATE_TEST_SUITE_P(Requests, ServeTest,
                         ::testing::Values(ServeCase{"Root", "/", "/index.html"}, ServeCase{"Empty", "", "/index.html"},
                                           ServeCase{"IndexFile", "/index.html", "/index.html"},
                                           ServeCase{"UnknownFile", "/no/such/file.js", "/index.html"},
                                           ServeCase{"UnknownRoute", "/queues/42", "/index.html"},
                                           ServeCase{"PageWithoutExtension", "/about", "/about.html"},
                                           ServeCase{"PageWithSlash", "/about/", "/about.html"},
                                           ServeCase{"FolderIndex", "/nested", "/nested/index.html"},
                                           ServeCase{"FolderIndexWithSlash", "/nested/", "/nested/index.html"},
                                           ServeCase{"Script", "/assets/app-1.js", "/assets/app-1.js"},
                                           ServeCase{"DotFile", "/.DS_Store", "/.DS_Store"},
                                           ServeCase{"Image", "/assets/two.svg", "/assets/two.svg"}),
                         [](const auto& info) { return std::string(info.param.name); });

// get() has two layers: the outer one fails when an entry cannot be decompressed, the inner one is
// empty when no entry has that path. "/about" is such a miss here, although serve() would answer
// it with "/about.html".
TEST(EmbeddedAssets, GetIsExactAndDecompressesEveryEntry) {
  const EmbeddedAssets assets(fixture_asset_table());
  EXPECT_EQ(assets.list().size(), 9u);
  for (const AssetEntry& entry : assets.list()) {
    auto body = assets.get(entry.path);
    ASSERT_TRUE(body.has_value()) << body.error();
    ASSERT_TRUE(body->has_value());
    EXPECT_EQ(**body, fixture(std::string(entry.path).substr(1))) << entry.path;
  }
  auto missing = assets.get("/about");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

// The pointers are used after the loop, so list() must hand out entries that outlive the
// iteration.
TEST(EmbeddedAssets, IdenticalFilesShareOneStoredContent) {
  const EmbeddedAssets assets(fixture_asset_table());
  const AssetEntry* one = nullptr;
  const AssetEntry* two = nullptr;
  for (const AssetEntry& entry : assets.list()) {
    if (entry.path == "/assets/one.svg") one = &entry;
    if (entry.path == "/assets/two.svg") two = &entry;
  }
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // This compares addresses, not bytes: two equal copies would fail.
  EXPECT_EQ(one->stored, two->stored);
}

TEST(EmbeddedAssets, ContentTypes) {
  const EmbeddedAssets assets(fixture_asset_table());
  EXPECT_EQ(assets.serve("/assets/app-1.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(assets.serve("/assets/style.css")->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(assets.serve("/assets/one.svg")->content_type, "image/svg+xml");
  EXPECT_EQ(assets.serve("/")->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(assets.serve("/.DS_Store")->content_type, "application/octet-stream");
}

TEST(EmbeddedAssets, ScriptHashesOnePerScriptFileInNameOrder) {
  const EmbeddedAssets assets(fixture_asset_table());
  const std::string app = expected_hash(fixture("assets/app-1.js"));
  const std::string chunk = expected_hash(fixture("assets/Chunk-2.js"));
  // A policy hash covers the exact text between the script tags, so changing even a space in the
  // fixture's inline script changes this value.
  const std::string inline_script = expected_hash("window.inline = 1;");
  // "/assets/app-1.js" before "/assets/Chunk-2.js": case is ignored in the order.
  EXPECT_EQ(assets.hashes("/about.html"), (std::vector<std::string>{app, chunk}));
  // Script files come first, for any page, and the page's own inline script follows. "/about.html"
  // has no inline script and so lists just the two files.
  EXPECT_EQ(assets.hashes("/index.html"), (std::vector<std::string>{app, chunk, inline_script}));
  // 8 characters of prefix with its opening quote, 44 of base64 and the closing quote make 53.
  EXPECT_EQ(app.size(), 53u);
}

// The whole policy is compared as one string, so order and spacing count. Hashes must stay out of
// style-src, because browsers ignore 'unsafe-inline' in a directive that also carries a hash.
TEST(EmbeddedAssets, PolicyOfAnHtmlPageCarriesTheHashesInScriptSrcOnly) {
  const EmbeddedAssets assets(fixture_asset_table());
  auto served = assets.serve("/");
  ASSERT_TRUE(served.has_value());
  ASSERT_TRUE(served->content_security_policy.has_value());
  const std::string app = expected_hash(fixture("assets/app-1.js"));
  const std::string chunk = expected_hash(fixture("assets/Chunk-2.js"));
  const std::string inline_script = expected_hash("window.inline = 1;");
  EXPECT_EQ(*served->content_security_policy,
            "default-src 'self' asset: data: blob:; script-src 'self' " + app + " " + chunk + " " + inline_script +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data: blob:; font-src 'self' data:; "
                "connect-src 'self';");
  EXPECT_FALSE(assets.serve("/assets/app-1.js")->content_security_policy.has_value());
}

TEST(EmbeddedAssets, ACorruptEntryIsAnErrorNotAFallback) {
  static const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37, 0x42, 0x42, 0x42, 0x42};
  // A valid stream cut short: the first half of the fixture's compressed index page.
  const EmbeddedAssets fixture_assets(fixture_asset_table());
  const AssetEntry* index = nullptr;
  for (const AssetEntry& entry : fixture_assets.list()) {
    if (entry.path == "/index.html") index = &entry;
  }
  ASSERT_NE(index, nullptr);
  // One intact entry and three kinds of damage: bytes that are no valid stream, a stream that ends
  // early, and a sound stream whose recorded size is one byte too large.
  const AssetEntry entries[] = {
      {"/index.html", index->stored, index->stored_size, index->served_size},
      {"/broken.js", garbage, sizeof garbage, 100},
      {"/truncated.html", index->stored, index->stored_size / 2, index->served_size},
      {"/wrong-size.html", index->stored, index->stored_size, index->served_size + 1},
  };
  const EmbeddedAssets assets(AssetTable{entries, {}, {}});
  for (const char* path : {"/broken.js", "/truncated.html", "/wrong-size.html"}) {
    EXPECT_FALSE(assets.get(path).has_value()) << path;
    auto served = assets.serve(path);
    ASSERT_FALSE(served.has_value()) << path << " fell back to " << served->path;
    EXPECT_NE(served.error().find(path), std::string::npos);
  }
  // Damage to the other entries neither stops construction nor affects the intact index page.
  EXPECT_TRUE(assets.serve("/").has_value());
}

// With no "/index.html" to fall back to, even the root request has to fail.
TEST(EmbeddedAssets, AnEmptyTableServesAnError) {
  const EmbeddedAssets assets(AssetTable{});
  EXPECT_FALSE(assets.serve("/").has_value());
}

}  // namespace
}  // namespace ombrel::shell
