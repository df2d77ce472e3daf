// The one reader of command-line options every command handler and judge uses: short clusters
// (`-rf`, `-n5`, `-n 5`), long options maybe shortened to a unique prefix (`--rec`, `--user=x`,
// `--user x`), `--`, and where the options end.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/expand/expander.hpp"

namespace zz::approvals {

using shell::Word;
using shell::is_assignment;

// A long option of a command, and whether it takes a value (`--user x`, `--user=x`).
struct LongOption {
  std::string_view name;
  bool takes_value = false;
};

struct OptionGrammar {
  // Letters a cluster may hold; a cluster with any other is an operand (chmod's `-rwx` is a
  // mode). Empty: any letter.
  std::string_view letters = {};
  std::string_view short_values = {};        // short options that take a value
  std::span<const LongOption> options = {};  // every long option, for prefixes
  std::string_view stops = {};  // short options after which no command follows (sudo -l)
  bool assignments = false;     // NAME=value words are options (env)
  // The first operand ends the options, as for a command that runs another; otherwise options
  // and operands may mix, as GNU tools take them.
  bool first_operand_ends = false;
  bool plus_options = false;  // `+o` is an option too (the shells)
};

struct ParsedOption {
  char letter = 0;        // for a short option
  std::string_view name;  // for a long one: its full name, or empty when not known
  std::string value;      // its value, attached or the next word
  const Word* value_word = nullptr;
  bool has_value = false;
  std::size_t at = 0;  // the word it is in
};

struct ParsedOptions {
  std::vector<ParsedOption> options;
  std::vector<std::size_t> operands;  // indices into the words
  std::size_t end = 0;                // first_operand_ends: the first operand; else the size
  bool stopped = false;               // a stop option came first
  bool dashdash = false;              // `--` was given
  std::size_t dashdash_at = 0;
  // Unknown words read where an option could stand: each may be any option, or more than one.
  std::vector<std::size_t> unknown_options;

  bool has(char letter) const;
  bool has(std::string_view name) const;
  const ParsedOption* find(char letter) const;
  const ParsedOption* find(std::string_view name) const;
};

ParsedOptions parse_options(std::span<const Word> words, std::size_t from, const OptionGrammar& g);

// A long option as written, maybe shortened to a unique prefix and with `=value`: its entry
// among `options`, or nothing.
const LongOption* long_option(std::string_view written, std::span<const LongOption> options);

// The word's text after its last slash.
std::string_view base_name(std::string_view word);

}  // namespace zz::approvals
