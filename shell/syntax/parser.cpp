/*
 * Builds the command tree by recursive descent over the tokens a Lexer hands out. parse reads a
 * whole text, and parse_substitution reads on from a lexer already in use. Both run list, which
 * goes down through and_or, pipeline and command to the simple and compound forms, and these call
 * list again for their bodies. A failure is recorded through the lexer in the shared ParseContext,
 * and the tree read so far is returned. Some decisions look at the lexer's raw position, so the
 * number of tokens read ahead matters there.
 */
#include "shell/syntax/parser.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace zz::shell {
namespace {

using NodePtr = std::shared_ptr<Node>;

// A word that is exactly `text`, unquoted: a reserved word where a command starts.
bool is_plain(const Token& t, std::string_view text) {
  // Quoting any part of the word defeats the match: 'if' is a quoted part, and i"f" has two parts.
  return t.kind == Token::Kind::word && t.word.parts.size() == 1 &&
         t.word.parts[0].kind == WordPart::Kind::literal && t.word.parts[0].text == text &&
         !t.word.array_assignment;
}

// Tested only where a command would start, so the `done` of `echo done` stays an argument. list
// leaves the word untaken for the construct that opened the list to check.
constexpr std::array<std::string_view, 9> kListEnds = {"then", "elif", "else", "fi", "do",
                                                       "done", "}",    "esac", "in"};

class Parser {
 public:
  explicit Parser(Lexer& lx) : lx_(lx), ctx_(lx.context()) {}

  // A list up to the end of the text, or up to a `)` when `to_paren`.
  NodePtr list(bool to_paren) {
    auto out = std::make_shared<Node>();
    // List is the variant's first alternative, so a default-made Node already holds one and this
    // get cannot throw.
    List& l = std::get<List>(out->construct);
    for (;;) {
      skip_newlines();
      if (failed()) return out;
      const Token& t = peek();
      if (t.kind == Token::Kind::end) break;
      // The `)` is left for the caller. A subshell or substitution takes it; at the top level
      // parse reports it.
      if (t.kind == Token::Kind::op && t.op == ")") break;
      if (t.kind == Token::Kind::op && (t.op == ";;" || t.op == ";&" || t.op == ";;&")) break;
      if (t.kind == Token::Kind::word &&
          std::any_of(kListEnds.begin(), kListEnds.end(), [&](auto e) { return is_plain(t, e); })) {
        if (!is_plain(t, "in")) break;
      }
      NodePtr cmd = and_or();
      // A null without a recorded stop means the token cannot start a command, as with a leading
      // `|`.
      if (!cmd) {
        if (!failed()) cannot_parse("a command the guard cannot parse");
        return out;
      }
      std::string sep;
      const Token& n = peek();
      if (n.kind == Token::Kind::op && (n.op == ";" || n.op == "&")) {
        // Copied before take(), which erases the token `n` refers to.
        sep = n.op;
        take();
      } else if (n.kind == Token::Kind::newline) {
        sep = "\n";
        take();
      }
      l.items.push_back({cmd, sep});
      // With no separator nothing more can belong to this list. In `(a) b` it ends before b, and
      // parse then reports a word where no command can stand.
      if (sep.empty()) break;
    }
    (void)to_paren;
    return out;
  }

  bool failed() const { return ctx_.stop || ctx_.budget.exhausted(); }
  void cannot_parse(std::string what) { lx_.stop(StopKind::unparsed, std::move(what)); }

  // Reads one token from the lexer when none is waiting, which moves the lexer past it:
  // peek_char() then gives the character after that token. The reference is into ahead_ and dies
  // at the next take() or push_back().
  const Token& peek() {
    if (ahead_.empty()) ahead_.push_back(lx_.next());
    return ahead_.front();
  }
  Token take() {
    peek();
    Token t = std::move(ahead_.front());
    ahead_.erase(ahead_.begin());
    return t;
  }
  // Puts a token in front of those already read ahead, so the order of the text is kept.
  void push_back(Token t) { ahead_.insert(ahead_.begin(), std::move(t)); }
  bool take_op(std::string_view op) {
    const Token& t = peek();
    if (t.kind == Token::Kind::op && t.op == op) {
      take();
      return true;
    }
    return false;
  }
  bool take_word(std::string_view w) {
    if (is_plain(peek(), w)) {
      take();
      return true;
    }
    return false;
  }
  // Stays silent after an earlier failure, since the missing word is then just a consequence of
  // it.
  void expect_word(std::string_view w) {
    if (!take_word(w) && !failed()) {
      cannot_parse("a `" + std::string(w) + "` the guard does not find");
    }
  }
  void skip_newlines() {
    while (!ahead_.empty() && ahead_.front().kind == Token::Kind::newline) take();
    // The lexer may skip only when no token waits here; otherwise it already stands beyond that
    // token and would skip newlines that come after it.
    if (ahead_.empty()) lx_.skip_newlines();
  }

