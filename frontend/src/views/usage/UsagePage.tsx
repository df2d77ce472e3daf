// The Usage tab: the daily costs of the last 30 days as the native side summed them, as a bar
// chart scaled to the dearest day and as a table.
import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { formatUsd } from "../../lib/format";
import type { DailyCost } from "../../lib/types";

const DAYS = 30;
// A chart whose days all cost nothing still divides by something.
const MIN_PEAK = 0.0001;

const cost = (d: DailyCost) => (Number.isFinite(d.cost_usd) ? d.cost_usd : 0);

// The height of each day's bar in percent of the chart, the dearest day at 100.
export function barHeights(days: readonly DailyCost[]): number[] {
  const peak = Math.max(MIN_PEAK, ...days.map(cost));
  return days.map((d) => (cost(d) / peak) * 100);
}

// The heading while the costs are being read: no figure is shown before one has been read.
export const LOADING_HEADING = "Last 30 days · loading…";

export function UsagePage() {
  const [days, setDays] = useState<DailyCost[]>([]);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let live = true;
    const done = (list: DailyCost[]) => {
      if (!live) return;
      setDays(list);
      setLoading(false);
    };
    api.dailyCosts(DAYS).then(
      (list) => done(Array.isArray(list) ? list : []),
      () => done([]),
    );
    return () => {
      live = false;
    };
  }, []);

  const total = days.reduce((sum, d) => sum + cost(d), 0);
  const heights = barHeights(days);
  return (
    <div className="page usage" aria-busy={loading}>
      <h2>{loading ? LOADING_HEADING : `Last 30 days · ${formatUsd(total)}`}</h2>
      <div className="bars" role="img" aria-label="Daily spend, last 30 days">
        {days.map((d, i) => (
          <div
            key={d.day}
            className="bar"
            title={`${d.day}: ${formatUsd(d.cost_usd)} (${d.calls} calls)`}
          >
            <div className="bar-fill" style={{ height: `${heights[i]}%` }} />
          </div>
        ))}
      </div>
      <table>
        <thead>
          <tr>
            <th>Day (UTC)</th>
            <th>Calls</th>
            <th>Cost</th>
          </tr>
        </thead>
        <tbody>
          {[...days].reverse().map((d) => (
            <tr key={d.day}>
              <td>{d.day}</td>
              <td>{d.calls}</td>
              <td>{formatUsd(d.cost_usd)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
