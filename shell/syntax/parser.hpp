// The shell grammar over the lexer's tokens: lists, and-or chains, pipelines, simple commands,
// compound commands and function definitions, into the command tree of nodes.hpp.
#pragma once

#include <memory>
#include <string_view>

#include "shell/syntax/nodes.hpp"
#include "shell/syntax/lexer.hpp"

namespace zz::shell {

// Parses a whole text into a list. What cannot be parsed leaves `ctx.stop` set, and the tree
// holds what came before it.
std::shared_ptr<const Node> parse(std::string_view text, ParseContext& ctx);

// For the lexer: the list of a `$(...)`, `<(...)` or `>(...)` whose `(` was just taken, up to
// and with its `)`.
std::shared_ptr<const Node> parse_substitution(Lexer& lexer);

}  // namespace zz::shell