 private:
  // Counts one open command for the lifetime of the object. The count goes up even past the bound,
  // so the destructor's decrement always matches. With max_depth 2, the third nested command gets
  // ok == false.
  struct Depth {
    explicit Depth(ParseContext& c) : ctx(c) { ok = ++ctx.depth <= ctx.max_depth; }
    ~Depth() { --ctx.depth; }
    ParseContext& ctx;
    bool ok;
  };

  // Returns a lone pipeline as it is. Otherwise the result is a flat list in written order: `a &&
  // b || c` gives a with "&&", b with "||" and c with "".
  NodePtr and_or() {
    NodePtr first = pipeline();
    if (!first) return nullptr;
    const Token& t = peek();
    if (!(t.kind == Token::Kind::op && (t.op == "&&" || t.op == "||"))) return first;
    auto out = std::make_shared<Node>();
    List& l = std::get<List>(out->construct);
    l.items.push_back({first, ""});
    while (peek().kind == Token::Kind::op && (peek().op == "&&" || peek().op == "||")) {
      l.items.back().separator = take().op;
      skip_newlines();
      NodePtr next = pipeline();
      if (!next) return failed() ? out : (cannot_parse("a command missing after && or ||"), out);
      l.items.push_back({next, ""});
    }
    return out;
  }

  NodePtr pipeline() {
    bool timed = false;
    bool bang = false;
    for (;;) {
      if (take_word("time")) {
        timed = true;
        // The option is accepted right after `time` and leaves no trace in the tree.
        if (is_plain(peek(), "-p")) take();
      } else if (take_word("!")) {
        bang = true;
      } else {
        break;
      }
    }
    NodePtr first = command();
    if (!first) {
      // `time` or `!` alone is a command of its own that runs nothing.
      if ((timed || bang) && !failed()) return std::make_shared<Node>();
      return nullptr;
    }
    const Token& t = peek();
    // A single command gets no Pipeline around it unless `time` or `!` has to be recorded, so a
    // Pipeline can hold one item, as for `! a`.
    if (!(t.kind == Token::Kind::op && (t.op == "|" || t.op == "|&")) && !timed && !bang) {
      return first;
    }
    auto out = std::make_shared<Node>();
    Pipeline& p = out->construct.emplace<Pipeline>();
    p.timed = timed;
    p.bang = bang;
    p.items.push_back({first, ""});
    while (peek().kind == Token::Kind::op && (peek().op == "|" || peek().op == "|&")) {
      p.items.back().separator = take().op;
      skip_newlines();
      NodePtr next = command();
      if (!next) return failed() ? out : (cannot_parse("a command missing after |"), out);
      p.items.push_back({next, ""});
    }
    return out;
  }

  void redirects(Node& n) {
    while (peek().redirect) {
      Token r = take();
      // Whatever token comes next is taken as the target, so `a > | b` stops here at the `|`.
      Token target = take();
      if (target.kind != Token::Kind::word) return cannot_parse("a redirection without its target");
      RawRedirect red;
      red.op = r.op;
      red.fd = r.fd;
      red.target = std::move(target.word);
      // Must come before the loop peeks again: that peek may read the newline after which the body
      // starts, and the lexer has to know the here-document by then.
      if (red.op == "<<" || red.op == "<<-") heredoc(red);
      n.redirects.push_back(std::move(red));
    }
  }

