/*
 * Checks how script hashes enter a content security policy, how embedded files are found and
 * unpacked, and which media type a path gets. The asset test compresses files through TestAssets,
 * looks them up in the resulting set and feeds the stored bytes to brotli_decompress, first whole
 * and then damaged. The other tests call plain functions with literal input.
 */
#include "platform/webhost/assets.hpp"
#include "platform/webhost/script_hash.hpp"

#include <gtest/gtest.h>

#include "platform/webhost/testing/page_harness.hpp"

namespace zz::platform::webhost {
namespace {

TEST(Policy, HashesJoinTheScriptDirective) {
  struct Case {
    std::string name, policy;
    std::vector<std::string> hashes;
    std::string want;
  };
  // The hashes go at the end of the directive named exactly script-src, wherever it stands.
  // Without one, a new directive holding just the hashes is added, and a trailing semicolon is
  // kept; an empty hash list leaves the policy unchanged.
  const Case cases[] = {
      {"appended to script-src",
       "default-src 'self'; script-src 'self'; style-src 'self'",
       {"'sha256-A'"},
       "default-src 'self'; script-src 'self' 'sha256-A'; style-src 'self'"},
      {"script-src last",
       "default-src 'self'; script-src 'self'",
       {"'sha256-A'", "'sha256-B'"},
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'"},
      {"not fooled by script-src-elem",
       "script-src-elem 'self'; script-src 'none'",
       {"'sha256-A'"},
       "script-src-elem 'self'; script-src 'none' 'sha256-A'"},
      {"no script-src",
       "default-src 'self';",
       {"'sha256-A'"},
       "default-src 'self'; script-src 'sha256-A';"},
      {"no hashes", "default-src 'self'", {}, "default-src 'self'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(policy_with_hashes(c.policy, c.hashes), c.want);
  }
}

TEST(Policy, ScriptHashIsBase64OfSha256) {
  EXPECT_EQ(csp_sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // A SHA-256 digest has 32 bytes, which is 44 characters in base64; `sha256-` adds 7 and the two
  // quotes 2, giving 53.
  EXPECT_EQ(csp_sha256_source("abc").size(), 53u);
}

TEST(Assets, CompressedFilesRoundTripAndBrokenStreamsFail) {
  testing::TestAssets files;
  std::string big(300000, 'x');
  // Every seventh byte becomes a varying letter, so the body is not one long run of a single
  // character.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  files.add("/index.html", "<!doctype html>");
  files.add("/assets/big.js", big);
  AssetSet set = files.set();
  const EmbeddedAsset* html = set.find("/index.html");
  ASSERT_NE(html, nullptr);
  // Lookup takes the path as it was added, leading slash included.
  EXPECT_EQ(set.find("index.html"), nullptr);
  auto text = brotli_decompress(html->data, html->size);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "<!doctype html>");
  const EmbeddedAsset* js = set.find("/assets/big.js");
  auto body = brotli_decompress(js->data, js->size);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, big);

  auto truncated = brotli_decompress(js->data, js->size / 2);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error(), "brotli: truncated stream");
  // The third argument limits the unpacked size: the stream is intact, but 300000 bytes exceed
  // 1000.
  auto capped = brotli_decompress(js->data, js->size, 1000);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(), "brotli: output too large");
  // Copied because the stored bytes are followed by one extra; the stream itself is complete, so
  // only the leftover byte causes the error.
  std::vector<std::uint8_t> trailing(html->data, html->data + html->size);
  trailing.push_back(0);
  auto extra = brotli_decompress(trailing.data(), trailing.size());
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error(), "brotli: trailing bytes after the stream");
}

TEST(Assets, ContentTypesByExtension) {
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  EXPECT_EQ(mime_type_for("/assets/index-DxfBY-ed.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/assets/index-KnBmZYVy.css"), "text/css");
  EXPECT_EQ(mime_type_for("/blob"), "application/octet-stream");
}

}  // namespace
}  // namespace zz::platform::webhost
