// A unified diff as one line element per line, coloured by its leading marker. The text is only
// ever set as text content, so a diff of an HTML file shows its tags instead of rendering them;
// its invisible and control characters are shown marked, and long runs of blank lines of one
// kind are shown as one line with their count.
import { BLANK_LINES_MAX, blankLooking, fileLines, Visible } from "../../lib/visible";
import { ScrollBox } from "./ScrollBox";

function lineClass(line: string): string | undefined {
  // "---"/"+++" file headers start with the same characters and take the same colours.
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  // The diff's own notes: a missing final newline, and where a cut diff leaves lines out.
  if (line.startsWith("\\ not shown here:")) return "note gap";
  if (line.startsWith("\\")) return "note";
  return undefined;
}

// The notes ahead of a diff's header lines speak of the whole diff (how much a cut one left out);
// the dialog shows them at its top, the rest stays the diff.
export function splitDiffNotes(diff: string): { notes: string[]; diff: string } {
  if (!diff.startsWith("\\")) return { notes: [], diff };
  const lines = diff.split("\n");
  let i = 0;
  while (i < lines.length && lines[i].startsWith("\\")) i++;
  return { notes: lines.slice(0, i), diff: lines.slice(i).join("\n") };
}

const blankBody = (line: string) =>
  /^[ +-]/.test(line) && !/^(\+\+\+|---)/.test(line) && blankLooking(line.slice(1), { code: true });

// A file header longer than this shows its beginning and its end, where the file's name is, with
// the middle marked as left out; the line above the diff shows the whole path.
const HEADER_CHARS_MAX = 160;
const HEADER_HEAD = 40;
const HEADER_TAIL = 100;

// The diff's lines as the program wrote them: each ends where the file tools end a line (a line
// feed, CR LF or a lone CR, which the diff keeps as written), so a "+" or "-" the page shows is
// always one the diff has. The line feed that ends a row is not shown; a carriage return is.
function diffLines(diff: string): { line: string; loneCr: boolean }[] {
  return fileLines(diff).map((l) =>
    l.endsWith("\n") ? { line: l.slice(0, -1), loneCr: false } : { line: l, loneCr: l.endsWith("\r") },
  );
}

function HeaderRow({ line }: { line: string }) {
  const chars = Array.from(line);
  if (chars.length <= HEADER_CHARS_MAX) return <Visible text={line} code />;
  const left = chars.length - HEADER_HEAD - HEADER_TAIL;
  return (
    <>
      <Visible text={chars.slice(0, HEADER_HEAD).join("")} code />
      <span className="cp" title="The whole path stands above the diff">
        {`⟨${left.toLocaleString("en-US")} characters⟩`}
      </span>
      <Visible text={chars.slice(chars.length - HEADER_TAIL).join("")} code />
    </>
  );
}

interface Row {
  line: string;
  blanks: number; // more than one: that many blank lines of this kind in a row
  loneCr: boolean; // ended by a carriage return alone
}

function rows(diff: string): Row[] {
  const ended = diffLines(diff);
  const lines = ended.map((l) => l.line);
  const out: Row[] = [];
  for (let i = 0; i < lines.length; ) {
    let j = i;
    if (blankBody(lines[i])) {
      while (j < lines.length && lines[j][0] === lines[i][0] && blankBody(lines[j])) j++;
    }
    if (j - i > BLANK_LINES_MAX) {
      out.push({ line: lines[i], blanks: j - i, loneCr: false });
      i = j;
    } else {
      out.push({ line: lines[i], blanks: 1, loneCr: ended[i].loneCr });
      i++;
    }
  }
  return out;
}

export function DiffView({ diff }: { diff: string }) {
  return (
    <ScrollBox className="diff">
      {rows(diff).map((r, i) => (
        <div key={i} className={lineClass(r.line)}>
          {r.blanks > 1 ? (
            <>
              {r.line[0]}
              <span className="cp" title={`${r.blanks.toLocaleString("en-US")} blank lines in a row`}>
                {`⟨${r.blanks.toLocaleString("en-US")} blank lines⟩`}
              </span>
            </>
          ) : r.line === "" ? (
            " "
          ) : /^(---|\+\+\+) /.test(r.line) ? (
            <HeaderRow line={r.line} />
          ) : r.loneCr ? (
            // A line ended by a carriage return alone reads apart from one ended by CR LF.
            <>
              <Visible text={r.line.slice(0, -1)} code />
              <span className="cp" title="U+000D CARRIAGE RETURN ends this line; no line feed follows">
                ⟨U+000D ends line⟩
              </span>
            </>
          ) : (
            <Visible text={r.line} code />
          )}
        </div>
      ))}
    </ScrollBox>
  );
}
