// The strict text parser behind Document::parse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json/document.hpp"

namespace zz::platform::json::detail {

// Bytes the parser may write past the end of what the text's strings decode to: plain runs are
// copied a block at a time, before the block's stop byte is known. `doc.chars` must hold
// text.size() + kCopySlack bytes before a parse.
inline constexpr std::size_t kCopySlack = 16;

// Reads `text` (one value, blanks around it allowed) into `doc`, its root into doc.root. On
// failure, `error` gets the reader's text with the position suffix.
bool parse_text(std::string_view text, DocumentData& doc, std::string& error);

// "<message> at line L column C" for the byte just before `index`, from the line feeds the
// document recorded.
std::string with_position(const DocumentData& doc, std::size_t index, std::string_view message);

}  // namespace zz::platform::json::detail
