// The detail of a desktop action awaiting approval: the screenshot the model saw with the
// action's targets drawn over it in the screenshot's own pixels, the coordinates in screenshot
// and physical pixels, the text to be typed and the keys to be pressed.
import { useId } from "react";
import { imageDataUrl } from "../../lib/format";
import { Visible } from "../../lib/visible";
import type { ActionDetail } from "../../lib/types";

export type ComputerDetail = Extract<ActionDetail, { kind: "computer" }>;
type Point = ComputerDetail["points"][number];

export type PreviewMark =
  | { kind: "target"; x: number; y: number; label: string }
  | { kind: "arrow"; x1: number; y1: number; x2: number; y2: number }
  | { kind: "scroll"; x: number; y: number; dx: number; dy: number; amount: number };

const MARK_COLOUR = "#ff2d55";
const SCROLL_STEP = 30;
const DEFAULT_SCROLL_AMOUNT = 3;
const LABEL_W = 180;
const LABEL_H = 22;
const LABEL_GAP = 16;

function param(params: unknown, key: string): unknown {
  return typeof params === "object" && params !== null && !Array.isArray(params)
    ? (params as Record<string, unknown>)[key]
    : undefined;
}

export function previewMarks(
  action: string,
  params: unknown,
  points: readonly Point[],
  width: number,
  height: number,
): PreviewMark[] {
  const visible = points.filter((p) => p.x >= 0 && p.x < width && p.y >= 0 && p.y < height);
  if (action === "left_click_drag" && visible.length >= 2) {
    const [a, b] = visible;
    return [
      { kind: "arrow", x1: a.x, y1: a.y, x2: b.x, y2: b.y },
      { kind: "target", x: b.x, y: b.y, label: `drop (${b.x}, ${b.y})` },
    ];
  }
  if (action === "scroll") {
    const dir = param(params, "direction");
    const direction = dir === undefined || dir === null ? "down" : String(dir);
    const n = Number(param(params, "amount"));
    const amount = Number.isNaN(n) || n === 0 ? DEFAULT_SCROLL_AMOUNT : n;
    const centre = visible[0] ?? { x: Math.round(width / 2), y: Math.round(height / 2) };
    const [dx, dy] =
      direction === "up"
        ? [0, -SCROLL_STEP]
        : direction === "left"
          ? [-SCROLL_STEP, 0]
          : direction === "right"
            ? [SCROLL_STEP, 0]
            : [0, SCROLL_STEP];
    return [{ kind: "scroll", x: centre.x, y: centre.y, dx, dy, amount }];
  }
  return visible.map((p) => ({ kind: "target", x: p.x, y: p.y, label: `${action} (${p.x}, ${p.y})` }));
}

// Beside the target, on whichever side keeps the box inside the image.
export function placeLabel(
  x: number,
  y: number,
  width: number,
  height: number,
  boxWidth = LABEL_W,
  boxHeight = LABEL_H,
): { x: number; y: number } {
  const left = x + LABEL_GAP + boxWidth <= width ? x + LABEL_GAP : x - LABEL_GAP - boxWidth;
  const top = y - LABEL_GAP - boxHeight >= 0 ? y - LABEL_GAP - boxHeight : y + LABEL_GAP;
  const clamp = (v: number, max: number) => Math.min(Math.max(v, 0), Math.max(0, max));
  return { x: clamp(left, width - boxWidth), y: clamp(top, height - boxHeight) };
}

export function endsWithNewline(text: string): boolean {
  return /\r?\n$/.test(text);
}

// The last line feed is told by the chip after the box; a carriage return before it stays in
// the box, marked as the character that is not typed.
function withoutTrailingNewline(text: string): string {
  return text.replace(/\n$/, "");
}

