/*
 * Turns shell text into tokens for the parser and words into trees of parts. next() picks
 * operators, newlines and redirections by their first characters and hands the rest to scan_word,
 * which relies on scan_parts; that one loop serves words, double quotes, `${...}` words,
 * arithmetic and here-document bodies, and calls itself through the quote and expansion readers.
 * The position i_ is shared by them all, and ctx_ carries the depth, the budget and the stop into
 * nested lexers too. A failure goes through stop(), which moves i_ to the end so that the loops
 * run out. Here-document bodies wait in pending_ until a newline has been read.
 */
#include "shell/syntax/lexer.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/text/ascii.hpp"
#include "shell/syntax/parser.hpp"

namespace zz::shell {

using platform::text::digit_value;

// Newline is left out because it is a token of its own and starts the reading of here-documents.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool is_meta(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}
// The cast matters: isalpha and isalnum are undefined for a negative char, which a byte above 127
// can be.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

namespace {

// Adjacent characters of one kind share a part, so `a\bc` becomes literal `a`, quoted `b`, literal
// `c`, and `abc` is a single part.
void append_literal(std::vector<WordPart>& out, WordPart::Kind kind, char c) {
  if (out.empty() || out.back().kind != kind) {
    WordPart p;
    p.kind = kind;
    out.push_back(std::move(p));
  }
  out.back().text.push_back(c);
}

// The operator `rest` starts with (`:-`, `##`, `/`, ...), its kind in `op`; empty when none.
std::string_view param_operator(std::string_view rest, ParamOp& op) {
  // Longer operators before the ones they start with.
  static constexpr std::pair<std::string_view, ParamOp> kOps[] = {
      {":-", ParamOp::default_empty},
      {":=", ParamOp::assign_empty},
      {":?", ParamOp::error_empty},
      {":+", ParamOp::alternative_nonempty},
      {"-", ParamOp::default_unset},
      {"=", ParamOp::assign_unset},
      {"?", ParamOp::error_unset},
      {"+", ParamOp::alternative_set},
      {"##", ParamOp::remove_long_prefix},
      {"#", ParamOp::remove_prefix},
      {"%%", ParamOp::remove_long_suffix},
      {"%", ParamOp::remove_suffix},
      {"//", ParamOp::replace_all},
      {"/#", ParamOp::replace_prefix},
      {"/%", ParamOp::replace_suffix},
      {"/", ParamOp::replace_first},
      {"^^", ParamOp::upper_all},
      {"^", ParamOp::upper_first},
      {",,", ParamOp::lower_all},
      {",", ParamOp::lower_first},
      {"@", ParamOp::transform},
      {":", ParamOp::substring},
      {"*", ParamOp::names},
  };
  for (const auto& [text, kind] : kOps) {
    if (rest.starts_with(text)) {
      op = kind;
      // The view points at a string literal, so it outlives `rest`; its size tells parameter() how
      // far to advance.
      return text;
    }
  }
  return {};
}

}  // namespace

// A kind that kStopKinds does not list gives an empty view.
std::string_view describe(StopKind kind) {
  for (const auto& k : kStopKinds) {
    if (k.kind == kind) return k.description;
  }
  return {};
}

// Records the position before moving i_ to the end. The jump is what ends the scanning loops up
// the call chain, so a caller that finds i_ at the end may be looking at a stop as well as at
// input that ran out.
void Lexer::stop(StopKind kind, std::string what) {
  ctx_.stop_at(Stop{kind, i_, std::move(what)});
  i_ = s_.size();
}

// Passes over blanks, line continuations and comments. The newline that ends a comment is left in
// place, since next() or skip_newlines() must see it to read pending here-documents.
void Lexer::skip_blanks() {
  while (i_ < s_.size()) {
    if (is_blank(s_[i_])) {
      ++i_;
    } else if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
      i_ += 2;
    } else if (s_[i_] == '#') {
      while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    } else {
      break;
    }
  }
}

void Lexer::skip_newlines() {
  for (;;) {
    skip_blanks();
    if (i_ >= s_.size() || s_[i_] != '\n') return;
    ++i_;
    // A body starts right after the newline, so it has to be taken before the next round skips
    // blanks, or its first line would be read as shell text.
    if (!pending_.empty()) read_heredocs();
  }
}

