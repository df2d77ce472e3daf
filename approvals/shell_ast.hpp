// The command tree a shell text parses into: words as the parts they are written in (quoted
// text, parameters, substitutions), simple commands, pipelines, lists and compound commands.
// Nothing here is expanded; that is the expansion step's job.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zz::approvals::shell {

struct Node;

struct WordPart {
  enum class Kind {
    literal,  // unquoted text: globs active, split after expansion
    quoted,   // single quotes, a backslash escape, $'...': taken as it stands
    dquoted,  // double quotes: `parts` holds what is inside
    param,    // $name, ${name...}: `text` the name, `op` the operator, `parts` its word
    command,  // $(...) or `...`: `program`
    arith,    // $((...)): `parts` the expression
    process,  // <(...) or >(...): `program`, `text` "<" or ">"
    tilde,    // ~ or ~user at a word's start: `text` the user
  };
  Kind kind = Kind::literal;
  std::string text;
  // For a parameter: "" (plain), "#len", "!" (indirect), or the operator after the name
  // (":-", "-", ":=", "=", ":?", "?", ":+", "+", "#", "##", "%", "%%", "/", "//", "/#", "/%",
  // ":", "^", "^^", ",", ",,", "@").
  std::string op;
  std::string index;  // a parameter's subscript as written ("@", "*", "0"), or empty
  std::vector<WordPart> parts;
  std::vector<WordPart> parts2;  // the replacement of ${x/a/b}, the length of ${x:1:2}
  std::shared_ptr<const Node> program;
  std::string source;  // the part as written, for messages
};

// A word as written: its parts, and its text for brace expansion and messages.
struct RawWord {
  std::vector<WordPart> parts;
  std::string raw;
  bool array_assignment = false;  // NAME=( ... ): `elements` holds the words
  std::vector<RawWord> elements;
};

struct HereDoc {
  std::string delimiter;
  bool strip_tabs = false;
  bool quoted = false;  // a quoted delimiter: the body is taken as it stands
  bool complete = false;
  std::string text;  // the body as written
  RawWord body;      // for an unquoted one: the body with its expansions
};

struct RawRedirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", "<>", ">&", "<", "<<", "<<-", "<<<", "<&"
  int fd = -1;     // the descriptor written before the operator, or -1
  RawWord target;
  std::shared_ptr<HereDoc> heredoc;
};

struct CaseItem {
  std::vector<RawWord> patterns;
  std::shared_ptr<const Node> body;  // a list
};

struct Node {
  enum class Kind {
    list,      // `items`, each with the separator after it
    pipeline,  // `items` joined by | or |&; `bang`, `timed`
    simple,    // `words`, `redirects` (assignments are words of the form NAME=...)
    group,     // { list }: `body`
    subshell,  // ( list ): `body`
    if_,       // `items`: condition, then-part, condition, then-part, ..., else-part
    while_,    // `items`: condition, body (until as well)
    for_,      // `name`, `words` (with `has_in`), `body`; arithmetic for: `words` hold the parts
    case_,     // `words[0]` the subject, `cases`
    arith,     // (( ... )): `words[0]` the expression
    cond,      // [[ ... ]]: `words`
    function,  // `name`, `body`
    coproc,    // `name`, `body`
  };
  Kind kind = Kind::list;
  struct Item {
    std::shared_ptr<const Node> node;
    std::string separator;  // ";", "&", "&&", "||", "\n", "|", "|&", or ""
  };
  std::vector<Item> items;
  std::vector<RawWord> words;
  std::vector<RawRedirect> redirects;
  std::shared_ptr<const Node> body;
  std::vector<CaseItem> cases;
  std::string name;
  bool has_in = false;
  bool bang = false;
  bool timed = false;
};

}  // namespace zz::approvals::shell
