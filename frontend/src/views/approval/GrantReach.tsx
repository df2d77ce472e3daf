// What "Approve for session" will let through from now on, written beside the button: a session
// grant is bound to the tool and one key (a folder, a host, an exact command, a file), holds for
// every chat, and lasts until the program quits.
import type { ApprovalRequest } from "../../lib/types";
import { Visible } from "../../lib/visible";

export const GRANT_LASTS = "until Zov Zuvid quits, in every chat";

function reach(tool: string, key: string) {
  const k = (
    <code>
      <Visible text={key} code />
    </code>
  );
  switch (tool) {
    case "fs_write":
    case "fs_edit":
      return (
        <>
          every later <code>{tool}</code> of any content to any file directly in the folder {k} (not in its subfolders)
        </>
      );
    case "shell_exec":
      return (
        <>
          <code>shell_exec</code> of exactly the command {k}, in any working folder
        </>
      );
    case "web_fetch":
      return (
        <>
          <code>web_fetch</code> of every address on the host {k} (any path, port and scheme)
        </>
      );
    case "fs_read":
    case "fs_list":
    case "fs_search":
      return (
        <>
          every later <code>{tool}</code> of {k}
        </>
      );
    case "computer":
      return (
        <>
          every <code>computer</code> action {k}
        </>
      );
    default:
      return (
        <>
          every later <code>
            <Visible text={tool} code />
          </code>{" "}
          call bound to {k}
        </>
      );
  }
}

export function GrantReach({ request }: { request: ApprovalRequest }) {
  const key = request.grant_key;
  return (
    <p id="grant-reach" className="grant-reach" role="note">
      {typeof key === "string" ? (
        <>
          {"Approve for session allows without asking: "}
          {reach(String(request.tool), key)}
          {`, ${GRANT_LASTS}.`}
        </>
      ) : (
        "Approve for session approves this call only: no grant can be kept for it."
      )}
    </p>
  );
}
