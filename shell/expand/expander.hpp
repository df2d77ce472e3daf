// The expansion step: a word of the command tree becomes the fields a command receives, after
// brace expansion, tilde and parameter expansion, command substitution, arithmetic, word
// splitting and quote removal. What cannot be known before running is marked, with the text it
// came from, so that a judge can ask about it instead of letting it through.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/syntax/lexer.hpp"
#include "shell/syntax/nodes.hpp"

namespace zz::shell {

// The user whose commands are read: `~`, `$HOME` and `$USER` stand for these. An empty field is
// unknown, and words that use it are not judged.
struct ShellHome {
  std::string home;  // absolute
  std::string user;
};

// One field a command receives.
struct Word {
  // The text after quote removal and known expansions.
  std::string value;
  // The same as a glob pattern (fnmatch): unquoted `*`, `?` and `[` stay active, quoted ones
  // are escaped with a backslash.
  std::string pattern;
  bool glob = false;       // an unquoted `*`, `?` or `[` is in it
  bool unknown = false;    // holds an expansion whose value cannot be known before running
  bool quoted = false;     // some part of it was quoted or escaped
  bool may_split = false;  // an unknown part was unquoted: it may be several fields, or none
  bool tail_known = true;  // text follows its last unknown part
  std::string what;        // the first unknown part as written
  // A <(...) word: the path the shell gives, and what the command in it writes when known.
  bool process = false;
  std::optional<std::string> process_output;
  bool process_endless = false;  // a <(...) word whose command writes without end
  bool network = false;        // holds what a download fetched
  bool array_literal = false;  // NAME=( ... ) as written, among a command's words: assigned already
  friend bool operator==(const Word&, const Word&) = default;
};

// A word that no shell expansion touches, its pattern matching just its value: an item given by
// `xargs` or split by `env -S`, a folder the reader knows.
Word literal_word(std::string value);

// A field that cannot be known, from `what`.
Word unknown_word(std::string what, bool may_split = false);

// A variable's value, marked unknown as a Word is: `unknown` with `what` it came from. A loop
// over `/*` binds its variable to each name the glob matches: `glob` keeps the pattern active.
struct Value {
  std::string text;
  std::string pattern;
  bool glob = false;
  bool unknown = false;
  // The elements of an array that cannot be known: any number of fields, any of them options.
  bool many = false;
  std::string what;
  // Not known, the known text of the word it came from, where text followed the part not
  // known (`k="$x/id_ed25519"`): what the value shows of its end.
  std::string tail;
  bool known() const { return !unknown; }
  friend bool operator==(const Value&, const Value&) = default;
};
Value known_value(std::string text);
Value unknown_value(std::string what);
Value value_of(const Word& w);
// The same, taking the word's text instead of copying it.
Value value_of(Word&& w);

struct Variable {
  std::vector<Value> elements;  // a scalar has one
  bool array = false;
  // `declare -l`, `-u`, `-c`, `-i`, `-n`: what the shell does to every value assigned later.
  char letter_case = 0;  // 'l', 'u' or 'c'
  bool integer = false;
  // `declare -n`: the one element is the name of the variable it stands for (unknown: not known).
  bool nameref = false;
  // `declare -A`: its keys and their order are the shell's own, so its elements are not known.
  bool assoc = false;
  friend bool operator==(const Variable&, const Variable&) = default;
};

// An array whose elements cannot be known: gaps in its indices, an index or a count not known.
Variable lost_array(const std::string& name);

// The folder commands run in: known, not given by the caller (relative names are then not
// judged), or lost to something the text does that cannot be known.
struct Folder {
  std::optional<std::string> path;
  std::string lost;  // what made it unknown
  friend bool operator==(const Folder&, const Folder&) = default;
};

// A file the text itself wrote, or a link or copy of a program it made, as a later command of
// the same text finds it.
struct MadeFile {
  std::optional<std::string> text;  // what was written, when known
  std::string what;                 // else where it came from
  bool from_network = false;        // a download
  std::string program;              // a link to, or copy of, this program
  friend bool operator==(const MadeFile&, const MadeFile&) = default;
};

// Marks a link's target that is a glob pattern (fnmatch, from its word's pattern).
inline constexpr char kPatternLink = '\x01';

struct ShellState {
  std::map<std::string, Variable, std::less<>> vars;
  std::vector<Value> positional;
  Value zero = known_value("bash");
  Folder cwd;
  std::optional<Folder> oldpwd;
  std::vector<Folder> dirs;  // pushd's stack, the top first
  std::map<std::string, std::shared_ptr<const Node>, std::less<>> functions;
  std::map<std::string, MadeFile, std::less<>> files;  // by absolute path
  // Links the text made, by the key of their name (as `files`): what each points to, as a path
  // of the same kind; empty when that is not known; kPatternLink and a pattern for a glob.
  std::map<std::string, std::string, std::less<>> links;
  std::map<std::string, std::string, std::less<>> hashed;  // `hash -p PROGRAM NAME`
  bool nocase_glob = false;                                // `shopt -s nocaseglob`
  std::optional<Word> exit_trap;  // the text `trap ... EXIT` set, run when this shell ends
  friend bool operator==(const ShellState&, const ShellState&) = default;
};

// What the expansion step needs from the one who runs the text.
class ExpandHost {
 public:
  virtual ~ExpandHost() = default;
  virtual ShellState& state() = 0;
  virtual const ShellHome& home() = 0;
  // The home folder of the user named, from the user database; nothing when there is none.
  virtual std::optional<std::string> home_of(const std::string& user) = 0;
  virtual ParseContext& parse_context() = 0;
  // Runs a $(...) in a child shell; what it prints (trailing newlines kept), when known.
  virtual std::optional<std::string> substitute(const Node& program) = 0;
  // Whether what the last $(...) printed was a download.
  virtual bool downloaded() const { return false; }
  // Runs a <(...) or >(...); what it prints, when known.
  virtual std::optional<std::string> process(const Node& program, bool reads) = 0;
  // Whether what the last process substitution read writes never ends (`<(yes)`).
  virtual bool process_endless() const { return false; }
  virtual bool spend(std::size_t n) = 0;
  // Something the shell would do that the reader does not model: the text then asks.
  virtual void doubt(std::string what) = 0;
  // Reads text the shell would run as shell text (a prompt's substitutions).
  virtual void read_text(const std::string& text) = 0;
};

// Text the shell expands again where it evaluates it as arithmetic or as a subscript: a
// substitution in a value, whose command the reader never sees.
bool expands_again(std::string_view text);

class Expander {
 public:
  explicit Expander(ExpandHost& host) : host_(host) {}

