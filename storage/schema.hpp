// The schema: version 1's batch, executed on a new file, and version 2's daily roll-up of the
// usage rows, added on a new file and on a version-1 file alike.
#pragma once

#include <string_view>

namespace zz::storage {

// Exactly as stored in sqlite_master; no IF NOT EXISTS, so a version-0 file that already has
// one of these objects fails the migration instead of being half-adopted.
inline constexpr std::string_view kSchemaV1 = R"SQL(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL
);
CREATE TABLE messages (
  id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL, role TEXT NOT NULL, json TEXT NOT NULL, created_at TEXT NOT NULL
);
CREATE INDEX messages_session ON messages(session_id, seq);
CREATE TABLE tool_calls (
  id TEXT PRIMARY KEY, session_id TEXT NOT NULL, run_id TEXT NOT NULL, tool TEXT NOT NULL, args TEXT NOT NULL,
  risk TEXT, decision TEXT NOT NULL, decided_by TEXT, duration_ms INTEGER, result_summary TEXT, is_error INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE usage_events (
  id TEXT PRIMARY KEY, ts TEXT NOT NULL, ts_ms INTEGER NOT NULL, session_id TEXT NOT NULL, run_id TEXT NOT NULL,
  message_id TEXT, provider TEXT NOT NULL, model_requested TEXT NOT NULL, model_actual TEXT NOT NULL,
  input_tokens INTEGER NOT NULL, cached_input_tokens INTEGER NOT NULL, cache_write_5m_tokens INTEGER NOT NULL,
  cache_write_1h_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, reasoning_tokens INTEGER NOT NULL,
  image_count INTEGER NOT NULL, cost_usd REAL, cost_source TEXT NOT NULL, fallback_reason TEXT
);
CREATE INDEX usage_ts ON usage_events(ts_ms);
CREATE INDEX usage_session ON usage_events(session_id);
CREATE INDEX usage_run ON usage_events(run_id);
CREATE TABLE price_catalog (key TEXT PRIMARY KEY, json TEXT NOT NULL, fetched_at TEXT NOT NULL);
CREATE TABLE settings (key TEXT PRIMARY KEY, json TEXT NOT NULL);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, run_id TEXT, kind TEXT NOT NULL, tool TEXT, detail TEXT NOT NULL
);
)SQL";

// Version 2: one row per UTC day and provider holding the sums the totals read, so a month's
// totals add about thirty rows per provider instead of every usage row. The day is ts_ms
// floor-divided by 86,400,000 (day 0 is 1970-01-01), so it agrees with the ts_ms bounds of a
// filter to the millisecond. Triggers keep it in step with every insert, replacement, update and
// delete of usage_events in the writer's own statement, whichever program writes: a file opened
// by a version-1 program keeps a right roll-up. The INSERT below fills it from the rows already
// there. A replaced row (INSERT OR REPLACE) is taken out by the BEFORE INSERT trigger, since the
// replacement's own delete fires no trigger while recursive triggers are off, SQLite's default,
// which neither this program nor version 1 changes.
//
// usage_days_change is a view that holds no rows: inserting a signed row into it adds that row
// to its day (sign 1) or takes it out (sign -1), the one place that does the arithmetic. Only
// + and - are used, which never fail (an integer overflow becomes a REAL), so the roll-up can
// never make a usage write fail; a day left without rows is deleted.
inline constexpr std::string_view kSchemaV2 = R"SQL(
CREATE TABLE usage_days (
  day INTEGER NOT NULL, provider TEXT NOT NULL, calls INTEGER, input_tokens INTEGER,
  cached_input_tokens INTEGER, cache_write_tokens INTEGER, output_tokens INTEGER,
  reasoning_tokens INTEGER, cost_usd REAL, estimated_calls INTEGER, unknown_cost_calls INTEGER,
  PRIMARY KEY (day, provider)
) WITHOUT ROWID;
INSERT INTO usage_days
  SELECT ts_ms / 86400000 - (ts_ms % 86400000 < 0) AS d, provider, COUNT(*), SUM(input_tokens),
    SUM(cached_input_tokens), SUM(cache_write_5m_tokens + cache_write_1h_tokens),
    SUM(output_tokens), SUM(reasoning_tokens), COALESCE(SUM(cost_usd), 0.0),
    SUM(CASE WHEN cost_source IN ('computed','estimated') THEN 1 ELSE 0 END),
    SUM(CASE WHEN cost_usd IS NULL THEN 1 ELSE 0 END)
  FROM usage_events GROUP BY d, provider;
