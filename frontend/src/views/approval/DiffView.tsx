// A unified diff as one line element per line, coloured by its leading marker. The text is only
// ever set as text content, so a diff of an HTML file shows its tags instead of rendering them.

function lineClass(line: string): string | undefined {
  // "---"/"+++" file headers start with the same characters and take the same colours.
  if (line.startsWith("@@")) return "hunk";
  if (line.startsWith("+")) return "add";
  if (line.startsWith("-")) return "del";
  return undefined;
}

export function DiffView({ diff }: { diff: string }) {
  const lines = diff.split("\n");
  return (
    <pre className="diff">
      {lines.map((line, i) => (
        <div key={i} className={lineClass(line)}>
          {line === "" ? " " : line}
        </div>
      ))}
    </pre>
  );
}
