// What a file tool will change, as one line: the file's own name first, so it is in view however
// long the folders before it are, then the folder, wrapped and scrolling in a few rows of its own.
import { Visible } from "../../lib/visible";

export function splitPath(path: string): { folder: string; name: string } {
  const cut = path.lastIndexOf("/", path.endsWith("/") ? path.length - 2 : path.length);
  if (cut < 0) return { folder: "", name: path };
  return { folder: path.slice(0, cut + 1), name: path.slice(cut + 1) };
}

export function PathLine({ what, path }: { what: string; path: string }) {
  const { folder, name } = splitPath(path);
  return (
    <div className="meta path-line">
      {what}{" "}
      <code className="path-name">
        <Visible text={name} code />
      </code>
      {folder !== "" && (
        <>
          {" in "}
          <code className="path-folder">
            <Visible text={folder} code />
          </code>
        </>
      )}
    </div>
  );
}
