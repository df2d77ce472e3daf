/*
 * Turns the parts of a parsed word into fields by feeding them to a Builder, which gathers text,
 * pattern and marks until finish() hands the fields over. The ways in differ in how they set up
 * that Builder: fields() expands braces and splits at $IFS, while heredoc(), arithmetic() and
 * single() do not split and call start(), so an empty result still makes a field. Parts are read
 * left to right against the host's live state, so a `${x:=w}` early in a word is seen by the parts
 * after it. What cannot be known marks the field instead of failing.
 */
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include "shell/expand/builder.hpp"
#include "shell/expand/expander.hpp"
#include "shell/syntax/lexer.hpp"

namespace zz::shell {

namespace {

// Stands in for $$ and $!: a process id, whose number no judge looks at beyond its sign.
constexpr std::string_view kSomeProcessId = "4194304";
// The shell gives up on a chain of name references at about this length.
constexpr int kMaxReferences = 8;

bool is_name(std::string_view s) {
  return !s.empty() && is_name_start(s[0]) &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_name_char(c); });
}

}  // namespace

// Nothing means the name is surely unset; a name the text never set comes back as an unknown value
// instead.
std::optional<Variable> Expander::lookup(std::string_view asked) {
  ShellState& st = host_.state();
  // A name reference reads the variable it names, through every reference on the way.
  std::string_view name = asked;
  // The bound also ends a cycle such as `a` naming `b` and `b` naming `a`: eight references are
  // followed, a ninth gives an unknown value.
  for (int hops = 0;; ++hops) {
    const auto it = st.vars.find(name);
    if (it == st.vars.end() || !it->second.nameref) break;
    const std::vector<Value>& to = it->second.elements;
    // A target such as `a[0]` is not a plain name, so it ends here as unknown too.
    if (hops == kMaxReferences || to.empty() || !to.front().known() || !is_name(to.front().text)) {
      return Variable{{unknown_value("the variable " + std::string(asked) + " names")}, false};
    }
    // This view points into the state's own string, so nothing in the loop may change `vars`.
    name = to.front().text;
  }
  const auto positional_array = [&] {
    Variable v;
    v.elements = st.positional;
    v.array = true;
    return v;
  };
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) {
    // `$2` reads positional[1]. A number too large for long saturates, so it lands past the end
    // and counts as unset.
    const long n = std::strtol(std::string(name).c_str(), nullptr, 10);
    if (n == 0) return Variable{{st.zero}, false};
    if (static_cast<std::size_t>(n) > st.positional.size()) return std::nullopt;
    return Variable{{st.positional[static_cast<std::size_t>(n) - 1]}, false};
  }
  if (name == "@" || name == "*") return positional_array();
  if (name == "#") return Variable{{known_value(std::to_string(st.positional.size()))}, false};
  if (name == "$" || name == "!")
    return Variable{{known_value(std::string(kSomeProcessId))}, false};
  if (name == "?" || name == "-") return Variable{{unknown_value("$" + std::string(name))}, false};
  // What the text assigned comes before the home and folder below. An entry left without elements
  // returns at once, so an unset HOME is not filled in again from the home.
  if (const auto it = st.vars.find(name); it != st.vars.end()) {
    if (it->second.elements.empty() && !it->second.array) return std::nullopt;  // unset
    if (it->second.assoc) return lost_array(std::string(name));
    return it->second;
  }
  const ShellHome& h = host_.home();
  if (name == "HOME" && !h.home.empty()) return Variable{{known_value(h.home)}, false};
  if ((name == "USER" || name == "LOGNAME") && !h.user.empty()) {
    return Variable{{known_value(h.user)}, false};
  }
  if (name == "IFS") return Variable{{known_value(" \t\n")}, false};
  // With the folder not known, PWD falls through to the unknown value at the end.
  if (name == "PWD") {
    if (st.cwd.path) return Variable{{known_value(*st.cwd.path)}, false};
  }
  if (name == "OLDPWD" && st.oldpwd && st.oldpwd->path) {
    return Variable{{known_value(*st.oldpwd->path)}, false};
  }
  // Not set by the text: it may come from the environment.
  return Variable{{unknown_value("$" + std::string(name))}, false};
}

void Expander::tilde(Builder& b, const WordPart& p) {
  const std::string& user = p.text;
  if (user.empty()) {
    const auto home = lookup("HOME");
    // Goes through lookup() so that a HOME the text assigned is honoured, and is passed as quoted
    // so that a blank in the path does not split it.
    if (home && !home->elements.empty()) return b.value(home->elements.front(), true);
    return b.unknown("~", true);
  }
  if (user == "+" || user == "-") {
    const Folder* f = user == "+" ? &host_.state().cwd
                                  : (host_.state().oldpwd ? &*host_.state().oldpwd : nullptr);
    if (f && f->path) return b.quoted(*f->path);
    return b.unknown(p.source, true);
  }
  const ShellHome& h = host_.home();
  if (!h.user.empty() && user == h.user && !h.home.empty()) return b.quoted(h.home);
  if (const auto dir = host_.home_of(user)) return b.quoted(*dir);
  b.literal(p.source);  // no such user: the shell leaves it as written
}

