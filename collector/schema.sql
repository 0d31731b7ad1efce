-- The line's records: one row per run, its tests and its notices, and the record as the station
-- wrote it. Versioned: each block below runs once, in order, and notes its version in
-- schema_version; a later version adds a block and never edits an applied one. Safe to apply
-- again, and from two sessions at once (they take turns).
--   psql -v ON_ERROR_STOP=1 -f schema.sql
BEGIN;
SELECT pg_advisory_xact_lock(726175);

CREATE TABLE IF NOT EXISTS schema_version (
    version integer PRIMARY KEY,
    applied_at timestamptz NOT NULL DEFAULT now()
);

DO $migration$
BEGIN
IF NOT EXISTS (SELECT 1 FROM schema_version WHERE version = 1) THEN

    CREATE TABLE runs (
        run_id uuid PRIMARY KEY,
        station text NOT NULL,          -- station.name (v1: the computer's name)
        line text NOT NULL DEFAULT '',  -- station.line (v1: empty)
        computer text NOT NULL DEFAULT '',
        serial text NOT NULL,
        unit_state text,
        kind text NOT NULL,
        verdict text NOT NULL,
        started_at timestamptz NOT NULL,
        ended_at timestamptz,
        day date NOT NULL,              -- the start's date as the station's clock showed it
        tool_version text,
        tool_commit text,
        plan_sha256 text,
        format_version integer NOT NULL,
        id_from_content boolean NOT NULL DEFAULT false, -- v1: no runId, one derived from the bytes
        loaded_at timestamptz NOT NULL DEFAULT now()
    );
    CREATE INDEX runs_serial ON runs (serial, started_at, run_id);
    CREATE INDEX runs_first_pass ON runs (day, station, line, serial, started_at, run_id)
        INCLUDE (verdict);

    CREATE TABLE run_records (
        run_id uuid PRIMARY KEY REFERENCES runs ON DELETE CASCADE,
        record jsonb NOT NULL
    );

    CREATE TABLE tests (
        run_id uuid NOT NULL REFERENCES runs ON DELETE CASCADE,
        position integer NOT NULL,      -- its place in the record, from 0
        row_index integer,              -- its row in the station's plan table
        name text NOT NULL,
        mode text,
        command text,
        judge_method text,
        outcome text NOT NULL,
        reason text,
        operator_judgement text,
        started_at timestamptz,
        ended_at timestamptz,
        duration_ms bigint,
        failing_line text,
        line_count bigint,
        PRIMARY KEY (run_id, position)
    );
    CREATE INDEX tests_failed ON tests (run_id) WHERE outcome = 'failed';

    CREATE TABLE notices (
        run_id uuid NOT NULL REFERENCES runs ON DELETE CASCADE,
        position integer NOT NULL,
        at timestamptz,
        text text NOT NULL,
        failure boolean NOT NULL,
        PRIMARY KEY (run_id, position)
    );

    -- Every run of a serial, oldest first, numbered across all stations.
    CREATE VIEW unit_history AS
    SELECT serial,
           row_number() OVER (PARTITION BY serial ORDER BY started_at, run_id) AS attempt,
           started_at, ended_at, station, line, kind, verdict,
           (SELECT string_agg(t.name, '; ' ORDER BY t.position) FROM tests t
             WHERE t.run_id = r.run_id AND t.outcome = 'failed') AS failed_tests,
           run_id
      FROM runs r
     WHERE serial <> '';

    -- Per station, line and day: the units tested there, and those whose first run there passed.
    CREATE VIEW first_pass_yield AS
    SELECT station, line, day,
           count(*) AS units_tested,
           count(*) FILTER (WHERE first_passed) AS units_passed_first,
           round(count(*) FILTER (WHERE first_passed)::numeric / count(*), 4) AS yield
      FROM (SELECT DISTINCT ON (day, station, line, serial)
                   station, line, day, serial, verdict = 'passed' AS first_passed
              FROM runs
             WHERE serial <> ''
             ORDER BY day, station, line, serial, started_at, run_id) AS firsts
     GROUP BY station, line, day;

    -- Per day, test and reason: the failures, and their share of the day's failures (a Pareto).
    CREATE VIEW test_failures AS
    SELECT r.day, t.name AS test_name, coalesce(t.reason, '') AS reason,
           count(*) AS failures,
           round(count(*)::numeric / sum(count(*)) OVER (PARTITION BY r.day), 4) AS share
      FROM tests t JOIN runs r USING (run_id)
     WHERE t.outcome = 'failed'
     GROUP BY r.day, t.name, coalesce(t.reason, '');

    INSERT INTO schema_version (version) VALUES (1);
END IF;
END
$migration$;

COMMIT;
