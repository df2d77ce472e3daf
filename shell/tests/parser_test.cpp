// The parser on its own: the tree it makes of parameter expansions, and where and why it stops.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/syntax/parser.hpp"

namespace zz::shell {
namespace {

// Feeds short shell texts to parse() and checks the tree or the stop that comes back. parse_text
// runs each text under its own budget and context and returns both results together. Tests of
// accepted text assert that `stop` is empty before they walk the tree; tests of refused text look
// at the stop's kind, message or offset instead. The tables run under SCOPED_TRACE, so a failure
// names the row it came from.
struct Parsed {
  std::shared_ptr<const Node> tree;
  std::optional<Stop> stop;
};

Parsed parse_text(const std::string& text, std::size_t budget = std::size_t{1} << 20) {
  Budget b(budget);
  ParseContext ctx{b, 0, 64, {}};
  Parsed out;
  out.tree = parse(text, ctx);
  // The context ends with this call, so the stop is copied out; an empty one means nothing halted
  // the parse.
  out.stop = ctx.stop;
  return out;
}

// The one parameter part of `echo WORD`.
const WordPart& parameter_of(const Parsed& p) {
  // The root is a List and word 0 is `echo`, so word 1 is the one under test. std::get and at()
  // throw on a tree of another shape, which fails the test instead of reading past the end. The
  // result points into p.tree, so `p` must outlive it.
  const Node& first = *std::get<List>(p.tree->construct).items.at(0).node;
  const RawWord& w = std::get<Simple>(first.construct).words.at(1);
  EXPECT_EQ(w.parts.size(), 1u);
  return w.parts.at(0);
}

// Joins the `text` of the top-level parts only, without descending into nested ones; no parts give
// "".
std::string text_of(const std::vector<WordPart>& parts) {
  std::string out;
  for (const WordPart& p : parts) out += p.text;
  return out;
}

TEST(ShellParser, ParameterOperatorsAndTheirWords) {
  struct Case {
    std::string word;
    ParamOp op;
    bool indirect;
    std::string parts, replacement, length;
  };
  // `${x/a/b}` puts `a` in parts and `b` in replacement, while `${x:1:2}` puts the offset 1 in
  // parts and the 2 in length. An operand left out, as in `${x/%a}` or `${x:1}`, reads as "".
  // `${!x*}` sets both the names operator and the indirect flag.
  const std::vector<Case> cases = {
      {"$x", ParamOp::plain, false, "", "", ""},
      {"${#x}", ParamOp::length, false, "", "", ""},
      {"${!x}", ParamOp::plain, true, "", "", ""},
      {"${!x*}", ParamOp::names, true, "", "", ""},
      {"${x-a}", ParamOp::default_unset, false, "a", "", ""},
      {"${x:-a}", ParamOp::default_empty, false, "a", "", ""},
      {"${x:=a}", ParamOp::assign_empty, false, "a", "", ""},
      {"${x:?a}", ParamOp::error_empty, false, "a", "", ""},
      {"${x+a}", ParamOp::alternative_set, false, "a", "", ""},
      {"${x##a}", ParamOp::remove_long_prefix, false, "a", "", ""},
      {"${x%a}", ParamOp::remove_suffix, false, "a", "", ""},
      {"${x/a/b}", ParamOp::replace_first, false, "a", "b", ""},
      {"${x//a/b}", ParamOp::replace_all, false, "a", "b", ""},
      {"${x/#a/b}", ParamOp::replace_prefix, false, "a", "b", ""},
      {"${x/%a}", ParamOp::replace_suffix, false, "a", "", ""},
      {"${x:1:2}", ParamOp::substring, false, "1", "", "2"},
      {"${x:1}", ParamOp::substring, false, "1", "", ""},
      {"${x^^}", ParamOp::upper_all, false, "", "", ""},
      {"${x,a}", ParamOp::lower_first, false, "a", "", ""},
      {"${x@Q}", ParamOp::transform, false, "Q", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const Parsed p = parse_text("echo " + c.word);
    ASSERT_FALSE(p.stop);
    const WordPart& part = parameter_of(p);
    EXPECT_EQ(part.kind, WordPart::Kind::param);
    // Each row uses the variable x, so the name must come out without its `#`, `!` or operator.
    EXPECT_EQ(part.text, "x");
    EXPECT_EQ(part.op, c.op);
    EXPECT_EQ(part.indirect, c.indirect);
    EXPECT_EQ(text_of(part.parts), c.parts);
    EXPECT_EQ(text_of(part.replacement), c.replacement);
    EXPECT_EQ(text_of(part.length), c.length);
  }
}

template <typename T>
bool is(const Node& n) {
  return n.as<T>() != nullptr;
}

// The first command of a text: one type for each construct.
TEST(ShellParser, EachConstructIsATypeOfItsOwn) {
  struct Row {
    std::string text;
    // A type cannot be stored in a row, so each row holds the instance of is<T> that tests for it.
    bool (*is_construct)(const Node&);
  };
  // Several spellings share a type: `until` is a While, `select` and `for ((` are For, and a lone
  // assignment is a Simple. `a && b` is a List inside the outer List, so the outer one still has a
  // single item.
  const std::vector<Row> rows = {
      {"a b", is<Simple>},
      {"a=1", is<Simple>},
      {"a && b", is<List>},
      {"a | b", is<Pipeline>},
      {"! a", is<Pipeline>},
      {"{ a; }", is<Group>},
      {"( a )", is<Subshell>},
      {"if a; then b; fi", is<If>},
      {"while a; do b; done", is<While>},
      {"until a; do b; done", is<While>},
      {"for x in a b; do c; done", is<For>},
      {"for ((i = 0; i < 2; i++)); do c; done", is<For>},
      {"select x in a; do c; done", is<For>},
      {"case x in a) b ;; esac", is<Case>},
      {"(( 1 + 2 ))", is<Arith>},
      {"[[ -n x ]]", is<Cond>},
      {"f() { a; }", is<Function>},
      {"function f { a; }", is<Function>},
      {"coproc a", is<Coproc>},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse_text(c.text);
    ASSERT_FALSE(p.stop);
    const List& list = std::get<List>(p.tree->construct);
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_TRUE(c.is_construct(*list.items[0].node));
  }
}

TEST(ShellParser, CompoundCommandsHoldTheirParts) {
  // The explicit return type keeps this a reference into the tree; the Parsed passed in must be a
  // named variable that outlives it.
  const auto first = [](const Parsed& p) -> const Node& {
    return *std::get<List>(p.tree->construct).items.at(0).node;
  };
  const Parsed branches = parse_text("if a; then b; elif c; then d; else e; fi > out");
  ASSERT_FALSE(branches.stop);
  const Node& if_node = first(branches);
  EXPECT_EQ(if_node.as<If>()->parts.size(), 5u);  // two conditions with their arms, the else
  // A redirect after `fi` belongs to the If node, not to the last command inside it.
  ASSERT_EQ(if_node.redirects.size(), 1u);
  EXPECT_EQ(if_node.redirects[0].op, ">");

  const Parsed loop = parse_text("for d in ~ /tmp; do rm -r \"$d\"; done");
  ASSERT_FALSE(loop.stop);
  const For& f = *first(loop).as<For>();
  EXPECT_EQ(f.name, "d");
  EXPECT_TRUE(f.has_in);
  EXPECT_EQ(f.words.size(), 2u);
  ASSERT_TRUE(f.body);

  const Parsed chooser = parse_text("case $x in a|b) one ;; *) two ;; esac");
  ASSERT_FALSE(chooser.stop);
  const Case& c = *first(chooser).as<Case>();
  EXPECT_EQ(c.subject.raw, "$x");
  ASSERT_EQ(c.items.size(), 2u);
  // Inside a case item `a|b` is two patterns, not a pipeline.
  EXPECT_EQ(c.items[0].patterns.size(), 2u);

  const Parsed piped = parse_text("time a |& b | c");
  ASSERT_FALSE(piped.stop);
  const Pipeline& pipe = *first(piped).as<Pipeline>();
  EXPECT_TRUE(pipe.timed);
  ASSERT_EQ(pipe.items.size(), 3u);
  // A separator is kept on the item before it: `|&` on a, `|` on b. `time` is a flag of the
  // pipeline and adds no item.
  EXPECT_EQ(pipe.items[0].separator, "|&");
  EXPECT_EQ(pipe.items[1].separator, "|");
}

TEST(ShellParser, StopsWithWhatItCouldNotRead) {
  struct Case {
    std::string text;
    StopKind kind;
    std::string what;
  };
  // The last row opens 200 groups and closes them all, so only its depth can stop the parse, and
  // that stop carries no message.
  const std::vector<Case> cases = {
      {"echo 'abc", StopKind::unparsed, "an unterminated single quote"},
      {"echo \"abc", StopKind::unparsed, "an unterminated double quote"},
      {"echo ${x", StopKind::unparsed, "an unterminated ${"},
      {"echo ${x~}", StopKind::unparsed, "a parameter the guard cannot parse"},
      {"a &&", StopKind::unparsed, "a command missing after && or ||"},
      {"if true; then a", StopKind::unparsed, "a `fi` the guard does not find"},
      {"echo $(a", StopKind::unparsed, "a `$(` without its `)`"},
      {[] {
         std::string t;
         for (int i = 0; i < 200; ++i) t += "{ ";
         t += "a; ";
         for (int i = 0; i < 200; ++i) t += "}; ";
         return t;
       }(),
       StopKind::too_deep, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse_text(c.text);
    ASSERT_TRUE(p.stop);
    EXPECT_EQ(p.stop->kind, c.kind);
    EXPECT_EQ(p.stop->what, c.what);
    // The offset may equal the size, since a missing closer can show only at the end of the text.
    EXPECT_LE(p.stop->offset, c.text.size());
  }
}

TEST(ShellParser, StopsWhereTheQuoteOpens) {
  const Parsed p = parse_text("echo ok; echo 'abc");
  ASSERT_TRUE(p.stop);
  // Counted from 0: `echo ok; ` takes 0 to 8, `echo ` 9 to 13, and the quote is at 14, not at the
  // end where the parser ran out.
  EXPECT_EQ(p.stop->offset, 14u);
}

TEST(ShellParser, StopsWhenTheBudgetRunsOut) {
  // The text is valid shell, so a budget of 256 against a 4000-letter word is the only reason to
  // stop.
  const Parsed p = parse_text("echo " + std::string(4000, 'a'), 256);
  ASSERT_TRUE(p.stop);
  EXPECT_EQ(p.stop->kind, StopKind::over_budget);
}

}  // namespace
}  // namespace zz::shell