void Expander::parts(Builder& b, const std::vector<WordPart>& ps, bool quoted) {
  for (const WordPart& p : ps) {
    switch (p.kind) {
      case WordPart::Kind::literal:
        if (quoted) {
          b.quoted(p.text);
        } else {
          b.literal(p.text);
        }
        break;
      case WordPart::Kind::quoted:
        b.quoted(p.text);
        break;
      case WordPart::Kind::dquoted:
        // Keeps `""` as one empty field: with no parts inside, nothing else would start it.
        b.mark_quoted();
        parts(b, p.parts, true);
        break;
      case WordPart::Kind::param:
        parameter(b, p, quoted);
        break;
      case WordPart::Kind::command: {
        std::optional<std::string> out = p.program ? host_.substitute(*p.program) : std::nullopt;
        if (!out) {
          // unknown() comes first and does not end the field, so the network mark lands on the
          // field that holds this substitution.
          b.unknown(p.source, quoted);
          if (host_.downloaded()) b.current().network = true;
          break;
        }
        while (!out->empty() && out->back() == '\n') out->pop_back();
        // Output `a b` and two newlines becomes `a b`: two fields when unquoted in a splitting
        // Builder, one inside double quotes.
        b.value(known_value(std::move(*out)), quoted);
        break;
      }
      case WordPart::Kind::arith: {
        RawWord expr;
        expr.parts = p.parts;
        const auto v = arithmetic(expr);
        if (v) {
          b.value(known_value(std::to_string(*v)), quoted);
        } else {
          b.unknown(p.source, quoted);
        }
        break;
      }
      case WordPart::Kind::process: {
        const auto out = p.program ? host_.process(*p.program, p.text == "<") : std::nullopt;
        b.quoted("/dev/fd/63");
        // These marks go on the field being built, so they must be set before a boundary closes
        // it. process_endless() answers for the last process() call and has to follow it.
        b.current().process = true;
        b.current().process_output = out;
        b.current().process_endless = p.program && host_.process_endless();
        break;
      }
      case WordPart::Kind::tilde:
        if (quoted) {
          b.quoted(p.source);
        } else {
          tilde(b, p);
        }
        break;
    }
  }
}

std::vector<Word> Expander::fields(const RawWord& w) {
  const std::string ifs = ifs_of(host_.state());
  // When `any` stays false the word had no braces to expand, and its parts, already parsed, are
  // used as they are.
  bool any = false;
  const auto alternatives = braces(w.raw, any);
  if (!alternatives) return {unknown_word("a brace expansion past the budget", true)};
  if (!any) {
    Builder b(host_, ifs, true);
    parts(b, w.parts, false);
    return b.finish();
  }
  std::vector<Word> out;
  for (const std::string& alt : *alternatives) {
    // An empty alternative makes no field: `{a,}` gives just `a`.
    if (alt.empty()) continue;
    Lexer lx(alt, host_.parse_context());
    Token t = lx.next();
    Builder b(host_, ifs, true);
    // Alternatives are raw text and are lexed again; one that does not read back as exactly one
    // word is kept as an unknown field.
    if (t.kind != Token::Kind::word || !lx.at_end()) {
      b.unknown(alt, true);
    } else {
      parts(b, t.word.parts, false);
    }
    for (Word& f : b.finish()) out.push_back(std::move(f));
  }
  return out;
}

Word Expander::single(const RawWord& w) { return one_field(w, false); }

Word Expander::heredoc(const RawWord& body) {
  Builder b(host_, ifs_of(host_.state()), false);
  // Must be set before parts() runs, since it affects only text added later.
  b.drop_text_once_unknown();
  parts(b, body.parts, true);
  b.start();
  std::vector<Word> out = b.finish();
  return out.empty() ? literal_word("") : std::move(out.front());
}

Word Expander::one_field(const RawWord& w, bool quoted) {
  Builder b(host_, ifs_of(host_.state()), false);
  parts(b, w.parts, quoted);
  b.start();
  std::vector<Word> out = b.finish();
  return out.empty() ? literal_word("") : std::move(out.front());
}

// Expands first, evaluates second: with y=2, `x + $y` reaches arithmetic_text() as `x + 2`, where
// the bare `x` is still to be resolved. One unknown part makes the whole result unknown.
std::optional<long long> Expander::arithmetic(const RawWord& expr) {
  Builder b(host_, " \t\n", false);
  parts(b, expr.parts, true);
  b.start();
  std::vector<Word> out = b.finish();
  if (out.empty()) return 0;
  if (out.front().unknown) return std::nullopt;
  return arithmetic_text(out.front().value);
}

}  // namespace zz::shell