  // Makes the delimiter by joining the target's parts without their quotes: `<<"E"OF` gives EOF
  // with `quoted` set. Parts that would expand elsewhere are added as written. The redirection and
  // the lexer share one HereDoc, so the body read later shows up in the tree.
  void heredoc(RawRedirect& r) {
    auto h = std::make_shared<HereDoc>();
    h->strip_tabs = r.op == "<<-";
    const auto collect = [&](const auto& self, const std::vector<WordPart>& parts) -> void {
      for (const WordPart& p : parts) {
        if (p.kind == WordPart::Kind::literal) {
          h->delimiter += p.text;
        } else if (p.kind == WordPart::Kind::quoted) {
          h->quoted = true;
          h->delimiter += p.text;
        } else if (p.kind == WordPart::Kind::dquoted) {
          h->quoted = true;
          self(self, p.parts);
        } else {
          h->delimiter += p.source;
        }
      }
    };
    collect(collect, r.target.parts);
    r.heredoc = h;
    lx_.add_heredoc(h);
  }

  // Null without a recorded stop means no command starts here, and the caller decides whether that
  // is an error. Recursion passes through here, so the depth bound is enforced at this point.
  NodePtr command() {
    Depth depth(ctx_);
    if (!depth.ok) {
      lx_.stop(StopKind::too_deep);
      return nullptr;
    }
    // Each command is charged for its node, so the size of the tree counts against the budget
    // along with the text.
    if (!ctx_.budget.spend(sizeof(Node) + 64)) {
      lx_.stop(StopKind::over_budget);
      return nullptr;
    }
    const Token& t = peek();
    NodePtr out;
    if (t.kind == Token::Kind::op && t.op == "(") {
      take();
      // Taking the `(` left no token read ahead, so peek_char() is the character right after it.
      // `( (a) )` has a blank there and is two subshells without further checking.
      if (lx_.peek_char() == '(' && lx_.arithmetic_follows()) {
        out = std::make_shared<Node>();
        out->construct.emplace<Arith>().expression = lx_.arithmetic();
      } else {
        out = std::make_shared<Node>();
        out->construct.emplace<Subshell>().body = list(true);
        if (!take_op(")") && !failed()) cannot_parse("a `(` without its `)`");
      }
    } else if (t.redirect) {
      return simple();
    } else if (t.kind == Token::Kind::word) {
      out = compound();
      // compound returns null both on failure and when the word is not reserved; failed() tells
      // the two apart.
      if (!out && failed()) return nullptr;
      if (!out) return simple();
    } else {
      return nullptr;
    }
    // Redirections after a compound command, as in `{ a; } >f`, go on its own node. simple
    // collects its own among its words.
    if (out) redirects(*out);
    return out;
  }

  NodePtr compound() {
    const Token& t = peek();
    constexpr std::array<std::string_view, 10> kStarts = {
        "{", "if", "while", "until", "for", "select", "case", "[[", "function", "coproc"};
    if (t.kind != Token::Kind::word || t.word.parts.size() != 1 ||
        std::none_of(kStarts.begin(), kStarts.end(), [&](auto k) { return is_plain(t, k); })) {
      return nullptr;
    }
    auto out = std::make_shared<Node>();
    if (is_plain(t, "{")) {
      take();
      out->construct.emplace<Group>().body = list(false);
      expect_word("}");
    } else if (is_plain(t, "if")) {
      take();
      if_clause(out->construct.emplace<If>());
    } else if (is_plain(t, "while") || is_plain(t, "until")) {
      // Read before take(), which erases the token `t` refers to.
      const bool until = is_plain(t, "until");
      take();
      While& w = out->construct.emplace<While>();
      w.until = until;
      w.condition = list(false);
      expect_word("do");
      w.body = list(false);
      expect_word("done");
    } else if (is_plain(t, "for") || is_plain(t, "select")) {
      const bool select = is_plain(t, "select");
      take();
      For& f = out->construct.emplace<For>();
      f.select = select;
      for_loop(f);
    } else if (is_plain(t, "case")) {
      take();
      case_(out->construct.emplace<Case>());
    } else if (is_plain(t, "[[")) {
      take();
      if (!condition(out->construct.emplace<Cond>())) return nullptr;
    } else if (is_plain(t, "function")) {
      take();
      if (!function_definition(*out)) return nullptr;
    } else if (is_plain(t, "coproc")) {
      take();
      coproc(out->construct.emplace<Coproc>());
    } else {
      return nullptr;
    }
    // A compound command cut short is dropped whole, while the lists around it keep the commands
    // before it. A subshell is different: command returns it with what was read.
    return failed() ? nullptr : out;
  }

