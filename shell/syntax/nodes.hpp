// The command tree a shell text parses into: words as the parts they are written in (quoted
// text, parameters, substitutions), simple commands, pipelines, lists and compound commands.
// Nothing here is expanded; that is the expansion step's job.
#pragma once

#include <memory>
#include <string>
#include <variant>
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
  // NAME[SUBSCRIPT]=VALUE (or +=), and [SUBSCRIPT]=VALUE among an array's elements; `parts`
  // holds the word as an argument reads it.
  std::shared_ptr<const struct ElementWord> element;
};

// The subscript and the value of an element's assignment as words of their own, the value read
// as an assignment's (no splitting, no globs, `~` after `=` and `:`).
struct ElementWord {
  std::string name;  // NAME; empty inside NAME=( ... )
  bool append = false;
  RawWord subscript;
  RawWord value;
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

// Each construct a type of its own; a node is one of them with the redirections written after
// it. A node made by default is an empty list, which runs nothing.
struct Item {
  std::shared_ptr<const Node> node;
  std::string separator;  // ";", "&", "&&", "||", "\n", "|", "|&", or ""
};

struct List {
  std::vector<Item> items;  // each with the separator after it
};

struct Pipeline {
  std::vector<Item> items;  // joined by | or |&
  bool bang = false;
  bool timed = false;
};

struct Simple {
  std::vector<RawWord> words;  // assignments are words of the form NAME=...
};

struct Group {  // { list }
  std::shared_ptr<const Node> body;
};

struct Subshell {  // ( list )
  std::shared_ptr<const Node> body;
};

struct If {
  // Condition, then-part, condition, then-part, ..., and the else-part when there is one.
  std::vector<std::shared_ptr<const Node>> parts;
};

struct While {  // until as well
  std::shared_ptr<const Node> condition;
  std::shared_ptr<const Node> body;
  bool until = false;  // runs while the condition fails
};

struct For {                   // select as well
  std::string name;            // empty for the arithmetic for: `words` then hold its parts
  std::vector<RawWord> words;  // after `in`
  bool has_in = false;
  std::shared_ptr<const Node> body;
  bool select = false;  // asks again after each round, until its input ends or it breaks
};

struct Case {
  RawWord subject;
  std::vector<CaseItem> items;
};

struct Arith {  // (( ... ))
  RawWord expression;
};

struct Cond {  // [[ ... ]]
  std::vector<RawWord> words;
};

struct Function {
  std::string name;
  std::shared_ptr<const Node> body;
};

struct Coproc {
  std::string name;  // empty when not named
  std::shared_ptr<const Node> body;
};

struct Node {
  std::variant<List, Pipeline, Simple, Group, Subshell, If, While, For, Case, Arith, Cond, Function,
               Coproc>
      construct;
  std::vector<RawRedirect> redirects;

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&construct);
  }
};

}  // namespace zz::shell
