// The table's shape, for the page's unit tests that read it too.
export interface HostileCase {
  name: string;
  text: string;
  mark: string;
  typed?: string;
  json?: string;
}
export const HOSTILE_CASES: readonly HostileCase[];
