// How the file tools show file names, and how a shown name given back to them turns into the
// same bytes again.
//
// A name that is plain UTF-8 is shown as it is. A name that could not be read back or could be
// mistaken for something else is shown quoted, in the shell's ANSI-C form `$'...'`, one path
// component at a time (so a shown entry can be joined to a folder path and still be read back).
// A component is quoted when it
//   - holds bytes that are not UTF-8, a control character (C0, DEL, C1), or a line or paragraph
//     separator (U+2028, U+2029), any of which would split or hide a line of the listing;
//   - begins or ends with white space, which the path resolution trims off;
//   - holds ":<digits>:" or ends with ":<digits>", which would let a search line
//     "name:line: text" be read with another name and line;
//   - begins with `$'`, so that a plain name never looks like a quoted one.
// Inside the quotes `\` is written `\\`, `'` is `\'`, `:` is `\x3a`, line feed, tab and carriage
// return are `\n`, `\t`, `\r`, every other control character and every byte that is not UTF-8 is
// `\xHH` (C1 controls and the separators as their UTF-8 bytes). The shell reads the same form.
//
// Reading back: a component that is a well-formed quoted form is always decoded, whatever files
// exist. A plain name is never shown in that form (the last rule above), so every shown name
// reads back to its own bytes, and a plain name that merely looks like an escape (`a\nb`,
// `x\xff`) is shown and read as it is. The price: a real name that begins with `$'` must be given
// in its quoted form, as the tools show it. A component that is not well-formed (unclosed, an
// unknown escape, one that would give an empty name, ".", "..", a NUL or a "/") is taken as it
// stands.
#pragma once

#include <string>
#include <string_view>

namespace zz::tools {

// One name (a path component: no "/"), as shown.
std::string shown_name(std::string_view name);

// A path (components joined by "/"), each component as shown_name shows it; the slashes stay.
std::string shown_path(std::string_view path);

// A path text as the model gives it back: every component in the quoted form turned into the
// bytes it stands for, the rest (slashes included) unchanged.
std::string path_from_shown(std::string_view text);

}  // namespace zz::tools
