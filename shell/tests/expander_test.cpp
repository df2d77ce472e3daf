// The expansion step on its own, through a host that holds the state, the user and a user
// database of its own: the fields a word becomes, and what it marks unknown.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/expand/expander.hpp"
#include "shell/syntax/parser.hpp"

namespace zz::shell {
namespace {

class Host final : public ExpandHost {
 public:
  explicit Host(std::size_t budget = std::size_t{1} << 20)
      : budget_(budget), ctx_{budget_, 0, 64, {}} {}

  ShellState& state() override { return st_; }
  const ShellHome& home() override { return home_; }
  std::optional<std::string> home_of(const std::string& user) override {
    asked.push_back(user);
    const auto it = users.find(user);
    if (it == users.end()) return std::nullopt;
    return it->second;
  }
  ParseContext& parse_context() override { return ctx_; }
  std::optional<std::string> substitute(const Node&) override { return std::nullopt; }
  std::optional<std::string> process(const Node&, bool) override { return std::nullopt; }
  bool spend(std::size_t n) override { return budget_.spend(n); }
  void doubt(std::string what) override { doubts.push_back(std::move(what)); }
  void read_text(const std::string&) override {}

  std::map<std::string, std::string> users = {{"bob", "/srv/bob"}};
  std::vector<std::string> asked;
  std::vector<std::string> doubts;

 private:
  ShellState st_;
  ShellHome home_{"/home/alice", "alice"};
  Budget budget_;
  ParseContext ctx_;
};

// The words of `echo WORDS` as the parser gives them.
std::vector<RawWord> words_of(const std::string& text, std::shared_ptr<const Node>& keep) {
  Budget b(std::size_t{1} << 20);
  ParseContext ctx{b, 0, 64, {}};
  keep = parse("echo " + text, ctx);
  EXPECT_FALSE(ctx.stop);
  const Node& first = *std::get<List>(keep->construct).items.at(0).node;
  const std::vector<RawWord>& words = std::get<Simple>(first.construct).words;
  return {words.begin() + 1, words.end()};
}

std::vector<Word> fields_of(Host& host, const std::string& text) {
  std::shared_ptr<const Node> keep;
  Expander ex(host);
  std::vector<Word> out;
  for (const RawWord& w : words_of(text, keep)) {
    for (Word& f : ex.fields(w)) out.push_back(std::move(f));
  }
  return out;
}

std::string values(const std::vector<Word>& fields) {
  std::string out;
  for (const Word& f : fields) {
    if (!out.empty()) out += '|';
    out += f.unknown ? "?" : f.value;
  }
  return out;
}

TEST(ShellExpander, FieldsOfWords) {
  struct Case {
    std::string text;
    std::string fields;  // joined by |, an unknown one as ?
  };
  const std::vector<Case> cases = {
      {"~", "/home/alice"},
      {"~/x ~alice/y", "/home/alice/x|/home/alice/y"},
      {"'~' \"~\"", "~|~"},
      {"$HOME/.ssh", "/home/alice/.ssh"},
      {"${USER}-x", "alice-x"},
      // A name the text did not set may come from the environment, with any value.
      {"$SOMETHING_UNSET", "?"},
      {"${SOMETHING_UNSET:-/tmp}", "?"},
      {"$((6*7)) $((1<<4))", "42|16"},
      {"a{b,c}d {1..3}", "abd|acd|1|2|3"},
      {"\"$(true)\" x", "?|x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Host host;
    EXPECT_EQ(values(fields_of(host, c.text)), c.fields);
  }
}

// `~user` is the host's to answer: the user this reading is for without a lookup, another
// from its database, and a name it does not know stays as written.
TEST(ShellExpander, OtherUsersHomesComeFromTheHost) {
  Host host;
  EXPECT_EQ(values(fields_of(host, "~alice")), "/home/alice");
  EXPECT_TRUE(host.asked.empty());
  EXPECT_EQ(values(fields_of(host, "~bob/.ssh ~nobody/x")), "/srv/bob/.ssh|~nobody/x");
  EXPECT_EQ(host.asked, (std::vector<std::string>{"bob", "nobody"}));
}

TEST(ShellExpander, ValuesSplitAtIfsUnlessQuoted) {
  Host host;
  host.state().vars["x"] = Variable{{known_value("a b")}, false};
  EXPECT_EQ(values(fields_of(host, "$x")), "a|b");
  EXPECT_EQ(values(fields_of(host, "\"$x\"")), "a b");
  host.state().vars["IFS"] = Variable{{known_value(":")}, false};
  host.state().vars["y"] = Variable{{known_value("rm:-r")}, false};
  EXPECT_EQ(values(fields_of(host, "$y")), "rm|-r");
}

// A value the budget cannot hold becomes unknown instead of being built.
TEST(ShellExpander, AValuePastTheBudgetIsUnknown) {
  Host host(4096);
  host.state().vars["x"] = Variable{{known_value(std::string(8192, 'a'))}, false};
  const std::vector<Word> f = fields_of(host, "\"$x\"");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].unknown);
}

// Naming a variable copies it: an array the budget cannot copy is unknown, and its elements
// are not built one by one first.
TEST(ShellExpander, AnArrayPastTheBudgetIsUnknown) {
  Host host(8192);
  Variable a;
  a.array = true;
  for (int i = 0; i < 200; ++i) a.elements.push_back(known_value(std::string(40, 'x')));
  host.state().vars["a"] = a;
  const std::vector<Word> f = fields_of(host, "\"${a[@]}\"");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].unknown);
  EXPECT_EQ(f[0].what, "a value past the budget");
  // Within the budget each element is a field of its own.
  Host roomy;
  roomy.state().vars["a"] = a;
  EXPECT_EQ(fields_of(roomy, "\"${a[@]}\"").size(), 200u);
}

// A substitution inside text the shell evaluates again as arithmetic is doubted, not run.
TEST(ShellExpander, ArithmeticThatWouldExpandAgainIsDoubted) {
  Host host;
  Expander ex(host);
  EXPECT_EQ(ex.arithmetic_text("2+3"), 5);
  EXPECT_FALSE(ex.arithmetic_text("a[$(rm -r ~)]"));
  EXPECT_EQ(host.doubts.size(), 1u);
}

}  // namespace
}  // namespace zz::shell
