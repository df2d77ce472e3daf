// A reading of a shell text as the shell would run it: the command tree is walked in order, every
// word expanded as far as it can be known, and every command handed to the command host, which
// knows what commands do (it takes wrappers off and reads again what a command runs as shell
// text). The result lists the commands in the order they run and what could not be read.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/eval/paths.hpp"
#include "shell/expand/expander.hpp"
#include "shell/syntax/lexer.hpp"
#include "shell/syntax/nodes.hpp"

namespace zz::shell {

struct Redirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", "<>", ">&", "<", "<<", "<<-", "<<<", "<&"
  Word target;
  int fd = -1;  // the descriptor written before the operator, or -1 for the operator's own
};

// One simple command, its wrappers (`sudo`, `env`, `nice`, `timeout`, ...) and leading
// assignments taken off.
struct Command {
  std::string name;        // the command word without its folder; empty for none or unknown
  std::vector<Word> args;  // the words after it
  std::vector<Redirect> redirects;
  std::optional<std::string> cwd;  // the folder it runs in, when known
  std::string cwd_lost;            // what made the folder unknown, when the text did
  std::string function;            // the function whose body it is in, if any
  std::string separator;           // "|" in a pipeline, "&" in the background, else ""
  bool through_find = false;       // run by find on what it found: a whole tree each
  bool calls_function = false;     // the name is a function the text defined
  bool find_filtered = false;      // run by find only on what passed a name test
  // Assignments given to this command alone, as programs read them from their environment.
  std::vector<std::pair<std::string, Word>> env;
  // The links the text made before it, by the key of their name: what each points to.
  std::vector<std::pair<std::string, std::string>> links;
};

struct ShellReading {
  std::vector<Command> commands;   // in the order they run
  std::vector<std::string> texts;  // the text itself, then each body read again
  bool cut_short = false;          // some part was not read: too deep, or past the budget
  bool too_deep = false;           // bodies or constructs nested past the bound
  bool over_budget = false;        // the reading's budget ran out
  bool fork_bomb = false;          // a function runs itself in a pipeline or the background
  bool too_many_paths = false;     // the ways the text may go are more than are read
  bool network_script = false;     // a download is run as a script
  // What could not be read, where a command it cannot see could run from it.
  std::vector<std::string> unreadable;
  std::size_t spent = 0;  // of the budget
};

// The budget of one reading: bytes read and read again, and what the reading makes of them (the
// command tree, expanded words, printed text, the commands it keeps), together.
inline constexpr std::size_t kReadingBudget = std::size_t{2} << 20;
// Bodies read inside each other (`eval`, `sh -c`, a substitution) past this are not read.
inline constexpr int kMaxReadDepth = 32;
// Constructs nested inside each other in one text past this are not read.
inline constexpr int kMaxSyntaxDepth = 64;
// Where the flow is not known (a branch, a loop that may stop early, `&&` and `||`), each way
// it may go is read as a path of its own; past this many paths the reading stops.
inline constexpr std::size_t kMaxPaths = 64;

// What a command reads on its standard input or writes on its output.
struct Stream {
  enum class Kind {
    none,     // nothing: a closed input, or output sent elsewhere
    text,     // known text
    items,    // names find prints: each a path that can be known
    printed,  // what `echo`/`printf` with `args` print, worked out when someone reads it
    file,     // a file's contents: a script or list on disk
    unknown,  // cannot be known; `what` says from where
  };
  Kind kind = Kind::none;
  std::string text;
  std::vector<Word> items;
  std::string printer;
  std::string what;
  bool network = false;  // what a download fetched
  bool endless = false;  // output that never ends (`yes`)
  friend bool operator==(const Stream&, const Stream&) = default;
};

inline Stream unknown_stream(std::string what) {
  Stream s;
  s.kind = Stream::Kind::unknown;
  s.what = std::move(what);
  return s;
}

inline Stream text_stream(std::string text) {
  Stream s;
  s.kind = Stream::Kind::text;
  s.text = std::move(text);
  return s;
}

class Evaluator;
struct Call;

// What a reading needs from the one who knows what commands do.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Runs the command `call` names: what it runs, reads or changes.
  virtual void run(Evaluator& ev, Call& call) = 0;
  // An assignment of `name` in the shell (`global`) or in one command's environment.
  virtual void assignment(Evaluator& ev, const std::string& name, const Word& value, bool global,
                          std::string_view command) = 0;
  // Whether an assignment of `name` in the shell can matter to `assignment`.
  virtual bool assignment_matters(std::string_view name) const = 0;
  // What `echo` or `printf` with these arguments print, when it can be known.
  virtual std::optional<std::string> printed_text(Evaluator& ev, std::string_view name,
                                                  const std::vector<Word>& args) = 0;
  // The text wrote `text` (nothing when it cannot be known; `what` says from where) into the
  // file `path` (absolute), appended when `append`.
  virtual void wrote(Evaluator& ev, const std::string& path, const std::optional<std::string>& text,
                     const std::string& what, bool append) {
    (void)ev, (void)path, (void)text, (void)what, (void)append;
  }
};