  // The fields of a command word: every expansion, splitting and brace expansion.
  std::vector<Word> fields(const RawWord& w);
  // One field without splitting or braces: an assignment's value, a redirection's target, a
  // here-string, a case word.
  Word single(const RawWord& w);
  // An unquoted here-document's body.
  Word heredoc(const RawWord& body);
  // An arithmetic expression's value, when known.
  std::optional<long long> arithmetic(const RawWord& expr);
  std::optional<long long> arithmetic_text(std::string_view text, int depth = 0);
  // Asks about every variable an arithmetic text names whose value the shell would expand
  // again (`x='a[$(cmd)]'`), whether or not the reading gets as far as its value.
  void doubt_names(std::string_view text, int depth = 0);

  // The variable's value, when set; HOME, USER and the like from the home, PWD from the folder.
  std::optional<Variable> lookup(std::string_view name);

 private:
  class Builder;
  // One field of `w`, its parts read as inside double quotes when `quoted` (a here-document).
  Word one_field(const RawWord& w, bool quoted);
  void parts(Builder& b, const std::vector<WordPart>& parts, bool quoted);
  void parameter(Builder& b, const WordPart& p, bool quoted);
  // The steps of a parameter expansion (parameters.cpp).
  struct Named {
    std::vector<Value> elements;
    bool all = false;   // every element: $@, $*, [@], [*]
    bool star = false;  // joined into one field when quoted: $*, [*]
    bool set = false;   // the variable is set
    bool any_unknown() const;
    bool empty() const;  // no element, or one known and empty
  };
  bool named_variable(Builder& b, const WordPart& p, bool quoted, std::optional<Variable>& var);
  std::optional<Named> named_elements(const WordPart& p, std::optional<Variable> var);
  void add_elements(Builder& b, const Named& n, const std::vector<Value>& els, bool quoted);
  void unknown_elements(Builder& b, const WordPart& p, const Named& n, bool quoted);
  void tested(Builder& b, const WordPart& p, const Named& n, bool quoted, char kind, bool colon);
  void expand_prompts(Builder& b, const WordPart& p, const Named& n);
  void slice(Builder& b, const WordPart& p, Named& n, bool quoted);
  void change_value(Builder& b, const WordPart& p, bool quoted, std::string value);
  void replace(Builder& b, const WordPart& p, bool quoted, std::string value,
               const std::string& pat);
  void substring(Builder& b, const WordPart& p, bool quoted, const std::string& value);
  void tilde(Builder& b, const WordPart& p);
  std::optional<std::vector<std::string>> braces(const std::string& raw, bool& any);

  ExpandHost& host_;
};

// The value of `$IFS` splitting applies: unset means blank, tab and newline.
std::string ifs_of(const ShellState& st);

}  // namespace zz::shell
