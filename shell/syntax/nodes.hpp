// The command tree a shell text parses into: words as the parts they are written in (quoted
// text, parameters, substitutions), simple commands, pipelines, lists and compound commands.
// Nothing here is expanded; that is the expansion step's job.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zz::shell {

struct Node;

// What a parameter expansion does with the value it names, as written after the name.
enum class ParamOp {
  plain,                 // $x, ${x}
  length,                // ${#x}
  default_unset,         // ${x-w}
  default_empty,         // ${x:-w}
  assign_unset,          // ${x=w}
  assign_empty,          // ${x:=w}
  error_unset,           // ${x?w}
  error_empty,           // ${x:?w}
  alternative_set,       // ${x+w}
  alternative_nonempty,  // ${x:+w}
  remove_prefix,         // ${x#p}
  remove_long_prefix,    // ${x##p}
  remove_suffix,         // ${x%p}
  remove_long_suffix,    // ${x%%p}
  replace_first,         // ${x/p/r}
  replace_all,           // ${x//p/r}
  replace_prefix,        // ${x/#p/r}
  replace_suffix,        // ${x/%p/r}
  substring,             // ${x:o:l}
  upper_first,           // ${x^p}
  upper_all,             // ${x^^p}
  lower_first,           // ${x,p}
  lower_all,             // ${x,,p}
  transform,             // ${x@L}
  names,                 // ${!x*}
};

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
  ParamOp op = ParamOp::plain;  // for a parameter
  bool indirect = false;        // ${!x...}: the name is the value of x
  std::string index;            // a parameter's subscript as written ("@", "*", "0"), or empty
  std::vector<WordPart> parts;
  std::vector<WordPart> replacement;  // the r of ${x/p/r}
  std::vector<WordPart> length;       // the l of ${x:o:l}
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

}  // namespace zz::shell