// A command as it reaches the command table: its words from the command word on.
struct Call {
  std::vector<Word> words;
  std::size_t at = 0;  // the command word; the ones before it were wrappers
  std::vector<Redirect> redirects;
  Stream in;
  Stream out;
  bool output_redirected = false;
  bool through_find = false;
  bool find_filtered = false;  // find runs it only on what passed a name test
  bool no_functions = false;   // `command` and `builtin` skip functions
  std::optional<Folder> cwd;   // `env -C`: the folder this one command runs in
  int rewrites = 0;            // times the words were rewritten (env -S, xargs)
  // Assignments given to this command alone (`NAME=value cmd`), its environment.
  std::vector<std::pair<std::string, Word>> env;
};

class Evaluator final : public ExpandHost {
 public:
  // `choices` picks, at each point where the flow is not known, the way this path takes: the
  // first way where it holds no choice.
  Evaluator(const ShellHome& home, CommandHost& commands, std::string_view cwd, std::size_t budget,
            std::vector<std::size_t> choices = {});

  // Reads `text` as commands. A `child` shell's changes do not outlast it; `setup` runs at its
  // start (its arguments, its user's home).
  void read_text(const std::string& text, bool child, Stream in = {},
                 const std::function<void()>& setup = {});
  // Reads `text` in a child shell if it parses as shell text: a word a program not known to
  // the reader may run. Text that does not parse is left alone.
  void read_if_shell(const std::string& text, Stream in = {});
  ShellReading finish();
  // Reads the text an EXIT trap set, as the shell runs it when it ends: with what the text
  // left by then.
  void run_exit_trap();
  // How many ways each point where the flow was not known had, in the order they were met.
  const std::vector<std::size_t>& ways() const { return ways_; }

  // For the command table.
  void emit(const Call& call, std::string name, std::size_t args_from);
  void unreadable(std::string what);
  void cut_rewrites();
  std::optional<std::string> text_of(const Stream& s);
  Expander& expander() { return expander_; }
  const Folder& folder(const Call& call) const;
  void call_function(const std::string& name, const Call& call);
  bool has_function(std::string_view name) const;
  void set_var(const std::string& name, Value v);
  // A whole array given to `name` (`read -a`, `mapfile`): through name references.
  void set_array(const std::string& name, Variable v);
  // One element of the array `name` (an index not known: none known after it), appended to when
  // `append`.
  void set_element(const std::string& name, std::optional<long long> index, Value v, bool append);
  // The variable a write to `name` changes, through name references; nothing, with the reading
  // doubted, when a reference names what is not known.
  std::optional<std::string> write_target(const std::string& name);
  // An assignment as the shell makes it: with the variable's case and integer attributes.
  void assign_value(const std::string& name, Value v);
  bool in_function() const { return !calls_.empty(); }
  // Makes `name` the running function's own: its value before comes back when it returns.
  void make_local(const std::string& name);
  bool spend_bytes(std::size_t n) { return spend(n); }
  // A download is run as a script.
  void network_script() { out_.network_script = true; }
  // The text starts processes without end.
  void process_flood() { out_.fork_bomb = true; }

  // Files the text itself writes, links or copies, as a later command of it finds them: by
  // absolute path, or relative to the folder when that is not known.
  std::optional<std::string> file_key(const Folder& from, const Word& w) const;
  const MadeFile* made_file(const Folder& from, const Word& w) const;
  void make_file(const Folder& from, const Word& w, MadeFile f, bool tell = true);
  void forget_file(const Folder& from, const Word& w);
  // A link named `link` to `target` (a symbolic one's relative target is from its own folder,
  // unless `target_from_here`, as `ln -r` takes it).
  // A bind (`mount --bind`, a container's volume) is kept as a link that is followed where its
  // name ends too.
  void make_link(const Folder& from, const Word& link, const Word& target, bool symbolic,
                 bool target_from_here = false, bool bind = false);
  // Where `path` (absolute, or "?" and one under a folder not known) leads through the links
  // the text made.
  Reached through_links(const std::string& path, bool follow_last) const;
  // What the link named `w` points to, if the text made one: nothing when it did not.
  const std::string* link_of(const Folder& from, const Word& w) const;
  void forget_link(const Folder& from, const Word& w);
  // What a command reading the file `w` gets: what the text wrote into it, or the file on disk.
  Stream file_stream(const Folder& from, const Word& w);
  // Keeps what a command printed, or wrote on another descriptor, in the files it was sent to.
  void record_writes(const std::vector<Redirect>& rs, const Stream& out);

