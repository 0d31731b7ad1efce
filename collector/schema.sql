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

IF NOT EXISTS (SELECT 1 FROM schema_version WHERE version = 2) THEN

    -- A run's tests, notices and record are written by the same statement as the run, so the
    -- foreign keys checked nothing the collector does not already ensure, at a third of the
    -- cost of a load. Deleting runs still takes their rows with them (the triggers below).
    ALTER TABLE tests DROP CONSTRAINT IF EXISTS tests_run_id_fkey;
    ALTER TABLE notices DROP CONSTRAINT IF EXISTS notices_run_id_fkey;
    ALTER TABLE run_records DROP CONSTRAINT IF EXISTS run_records_run_id_fkey;

    -- Where the server has it, the records are compressed with LZ4, several times cheaper than
    -- the default for about the same size.
    IF EXISTS (SELECT 1 FROM pg_settings
                WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
        ALTER TABLE run_records ALTER COLUMN record SET COMPRESSION lz4;
    END IF;

    -- The first run of each unit at each station, line and day, kept up to date by the
    -- triggers below however the runs arrive (late, out of order, deleted), so that
    -- first_pass_yield reads one row a unit instead of sorting every run.
    CREATE TABLE first_runs (
        day date NOT NULL,
        station text NOT NULL,
        line text NOT NULL,
        serial text NOT NULL,
        started_at timestamptz NOT NULL,
        run_id uuid NOT NULL,
        passed boolean NOT NULL,
        PRIMARY KEY (day, station, line, serial)
    );
    INSERT INTO first_runs (day, station, line, serial, started_at, run_id, passed)
    SELECT DISTINCT ON (day, station, line, serial)
           day, station, line, serial, started_at, run_id, verdict = 'passed'
      FROM runs
     WHERE serial <> ''
     ORDER BY day, station, line, serial, started_at, run_id;
    DROP INDEX IF EXISTS runs_first_pass;

    -- New runs: each becomes its unit's first where it started before the one noted (one
    -- statement for all the runs of a load, in key order so that two loads never deadlock).
    CREATE FUNCTION note_first_runs() RETURNS trigger LANGUAGE plpgsql AS $function$
    BEGIN
        INSERT INTO first_runs AS f (day, station, line, serial, started_at, run_id, passed)
        SELECT DISTINCT ON (day, station, line, serial)
               day, station, line, serial, started_at, run_id, verdict = 'passed'
          FROM added
         WHERE serial <> ''
         ORDER BY day, station, line, serial, started_at, run_id
        ON CONFLICT (day, station, line, serial) DO UPDATE
           SET started_at = excluded.started_at, run_id = excluded.run_id,
               passed = excluded.passed
         WHERE (excluded.started_at, excluded.run_id) < (f.started_at, f.run_id);
        RETURN NULL;
    END
    $function$;
    CREATE TRIGGER runs_note_first_runs AFTER INSERT ON runs
        REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION note_first_runs();

    -- The first runs of the given units (day, station, line and serial, element by element),
    -- found again among the runs as they are now.
    CREATE FUNCTION refind_first_runs(days date[], stations text[], lines text[], serials text[])
    RETURNS void LANGUAGE sql AS $function$
        DELETE FROM first_runs
         WHERE (day, station, line, serial) IN (SELECT * FROM unnest(days, stations, lines, serials));
        INSERT INTO first_runs (day, station, line, serial, started_at, run_id, passed)
        SELECT DISTINCT ON (day, station, line, serial)
               day, station, line, serial, started_at, run_id, verdict = 'passed'
          FROM runs
         WHERE serial <> ''
           AND (day, station, line, serial) IN (SELECT * FROM unnest(days, stations, lines, serials))
         ORDER BY day, station, line, serial, started_at, run_id;
    $function$;

    -- Deleted runs take their rows with them; deleted or changed runs have the first runs of
    -- their units found again.
    CREATE FUNCTION forget_deleted_runs() RETURNS trigger LANGUAGE plpgsql AS $function$
    BEGIN
        DELETE FROM tests WHERE run_id IN (SELECT run_id FROM removed);
        DELETE FROM notices WHERE run_id IN (SELECT run_id FROM removed);
        DELETE FROM run_records WHERE run_id IN (SELECT run_id FROM removed);
        PERFORM refind_first_runs(array_agg(day), array_agg(station), array_agg(line),
                                  array_agg(serial))
           FROM (SELECT DISTINCT day, station, line, serial FROM removed) AS units;
        RETURN NULL;
    END
    $function$;
    CREATE TRIGGER runs_forget_deleted AFTER DELETE ON runs
        REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION forget_deleted_runs();

    CREATE FUNCTION recount_changed_runs() RETURNS trigger LANGUAGE plpgsql AS $function$
    BEGIN
        PERFORM refind_first_runs(array_agg(day), array_agg(station), array_agg(line),
                                  array_agg(serial))
           FROM (SELECT day, station, line, serial FROM removed
                 UNION SELECT day, station, line, serial FROM changed) AS units;
        RETURN NULL;
    END
    $function$;
    CREATE TRIGGER runs_recount_changed AFTER UPDATE ON runs
        REFERENCING OLD TABLE AS removed NEW TABLE AS changed
        FOR EACH STATEMENT EXECUTE FUNCTION recount_changed_runs();

    CREATE FUNCTION forget_all_runs() RETURNS trigger LANGUAGE plpgsql AS $function$
    BEGIN
        TRUNCATE tests, notices, run_records, first_runs, first_pass_days;
        RETURN NULL;
    END
    $function$;
    CREATE TRIGGER runs_forget_truncated AFTER TRUNCATE ON runs
        FOR EACH STATEMENT EXECUTE FUNCTION forget_all_runs();

    -- The counts of first_runs per station, line and day, kept by the triggers below: what
    -- first_pass_yield reads, one row a station and day however many units it tested. Each
    -- change adds to or takes from the counts, in key order, after first_runs' own rows (also
    -- in key order), so that two loads at once wait for each other but never deadlock.
    CREATE TABLE first_pass_days (
        day date NOT NULL,
        station text NOT NULL,
        line text NOT NULL,
        units_tested bigint NOT NULL,
        units_passed_first bigint NOT NULL,
        PRIMARY KEY (day, station, line)
    );
    INSERT INTO first_pass_days
    SELECT day, station, line, count(*), count(*) FILTER (WHERE passed)
      FROM first_runs GROUP BY day, station, line;

    -- Adds to the counts of the given station, line and day (element by element; a change may
    -- take away), dropping those that reach no unit.
    CREATE FUNCTION add_to_first_pass_days(days date[], stations text[], lines text[],
                                           units bigint[], passed bigint[])
    RETURNS void LANGUAGE sql AS $function$
        INSERT INTO first_pass_days AS d
        SELECT * FROM unnest(days, stations, lines, units, passed)
         ORDER BY 1, 2, 3
        ON CONFLICT (day, station, line) DO UPDATE
           SET units_tested = d.units_tested + excluded.units_tested,
               units_passed_first = d.units_passed_first + excluded.units_passed_first;
        DELETE FROM first_pass_days
         WHERE units_tested = 0
           AND (day, station, line) IN (SELECT * FROM unnest(days, stations, lines));
    $function$;

    CREATE FUNCTION count_first_runs_added() RETURNS trigger LANGUAGE plpgsql AS $function$
    BEGIN
        PERFORM add_to_first_pass_days(array_agg(day), array_agg(station), array_agg(line),
                                       array_agg(units), array_agg(passed))
           FROM (SELECT day, station, line, count(*) AS units,
                        count(*) FILTER (WHERE passed) AS passed
                   FROM added GROUP BY day, station, line) AS counts;
        RETURN NULL;
    END
    $function$;
    CREATE TRIGGER first_runs_count_added AFTER INSERT ON first_runs
        REFERENCING NEW TABLE AS added FOR EACH STATEMENT
        EXECUTE FUNCTION count_first_runs_added();

    CREATE FUNCTION count_first_runs_changed() RETURNS trigger LANGUAGE plpgsql AS $function$
    BEGIN
        PERFORM add_to_first_pass_days(array_agg(day), array_agg(station), array_agg(line),
                                       array_agg(units), array_agg(passed))
           FROM (SELECT day, station, line, sum(units)::bigint AS units,
                        sum(passed)::bigint AS passed
                   FROM (SELECT day, station, line, 1 AS units, passed::integer AS passed
                           FROM changed
                         UNION ALL
                         SELECT day, station, line, -1, -passed::integer FROM removed) AS delta
                  GROUP BY day, station, line) AS counts;
        RETURN NULL;
    END
    $function$;
    CREATE TRIGGER first_runs_count_changed AFTER UPDATE ON first_runs
        REFERENCING OLD TABLE AS removed NEW TABLE AS changed FOR EACH STATEMENT
        EXECUTE FUNCTION count_first_runs_changed();

    CREATE FUNCTION count_first_runs_removed() RETURNS trigger LANGUAGE plpgsql AS $function$
    BEGIN
        PERFORM add_to_first_pass_days(array_agg(day), array_agg(station), array_agg(line),
                                       array_agg(units), array_agg(passed))
           FROM (SELECT day, station, line, -count(*) AS units,
                        -count(*) FILTER (WHERE passed) AS passed
                   FROM removed GROUP BY day, station, line) AS counts;
        RETURN NULL;
    END
    $function$;
    CREATE TRIGGER first_runs_count_removed AFTER DELETE ON first_runs
        REFERENCING OLD TABLE AS removed FOR EACH STATEMENT
        EXECUTE FUNCTION count_first_runs_removed();

    -- Per station, line and day: the units tested there, and those whose first run there passed.
    CREATE OR REPLACE VIEW first_pass_yield AS
    SELECT station, line, day, units_tested, units_passed_first,
           round(units_passed_first::numeric / units_tested, 4) AS yield
      FROM first_pass_days;

    INSERT INTO schema_version (version) VALUES (2);
END IF;
END
$migration$;

COMMIT;