// Reads one token from i_. Blanks go first, then the newline, then operators, and what remains is
// a word; the word comes last because scan_word stops at the characters operators are made of.
Token Lexer::next() {
  Token t;
  skip_blanks();
  if (i_ >= s_.size()) {
    finish_heredocs();
    return t;
  }
  const std::string_view rest = s_.substr(i_);
  // Takes the first operator in the list that matches, so a list must name longer operators before
  // their own prefixes: with `&>` ahead of `&>>`, the second `>` would be left over as another
  // redirection.
  const auto take = [&](std::initializer_list<std::string_view> ops) {
    for (std::string_view op : ops) {
      if (rest.starts_with(op)) {
        i_ += op.size();
        t.kind = Token::Kind::op;
        t.op = std::string(op);
        return true;
      }
    }
    return false;
  };
  const char c = s_[i_];
  if (c == '\n') {
    ++i_;
    t.kind = Token::Kind::newline;
    read_heredocs();
    return t;
  }
  // In a condition `<` and `>` are plain operators without the redirect flag, and digits before
  // them are an ordinary word.
  if (condition_) {
    if (take({"&&", "||", "(", ")", "<", ">", "|"})) return t;
  } else {
    if ((c == '<' || c == '>') && i_ + 1 < s_.size() && s_[i_ + 1] == '(') {
      // a process substitution starts a word
    } else if (c == '<' || c == '>' || (c == '&' && rest.starts_with("&>"))) {
      take({"&>>", "&>", "<<<", "<<-", "<<", "<>", "<&", ">>", ">|", ">&", "<", ">"});
      t.redirect = true;
      return t;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i_;
      while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
      // Digits are a descriptor only when they touch the operator: `2>f` redirects 2, while in `2
      // >f` the 2 is a word. `2>(` is left to the word reader, as a process substitution starts
      // there.
      if (j < s_.size() && (s_[j] == '<' || s_[j] == '>') &&
          !(j + 1 < s_.size() && s_[j + 1] == '(')) {
        int fd = 0;
        // The cap of 1 << 20 applies at each digit, so fd * 10 + 9 stays within an int however
        // long the number is.
        for (std::size_t k = i_; k < j; ++k) fd = std::min(fd * 10 + (s_[k] - '0'), 1 << 20);
        i_ = j;
        // i_ now stands on `<` or `>`, so this call returns the redirection and does not recurse
        // again.
        Token r = next();
        r.fd = fd;
        return r;
      }
    }
    if (take({";;&", ";;", ";&", ";", "&&", "&", "||", "|&", "|", "(", ")"})) return t;
  }
  t.kind = Token::Kind::word;
  if (!scan_word(t.word)) t.kind = Token::Kind::end;
  return t;
}