  // ExpandHost
  ShellState& state() override { return st_; }
  const ShellHome& home() override { return home_; }
  std::optional<std::string> home_of(const std::string& user) override;
  ParseContext& parse_context() override { return word_ctx_; }
  std::optional<std::string> substitute(const Node& program) override;
  bool downloaded() const override { return downloaded_; }
  std::optional<std::string> process(const Node& program, bool reads) override;
  bool process_endless() const override { return process_endless_; }
  bool spend(std::size_t n) override;
  void doubt(std::string what) override { unreadable(std::move(what)); }
  void read_text(const std::string& text) override { read_if_shell(text); }

 private:
  Stream eval(const Node& n, const Stream& in);
  Stream eval_list(const List& n, const Stream& in);
  Stream eval_pipeline(const Pipeline& n, const Stream& in);
  Stream eval_simple(const Node& node, const Simple& n, const Stream& in);
  Stream eval_loop(const For& n, const Stream& in);
  // Each construct but a simple command, once its redirections are made.
  Stream eval_compound(const Simple& n, const Stream& in);
  Stream eval_compound(const List& n, const Stream& in);
  Stream eval_compound(const Pipeline& n, const Stream& in);
  Stream eval_compound(const Group& n, const Stream& in);
  Stream eval_compound(const Subshell& n, const Stream& in);
  Stream eval_compound(const If& n, const Stream& in);
  Stream eval_compound(const While& n, const Stream& in);
  Stream eval_compound(const For& n, const Stream& in);
  Stream eval_compound(const Case& n, const Stream& in);
  Stream eval_compound(const Arith& n, const Stream& in);
  Stream eval_compound(const Cond& n, const Stream& in);
  Stream eval_compound(const Function& n, const Stream& in);
  Stream eval_compound(const Coproc& n, const Stream& in);
  void assign(const RawWord& w);
  // NAME=( ... ) and NAME+=( ... ).
  void assign_list(const std::string& name, bool append, const std::vector<RawWord>& elements);
  // The value as the variable's attributes shape it (`declare -l`, `-u`, `-c`, `-i`).
  Value shaped(const Variable& var, const std::string& name, Value v);
  std::vector<Redirect> redirects(const std::vector<RawRedirect>& rs, Stream& in,
                                  bool& output_redirected);
  // Runs `body` in a child shell: its folder, variables and functions are restored after.
  template <typename F>
  void in_child(F body);
  // Goes one read deeper for a substitution's output; false, with the reading cut short, when
  // that is past the limit.
  bool enter_read();
  // Of the ways the flow may go from here, the one this path takes (ways that end in the same
  // state are one).
  template <typename T>
  std::size_t pick(const std::vector<T>& ways);
  // One way the flow may go: its state, and its output where someone reads it.
  template <typename O>
  auto way(O&& outs);
  // A redirection that opens a descriptor on a file makes `/dev/fd/N` a name for that file.
  void name_descriptor(const RawRedirect& r, const Word& target);
  // The key a link named `w` is kept under: its name in the folder its folder leads to.
  std::optional<std::string> link_key(const Folder& from, const Word& w) const;
  // What copying the state costs, spent before each copy.
  std::size_t state_cost() const;

  const ShellHome& home_;
  CommandHost& commands_;
  ShellState st_;
  std::size_t limit_;
  Budget budget_;
  ParseContext word_ctx_;
  Expander expander_;
  ShellReading out_;
  int read_depth_ = 0;
  int background_ = 0;              // inside a pipeline of several or a background job
  int captured_ = 0;                // what is printed here is read: by a pipe, a substitution
  bool downloaded_ = false;         // the last substitution printed a download
  std::vector<std::string> calls_;  // the functions being run
  int forks_ = 0;                   // inside a child process: a subshell, a substitution, a job
  std::vector<int> call_forks_;     // forks_ where each function being run was called
  // jobs_ and leaves_ where each function being run was called.
  std::vector<std::pair<int, int>> call_jobs_;
  bool process_endless_ = false;  // the last process substitution writes without end
  Stream process_items_;          // the names find printed into the last one, if it did
  int jobs_ = 0;                  // background jobs started
  // Commands run that may end a loop or wait for its jobs: break, exit, wait, a name not known.
  int leaves_ = 0;
  // For each function being run, the caller's variables its own ones hide.
  std::vector<std::map<std::string, std::optional<Variable>, std::less<>>> locals_;
  std::set<std::string> unreadable_seen_;
  std::vector<std::size_t> choices_;
  std::vector<std::size_t> ways_;
};

// Reads `text`, run in the folder `cwd` (absolute; empty when unknown), along every path its
// flow may take, from one budget.
ShellReading read(std::string_view text, const ShellHome& home, CommandHost& commands,
                  std::string_view cwd = {}, std::size_t budget = kReadingBudget);

}  // namespace zz::shell
