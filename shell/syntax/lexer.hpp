// The shell's tokens: operators, newlines and words split into their parts, with the bodies of
// here-documents read after the line that opened them. Command substitutions inside a word are
// handed to the parser, which reads them from the same position.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/syntax/nodes.hpp"

namespace zz::shell {

// The one budget every reading of a text spends from: bytes lexed, bodies read again, words
// made by brace expansion, text printed. Once it is spent the reading stops.
class Budget {
 public:
  explicit Budget(std::size_t limit) : left_(limit) {}
  bool spend(std::size_t n) {
    if (n > left_) {
      left_ = 0;
      exhausted_ = true;
      return false;
    }
    left_ -= n;
    return !exhausted_;
  }
  bool exhausted() const { return exhausted_; }
  std::size_t left() const { return left_; }

 private:
  std::size_t left_;
  bool exhausted_ = false;
};

// Why the reading of a text stopped before its end.
enum class StopKind {
  over_budget,  // the reading's budget ran out
  unparsed,     // something the grammar does not take: `what` says what
  too_deep,     // constructs nested past the bound
};

struct StopKindInfo {
  StopKind kind;
  std::string_view description;
};
inline constexpr std::array<StopKindInfo, 3> kStopKinds = {{
    {StopKind::over_budget, "past the reading's budget"},
    {StopKind::unparsed, "text the guard cannot parse"},
    {StopKind::too_deep, "constructs nested past the bound"},
}};
std::string_view describe(StopKind kind);

// Where and why a text stopped being read.
struct Stop {
  StopKind kind = StopKind::unparsed;
  std::size_t offset = 0;  // in the text being read when it stopped
  std::string what;        // for `unparsed`: the construct as the guard names it
  friend bool operator==(const Stop&, const Stop&) = default;
};

// Shared by the lexer and parser of one text and of the substitutions inside it.
struct ParseContext {
  Budget& budget;
  int depth = 0;      // open constructs, over all the texts read inside each other
  int max_depth = 0;  // past it the rest is not read
  // The stop that tells what the reading lost: a nesting too deep hides more than any one
  // construct not parsed, which hides more than the budget's end; of equal ones, the first.
  std::optional<Stop> stop;
  void stop_at(Stop s) {
    if (!stop || s.kind > stop->kind) stop = std::move(s);
  }
};

struct Token {
  enum class Kind { word, op, newline, end };
  Kind kind = Kind::end;
  std::string op;  // for an operator, including redirections
  int fd = -1;     // a redirection's descriptor, when written before it
  RawWord word;
  bool redirect = false;
};

// Appends code point `c` in UTF-8, as `\\u` and `\\U` escapes give it.
// Surrogates and values past U+10FFFF are encoded as they stand, as the shell does, where
// the text library's encoder gives U+FFFD.
inline void append_utf8(std::string& out, unsigned long c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | ((c >> 18) & 0x07)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

class Lexer {
 public:
  Lexer(std::string_view text, ParseContext& ctx) : s_(text), ctx_(ctx) {}

  Token next();
  // Inside [[ ... ]]: < > ( ) | are operators of the test, never redirections.
  void set_condition(bool on) { condition_ = on; }
  // A here-document whose body starts after the next newline.
  void add_heredoc(std::shared_ptr<HereDoc> h) { pending_.push_back(std::move(h)); }
  // At `((` just taken as `(` and the next `(`: true when it closes as `))` (arithmetic), false
  // when it is two subshells.
  bool arithmetic_follows() const;
  // After `((`: the expression up to `))`, both taken.
  RawWord arithmetic();
  bool at_end() const { return i_ >= s_.size(); }
  // Takes a run of newlines, blanks and comments at once, reading here-documents after each
  // newline.
  void skip_newlines();
  char peek_char() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  // Stops the reading here: the rest of the text is not lexed.
  void stop(StopKind kind, std::string what = {});
  ParseContext& context() { return ctx_; }
  // Bodies still waiting for their lines when the text ends are taken to its end.
  void finish_heredocs();

 private:
  enum class Mode { word, dquote, param, heredoc, arith };
  void skip_blanks();
  bool scan_word(RawWord& w);
  // Appends the parts up to where `mode` ends; `stops` are more characters that end a
  // parameter's word (the / of ${x/a/b}, the : of ${x:1:2}).
  // In an assignment's `value` (the text after its `=`), `~` expands after each `:` too.
  void scan_parts(std::vector<WordPart>& out, Mode mode, std::string_view stops = {},
                  bool assignment = false, bool value = false);
  void escape(std::vector<WordPart>& out, Mode mode, bool quoting);
  void single_quoted(std::vector<WordPart>& out);
  void double_quoted(std::vector<WordPart>& out);
  // The `]` that closes the subscript opened at `open`, or npos.
  std::size_t subscript_close(std::size_t open) const;
  // NAME[SUBSCRIPT]=VALUE from `open` (the `[`); false, with nothing taken, when it is not one.
  bool scan_element(RawWord& w, std::size_t open, std::string name);
  void dollar(std::vector<WordPart>& out, bool in_dquote);
  void ansi_c_quote(std::vector<WordPart>& out);
  void arith_expansion(std::vector<WordPart>& out);
  void parameter(std::vector<WordPart>& out);
  std::size_t name_end(std::size_t j) const;
  void backticks(std::vector<WordPart>& out, bool in_dquote);
  void substitution(std::vector<WordPart>& out, WordPart::Kind kind, std::string side);
  bool tilde(std::vector<WordPart>& out, Mode mode);
  void read_heredocs();
  bool arith_closes(std::size_t from) const;

  std::string_view s_;
  std::size_t i_ = 0;
  ParseContext& ctx_;
  std::vector<std::shared_ptr<HereDoc>> pending_;
  bool condition_ = false;
  bool in_array_ = false;  // the words of NAME=( ... )
};

// Characters that end an unquoted word.
bool is_meta(char c);
bool is_blank(char c);
bool is_name_start(char c);
bool is_name_char(char c);
// NAME=value or NAME+=value.
bool is_assignment(std::string_view word);

}  // namespace zz::shell