function Mark({ mark, w, width, height, arrowHead }: {
  mark: PreviewMark;
  w: number;
  width: number;
  height: number;
  arrowHead: string;
}) {
  switch (mark.kind) {
    case "target": {
      const box = placeLabel(mark.x, mark.y, width, height);
      return (
        <g className="mark-target">
          <circle cx={mark.x} cy={mark.y} r={18} fill="none" stroke={MARK_COLOUR} strokeWidth={w} />
          <line x1={mark.x - 28} y1={mark.y} x2={mark.x + 28} y2={mark.y} stroke={MARK_COLOUR} strokeWidth={w / 2} />
          <line x1={mark.x} y1={mark.y - 28} x2={mark.x} y2={mark.y + 28} stroke={MARK_COLOUR} strokeWidth={w / 2} />
          <rect x={box.x} y={box.y} width={LABEL_W} height={LABEL_H} rx={4} fill="rgba(0,0,0,0.7)" />
          <text x={box.x + 6} y={box.y + 16} fill="#fff" fontSize={14} fontFamily="monospace">
            {mark.label}
          </text>
        </g>
      );
    }
    case "arrow":
      return (
        <line
          className="mark-arrow"
          x1={mark.x1}
          y1={mark.y1}
          x2={mark.x2}
          y2={mark.y2}
          stroke={MARK_COLOUR}
          strokeWidth={w}
          markerEnd={`url(#${arrowHead})`}
        />
      );
    case "scroll":
      return (
        <g className="mark-scroll">
          <circle cx={mark.x} cy={mark.y} r={10} fill={MARK_COLOUR} opacity={0.8} />
          {[1, 2, 3].map((k) => (
            <line
              key={k}
              x1={mark.x}
              y1={mark.y}
              x2={mark.x + k * mark.dx}
              y2={mark.y + k * mark.dy}
              stroke={MARK_COLOUR}
              strokeWidth={w}
              opacity={1 - k * 0.25}
              markerEnd={k === 3 ? `url(#${arrowHead})` : undefined}
            />
          ))}
          <text x={mark.x + 14} y={mark.y - 14} fill={MARK_COLOUR} fontSize={16} fontFamily="monospace">
            {`×${mark.amount}`}
          </text>
        </g>
      );
  }
}

function Overlay({ detail }: { detail: ComputerDetail & { image: NonNullable<ComputerDetail["image"]> } }) {
  // Ids inside an inline drawing are page-wide; two previews must not share an arrowhead.
  const arrowHead = `arrow-${useId().replace(/:/g, "")}`;
  const { width, height } = detail.image;
  const w = Math.max(2, Math.round(width / 400));
  const marks = previewMarks(detail.action, detail.params, detail.points ?? [], width, height);
  // The box keeps the shot's proportions but may come out shorter than them where the dialog has
  // little room. The image and the drawing then both fit it the same way (centred, scaled to the
  // tighter side), so every mark stays on its pixel at any size the box takes.
  return (
    <div className="overlay-wrap" style={{ aspectRatio: `${width} / ${height}`, maxWidth: `${width}px` }}>
      <img alt="Latest screenshot" src={imageDataUrl({ type: "image", ...detail.image })} />
      <svg
        className="overlay"
        viewBox={`0 0 ${width} ${height}`}
        preserveAspectRatio="xMidYMid meet"
        aria-hidden="true"
      >
        <rect className="frame" x={0} y={0} width={width} height={height} />
        <defs>
          <marker id={arrowHead} markerWidth={8} markerHeight={8} refX={6} refY={4} orient="auto">
            <path d="M0,0 L8,4 L0,8 z" fill={MARK_COLOUR} />
          </marker>
        </defs>
        {marks.map((m, i) => (
          <Mark key={i} mark={m} w={w} width={width} height={height} arrowHead={arrowHead} />
        ))}
      </svg>
    </div>
  );
}

export function ComputerPreview({ detail }: { detail: ComputerDetail }) {
  const points = detail.points ?? [];
  const keys = detail.keys ?? [];
  const notes = detail.notes ?? [];
  const coords = points
    .map((p) => `screenshot (${p.x}, ${p.y}) = physical (${p.phys_x}, ${p.phys_y})`)
    .join(" → ");
  let where: string | null = null;
  if (points.length > 0) where = coords + (detail.monitor != null ? ` · ${detail.monitor}` : "");
  else if (detail.monitor != null) where = detail.monitor;
  const image = detail.image;
  return (
    <div className="computer-preview">
      {image ? <Overlay detail={{ ...detail, image }} /> : <p className="muted">No screenshot yet.</p>}
      {where !== null && (
        <div className="meta coords">
          <Visible text={where} code />
        </div>
      )}
      {detail.action === "type" && typeof detail.text === "string" && (
        <div className="type-box">
          {"type: «"}
          <code>
            <Visible text={withoutTrailingNewline(detail.text)} typed code />
          </code>
          {"»"}
          {endsWithNewline(detail.text) && <span className="chip warn">⏎ presses Enter</span>}
        </div>
      )}
      {keys.length > 0 && (
        <div className="key-chips">
          {keys.map((k, i) => (
            <kbd key={i}>
              <Visible text={String(k)} code />
            </kbd>
          ))}
        </div>
      )}
      {notes.length > 0 && (
        <ul className="notes">
          {notes.map((n, i) => (
            <li key={i}>
              <Visible text={String(n)} />
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
