// A unified diff as one line element per line, coloured by its leading marker. The text is only
// ever set as text content, so a diff of an HTML file shows its tags instead of rendering them;
// its invisible and control characters are shown marked, and long runs of blank lines of one
// kind are shown as one line with their count.
import { BLANK_LINES_MAX, Visible } from "../../lib/visible";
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

const blankBody = (line: string) => /^[ +-][ \t\r]*$/.test(line) && !/^(\+\+\+|---)/.test(line);

interface Row {
  line: string;
  blanks: number; // more than one: that many blank lines of this kind in a row
}

function rows(diff: string): Row[] {
  const lines = diff.split("\n");
  const out: Row[] = [];
  for (let i = 0; i < lines.length; ) {
    let j = i;
    if (blankBody(lines[i])) {
      while (j < lines.length && lines[j][0] === lines[i][0] && blankBody(lines[j])) j++;
    }
    if (j - i > BLANK_LINES_MAX) {
      out.push({ line: lines[i], blanks: j - i });
      i = j;
    } else {
      out.push({ line: lines[i], blanks: 1 });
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
          ) : (
            <Visible text={r.line} code />
          )}
        </div>
      ))}
    </ScrollBox>
  );
}
