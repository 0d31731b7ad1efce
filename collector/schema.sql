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

IF NOT EXISTS (SELECT 1 FROM schema_version WHERE version = 3) THEN

    -- Version 3: the line's history for years. Runs, tests and records are partitioned by the
    -- month of the run's day, so that a question about a day reaches that day's rows only and a
    -- month leaves as one partition; the database checks what the records may hold (foreign keys
    -- and the values of the record format); a run is kept once, its record as the station sent
    -- it (text: what is downloaded, never parsed again); the window's notices are read from the
    -- record and no longer kept as rows.

    -- Runs of version 2 that break the rules below are not lost silently: the step stops and
    -- says which, for the owner to correct or delete them.
    DECLARE
        bad text;
    BEGIN
        SELECT format('run %s: %s', run_id, what) INTO bad
          FROM (SELECT run_id, CASE
                       WHEN kind NOT IN ('full', 'selected', 'manual') THEN format('kind %L', kind)
                       WHEN verdict NOT IN ('passed', 'failed', 'manual-pending', 'aborted')
                           THEN format('verdict %L', verdict)
                       WHEN octet_length(serial) > 256 THEN 'a serial over 256 bytes'
                       WHEN octet_length(station) > 256 OR octet_length(line) > 256
                            OR octet_length(computer) > 256 THEN 'a name over 256 bytes'
                       END AS what
                  FROM runs) AS checked
         WHERE what IS NOT NULL LIMIT 1;
        IF bad IS NULL THEN
            SELECT format('run %s, test %s: %s', run_id, position, what) INTO bad
              FROM (SELECT run_id, position, CASE
                           WHEN outcome NOT IN ('passed', 'failed', 'left-for-manual', 'not-run',
                                                'interrupted') THEN format('outcome %L', outcome)
                           WHEN reason NOT IN ('ng-line', 'timeout', 'disconnected', 'adb-error',
                                               'push-failed', 'agent-failed', 'unknown-mode',
                                               'operator-rejected') THEN format('reason %L', reason)
                           WHEN operator_judgement NOT IN ('ok', 'rejected')
                               THEN format('operator judgement %L', operator_judgement)
                           WHEN octet_length(name) > 512 THEN 'a name over 512 bytes'
                           END AS what
                      FROM tests) AS checked
             WHERE what IS NOT NULL LIMIT 1;
        END IF;
        IF bad IS NOT NULL THEN
            RAISE EXCEPTION 'version 3 cannot be applied: % breaks its rules (correct or delete such rows, then apply it again)', bad;
        END IF;
    END;

    -- What version 2 had, set aside to be copied and dropped.
    DROP VIEW unit_history, first_pass_yield, test_failures;
    ALTER TABLE runs RENAME TO runs_v2;
    ALTER TABLE tests RENAME TO tests_v2;
    ALTER TABLE run_records RENAME TO run_records_v2;
    ALTER INDEX runs_pkey RENAME TO runs_v2_pkey;
    ALTER INDEX tests_pkey RENAME TO tests_v2_pkey;
    ALTER INDEX run_records_pkey RENAME TO run_records_v2_pkey;
    DROP INDEX runs_serial, tests_failed;

    -- Every run id ever loaded, with the digest of the record it came with: a run is loaded
    -- once however often it is sent, a resend with other content is told apart, and both hold
    -- after the run's month has been pruned.
    CREATE TABLE run_ids (
        run_id uuid PRIMARY KEY,
        day date NOT NULL,
        sha256 bytea,                   -- of the record's bytes; NULL: loaded before version 3
        loaded_at timestamptz NOT NULL DEFAULT now()
    );

    CREATE TABLE runs (
        run_id uuid NOT NULL,
        station text NOT NULL CONSTRAINT runs_station_length CHECK (octet_length(station) <= 256),
        line text NOT NULL DEFAULT '' CONSTRAINT runs_line_length CHECK (octet_length(line) <= 256),
        computer text NOT NULL DEFAULT ''
            CONSTRAINT runs_computer_length CHECK (octet_length(computer) <= 256),
        serial text NOT NULL CONSTRAINT runs_serial_length CHECK (octet_length(serial) <= 256),
        unit_state text,
        kind text NOT NULL CONSTRAINT runs_kind_known CHECK (kind IN ('full', 'selected', 'manual')),
        verdict text NOT NULL CONSTRAINT runs_verdict_known
            CHECK (verdict IN ('passed', 'failed', 'manual-pending', 'aborted')),
        started_at timestamptz NOT NULL,
        ended_at timestamptz,
        day date NOT NULL,
        tool_version text,
        tool_commit text,
        plan_sha256 text,
        format_version integer NOT NULL CONSTRAINT runs_format_version_known
            CHECK (format_version IN (1, 2)),
        id_from_content boolean NOT NULL DEFAULT false,
        loaded_at timestamptz NOT NULL DEFAULT now(),
        PRIMARY KEY (run_id, day)
    ) PARTITION BY RANGE (day);
    -- A unit's runs in order; a day's (or a station's day's) first runs of each unit.
    CREATE INDEX runs_serial ON runs (serial, started_at, run_id);
    CREATE INDEX runs_first_pass ON runs (day, station, line, serial, started_at, run_id)
        INCLUDE (verdict);

    CREATE TABLE tests (
        run_id uuid NOT NULL,
        day date NOT NULL,              -- its run's
        position integer NOT NULL,
        row_index integer,
        name text NOT NULL CONSTRAINT tests_name_length CHECK (octet_length(name) <= 512),
        mode text,
        command text,
        judge_method text,
        outcome text NOT NULL CONSTRAINT tests_outcome_known
            CHECK (outcome IN ('passed', 'failed', 'left-for-manual', 'not-run', 'interrupted')),
        reason text CONSTRAINT tests_reason_known
            CHECK (reason IN ('ng-line', 'timeout', 'disconnected', 'adb-error', 'push-failed',
                              'agent-failed', 'unknown-mode', 'operator-rejected')),
        operator_judgement text CONSTRAINT tests_operator_judgement_known
            CHECK (operator_judgement IN ('ok', 'rejected')),
        started_at timestamptz,
        ended_at timestamptz,
        duration_ms bigint,
        failing_line text,
        line_count bigint,
        PRIMARY KEY (run_id, day, position),
        FOREIGN KEY (run_id, day) REFERENCES runs ON DELETE CASCADE
    ) PARTITION BY RANGE (day);
    -- A day's failures by test and reason.
    CREATE INDEX tests_failed ON tests (day, name, reason) WHERE outcome = 'failed';

    CREATE TABLE run_records (
        run_id uuid NOT NULL,
        day date NOT NULL,
        record text NOT NULL,           -- the file's bytes (JSON, checked by the collector)
        PRIMARY KEY (run_id, day),
        FOREIGN KEY (run_id, day) REFERENCES runs ON DELETE CASCADE
    ) PARTITION BY RANGE (day);

    -- The months that have partitions, and the first month still kept (after a prune).
    CREATE TABLE months (
        month date PRIMARY KEY CHECK (month = date_trunc('month', month)::date)
    );
    CREATE TABLE retention (
        only_row boolean PRIMARY KEY DEFAULT true CHECK (only_row),
        kept_from date                  -- the first month not pruned; NULL: nothing pruned
    );
    INSERT INTO retention DEFAULT VALUES;

    -- What the views answer for pruned months: per station, line and day, and per day, test and
    -- reason. A day is either here or in the runs, never both.
    CREATE TABLE daily_yield (
        day date NOT NULL,
        station text NOT NULL,
        line text NOT NULL,
        runs bigint NOT NULL,
        units_tested bigint NOT NULL,
        units_passed_first bigint NOT NULL,
        units_passed bigint NOT NULL,
        PRIMARY KEY (day, station, line)
    );
    CREATE TABLE daily_failures (
        day date NOT NULL,
        test_name text NOT NULL,
        reason text NOT NULL,           -- '' for none
        failures bigint NOT NULL,
        PRIMARY KEY (day, test_name, reason)
    );

    -- The files the collector refused or found in conflict with a run loaded before.
    CREATE TABLE refused_files (
        at timestamptz NOT NULL DEFAULT now(),
        kind text NOT NULL CHECK (kind IN ('rejected', 'conflict')),
        file text NOT NULL,             -- its name in rejected/ or conflicts/
        run_id uuid,                    -- a conflict's run
        why text NOT NULL
    );
    CREATE INDEX refused_files_at ON refused_files (at);

    -- The partitions of `month` (any day of it) for runs, tests and records, made unless there;
    -- false for a month outside what the line keeps (before 2000, more than a year ahead of the
    -- database's date, or pruned). The collector's role may call it without owning the tables.
    CREATE FUNCTION make_month(any_day date) RETURNS boolean
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $function$
    DECLARE
        first_day date := date_trunc('month', any_day)::date;
        next_first date := (first_day + interval '1 month')::date;
        suffix text := to_char(first_day, 'YYYY_MM');
        kept date;
    BEGIN
        IF first_day IS NULL OR first_day < date '2000-01-01'
           OR first_day > (current_date + interval '1 year')::date THEN
            RETURN false;
        END IF;
        IF EXISTS (SELECT 1 FROM months WHERE month = first_day) THEN
            RETURN true;
        END IF;
        PERFORM pg_advisory_xact_lock(726176);
        SELECT kept_from INTO kept FROM retention;
        IF kept IS NOT NULL AND first_day < kept THEN
            RETURN false;
        END IF;
        IF NOT EXISTS (SELECT 1 FROM months WHERE month = first_day) THEN
            EXECUTE format('CREATE TABLE runs_%s PARTITION OF runs FOR VALUES FROM (%L) TO (%L)',
                           suffix, first_day, next_first);
            EXECUTE format('CREATE TABLE tests_%s PARTITION OF tests FOR VALUES FROM (%L) TO (%L)',
                           suffix, first_day, next_first);
            EXECUTE format('CREATE TABLE run_records_%s PARTITION OF run_records '
                           'FOR VALUES FROM (%L) TO (%L)', suffix, first_day, next_first);
            -- Where the server has it, records are compressed with LZ4, several times cheaper
            -- than the default for about the same size.
            IF EXISTS (SELECT 1 FROM pg_settings
                        WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
                EXECUTE format('ALTER TABLE run_records_%s ALTER COLUMN record SET COMPRESSION lz4',
                               suffix);
            END IF;
            INSERT INTO months VALUES (first_day);
        END IF;
        RETURN true;
    END
    $function$;

    -- The version 2 rows, into partitions for each of their months.
    PERFORM make_month(m) FROM (SELECT DISTINCT date_trunc('month', day)::date AS m FROM runs_v2) AS ms;
    INSERT INTO run_ids (run_id, day, sha256, loaded_at)
    SELECT run_id, day, NULL, loaded_at FROM runs_v2;
    INSERT INTO runs (run_id, station, line, computer, serial, unit_state, kind, verdict,
                      started_at, ended_at, day, tool_version, tool_commit, plan_sha256,
                      format_version, id_from_content, loaded_at)
    SELECT run_id, station, line, computer, serial, unit_state, kind, verdict, started_at,
           ended_at, day, tool_version, tool_commit, plan_sha256, format_version,
           id_from_content, loaded_at
      FROM runs_v2;
    INSERT INTO tests (run_id, day, position, row_index, name, mode, command, judge_method,
                       outcome, reason, operator_judgement, started_at, ended_at, duration_ms,
                       failing_line, line_count)
    SELECT t.run_id, r.day, t.position, t.row_index, t.name, t.mode, t.command, t.judge_method,
           t.outcome, t.reason, t.operator_judgement, t.started_at, t.ended_at, t.duration_ms,
           t.failing_line, t.line_count
      FROM tests_v2 t JOIN runs_v2 r USING (run_id);
    INSERT INTO run_records (run_id, day, record)
    SELECT rr.run_id, r.day, rr.record::text FROM run_records_v2 rr JOIN runs_v2 r USING (run_id);

    DROP TABLE runs_v2, tests_v2, run_records_v2, notices, first_runs, first_pass_days CASCADE;
    DROP FUNCTION note_first_runs(), refind_first_runs(date[], text[], text[], text[]),
        forget_deleted_runs(), recount_changed_runs(), forget_all_runs(),
        add_to_first_pass_days(date[], text[], text[], bigint[], bigint[]),
        count_first_runs_added(), count_first_runs_changed(), count_first_runs_removed();

    -- Per station, line and day: the runs, the units tested, those whose first run there passed
    -- and those that passed at last. Over the runs kept, and the roll-ups of pruned months.
    CREATE VIEW station_days AS
    SELECT station, line, day, count(*) AS units_tested,
           count(*) FILTER (WHERE first_passed) AS units_passed_first,
           count(*) FILTER (WHERE passed) AS units_passed, sum(runs)::bigint AS runs
      FROM (SELECT day, station, line, serial, count(*) AS runs,
                   (array_agg(verdict ORDER BY started_at, run_id))[1] = 'passed' AS first_passed,
                   bool_or(verdict = 'passed') AS passed
              FROM runs
             GROUP BY day, station, line, serial) AS units
     WHERE serial <> ''
     GROUP BY station, line, day
    UNION ALL
    SELECT station, line, day, units_tested, units_passed_first, units_passed, runs
      FROM daily_yield;

    -- Every run of a serial, oldest first, numbered across all stations.
    CREATE VIEW unit_history AS
    SELECT serial,
           row_number() OVER (PARTITION BY serial ORDER BY started_at, run_id) AS attempt,
           started_at, ended_at, station, line, kind, verdict,
           (SELECT string_agg(t.name, '; ' ORDER BY t.position) FROM tests t
             WHERE t.run_id = r.run_id AND t.day = r.day AND t.outcome = 'failed') AS failed_tests,
           run_id
      FROM runs r
     WHERE serial <> '';

    -- unit_history of one serial, for a list of serials (a day's, a station's day's):
    --   SELECT h.* FROM (SELECT DISTINCT serial FROM runs WHERE day = '2026-12-16') AS u,
    --                   LATERAL unit_history_of(u.serial) AS h;
    -- A join cannot take its serial into the view's numbering of attempts, so the view would
    -- number every run there is; the function is planned with its serial as a parameter, which
    -- reaches the index (its SET keeps it from being inlined into the join).
    CREATE FUNCTION unit_history_of(wanted text) RETURNS SETOF unit_history
    LANGUAGE sql STABLE SET search_path = public, pg_temp AS $function$
        SELECT * FROM unit_history WHERE serial = wanted
    $function$;

    -- Per station, line and day: the units tested there, and those whose first run there passed.
    CREATE VIEW first_pass_yield AS
    SELECT station, line, day, units_tested, units_passed_first,
           round(units_passed_first::numeric / units_tested, 4) AS yield
      FROM (SELECT station, line, day, count(*) AS units_tested,
                   count(*) FILTER (WHERE first_passed) AS units_passed_first
              FROM (SELECT DISTINCT ON (day, station, line, serial)
                           station, line, day, serial, verdict = 'passed' AS first_passed
                      FROM runs
                     WHERE serial <> ''
                     ORDER BY day, station, line, serial, started_at, run_id) AS firsts
             GROUP BY station, line, day
            UNION ALL
            SELECT station, line, day, units_tested, units_passed_first
              FROM daily_yield) AS days;

    -- Per day, test and reason: the failures, and their share of the day's failures (a Pareto).
    CREATE VIEW test_failures AS
    SELECT day, test_name, reason, failures,
           round(failures::numeric / sum(failures) OVER (PARTITION BY day), 4) AS share
      FROM (SELECT day, name AS test_name, coalesce(reason, '') AS reason, count(*) AS failures
              FROM tests
             WHERE outcome = 'failed'
             GROUP BY day, name, coalesce(reason, '')
            UNION ALL
            SELECT day, test_name, reason, failures FROM daily_failures) AS failed;

    -- Drops the partitions of every month that began more than `keep` months before the current
    -- one, after rolling their days up into daily_yield and daily_failures, in one transaction.
    -- Returns each month dropped and its runs. Run ids stay in run_ids: a record of a pruned
    -- month sent again is still known, never counted twice.
    CREATE FUNCTION prune_months(keep integer) RETURNS TABLE (month date, runs bigint)
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp AS $function$
    #variable_conflict use_column
    DECLARE
        cutoff date;
        m date;
        suffix text;
        n bigint;
    BEGIN
        IF keep IS NULL OR keep < 1 THEN
            RAISE EXCEPTION 'keep at least 1 month (the current one), not %', keep
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        cutoff := (date_trunc('month', current_date) - make_interval(months => keep - 1))::date;
        PERFORM pg_advisory_xact_lock(726176);
        FOR m IN SELECT months.month FROM months WHERE months.month < cutoff ORDER BY 1 LOOP
            suffix := to_char(m, 'YYYY_MM');
            EXECUTE format('SELECT count(*) FROM runs_%s', suffix) INTO n;
            INSERT INTO daily_yield (day, station, line, runs, units_tested, units_passed_first,
                                     units_passed)
            SELECT day, station, line, runs, units_tested, units_passed_first, units_passed
              FROM station_days
             WHERE day >= m AND day < (m + interval '1 month')::date;
            INSERT INTO daily_failures (day, test_name, reason, failures)
            SELECT day, test_name, reason, failures
              FROM test_failures
             WHERE day >= m AND day < (m + interval '1 month')::date;
            EXECUTE format('DROP TABLE tests_%s, run_records_%s', suffix, suffix);
            EXECUTE format('ALTER TABLE runs DETACH PARTITION runs_%s', suffix);
            EXECUTE format('DROP TABLE runs_%s', suffix);
            DELETE FROM months WHERE months.month = m;
            month := m;
            runs := n;
            RETURN NEXT;
        END LOOP;
        UPDATE retention SET kept_from = greatest(kept_from, cutoff)
         WHERE kept_from IS NULL OR kept_from < cutoff;
        -- The refused files' notes of the same months go with them.
        DELETE FROM refused_files WHERE at < cutoff;
    END
    $function$;

    REVOKE ALL ON FUNCTION make_month(date), prune_months(integer) FROM PUBLIC;

    INSERT INTO schema_version (version) VALUES (3);
END IF;

IF NOT EXISTS (SELECT 1 FROM schema_version WHERE version = 4) THEN
    -- Each station's last heartbeat (the STATION.status.json it keeps in the drop folder): one row
    -- a station, the newest by the station's own clock wins. seen_at is the collector's clock when
    -- it loaded that heartbeat: a station is silent when nothing new came for a while, whatever
    -- its own clock says.
    CREATE TABLE station_status (
        station text PRIMARY KEY
            CONSTRAINT station_status_station_length CHECK (octet_length(station) <= 256),
        line text NOT NULL DEFAULT ''
            CONSTRAINT station_status_line_length CHECK (octet_length(line) <= 256),
        computer text NOT NULL DEFAULT ''
            CONSTRAINT station_status_computer_length CHECK (octet_length(computer) <= 256),
        tool_version text,
        tool_commit text,
        plan_sha256 text,
        state text NOT NULL
            CONSTRAINT station_status_state_known CHECK (state IN ('idle', 'running', 'resetting')),
        serial text CONSTRAINT station_status_serial_length CHECK (octet_length(serial) <= 256),
        test text CONSTRAINT station_status_test_length CHECK (octet_length(test) <= 512),
        last_verdict text,
        last_ended_at timestamptz,
        records_waiting integer CONSTRAINT station_status_waiting CHECK (records_waiting >= 0),
        written_at timestamptz NOT NULL, -- by the station's clock
        seen_at timestamptz NOT NULL DEFAULT now(),
        file text NOT NULL
    );

    -- Each collector's own state, one row a drop folder, written as it serves: what waits there,
    -- when it last loaded a record, and when it last looked (a collector that stopped shows).
    CREATE TABLE collector_status (
        drop_folder text PRIMARY KEY,
        host text NOT NULL DEFAULT '',
        files_waiting integer NOT NULL DEFAULT 0,
        last_load_at timestamptz,
        seen_at timestamptz NOT NULL DEFAULT now()
    );

    -- A station's last runs, newest first.
    CREATE INDEX runs_station_started ON runs (station, started_at DESC);

    INSERT INTO schema_version (version) VALUES (4);
END IF;

IF NOT EXISTS (SELECT 1 FROM schema_version WHERE version = 5) THEN
    -- Version 5: a station's name heard from two computers keeps both heartbeats (the board
    -- marks such a name, instead of a row that flips between them), and two plant servers that
    -- serve drop folders of the same path keep a row each.
    ALTER TABLE station_status DROP CONSTRAINT station_status_pkey;
    ALTER TABLE station_status ADD PRIMARY KEY (station, computer);
    ALTER TABLE collector_status DROP CONSTRAINT collector_status_pkey;
    ALTER TABLE collector_status ADD PRIMARY KEY (host, drop_folder);

    -- A unit's history is a handful of index probes: PostgreSQL's JIT, on by default, costs it
    -- seconds once many months are kept (it compiles for the cost estimated over every month).
    ALTER FUNCTION unit_history_of(text) SET jit = off;

    -- A month leaves without a look at the others, and a late record never falls between a
    -- month's roll-up and its drop:
    -- - The tests and records of each month refer to that month's runs (tests_M and
    --   run_records_M to runs_M), not table to table: detaching a month of runs had the
    --   foreign keys check every test and record kept, for seconds a million rows, with the
    --   whole line waiting for it.
    ALTER TABLE tests DROP CONSTRAINT tests_run_id_day_fkey;
    ALTER TABLE run_records DROP CONSTRAINT run_records_run_id_day_fkey;
    DECLARE
        m date;
        suffix text;
    BEGIN
        FOR m IN SELECT month FROM months ORDER BY 1 LOOP
            suffix := to_char(m, 'YYYY_MM');
            EXECUTE format('ALTER TABLE tests_%1$s ADD CONSTRAINT tests_%1$s_run_fkey'
                           ' FOREIGN KEY (run_id, day) REFERENCES runs_%1$s ON DELETE CASCADE',
                           suffix);
            EXECUTE format('ALTER TABLE run_records_%1$s ADD CONSTRAINT run_records_%1$s_run_fkey'
                           ' FOREIGN KEY (run_id, day) REFERENCES runs_%1$s ON DELETE CASCADE',
                           suffix);
        END LOOP;
    END;

    -- - A prune closes a month before it rolls it up, then drops it in steps of their own, each
    --   a short transaction (the prune's functions below, called in turn by the collector):
    --   close_months() advances retention.kept_from past it, so that make_month() refuses it,
    --   and puts a trigger on its partitions that refuses any row a collector still sends to
    --   it (one that took the month for kept before); roll_up_month() counts its days into
    --   closed_yield and closed_failures, which no view reads, while the views still answer
    --   from its rows; detach_month() moves those counts into daily_yield and daily_failures
    --   in the same moment as the partitions leave their tables; drop_month() drops them.
    --   closed_months notes how far each month went: a prune interrupted is finished by the
    --   next one, and no day is counted twice.
    CREATE TABLE closed_months (
        month date PRIMARY KEY,
        runs bigint,                    -- its runs, once rolled up; NULL: not yet
        detached boolean NOT NULL DEFAULT false
    );
    CREATE TABLE closed_yield (LIKE daily_yield INCLUDING ALL);
    CREATE TABLE closed_failures (LIKE daily_failures INCLUDING ALL);

    -- What a row sent to a closed month gets: the reason the collector gives for such a record.
    CREATE FUNCTION refuse_closed_month() RETURNS trigger LANGUAGE plpgsql AS $function$
    BEGIN
        RAISE EXCEPTION USING ERRCODE = 'check_violation',
            MESSAGE = format('its month %s is not kept by the line''s database (it keeps months '
                             'from 2000-01, or from the last prune, to a year ahead of its date)',
                             to_char(NEW.day, 'YYYY-MM'));
    END
    $function$;

    -- The partitions of `month` (any day of it) for runs, tests and records, made unless there;
    -- false for a month outside what the line keeps (before 2000, more than a year ahead of the
    -- database's date, or before retention.kept_from: pruned, or closed by a prune). Made as
    -- tables of their own, then attached: attaching waits for no load and no reader (it takes
    -- SHARE UPDATE EXCLUSIVE on the parent, where creating a partition takes ACCESS EXCLUSIVE
    -- and waits for every statement reading the table, with every statement after it waiting
    -- too). The collector's role may call it without owning the tables.
    CREATE OR REPLACE FUNCTION make_month(any_day date) RETURNS boolean
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp SET lock_timeout = '5s'
    AS $function$
    DECLARE
        first_day date := date_trunc('month', any_day)::date;
        next_first date := (first_day + interval '1 month')::date;
        suffix text := to_char(first_day, 'YYYY_MM');
        kept date;
    BEGIN
        IF first_day IS NULL OR first_day < date '2000-01-01'
           OR first_day > (current_date + interval '1 year')::date THEN
            RETURN false;
        END IF;
        -- A closed month still has its partitions until the prune drops them.
        SELECT kept_from INTO kept FROM retention;
        IF kept IS NOT NULL AND first_day < kept THEN
            RETURN false;
        END IF;
        IF EXISTS (SELECT 1 FROM months WHERE month = first_day) THEN
            RETURN true;
        END IF;
        PERFORM pg_advisory_xact_lock(726176);
        SELECT kept_from INTO kept FROM retention;
        IF kept IS NOT NULL AND first_day < kept THEN
            RETURN false;
        END IF;
        IF NOT EXISTS (SELECT 1 FROM months WHERE month = first_day) THEN
            EXECUTE format('CREATE TABLE runs_%s (LIKE runs INCLUDING ALL)', suffix);
            EXECUTE format('CREATE TABLE tests_%1$s (LIKE tests INCLUDING ALL,'
                           ' CONSTRAINT tests_%1$s_run_fkey FOREIGN KEY (run_id, day)'
                           ' REFERENCES runs_%1$s ON DELETE CASCADE)', suffix);
            EXECUTE format('CREATE TABLE run_records_%1$s (LIKE run_records INCLUDING ALL,'
                           ' CONSTRAINT run_records_%1$s_run_fkey FOREIGN KEY (run_id, day)'
                           ' REFERENCES runs_%1$s ON DELETE CASCADE)', suffix);
            -- Where the server has it, records are compressed with LZ4, several times cheaper
            -- than the default for about the same size.
            IF EXISTS (SELECT 1 FROM pg_settings
                        WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)) THEN
                EXECUTE format('ALTER TABLE run_records_%s ALTER COLUMN record SET COMPRESSION lz4',
                               suffix);
            END IF;
            EXECUTE format('ALTER TABLE runs ATTACH PARTITION runs_%s FOR VALUES FROM (%L) TO (%L)',
                           suffix, first_day, next_first);
            EXECUTE format('ALTER TABLE tests ATTACH PARTITION tests_%s FOR VALUES FROM (%L) TO (%L)',
                           suffix, first_day, next_first);
            EXECUTE format('ALTER TABLE run_records ATTACH PARTITION run_records_%s'
                           ' FOR VALUES FROM (%L) TO (%L)', suffix, first_day, next_first);
            INSERT INTO months VALUES (first_day);
        END IF;
        RETURN true;
    END
    $function$;

    -- The prune's steps. Each waits at most 200 ms for a lock (a reader, a load): a prune never
    -- holds up the line longer, and the collector tries a step again a while later, or leaves
    -- the month closed for the next prune.

    -- Closes every month that began more than `keep` months before the current one: no row can
    -- be added to it from its commit on (a load under way into it ends first). Returns the
    -- months closed and not yet dropped, those of an earlier prune included. The refused
    -- files' notes of the same months go.
    CREATE FUNCTION close_months(keep integer) RETURNS SETOF date
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
    SET lock_timeout = '200ms' AS $function$
    DECLARE
        cutoff date;
        m date;
        suffix text;
        parent text;
    BEGIN
        IF keep IS NULL OR keep < 1 THEN
            RAISE EXCEPTION 'keep at least 1 month (the current one), not %', keep
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        cutoff := (date_trunc('month', current_date) - make_interval(months => keep - 1))::date;
        -- Not while make_month() makes a month.
        PERFORM pg_advisory_xact_lock(726176);
        UPDATE retention SET kept_from = cutoff WHERE kept_from IS NULL OR kept_from < cutoff;
        FOR m IN SELECT months.month FROM months
                  WHERE months.month < cutoff
                    AND months.month NOT IN (SELECT c.month FROM closed_months c)
                  ORDER BY 1 LOOP
            suffix := to_char(m, 'YYYY_MM');
            -- SHARE ROW EXCLUSIVE on the partition: readers go on, loads into it end first.
            FOREACH parent IN ARRAY ARRAY['runs', 'tests', 'run_records'] LOOP
                EXECUTE format('CREATE TRIGGER month_closed BEFORE INSERT ON %I'
                               ' FOR EACH ROW EXECUTE FUNCTION refuse_closed_month()',
                               parent || '_' || suffix);
            END LOOP;
            INSERT INTO closed_months (month) VALUES (m);
        END LOOP;
        DELETE FROM refused_files WHERE at < cutoff;
        RETURN QUERY SELECT c.month FROM closed_months c ORDER BY 1;
    END
    $function$;

    -- Counts the days of a closed month into closed_yield and closed_failures, once; its runs.
    CREATE FUNCTION roll_up_month(closed date) RETURNS bigint
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
    SET lock_timeout = '200ms' AS $function$
    DECLARE
        counted bigint;
        n bigint;
        next_first date := (closed + interval '1 month')::date;
    BEGIN
        SELECT c.runs INTO counted FROM closed_months c WHERE c.month = closed FOR UPDATE;
        IF NOT FOUND THEN
            RAISE EXCEPTION 'the month % is not closed', closed
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        IF counted IS NOT NULL THEN
            RETURN counted;
        END IF;
        EXECUTE format('SELECT count(*) FROM runs_%s', to_char(closed, 'YYYY_MM')) INTO n;
        INSERT INTO closed_yield (day, station, line, runs, units_tested, units_passed_first,
                                  units_passed)
        SELECT day, station, line, runs, units_tested, units_passed_first, units_passed
          FROM station_days
         WHERE day >= closed AND day < next_first;
        INSERT INTO closed_failures (day, test_name, reason, failures)
        SELECT day, test_name, reason, failures
          FROM test_failures
         WHERE day >= closed AND day < next_first;
        UPDATE closed_months SET runs = n WHERE month = closed;
        RETURN n;
    END
    $function$;

    -- Takes a rolled-up month's partitions out of runs, tests and run_records, and puts its
    -- counts into daily_yield and daily_failures, in one moment: the views answer for its days
    -- from one or the other, never both. ACCESS EXCLUSIVE on the three tables, for as long as
    -- that takes (catalog rows, no data).
    CREATE FUNCTION detach_month(closed date) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
    SET lock_timeout = '200ms' AS $function$
    DECLARE
        state closed_months;
        next_first date := (closed + interval '1 month')::date;
        suffix text := to_char(closed, 'YYYY_MM');
    BEGIN
        SELECT * INTO state FROM closed_months c WHERE c.month = closed FOR UPDATE;
        IF state.runs IS NULL THEN
            RAISE EXCEPTION 'the month % is not rolled up', closed
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        IF state.detached THEN
            RETURN;
        END IF;
        LOCK TABLE ONLY runs, ONLY run_records, ONLY tests IN ACCESS EXCLUSIVE MODE;
        INSERT INTO daily_yield SELECT * FROM closed_yield WHERE day >= closed AND day < next_first;
        DELETE FROM closed_yield WHERE day >= closed AND day < next_first;
        INSERT INTO daily_failures
        SELECT * FROM closed_failures WHERE day >= closed AND day < next_first;
        DELETE FROM closed_failures WHERE day >= closed AND day < next_first;
        EXECUTE format('ALTER TABLE tests DETACH PARTITION tests_%s', suffix);
        EXECUTE format('ALTER TABLE run_records DETACH PARTITION run_records_%s', suffix);
        EXECUTE format('ALTER TABLE runs DETACH PARTITION runs_%s', suffix);
        DELETE FROM months WHERE month = closed;
        UPDATE closed_months SET detached = true WHERE month = closed;
    END
    $function$;

    -- Drops a detached month's tables (no query reaches them any more, and only they are locked).
    CREATE FUNCTION drop_month(closed date) RETURNS void
    LANGUAGE plpgsql SECURITY DEFINER SET search_path = public, pg_temp
    SET lock_timeout = '200ms' AS $function$
    DECLARE
        suffix text := to_char(closed, 'YYYY_MM');
    BEGIN
        IF NOT EXISTS (SELECT 1 FROM closed_months c WHERE c.month = closed AND c.detached) THEN
            RAISE EXCEPTION 'the month % is not detached', closed
                USING ERRCODE = 'invalid_parameter_value';
        END IF;
        EXECUTE format('DROP TABLE IF EXISTS tests_%1$s, run_records_%1$s, runs_%1$s', suffix);
        DELETE FROM closed_months WHERE month = closed;
    END
    $function$;

    DROP FUNCTION prune_months(integer);
    REVOKE ALL ON FUNCTION close_months(integer), roll_up_month(date), detach_month(date),
        drop_month(date), refuse_closed_month() FROM PUBLIC;

    INSERT INTO schema_version (version) VALUES (5);
END IF;
END
$migration$;

-- What the collector's role (orvane_loader: loads and reads, owns nothing) may do, granted again
-- at each application so that a role made after the schema gets it too.
DO $grants$
BEGIN
IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'orvane_loader') THEN
    GRANT SELECT, INSERT ON runs, tests, run_records, run_ids, refused_files TO orvane_loader;
    GRANT SELECT ON schema_version, months, retention, daily_yield, daily_failures,
        station_days, unit_history, first_pass_yield, test_failures TO orvane_loader;
    GRANT EXECUTE ON FUNCTION make_month(date), close_months(integer), roll_up_month(date),
        detach_month(date), drop_month(date) TO orvane_loader;
    GRANT EXECUTE ON FUNCTION unit_history_of(text) TO orvane_loader;
    GRANT SELECT, INSERT, UPDATE ON station_status, collector_status TO orvane_loader;
END IF;
-- The board's role (orvane_board) reads, and nothing else.
IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'orvane_board') THEN
    GRANT SELECT ON schema_version, runs, tests, run_records, run_ids, refused_files, months,
        retention, daily_yield, daily_failures, station_days, unit_history, first_pass_yield,
        test_failures, station_status, collector_status TO orvane_board;
    GRANT EXECUTE ON FUNCTION unit_history_of(text) TO orvane_board;
END IF;
END
$grants$;

COMMIT;
