// The builder of one word's fields, shared by the expansion steps' sources; internal to the
// shell library.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/expand/expander.hpp"

namespace zz::shell {

inline bool is_glob_meta(char c) {
  return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\';
}

// Builds the fields of one word; an unquoted expansion may split it into several.
class Expander::Builder {
 public:
  Builder(ExpandHost& host, std::string ifs, bool split)
      : host_(host), ifs_(std::move(ifs)), split_(split) {}

  // Text after an unknown part is not kept: what reads an unknown here-document gets nothing
  // it can know, and keeping the rest would cost as much as the body again.
  void drop_text_once_unknown() { drop_unknown_text_ = true; }

  void literal(std::string_view text) {
    if (dropped(text)) return;
    if (text.find_first_of("*?[\\") == std::string_view::npos) {  // taken whole
      cur_.value.reserve(cur_.value.size() + text.size());
      cur_.pattern.reserve(cur_.pattern.size() + text.size());
      cur_.value += text;
      cur_.pattern += text;
      if (!text.empty()) known_char();
      return;
    }
    for (char c : text) {
      if (c == '*' || c == '?' || c == '[') cur_.glob = true;
      if (c == '\\') cur_.pattern.push_back('\\');
      cur_.value.push_back(c);
      cur_.pattern.push_back(c);
    }
    if (!text.empty()) known_char();
  }
  void quoted(std::string_view text) {
    if (dropped(text)) {
      cur_.quoted = true;
      return;
    }
    if (text.find_first_of("*?[]\\") == std::string_view::npos) {  // nothing to escape
      cur_.value += text;
      cur_.pattern += text;
      cur_.quoted = true;
      started_ = true;
      if (!text.empty()) known_char();
      return;
    }
    for (char c : text) {
      if (is_glob_meta(c)) cur_.pattern.push_back('\\');
      cur_.value.push_back(c);
      cur_.pattern.push_back(c);
    }
    cur_.quoted = true;
    started_ = true;
    if (!text.empty()) known_char();
  }
  void mark_quoted() {
    cur_.quoted = true;
    started_ = true;
  }
  // A value from an expansion: split at $IFS and its globs active where unquoted.
  void value(const Value& v, bool in_quotes) {
    if (v.unknown) {
      unknown(v.what, in_quotes);
      if (!v.tail.empty()) quoted(v.tail);  // what it shows after the part not known
      return;
    }
    if (dropped(v.text)) return;
    // What a value brings in is built twice (text and pattern): it is spent before it is built,
    // so a value doubled in a loop runs out of the budget instead of out of memory.
    if (!host_.spend(2 * v.text.size() + 1)) return unknown("a value past the budget", in_quotes);
    if (v.glob) {  // names a glob matched: each one a field of its own, globs active
      cur_.glob = true;
      cur_.value += v.text;
      cur_.pattern += v.pattern;
      started_ = true;
      if (!v.text.empty()) known_char();
      return;
    }
    if (in_quotes) return quoted(v.text);
    // Runs between $IFS characters are taken whole; each $IFS character ends a field.
    const std::string_view t = v.text;
    for (std::size_t i = 0; i < t.size();) {
      const std::size_t j = split_ ? std::min(t.find_first_of(ifs_, i), t.size()) : t.size();
      if (j > i) literal(t.substr(i, j - i));
      if (j < t.size()) boundary();
      i = j + 1;
    }
  }
  // The elements of an array not known: where fields are made, any number of them.
  void unknown_fields(const std::string& what) {
    unknown(what, true);
    if (split_) cur_.may_split = true;
  }
  void unknown(const std::string& what, bool in_quotes) {
    if (!cur_.unknown) cur_.what = what;
    cur_.unknown = true;
    if (!in_quotes && split_) cur_.may_split = true;
    last_unknown_ = true;
    started_ = true;
  }
  void boundary() {
    if (started_) {
      host_.spend(sizeof(Word));
      cur_.tail_known = !last_unknown_;
      out_.push_back(std::move(cur_));
    }
    cur_ = Word{};
    started_ = false;
    last_unknown_ = false;
  }
  // Room for `n` more fields, grown geometrically however often it is asked.
  void reserve_fields(std::size_t n) {
    if (out_.capacity() < out_.size() + n) {
      out_.reserve(std::max(out_.size() + n, 2 * out_.capacity()));
    }
  }
  Word& current() { return cur_; }
  void start() { started_ = true; }
  std::vector<Word> finish() {
    boundary();
    return std::move(out_);
  }
  bool splits() const { return split_; }
  const std::string& ifs() const { return ifs_; }

 private:
  void known_char() {
    started_ = true;
    last_unknown_ = false;
  }
  // Whether `text` is left out, the word being unknown already; it still counts as known text
  // after the unknown part.
  bool dropped(std::string_view text) {
    if (!drop_unknown_text_ || !cur_.unknown) return false;
    if (!text.empty()) known_char();
    return true;
  }

  ExpandHost& host_;
  std::string ifs_;
  bool split_;
  Word cur_;
  bool started_ = false;
  bool last_unknown_ = false;
  bool drop_unknown_text_ = false;
  std::vector<Word> out_;
};

}  // namespace zz::shell