  // if ...; then ...; [elif ...; then ...;]... [else ...;] fi, after its `if`.
  void if_clause(If& i) {
    // For `if a; then b; elif c; then d; else e; fi` the parts are a, b, c, d, e. An odd count
    // means the last one is the else-part.
    i.parts.push_back(list(false));
    expect_word("then");
    i.parts.push_back(list(false));
    while (take_word("elif")) {
      i.parts.push_back(list(false));
      expect_word("then");
      i.parts.push_back(list(false));
    }
    if (take_word("else")) i.parts.push_back(list(false));
    expect_word("fi");
  }

  // [[ ... ]], after its `[[`: its words as the lexer reads them inside a condition. False
  // when it does not end.
  bool condition(Cond& c) {
    // Set while no token is read ahead, so the first word after `[[` is already read under the
    // condition's rules. `]]` is taken before the flag goes off, and the next token is read
    // normally.
    lx_.set_condition(true);
    for (;;) {
      Token w = take();
      if (w.kind == Token::Kind::end) {
        lx_.set_condition(false);
        cannot_parse("a `[[` without its `]]`");
        return false;
      }
      if (is_plain(w, "]]")) break;
      // Operators and newlines are passed over: `[[ a < b ]]` leaves the words a and b.
      if (w.kind == Token::Kind::word) c.words.push_back(std::move(w.word));
    }
    lx_.set_condition(false);
    return true;
  }

  // function NAME [()] BODY, after its `function`. False when it has no name or a `(` alone.
  bool function_definition(Node& out) {
    Token name = take();
    if (name.kind != Token::Kind::word) {
      cannot_parse("a function without its name");
      return false;
    }
    Function& f = out.construct.emplace<Function>();
    f.name = name.word.raw;
    if (take_op("(") && !take_op(")")) {
      cannot_parse("a function the guard cannot parse");
      return false;
    }
    skip_newlines();
    // The body is read as a full command, so redirections written after it land on the body's
    // node, not on the function's.
    f.body = command();
    if (!f.body && !failed()) cannot_parse("a function without its body");
    return true;
  }

  // coproc [NAME] COMMAND, after its `coproc`: a name only before a compound command.
  void coproc(Coproc& c) {
    Token first = take();
    // The token after the first word decides: `coproc n { a; }` is named n, while `coproc cat f`
    // finds f and puts cat back to be read as the command.
    const bool named =
        first.kind == Token::Kind::word && first.word.parts.size() == 1 &&
        first.word.parts[0].kind == WordPart::Kind::literal &&
        (is_plain(peek(), "{") || (peek().kind == Token::Kind::op && peek().op == "("));
    if (named) {
      c.name = first.word.raw;
    } else {
      push_back(std::move(first));
    }
    c.body = command();
    if (!c.body && !failed()) cannot_parse("a coproc without its command");
  }

  void for_loop(For& out) {
    // Needs the `(` to be the last token read, so that peek_char() sees the character directly
    // after it.
    if (peek().kind == Token::Kind::op && peek().op == "(" && lx_.peek_char() == '(') {
      take();
      out.words.push_back(lx_.arithmetic());
      out.has_in = true;
      out.name.clear();
    } else {
      Token name = take();
      if (name.kind != Token::Kind::word) return cannot_parse("a for loop without its name");
      out.name = name.word.raw;
      skip_newlines();
      if (take_word("in")) {
        // Tells `for x in; do` from `for x; do`, which both have no words.
        out.has_in = true;
        while (peek().kind == Token::Kind::word) out.words.push_back(take().word);
      }
    }
    if (!take_op(";")) {
      // a newline or nothing before `do`
    }
    skip_newlines();
    if (take_word("do")) {
      out.body = list(false);
      expect_word("done");
    } else if (is_plain(peek(), "{")) {
      // Calls compound directly, not command, so redirections after the `}` are left for the
      // loop's own node.
      out.body = compound();
    } else {
      cannot_parse("a for loop without its `do`");
    }
  }