CREATE VIEW usage_days_change (sign, ts_ms, provider, input_tokens, cached_input_tokens,
  cache_write_tokens, output_tokens, reasoning_tokens, cost_usd, cost_source) AS
  SELECT 0, 0, '', 0, 0, 0, 0, 0, 0.0, '' WHERE 0;
CREATE TRIGGER usage_days_apply INSTEAD OF INSERT ON usage_days_change BEGIN
  INSERT INTO usage_days VALUES (
    NEW.ts_ms / 86400000 - (NEW.ts_ms % 86400000 < 0), NEW.provider, NEW.sign,
    NEW.sign * NEW.input_tokens, NEW.sign * NEW.cached_input_tokens,
    NEW.sign * NEW.cache_write_tokens, NEW.sign * NEW.output_tokens,
    NEW.sign * NEW.reasoning_tokens, NEW.sign * COALESCE(NEW.cost_usd, 0.0),
    NEW.sign * (CASE WHEN NEW.cost_source IN ('computed','estimated') THEN 1 ELSE 0 END),
    NEW.sign * (CASE WHEN NEW.cost_usd IS NULL THEN 1 ELSE 0 END))
  ON CONFLICT (day, provider) DO UPDATE SET calls = calls + excluded.calls,
    input_tokens = input_tokens + excluded.input_tokens,
    cached_input_tokens = cached_input_tokens + excluded.cached_input_tokens,
    cache_write_tokens = cache_write_tokens + excluded.cache_write_tokens,
    output_tokens = output_tokens + excluded.output_tokens,
    reasoning_tokens = reasoning_tokens + excluded.reasoning_tokens,
    cost_usd = cost_usd + excluded.cost_usd,
    estimated_calls = estimated_calls + excluded.estimated_calls,
    unknown_cost_calls = unknown_cost_calls + excluded.unknown_cost_calls;
  DELETE FROM usage_days WHERE day = NEW.ts_ms / 86400000 - (NEW.ts_ms % 86400000 < 0)
    AND provider = NEW.provider AND calls = 0;
END;
CREATE TRIGGER usage_days_insert AFTER INSERT ON usage_events BEGIN
  INSERT INTO usage_days_change VALUES (1, NEW.ts_ms, NEW.provider, NEW.input_tokens,
    NEW.cached_input_tokens, NEW.cache_write_5m_tokens + NEW.cache_write_1h_tokens,
    NEW.output_tokens, NEW.reasoning_tokens, NEW.cost_usd, NEW.cost_source);
END;
CREATE TRIGGER usage_days_replace BEFORE INSERT ON usage_events BEGIN
  INSERT INTO usage_days_change SELECT -1, ts_ms, provider, input_tokens, cached_input_tokens,
    cache_write_5m_tokens + cache_write_1h_tokens, output_tokens, reasoning_tokens, cost_usd,
    cost_source FROM usage_events WHERE id = NEW.id;
END;
CREATE TRIGGER usage_days_update AFTER UPDATE OF ts_ms, provider, input_tokens,
  cached_input_tokens, cache_write_5m_tokens, cache_write_1h_tokens, output_tokens,
  reasoning_tokens, cost_usd, cost_source ON usage_events BEGIN
  INSERT INTO usage_days_change VALUES (-1, OLD.ts_ms, OLD.provider, OLD.input_tokens,
    OLD.cached_input_tokens, OLD.cache_write_5m_tokens + OLD.cache_write_1h_tokens,
    OLD.output_tokens, OLD.reasoning_tokens, OLD.cost_usd, OLD.cost_source);
  INSERT INTO usage_days_change VALUES (1, NEW.ts_ms, NEW.provider, NEW.input_tokens,
    NEW.cached_input_tokens, NEW.cache_write_5m_tokens + NEW.cache_write_1h_tokens,
    NEW.output_tokens, NEW.reasoning_tokens, NEW.cost_usd, NEW.cost_source);
END;
CREATE TRIGGER usage_days_delete AFTER DELETE ON usage_events BEGIN
  INSERT INTO usage_days_change VALUES (-1, OLD.ts_ms, OLD.provider, OLD.input_tokens,
    OLD.cached_input_tokens, OLD.cache_write_5m_tokens + OLD.cache_write_1h_tokens,
    OLD.output_tokens, OLD.reasoning_tokens, OLD.cost_usd, OLD.cost_source);
END;
)SQL";

}  // namespace zz::storage
