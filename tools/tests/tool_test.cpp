/*
 * Checks the tool registry, the one-line summaries of tool results and the creation of a tool
 * context. The registry test registers stub tools and reads them back by name and as a sorted
 * list. The summary test runs a table of parts and error flags through one loop, then checks the
 * factory functions and the error kinds they set. The context test builds real folders and a link
 * on disk, then passes the resulting roots on to path resolution.
 */
#include "tools/tool.hpp"

#include <gtest/gtest.h>

#include "tools/tests/test_support.hpp"
#include "tools/workspace_path.hpp"

namespace zz::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A tool that only knows its definition, to see what the registry keeps.
class NamedTool final : public Tool {
 public:
  NamedTool(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {}
  ToolDefinition definition() const override {
    return ToolDefinition{name_, description_, json::object()};
  }
  // The registry tests read only definitions, so this and execute() just return fixed errors to
  // satisfy the interface.
  Result<ToolPreflight, std::string> preflight(const json&, const ToolContext&) const override {
    return zz::err(std::string("not used"));
  }
  ToolResult execute(json, const ToolContext&, const platform::runtime::CancelToken&,
                     const ToolPreflight&) const override {
    return ToolResult::error("not used");
  }

 private:
  std::string name_;
  std::string description_;
};

TEST(ToolRegistry, ReplacesByNameAndListsInByteOrder) {
  ToolRegistry r;
  auto first = std::make_shared<NamedTool>("zeta", "first");
  // The weak pointer watches the first tool without owning it. The handle must be moved into the
  // registry, since a copy left here would keep the tool alive and expired() could not become
  // true.
  std::weak_ptr<NamedTool> first_alive = first;
  r.register_tool(std::move(first));
  r.register_tool(std::make_shared<NamedTool>("Zeta", "capital"));
  r.register_tool(std::make_shared<NamedTool>("ze", "prefix"));
  r.register_tool(std::make_shared<NamedTool>("zeta", "second"));
  EXPECT_TRUE(first_alive.expired());  // the replaced handle was released
  // Byte order puts 'Z' (0x5A) before 'z' (0x7A), and "ze" before "zeta" because a prefix sorts
  // first.
  EXPECT_EQ(r.names(), (std::vector<std::string>{"Zeta", "ze", "zeta"}));
  const auto defs = r.definitions();
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[2].description, "second");
  // Asserted, not expected, because the next line dereferences the result.
  ASSERT_TRUE(r.find("zeta"));
  EXPECT_EQ(r.find("zeta")->definition().description, "second");
  EXPECT_EQ(r.find("missing"), nullptr);
}

TEST(ToolResult, SummaryTable) {
  using providers::Part;
  struct Case {
    std::string name;
    std::vector<Part> parts;
    bool is_error;
    std::string expected;
  };
  std::string long_line;
  // Mixing three-byte and one-byte characters tells code points from bytes: the 160 expected code
  // points take 54 * 3 + 106 = 268 bytes, while a cut at 160 bytes would keep only 96 of them.
  for (int i = 0; i < 200; ++i) long_line += (i % 3 == 0) ? "\xE2\x82\xAC" : "x";  // euro sign
  std::string cut;
  for (int i = 0; i < 160; ++i) cut += (i % 3 == 0) ? "\xE2\x82\xAC" : "x";
  const std::vector<Case> cases = {
      {"no parts", {}, false, ""},
      {"no text part, error", {Part::image("image/png", "AAAA")}, true, "error: "},
      {"parts joined, first line only", {Part::text("a"), Part::text("b\r\nc")}, false, "a b"},
      {"image parts skipped",
       {Part::text("a"), Part::image("image/png", "AAAA"), Part::text("b")},
       false,
       "a b"},
      {"leading line feed", {Part::text("\nrest")}, false, ""},
      {"cut at 160 code points", {Part::text(long_line + "\nmore")}, false, cut},
      {"error prefix", {Part::text("cancelled")}, true, "error: cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EQ((ToolResult{c.parts, c.is_error}.summary()), c.expected);
  }
  EXPECT_EQ(ToolResult::error("timed out after 5 s").summary(), "error: timed out after 5 s");
  const std::string borrowed = "borrowed";
  EXPECT_TRUE(ToolResult::error(borrowed).is_error);
  EXPECT_FALSE(ToolResult::text("fine").is_error);
  // A stopped call reads as the word alone, whatever a caller branches on.
  const ToolResult cancelled = ToolResult::cancelled();
  EXPECT_TRUE(cancelled.is_error);
  EXPECT_EQ(cancelled.error_kind, ToolErrorKind::cancelled);
  EXPECT_EQ(cancelled.summary(), "error: cancelled");
  EXPECT_EQ(ToolResult::error("x").error_kind, ToolErrorKind::failed);
  EXPECT_EQ(ToolResult::error("x", ToolErrorKind::io).error_kind, ToolErrorKind::io);
}

TEST(ToolContext, CanonicalizesRootsInPlaceAndKeepsTheRest) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "data/w");
  fs::create_directory_symlink(tmp / "data/w", tmp / "w");
  // The third root names the same folder as the first, yet both stay, so positions match the
  // input. The explicit length 4 keeps the zero byte, where a plain literal would end at "/a".
  const auto ctx = ToolContext::create(
      {tmp / "w", tmp / "missing", tmp / "data/./w/../w", fs::path(std::string("/a\0b", 4))},
      {"intranet.local", "Example.COM"});
  ASSERT_EQ(ctx.workspace_roots.size(), 4u);
  EXPECT_EQ(ctx.workspace_roots[0], tmp / "data/w");
  EXPECT_EQ(ctx.workspace_roots[1], tmp / "missing");
  EXPECT_EQ(ctx.workspace_roots[2], tmp / "data/w");
  EXPECT_EQ(ctx.workspace_roots[3].native(), std::string("/a\0b", 4));
  EXPECT_EQ(ctx.allowed_hosts, (std::vector<std::string>{"intranet.local", "Example.COM"}));
  EXPECT_EQ(ctx.pause.pause_reason(), std::nullopt);
  // A root given through a link: texts naming the link resolve inside.
  const ResolvedPath f = resolve_workspace_path(ctx.workspace_roots, (tmp / "w/f").string());
  // The file f is never created, so this also covers a path whose last part does not exist.
  EXPECT_EQ(f.path, tmp / "data/w/f");
  EXPECT_TRUE(f.inside);
}

}  // namespace
}  // namespace zz::tools