// Finds the `]` that matches the `[` at `open` without moving i_. Brackets nest and quoted or
// escaped ones are skipped: in `a[b[1]]=x` with `open` at 1 the answer is 6. Returns npos when
// nothing matches.
std::size_t Lexer::subscript_close(std::size_t open) const {
  int depth = 0;
  for (std::size_t j = open; j < s_.size(); ++j) {
    const char c = s_[j];
    if (c == '\\') {
      ++j;
    } else if (c == '\'') {
      j = s_.find('\'', j + 1);
      if (j == std::string_view::npos) return j;
    } else if (c == '"') {
      for (++j; j < s_.size() && s_[j] != '"'; ++j) {
        if (s_[j] == '\\') ++j;
      }
      if (j >= s_.size()) return std::string_view::npos;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return j;
    } else if (c == '\n' || (depth == 1 && (c == ';' || c == '|' || c == '&'))) {
      // An unquoted newline, or a separator directly inside the outer brackets, means this is no
      // subscript; the search ends rather than run on into later commands.
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Reads NAME[SUBSCRIPT]=VALUE in two passes: first the subscript and the value on their own, then
// the whole text again as an ordinary argument. On false i_ may have moved, so scan_word restores
// it.
bool Lexer::scan_element(RawWord& w, std::size_t open, std::string name) {
  const std::size_t close = subscript_close(open);
  if (close == std::string_view::npos || close + 1 >= s_.size()) return false;
  const bool append = s_[close + 1] == '+';
  // For `a[0]+=x`, close is 3 and `+` follows, so eq is 5; without the `+` it would be 4.
  const std::size_t eq = close + (append ? 2 : 1);
  if (eq >= s_.size() || s_[eq] != '=') return false;
  if (eq + 1 < s_.size() && s_[eq + 1] == '(') {
    stop(StopKind::unparsed, "a list assigned to one element of an array");
    return false;
  }
  RawWord subscript;
  {
    Lexer sub(s_.substr(open + 1, close - open - 1), ctx_);
    sub.scan_parts(subscript.parts, Mode::arith);
    // Arithmetic scanning breaks at an unmatched `)`, so for `a[1)]=x` the subscript is not used
    // up and the text is read as a plain word instead.
    if (!sub.at_end()) return false;
    subscript.raw = std::string(s_.substr(open + 1, close - open - 1));
  }
  const std::size_t start = i_;
  RawWord value;
  i_ = eq + 1;
  // The last argument says that the `=` lies before the start, so that a tilde after a `:` in the
  // value is recognised too.
  scan_parts(value.parts, Mode::word, {}, true, true);
  value.raw = std::string(s_.substr(eq + 1, i_ - eq - 1));
  const std::size_t end = i_;
  // The word as an argument reads it, from its start.
  i_ = start;
  scan_parts(w.parts, Mode::word, {}, !name.empty());
  // Both passes must end at the same place, or the element and the argument form would cover
  // different text.
  if (i_ != end) return false;
  auto e = std::make_shared<ElementWord>();
  e->name = std::move(name);
  e->append = append;
  e->subscript = std::move(subscript);
  e->value = std::move(value);
  w.element = std::move(e);
  return true;
}

// Tries an array element first, then NAME=( ... ), then a plain word. Returns false when nothing
// was read or when the element or array form stopped the reading.
bool Lexer::scan_word(RawWord& w) {
  const std::size_t start = i_;
  std::size_t name_end = i_;
  while (name_end < s_.size() && is_name_char(s_[name_end])) ++name_end;
  // NAME[SUBSCRIPT]=VALUE, or [SUBSCRIPT]=VALUE among an array's elements.
  const bool named = name_end > i_ && is_name_start(s_[i_]);
  if (name_end < s_.size() && s_[name_end] == '[' && (named || (in_array_ && name_end == i_))) {
    RawWord e;
    if (scan_element(e, name_end, std::string(s_.substr(i_, name_end - i_)))) {
      e.raw = std::string(s_.substr(start, i_ - start));
      // The raw text counts twice: e.raw holds it, and the subscript and the value inside the
      // element hold their pieces of it again.
      if (!ctx_.budget.spend(sizeof(RawWord) + e.parts.size() * sizeof(WordPart) +
                             2 * e.raw.size())) {
        stop(StopKind::over_budget);
        return false;
      }
      w = std::move(e);
      return true;
    }
    // After a stop i_ has to stay at the end; going back to `start` would resume reading past the
    // failure. Without a stop the attempt is simply undone.
    if (i_ >= s_.size() && ctx_.stop) return false;
    i_ = start;
  }
  const bool assignment =
      name_end > i_ && is_name_start(s_[i_]) && name_end < s_.size() &&
      (s_[name_end] == '=' ||
       (s_[name_end] == '+' && name_end + 1 < s_.size() && s_[name_end + 1] == '='));
  if (assignment) {
    // For `a+=(x)` name_end is 1 and eq is 2, so the first part below holds `a+=`, operator
    // included.
    const std::size_t eq = s_[name_end] == '=' ? name_end : name_end + 1;
    if (eq + 1 < s_.size() && s_[eq + 1] == '(') {  // NAME=( elements )
      WordPart name;
      name.text = std::string(s_.substr(i_, eq + 1 - i_));
      w.parts.push_back(std::move(name));
      w.array_assignment = true;
      i_ = eq + 2;
      for (;;) {
        while (i_ < s_.size() && (is_blank(s_[i_]) || s_[i_] == '\n')) ++i_;
        // A `#` starts a comment only here, where an element would begin; inside one, as in `a#b`,
        // scan_word keeps it as text.
        if (i_ < s_.size() && s_[i_] == '#') {
          while (i_ < s_.size() && s_[i_] != '\n') ++i_;
          continue;
        }
        if (i_ >= s_.size()) {
          stop(StopKind::unparsed, "an array assignment without its `)`");
          return false;
        }
        if (s_[i_] == ')') {
          ++i_;
          break;
        }
        RawWord e;
        in_array_ = true;
        // A meta character such as `;` cannot start an element and is refused before scan_word is
        // asked. The flag around the call is what admits the `[SUBSCRIPT]=VALUE` form.
        const bool scanned = !is_meta(s_[i_]) && scan_word(e);
        in_array_ = false;
        if (!scanned) {
          stop(StopKind::unparsed, "an array assignment the guard cannot parse");
          return false;
        }
        w.elements.push_back(std::move(e));
      }
      w.raw = std::string(s_.substr(start, i_ - start));
      return true;
    }
  }
  scan_parts(w.parts, Mode::word, {}, assignment);
  w.raw = std::string(s_.substr(start, i_ - start));
  // What the word's tree holds is spent from the reading's budget as it is made.
  if (!ctx_.budget.spend(sizeof(RawWord) + w.parts.size() * sizeof(WordPart) + w.raw.size())) {
    stop(StopKind::over_budget);
    return false;
  }
  // False when i_ already stood on a character that ends a word; next() turns that into an end
  // token.
  return i_ > start;
}

// Reads a tilde prefix: `~user/x` gives the text `user` and the source `~user`, and i_ stops at
// the `/`. On false nothing has moved, and the caller adds `~` as an ordinary character.
bool Lexer::tilde(std::vector<WordPart>& out, Mode mode) {
  std::size_t j = i_ + 1;
  while (j < s_.size() && (is_name_char(s_[j]) || s_[j] == '.' || s_[j] == '-' || s_[j] == '+')) {
    ++j;
  }
  // The prefix has to run right up to a `/`, a `:` or the word's end; a quote or a `$` directly
  // after it, as in `~a"b"`, makes the tilde plain text.
  const bool ends = j >= s_.size() || s_[j] == '/' ||
                    (mode == Mode::word ? is_meta(s_[j]) || s_[j] == ':' : s_[j] == '}');
  if (!ends) return false;
  WordPart p;
  p.kind = WordPart::Kind::tilde;
  p.text = std::string(s_.substr(i_ + 1, j - i_ - 1));
  p.source = std::string(s_.substr(i_, j - i_));
  out.push_back(std::move(p));
  i_ = j;
  return true;
}

// Adds parts to `out` until the mode's closing character, which it leaves unread at i_, or the end
// of the input. The caller must check which of the two happened and step over the closer itself.
// Here-document mode has no closer and runs to the end.
void Lexer::scan_parts(std::vector<WordPart>& out, Mode mode, std::string_view stops,
                       bool assignment, bool value) {
  const std::size_t start = i_;
  int braces = 0;  // in a parameter's word, `{` `}` pairs of its own
  int parens = 0;  // in an expression
  bool after_eq = value;
  while (i_ < s_.size()) {
    const char c = s_[i_];
    const char d = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (mode == Mode::word) {
      if ((c == '<' || c == '>') && d == '(') {
        // substitution() expects i_ just past the two opening characters and steps back by 2 to
        // find the source.
        i_ += 2;
        substitution(out, WordPart::Kind::process, std::string(1, c));
        continue;
      }
      if (is_meta(c)) break;
    } else if (mode == Mode::dquote) {
      if (c == '"') break;
    } else if (mode == Mode::param) {
      if (c == '}' && braces == 0) break;
      // A separator counts only outside inner braces: in `${v/{a/b}/c}` the pattern is `{a/b}` and
      // the replacement `c`.
      if (stops.find(c) != std::string_view::npos && braces == 0) break;
      if (c == '{') ++braces;
      if (c == '}') --braces;
    } else if (mode == Mode::arith) {
      if (c == '(') ++parens;
      // Only a `)` without a partner ends the expression: in `(1+2)*3))` the first one closes the
      // group and the second one breaks the loop.
      if (c == ')' && parens-- == 0) break;
    }
    const bool quoting = mode == Mode::word || mode == Mode::param;
    if (c == '\\') {
      escape(out, mode, quoting);
      continue;
    }
    // Inside double quotes and here-documents a single quote is ordinary text, so those modes fall
    // through to append_literal.
    if (c == '\'' && (quoting || mode == Mode::arith)) {
      single_quoted(out);
      continue;
    }
    if (c == '"' && (quoting || mode == Mode::arith)) {
      double_quoted(out);
      continue;
    }
    if (c == '$') {
      dollar(out, mode == Mode::dquote || mode == Mode::heredoc);
      continue;
    }
    if (c == '`') {
      // Here-documents pass false, unlike for dollar(): within backquotes `\"` loses its backslash
      // only between double quotes.
      backticks(out, mode == Mode::dquote);
      continue;
    }
    // A tilde is special at the start and, in an assignment, right after `=` or `:`, so
    // `P=~/a:~/b` has two. Looking back at s_[i_ - 1] is in bounds because i_ is past `start`
    // there.
    if (c == '~' && (mode == Mode::word || mode == Mode::param) &&
        (i_ == start || (assignment && after_eq && (s_[i_ - 1] == '=' || s_[i_ - 1] == ':')))) {
      if (tilde(out, mode)) continue;
    }
    if (c == '=') after_eq = true;
    append_literal(out,
                   mode == Mode::dquote || mode == Mode::heredoc ? WordPart::Kind::quoted
                                                                 : WordPart::Kind::literal,
                   c);
    ++i_;
  }
}

// A backslash and what follows it: an escaped character where it escapes (`quoting`: outside
// double quotes), else both as they stand; a line continuation is dropped.
void Lexer::escape(std::vector<WordPart>& out, Mode mode, bool quoting) {
  const char d = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
  if (d == '\n') {
    i_ += 2;
    return;
  }
  // A backslash at the very end has nothing to escape and stands for itself.
  if (i_ + 1 >= s_.size()) {
    append_literal(out, WordPart::Kind::quoted, '\\');
    ++i_;
    return;
  }
  // Between double quotes `\$` gives `$` while `\n` keeps both characters. In a here-document `\"`
  // keeps its backslash too, since the quote has no meaning there.
  const bool escapes =
      quoting || d == '$' || d == '`' || d == '\\' || (mode == Mode::dquote && d == '"');
  if (escapes) {
    append_literal(out, WordPart::Kind::quoted, d);
  } else {
    append_literal(out,
                   mode == Mode::dquote || mode == Mode::heredoc ? WordPart::Kind::quoted
                                                                 : WordPart::Kind::literal,
                   '\\');
    append_literal(out,
                   mode == Mode::dquote || mode == Mode::heredoc ? WordPart::Kind::quoted
                                                                 : WordPart::Kind::literal,
                   d);
  }
  i_ += 2;
}

// '...': the text as it stands.
void Lexer::single_quoted(std::vector<WordPart>& out) {
  const std::size_t close = s_.find('\'', i_ + 1);
  if (close == std::string_view::npos) {
    return stop(StopKind::unparsed, "an unterminated single quote");
  }
  WordPart p;
  p.kind = WordPart::Kind::quoted;
  p.text = std::string(s_.substr(i_ + 1, close - i_ - 1));
  // Pushed even when the text is empty, so `''` still leaves a part in the word.
  out.push_back(std::move(p));
  i_ = close + 1;
}

// "...": its parts, expansions among them.
void Lexer::double_quoted(std::vector<WordPart>& out) {
  ++i_;
  WordPart p;
  p.kind = WordPart::Kind::dquoted;
  scan_parts(p.parts, Mode::dquote);
  // The scan ends at the closing quote or at the end of the input, the latter also after a stop
  // further in; either way the unfinished part is dropped.
  if (i_ >= s_.size()) return stop(StopKind::unparsed, "an unterminated double quote");
  ++i_;
  out.push_back(std::move(p));
}

// Called with i_ on the `$`. The order of the tests matters: `$((` has to be tried before `$(`,
// which it starts with. Between double quotes `$'` and `$"` are not openers, and the `$` is kept
// as text.
void Lexer::dollar(std::vector<WordPart>& out, bool in_dquote) {
  const char d = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
  const std::size_t start = i_;
  if (d == '\'' && !in_dquote) return ansi_c_quote(out);  // $'...'
  if (d == '"' && !in_dquote) {
    ++i_;
    return;  // $"..." is "..." here; the quote is read next
  }
  // `$((` can also open a command substitution whose first command is a subshell. In `$((a); b)`
  // the first unmatched `)` is followed by `;`, so arith_closes says no and the command branch
  // takes it.
  if (d == '(' && i_ + 2 < s_.size() && s_[i_ + 2] == '(' && arith_closes(i_ + 3)) {
    return arith_expansion(out);  // $((...))
  }
  if (d == '(') {
    i_ += 2;
    return substitution(out, WordPart::Kind::command, "$");
  }
  if (d == '{') {
    i_ += 2;
    return parameter(out);
  }
  WordPart p;
  p.kind = WordPart::Kind::param;
  if (is_name_start(d)) {
    std::size_t j = i_ + 1;
    while (j < s_.size() && is_name_char(s_[j])) ++j;
    p.text = std::string(s_.substr(i_ + 1, j - i_ - 1));
    i_ = j;
  } else if (d != '\0' && (std::isdigit(static_cast<unsigned char>(d)) ||
                           std::string_view("@*#?$!-").find(d) != std::string_view::npos)) {
    // One character only: `$12` is the parameter `1` followed by the text `2`.
    p.text = std::string(1, d);
    i_ += 2;
  } else {
    // A `$` that introduces nothing, as before a blank, is text.
    append_literal(out, in_dquote ? WordPart::Kind::quoted : WordPart::Kind::literal, '$');
    ++i_;
    return;
  }
  p.source = std::string(s_.substr(start, i_ - start));
  out.push_back(std::move(p));
}

// $'...': the escapes as bash decodes them.
void Lexer::ansi_c_quote(std::vector<WordPart>& out) {
  i_ += 2;
  WordPart p;
  p.kind = WordPart::Kind::quoted;
  // A quote after a backslash is used up as an escape inside the loop, so `\'` does not end the
  // string.
  while (i_ < s_.size() && s_[i_] != '\'') {
    if (s_[i_] != '\\' || i_ + 1 >= s_.size()) {
      p.text.push_back(s_[i_++]);
      continue;
    }
    const char e = s_[i_ + 1];
    i_ += 2;
    // The two strings pair up by position, so a new escape needs its character at the same index
    // in both.
    constexpr std::string_view kFrom = "ntrabefvE";
    constexpr std::string_view kTo = "\n\t\r\a\b\x1b\f\v\x1b";
    if (const auto k = kFrom.find(e); k != std::string_view::npos) {
      p.text.push_back(kTo[k]);
    } else if (e == 'x' || (e >= '0' && e <= '7')) {
      // The first octal digit is `e` itself, so the loop adds at most two more: `\101` goes 1, 8,
      // 65, which is `A`. In hex both digits come from the loop, and `\x41` gives 65 as well.
      const int base = e == 'x' ? 16 : 8;
      int v = e == 'x' ? 0 : e - '0';
      for (int n = 0; n < 2 && i_ < s_.size(); ++n) {
        const int digit = digit_value(s_[i_], base);
        if (digit >= base) break;
        v = v * base + digit;
        ++i_;
      }
      p.text.push_back(static_cast<char>(v));
    } else if (e == 'u' || e == 'U') {
      unsigned long v = 0;
      int n = 0;
      for (; n < (e == 'u' ? 4 : 8) && i_ < s_.size(); ++n) {
        const int digit = digit_value(s_[i_], 16);
        if (digit >= 16) break;
        v = v * 16 + static_cast<unsigned long>(digit);
        ++i_;
      }
      // Without a single hex digit there is no code point, and the backslash and letter stay as
      // text.
      if (n == 0) {
        p.text.push_back('\\');
        p.text.push_back(e);
      } else {
        append_utf8(p.text, v);
      }
    } else if (e == 'c' && i_ < s_.size()) {
      // Keeps the low five bits: `\cA` is 0x41 & 0x1F, which is 1.
      p.text.push_back(static_cast<char>(s_[i_++] & 0x1F));
    } else {
      p.text.push_back(e);
    }
  }
  if (i_ >= s_.size()) return stop(StopKind::unparsed, "an unterminated $'");
  ++i_;
  // A NUL ends the text: the shell keeps what came before it only.
  if (const std::size_t nul = p.text.find('\0'); nul != std::string::npos) p.text.resize(nul);
  out.push_back(std::move(p));
}

// $((...)): an arithmetic expansion, read as an expression.
void Lexer::arith_expansion(std::vector<WordPart>& out) {
  const std::size_t start = i_;
  i_ += 3;
  WordPart p;
  p.kind = WordPart::Kind::arith;
  // Depth lives in ctx_, so nesting is counted across nested lexers too; the check comes before
  // the recursion it limits, and the count is lowered again right after the scan.
  if (ctx_.depth >= ctx_.max_depth) {
    return stop(StopKind::too_deep);
  }
  ++ctx_.depth;
  scan_parts(p.parts, Mode::arith);
  --ctx_.depth;
  // scan_parts stops at the first unmatched `)`, so a second one has to stand right behind it.
  if (i_ + 1 >= s_.size() || s_[i_] != ')' || s_[i_ + 1] != ')') {
    return stop(StopKind::unparsed, "an unterminated $((");
  }
  i_ += 2;
  p.source = std::string(s_.substr(start, i_ - start));
  out.push_back(std::move(p));
}

// Where a parameter's name that starts at `j` ends: a name, a number or one special character.
std::size_t Lexer::name_end(std::size_t j) const {
  if (j >= s_.size()) return j;
  if (is_name_start(s_[j])) {
    while (j < s_.size() && is_name_char(s_[j])) ++j;
  } else if (std::isdigit(static_cast<unsigned char>(s_[j]))) {
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
  } else if (std::string_view("@*#?$!-").find(s_[j]) != std::string_view::npos) {
    ++j;
  }
  // Returns `j` unchanged when no name starts there, which is how parameter() notices a missing
  // name.
  return j;
}

// Called with i_ just past `${`. Reads, in this order, an optional `#` or `!` prefix, the name, a
// subscript and an operator with its words, then requires the `}`. The part is added only once all
// of that has succeeded.
void Lexer::parameter(std::vector<WordPart>& out) {
  const std::size_t start = i_ - 2;
  WordPart p;
  p.kind = WordPart::Kind::param;
  bool length = false;
  if (i_ < s_.size() && (s_[i_] == '#' || s_[i_] == '!')) {
    // ${#name} and ${!name}, unless the # or ! is the name itself (${#}, ${!})
    const std::size_t j = name_end(i_ + 1);
    if (j > i_ + 1) {
      (s_[i_] == '#' ? length : p.indirect) = true;
      ++i_;
    }
  }
  std::size_t j = name_end(i_);
  p.text = std::string(s_.substr(i_, j - i_));
  i_ = j;
  if (i_ < s_.size() && s_[i_] == '[') {
    const std::size_t close = s_.find(']', i_);
    if (close == std::string_view::npos) {
      return stop(StopKind::unparsed, "an unterminated subscript");
    }
    p.index = std::string(s_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
  }
  if (length) p.op = ParamOp::length;
  if (p.text.empty()) return stop(StopKind::unparsed, "a parameter the guard cannot parse");
  if (i_ < s_.size() && s_[i_] != '}') {
    // A length takes no operator, so anything but `}` after the name is refused.
    if (length) return stop(StopKind::unparsed, "a parameter the guard cannot parse");
    const std::string_view op = param_operator(s_.substr(i_), p.op);
    if (op.empty()) return stop(StopKind::unparsed, "a parameter the guard cannot parse");
    i_ += op.size();
    // True for all four replacing operators, since each begins with `/`.
    const bool replace = op.starts_with('/');
    const bool substring = p.op == ParamOp::substring;
    if (ctx_.depth >= ctx_.max_depth) {
      return stop(StopKind::too_deep);
    }
    ++ctx_.depth;
    // The first word ends at the separator its operator uses: `${v/a/b}` has parts `a` and
    // replacement `b`, `${v:1:2}` has parts `1` and length `2`. Other operators have no separator,
    // and their word runs to the `}`.
    scan_parts(p.parts, Mode::param, replace ? "/" : substring ? ":" : "");
    if ((replace || substring) && i_ < s_.size() && s_[i_] != '}') {
      ++i_;
      scan_parts(replace ? p.replacement : p.length, Mode::param);
    }
    --ctx_.depth;
  }
  if (i_ >= s_.size() || s_[i_] != '}') return stop(StopKind::unparsed, "an unterminated ${");
  ++i_;
  p.source = std::string(s_.substr(start, i_ - start));
  out.push_back(std::move(p));
}

// Called with i_ two characters past the start of the opener. parse_substitution works on this
// same lexer, so i_ has moved on when it returns and marks where the source ends.
void Lexer::substitution(std::vector<WordPart>& out, WordPart::Kind kind, std::string side) {
  const std::size_t start = i_ - 2;
  WordPart p;
  p.kind = kind;
  p.text = std::move(side);
  p.program = parse_substitution(*this);
  p.source = std::string(s_.substr(start, std::min(i_, s_.size()) - start));
  out.push_back(std::move(p));
}

// Unlike `$(`, the body is first copied without its escaping backslashes and then parsed as a text
// of its own. That is how a nested pair written as \` becomes a real pair for the inner parse.
void Lexer::backticks(std::vector<WordPart>& out, bool in_dquote) {
  const std::size_t start = i_;
  ++i_;
  std::string body;
  while (i_ < s_.size() && s_[i_] != '`') {
    const char d = i_ + 1 < s_.size() ? s_[i_ + 1] : '\0';
    if (s_[i_] == '\\' && (d == '`' || d == '\\' || d == '$' || (in_dquote && d == '"'))) {
      body.push_back(d);
      i_ += 2;
    } else {
      body.push_back(s_[i_++]);
    }
  }
  if (i_ >= s_.size()) return stop(StopKind::unparsed, "an unterminated backquote");
  ++i_;
  // The copy is paid for before it is parsed, so a body over the budget is not turned into a tree.
  if (!ctx_.budget.spend(body.size())) return stop(StopKind::over_budget);
  WordPart p;
  p.kind = WordPart::Kind::command;
  p.program = parse(body, ctx_);
  p.source = std::string(s_.substr(start, i_ - start));
  out.push_back(std::move(p));
}

// Looks ahead from inside the parentheses without moving i_ or building parts. The first unmatched
// `)` decides: true only if another `)` follows it directly.
bool Lexer::arith_closes(std::size_t from) const {
  int depth = 0;
  for (std::size_t j = from; j < s_.size(); ++j) {
    const char c = s_[j];
    if (c == '\\') {
      ++j;
    } else if (c == '\'') {
      j = s_.find('\'', j + 1);
      if (j == std::string_view::npos) return false;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return j + 1 < s_.size() && s_[j + 1] == ')';
      --depth;
    }
  }
  return false;
}

// Expects i_ on the second `(` of `((`, the same place where arithmetic() starts.
bool Lexer::arithmetic_follows() const { return arith_closes(i_ + 1); }

// Leaves i_ after the closing `))`, while `raw` ends before it. On failure the word holds what was
// read so far, and the stop tells the caller.
RawWord Lexer::arithmetic() {
  RawWord w;
  const std::size_t start = i_;
  if (i_ < s_.size() && s_[i_] == '(') ++i_;
  scan_parts(w.parts, Mode::arith);
  w.raw = std::string(s_.substr(start, std::min(i_, s_.size()) - start));
  if (i_ + 1 >= s_.size() || s_[i_] != ')' || s_[i_ + 1] != ')') {
    stop(StopKind::unparsed, "an unterminated ((");
    return w;
  }
  i_ += 2;
  return w;
}

// Takes the bodies in the order they stand in pending_, each starting on the line after the
// previous delimiter. If the input ends before a delimiter is found, the text so far is kept and
// `complete` is not set.
void Lexer::read_heredocs() {
  for (auto& h : pending_) {
    while (i_ < s_.size()) {
      std::size_t end = s_.find('\n', i_);
      if (end == std::string_view::npos) end = s_.size();
      std::string_view line = s_.substr(i_, end - i_);
      i_ = std::min(end + 1, s_.size());
      // For a line of tabs only, find_first_not_of gives npos and min turns that into the line's
      // size, leaving it empty. Stripping comes before the comparison, so the delimiter may be
      // indented by tabs as well.
      if (h->strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
      if (line == h->delimiter) {
        h->complete = true;
        break;
      }
      h->text += line;
      h->text.push_back('\n');
    }
    // A quoted delimiter means no expansion, so such a body keeps only its text.
    if (!h->quoted) {
      Lexer body(h->text, ctx_);
      // Each expansion is a part with text between: room for them all at once, so a long body
      // is not moved again and again as its parts grow.
      const std::size_t expansions =
          static_cast<std::size_t>(std::count(h->text.begin(), h->text.end(), '$') +
                                   std::count(h->text.begin(), h->text.end(), '`'));
      // For the text `$a` and its newline there is one expansion, so this is min(3, 4) = 3. The
      // second bound holds because a part covers at least one character.
      const std::size_t parts = std::min<std::size_t>(2 * expansions + 1, h->text.size() + 1);
      // What its tree will hold is spent before it is built: a body of more expansions than the
      // budget holds stops the reading here, not after all of them are made.
      if (!ctx_.budget.spend(parts * sizeof(WordPart) + h->text.size())) {
        stop(StopKind::over_budget);
        break;
      }
      h->body.parts.reserve(parts);
      body.scan_parts(h->body.parts, Mode::heredoc);
      h->body.raw = h->text;
    }
  }
  // Cleared after a stop too, so that finish_heredocs does not go through the same bodies again.
  pending_.clear();
}

void Lexer::finish_heredocs() {
  if (!pending_.empty()) read_heredocs();
}

// Applies scan_word's NAME= and NAME+= test to finished text: `a=` and `a+=b` pass, while `=x`,
// `a+b=c` and `a[0]=x` do not.
bool is_assignment(std::string_view word) {
  if (word.empty() || !is_name_start(word[0])) return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (word[i] == '=') return true;
    if (word[i] == '+' && i + 1 < word.size() && word[i + 1] == '=') return true;
    if (!is_name_char(word[i])) return false;
  }
  return false;
}

}  // namespace zz::shell