  void case_(Case& out) {
    Token subject = take();
    if (subject.kind != Token::Kind::word) return cannot_parse("a case without its word");
    out.subject = std::move(subject.word);
    skip_newlines();
    expect_word("in");
    for (;;) {
      skip_newlines();
      if (failed()) return;
      if (take_word("esac")) return;
      CaseItem item;
      // The `(` before a pattern is optional, so its absence is no error.
      take_op("(");
      for (;;) {
        Token p = take();
        if (p.kind != Token::Kind::word) {
          return cannot_parse("a case pattern the guard cannot parse");
        }
        item.patterns.push_back(std::move(p.word));
        if (!take_op("|")) break;
      }
      if (!take_op(")")) return cannot_parse("a case pattern without its `)`");
      item.body = list(false);
      out.items.push_back(std::move(item));
      // The three endings are treated alike and the tree does not keep which one was written. The
      // last item may have none, in which case `esac` must follow.
      if (take_op(";;") || take_op(";&") || take_op(";;&")) continue;
      skip_newlines();
      if (take_word("esac")) return;
      if (!failed()) cannot_parse("a case without its `esac`");
      return;
    }
  }

  // Gathers words and redirections in any order: `a >f b` gives the words a and b and one
  // redirection. The first token that is neither stays for the caller.
  NodePtr simple() {
    auto out = std::make_shared<Node>();
    Simple& s = out->construct.emplace<Simple>();
    for (;;) {
      const Token& t = peek();
      if (t.redirect) {
        redirects(*out);
        if (failed()) return out;
        continue;
      }
      if (t.kind != Token::Kind::word) break;
      // NAME() compound: a function definition.
      if (s.words.empty() && out->redirects.empty()) {
        // The first word must be taken before the next token is examined, so that peek_char() then
        // shows what follows the `(`. A definition is recognised only while no word or redirection
        // has been collected.
        Token w = take();
        if (peek().kind == Token::Kind::op && peek().op == "(" && lx_.peek_char() != '(') {
          take();
          if (!take_op(")")) {
            cannot_parse("a `(` the guard cannot parse");
            return nullptr;
          }
          auto node = std::make_shared<Node>();
          Function& f = node->construct.emplace<Function>();
          f.name = w.word.raw;
          skip_newlines();
          f.body = command();
          if (!f.body && !failed()) cannot_parse("a function without its body");
          return node;
        }
        s.words.push_back(std::move(w.word));
        continue;
      }
      s.words.push_back(take().word);
    }
    if (s.words.empty() && out->redirects.empty()) return nullptr;
    return out;
  }

  Lexer& lx_;
  ParseContext& ctx_;
  std::vector<Token> ahead_;  // tokens read but not yet taken, in order
};

}  // namespace

// The result is never null, but it may hold only the beginning of the text, so a caller has to
// look at the context's stop and budget before relying on it.
std::shared_ptr<const Node> parse(std::string_view text, ParseContext& ctx) {
  Lexer lx(text, ctx);
  Parser p(lx);
  NodePtr out = p.list(false);
  if (!p.failed()) {
    const Token& t = p.peek();
    // list also ends at tokens that close something. With nothing open they are errors: `a ;; b`
    // stops at the `;;`.
    if (t.kind != Token::Kind::end) {
      p.cannot_parse(t.kind == Token::Kind::op ? "a `" + t.op + "` where no command can stand"
                                               : "a word where no command can stand");
    }
  }
  return out;
}

// Shares the lexer of the word being read. On success the `)` is the last token taken and none is
// read ahead, so the lexer stands right after it and can go on with the word.
std::shared_ptr<const Node> parse_substitution(Lexer& lexer) {
  ParseContext& ctx = lexer.context();
  if (ctx.depth >= ctx.max_depth) {
    lexer.stop(StopKind::too_deep);
    return std::make_shared<Node>();
  }
  // The substitution counts as one level itself, on top of the commands inside it, so nested
  // substitutions add up across the parsers made for them.
  ++ctx.depth;
  Parser p(lexer);
  NodePtr out = p.list(true);
  if (!p.failed() && !p.take_op(")")) p.cannot_parse("a `$(` without its `)`");
  --ctx.depth;
  return out;
}

}  // namespace zz::shell
