/*
 * Answers the board's API requests under /api/v1/ with JSON or CSV. apiAnswer() cuts the path into
 * parts and picks a handler, which checks the allowed parameters, borrows a connection and binds
 * its values to one of the SQL statements below. For all but the raw record, PostgreSQL builds one
 * JSON object, and the C++ code adds yields, shares and paging or turns rows into CSV. Handlers
 * report trouble by throwing: BadParameter becomes 400, NotThere its own 404 or 410, and
 * Unreachable 503. A handler that needs the database's today asks for it on the same lease as its
 * statement.
 */
#include "board/api.h"

#include "board/csv.h"
#include "board/pool.h"
#include "board/shape.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUuid>

namespace Board {

namespace {

// A question the request asked about something the database does not hold: 404 (or 410).
class NotThere : public std::runtime_error {
public:
    NotThere(int status, const QString& why)
        : std::runtime_error(why.toStdString()), status(status) {}
    // 404 for something the database does not know, 410 for a run whose month was pruned;
    // apiAnswer() uses it as the HTTP status.
    int status;
};

// A parameter left out has to arrive as NULL, because the statements switch a filter off with
// tests such as $2::text IS NULL. An empty text that is present is a value of its own: as the
// reason in kFailureRuns it picks failures that have none.
Value text(const std::optional<QString>& value) {
    return value ? Value(value->toUtf8()) : Value();
}

Value number(qint64 value) {
    return Value(QByteArray::number(value));
}

// The one JSON value `sql` returns.
QJsonObject queryJson(Pool::Lease& lease, const char* sql, const std::vector<Value>& params) {
    const Rows rows = lease.query(sql, params);
    // Each statement used here gives exactly one row with one column, even when nothing was found,
    // so another shape or a NULL means that the database did not answer properly and ends as a
    // 503, not as a 404.
    if (rows.size() != 1 || rows.front().size() != 1 || !rows.front().front())
        throw Unreachable("the database answered no row");
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*rows.front().front(), &error);
    if (!document.isObject())
        throw Unreachable(
            ("the database's answer is no JSON object: " + error.errorString()).toStdString());
    return document.object();
}

// For handlers with a single statement. One that asks for today() first holds its own lease and
// calls the overload above, so that both statements run in the same session and time zone.
QJsonObject queryJson(Pool& pool, const char* sql, const std::vector<Value>& params) {
    Pool::Lease lease = pool.acquire();
    return queryJson(lease, sql, params);
}

// Today as the database session has it (its time zone's), asked before a statement that needs it
// on the same connection: bound as a parameter, it lets PostgreSQL leave the other months'
// partitions out when it plans, which current_date in the statement cannot (its value is known
// only when the statement runs), and planning then grows with every month kept.
QDate today(Pool::Lease& lease) {
    // to_char() fixes the form of the date, whatever DateStyle the session has, so that
    // fromString() below can rely on it.
    const Rows rows = lease.query("SELECT to_char(current_date, 'YYYY-MM-DD')");
    const QDate day = rows.size() == 1 && rows.front().size() == 1 && rows.front().front()
                          ? QDate::fromString(QString::fromLatin1(*rows.front().front()),
                                              QStringLiteral("yyyy-MM-dd"))
                          : QDate();
    if (!day.isValid())
        throw Unreachable("the database gave no date for today");
    return day;
}

Value date(const QDate& day) {
    return Value(day.toString(Qt::ISODate).toLatin1());
}

// A key that is missing or null gives an empty array, so callers can loop without a check;
// station() depends on it for days, which kStation leaves null when only runs are asked for.
QJsonArray array(const QJsonObject& object, const char* name) {
    return object.value(QLatin1String(name)).toArray();
}

// Paged items: the page asked for, one more fetched to tell whether more follow.
void putPage(QJsonObject& answer, QJsonArray items, const Paging& paging) {
    // The caller must have asked for pageSize + 1 items. With a page size of 50, 51 items set
    // has_more and lose the last one, while exactly 50 all stay and has_more is false.
    const bool more = items.size() > paging.pageSize;
    while (items.size() > paging.pageSize)
        items.removeLast();
    answer.insert(QStringLiteral("items"), items);
    answer.insert(QStringLiteral("page"), paging.page);
    answer.insert(QStringLiteral("page_size"), paging.pageSize);
    answer.insert(QStringLiteral("has_more"), more);
}

Answer tableOrJson(bool csv, const QJsonObject& answer, const QStringList& columns,
                   const QJsonArray& rows) {
    // CSV carries the rows alone: fields beside them, such as generated_at or has_more, are in the
    // JSON form only.
    return csv ? csvAnswer(csvTable(columns, rows)) : jsonAnswer(answer);
}

// Today is the database session's (its time zone), bound as a parameter; every yield counts each
// unit once per station and day (the station's date at the run's start), in the hour of its first
// run there, first pass by that run's verdict, passed when any of its runs there passed:
// station_days' rules.

// The line now, $1 today. Silence ($2 s without a heartbeat) and a collector's staleness ($3 s)
// are judged against the time the data is of: now on a primary; on a standby, the last
// transaction it replayed while WAL it received waits to be replayed (a standby that replayed all
// it received is as new as the primary told it, and is judged against now like the primary, so a
// collector that stopped still shows there). A station's computers are those heard under its
// name within $4 s of that time; its state is its newest heartbeat's.
const char* const kStations = R"sql(
WITH clock AS (
    SELECT now() AS now, pg_is_in_recovery() AS standby,
           CASE WHEN NOT pg_is_in_recovery() THEN now()
                WHEN pg_last_wal_receive_lsn() IS NOT NULL
                     AND pg_last_wal_replay_lsn() >= pg_last_wal_receive_lsn() THEN now()
                ELSE coalesce(pg_last_xact_replay_timestamp(), now()) END AS data_as_of
), units AS (
    SELECT station, line, serial, count(*) AS runs,
           (array_agg(verdict ORDER BY started_at, run_id))[1] = 'passed' AS first_passed,
           bool_or(verdict = 'passed') AS passed
      FROM runs
     WHERE day = $1::date AND serial <> ''
     GROUP BY station, line, serial
), counts AS (
    SELECT station, min(line) AS line, sum(runs)::bigint AS runs, count(*) AS units_tested,
           count(*) FILTER (WHERE first_passed) AS units_passed_first,
           count(*) FILTER (WHERE passed) AS units_passed
      FROM units
     GROUP BY station
), newest AS (
    SELECT DISTINCT ON (station) * FROM station_status ORDER BY station, seen_at DESC, computer
), heard AS (
    SELECT s.station, array_agg(s.computer ORDER BY s.computer) AS computers
      FROM station_status s, clock k
     WHERE s.seen_at >= k.data_as_of - make_interval(secs => $4::integer)
     GROUP BY s.station
), stations AS (
    SELECT coalesce(h.station, c.station) AS station, coalesce(h.line, c.line) AS line,
           h.computer, coalesce(w.computers, '{}') AS computers,
           coalesce(cardinality(w.computers), 0) > 1 AS name_clash,
           h.tool_version, h.tool_commit,
           coalesce(h.plan_sha256,
                    (SELECT r.plan_sha256 FROM runs r
                      WHERE r.station = c.station AND r.day = $1::date
                      ORDER BY r.started_at DESC LIMIT 1)) AS plan_sha256,
           CASE WHEN h.seen_at IS NULL
                     OR h.seen_at < k.data_as_of - make_interval(secs => $2::integer)
                THEN 'silent' ELSE h.state END AS state,
           h.serial, h.test, h.last_verdict, h.last_ended_at, h.records_waiting, h.written_at,
           h.seen_at, coalesce(c.runs, 0) AS runs, coalesce(c.units_tested, 0) AS units_tested,
           coalesce(c.units_passed_first, 0) AS units_passed_first,
           coalesce(c.units_passed, 0) AS units_passed
      FROM newest h
      FULL JOIN counts c ON c.station = h.station
      LEFT JOIN heard w ON w.station = coalesce(h.station, c.station)
      CROSS JOIN clock k
)
SELECT json_build_object(
    'generated_at', k.now,
    'day', $1::date,
    'data_as_of', k.data_as_of,
    'standby', k.standby,
    'lag_seconds', CASE WHEN k.standby
                        THEN round(extract(epoch FROM k.now - k.data_as_of), 3) END,
    'stations', coalesce((SELECT json_agg(s ORDER BY s.station) FROM stations s), '[]'),
    'folders', coalesce((SELECT json_agg(json_build_object(
                                'drop_folder', drop_folder, 'host', host,
                                'files_waiting', files_waiting, 'last_load_at', last_load_at,
                                'seen_at', seen_at,
                                'stale', seen_at < k.data_as_of - make_interval(secs => $3::integer))
                                ORDER BY host, drop_folder)
                           FROM collector_status), '[]'),
    'last_load_at', (SELECT max(last_load_at) FROM collector_status),
    'rejected_today', (SELECT count(*) FROM refused_files
                        WHERE kind = 'rejected' AND at >= $1::date AND at < $1::date + 1),
    'conflicts_today', (SELECT count(*) FROM refused_files
                         WHERE kind = 'conflict' AND at >= $1::date AND at < $1::date + 1),
    'refused', coalesce((SELECT json_agg(f) FROM (
                             SELECT at, kind, file, run_id, why FROM refused_files
                              WHERE at >= $1::date AND at < $1::date + 1
                              ORDER BY at DESC LIMIT 50) f), '[]'))
  FROM clock k
)sql";

// One day from the runs themselves: $1 the day, $2 the station, $3 the line. A unit that fails at
// 08:50 and passes at 09:05 on one station counts once, in period 08, under units_passed but not
// units_passed_first. run_id breaks ties between equal start times, so the first verdict is the
// same on each call. Runs with an empty serial are left out, since those of a station would merge
// into one unit.
const char* const kYieldByHour = R"sql(
WITH units AS (
    SELECT station, line, serial, min(started_at) AS first_at,
           (array_agg(verdict ORDER BY started_at, run_id))[1] = 'passed' AS first_passed,
           bool_or(verdict = 'passed') AS passed
      FROM runs
     WHERE day = $1::date AND serial <> ''
       AND ($2::text IS NULL OR station = $2) AND ($3::text IS NULL OR line = $3)
     GROUP BY station, line, serial
), hours AS (
    SELECT station, line, to_char(first_at, 'HH24') AS period, count(*) AS units_tested,
           count(*) FILTER (WHERE first_passed) AS units_passed_first,
           count(*) FILTER (WHERE passed) AS units_passed
      FROM units
     GROUP BY 1, 2, 3
)
SELECT json_build_object(
    'generated_at', now(),
    'from', $1::date, 'to', $1::date,
    'rows', coalesce((SELECT json_agg(h ORDER BY station, line, period) FROM hours h), '[]'))
)sql";

// Several days from station_days, both ends included. The rows have the same keys as those of
// kYieldByHour, with a day as the period, but the filters sit one place further on: station is $3
// and line $4, so the parameter lists of the two are not interchangeable.
const char* const kYieldByDay = R"sql(
SELECT json_build_object(
    'generated_at', now(), 'from', $1::date, 'to', $2::date,
    'rows', coalesce((SELECT json_agg(json_build_object(
                                'station', station, 'line', line, 'period', day,
                                'units_tested', units_tested,
                                'units_passed_first', units_passed_first,
                                'units_passed', units_passed)
                                ORDER BY station, line, day)
                        FROM station_days
                       WHERE day BETWEEN $1::date AND $2::date
                         AND ($3::text IS NULL OR station = $3)
                         AND ($4::text IS NULL OR line = $4)), '[]'))
)sql";

// The failures by test and reason over the runs kept, and over the roll-ups of pruned months
// (which know no station or line: they count only when neither is asked for).
const char* const kFailures = R"sql(
WITH failed AS (
    SELECT t.name AS test, coalesce(t.reason, '') AS reason, count(*) AS failures
      FROM tests t
     WHERE t.day BETWEEN $1::date AND $2::date
       AND t.outcome = 'failed'
       AND ($3::text IS NULL AND $4::text IS NULL
            OR EXISTS (SELECT 1 FROM runs r
                        WHERE r.run_id = t.run_id AND r.day = t.day
                          AND ($3::text IS NULL OR r.station = $3)
                          AND ($4::text IS NULL OR r.line = $4)))
     GROUP BY 1, 2
    UNION ALL
    SELECT test_name, reason, failures FROM daily_failures
     WHERE day BETWEEN $1::date AND $2::date
       AND $3::text IS NULL AND $4::text IS NULL
), items AS (
    SELECT test, reason, sum(failures)::bigint AS failures FROM failed GROUP BY 1, 2
)
SELECT json_build_object(
    'generated_at', now(),
    'from', $1::date, 'to', $2::date,
    'items', coalesce((SELECT json_agg(i ORDER BY failures DESC, test, reason) FROM items i),
                      '[]'))
)sql";

// The single runs behind a count of kFailures. Failures of pruned months appear there through
// daily_failures but have no runs left to list here, so this list can hold fewer than the count. A
// null $4 takes any reason, an empty one only failures without a reason. run_id and position
// complete the order, because LIMIT and OFFSET could otherwise repeat or miss rows with equal
// start times from one page to the next.
const char* const kFailureRuns = R"sql(
SELECT json_build_object(
    'generated_at', now(),
    'from', $1::date, 'to', $2::date,
    'items', coalesce((SELECT json_agg(x) FROM (
        SELECT r.run_id, r.station, r.line, r.serial, r.started_at, r.verdict, t.name AS test,
               coalesce(t.reason, '') AS reason, t.failing_line, t.operator_judgement
          FROM tests t JOIN runs r ON r.run_id = t.run_id AND r.day = t.day
         WHERE t.day BETWEEN $1::date AND $2::date
           AND t.outcome = 'failed' AND t.name = $3
           AND ($4::text IS NULL OR coalesce(t.reason, '') = $4)
           AND ($5::text IS NULL OR r.station = $5) AND ($6::text IS NULL OR r.line = $6)
         ORDER BY r.started_at DESC, r.run_id DESC, t.position
         LIMIT $7::bigint OFFSET $8::bigint) x), '[]'))
)sql";

// A run as the unit history and the run page show it, from runs r (with its attempt a).
#define ORVANE_RUN_JSON                                                                            \
    "json_build_object('attempt', a, 'run_id', r.run_id, 'serial', r.serial,"                      \
    " 'station', r.station, 'line', r.line, 'kind', r.kind, 'verdict', r.verdict,"                 \
    " 'started_at', r.started_at, 'ended_at', r.ended_at,"                                         \
    " 'tests', coalesce((SELECT json_agg(json_build_object("                                       \
    "     'position', t.position, 'name', t.name, 'outcome', t.outcome, 'reason', t.reason,"       \
    "     'operator_judgement', t.operator_judgement, 'failing_line', t.failing_line,"             \
    "     'duration_ms', t.duration_ms) ORDER BY t.position)"                                      \
    "   FROM tests t WHERE t.run_id = r.run_id AND t.day = r.day), '[]'))"

// The window numbers the attempts over the unit's whole history before LIMIT cuts a page, so with
// 50 runs skipped the next page starts at attempt 51. known also looks at the whole history: a
// page past the end is an empty list of a known serial, not a 404. The raw string closes and
// reopens around ORVANE_RUN_JSON, which expects a row r and a column a.
const char* const kUnit = R"sql(
WITH history AS (
    SELECT row_number() OVER (ORDER BY started_at, run_id) AS a, *
      FROM runs WHERE serial = $1 AND serial <> ''
)
SELECT json_build_object(
    'generated_at', now(), 'serial', $1::text,
    'known', EXISTS (SELECT 1 FROM history),
    'runs', coalesce((SELECT json_agg()sql" ORVANE_RUN_JSON R"sql( ORDER BY a)
                        FROM (SELECT * FROM history ORDER BY a
                               LIMIT $2::bigint OFFSET $3::bigint) r), '[]'))
)sql";

// The run through run_ids: its day reaches one partition; an id known there whose run is not in
// runs belongs to a pruned month.
const char* const kRun = R"sql(
SELECT json_build_object(
    'generated_at', now(), 'known', i.run_id IS NOT NULL,
    'run', (SELECT )sql" ORVANE_RUN_JSON R"sql(
              FROM runs r,
                   LATERAL (SELECT CASE WHEN r.serial = '' THEN NULL ELSE
                                   (SELECT count(*) FROM runs p
                                     WHERE p.serial = r.serial
                                       AND (p.started_at, p.run_id) <= (r.started_at, r.run_id))
                                   END AS a) attempt
             WHERE r.run_id = i.run_id AND r.day = i.day))
  FROM (SELECT 1) one LEFT JOIN run_ids i ON i.run_id = $1::uuid
)sql";

// The LEFT JOIN keeps three cases apart for record(): no row for an id that run_ids does not have,
// a row with a null record for a run that is gone, and a row with the record. record() does not
// use day, but that column makes the record the second one.
const char* const kRecord = R"sql(
SELECT i.day, rr.record
  FROM run_ids i LEFT JOIN run_records rr ON rr.run_id = i.run_id AND rr.day = i.day
 WHERE i.run_id = $1::uuid
)sql";

// A station's page: known when it has a heartbeat, runs, or days rolled up.
const char* const kStation = R"sql(
SELECT json_build_object(
    'generated_at', now(), 'station', $1::text,
    'known', EXISTS (SELECT 1 FROM station_status WHERE station = $1)
             OR EXISTS (SELECT 1 FROM runs WHERE station = $1)
             OR EXISTS (SELECT 1 FROM daily_yield WHERE station = $1),
    'line', coalesce((SELECT line FROM station_status WHERE station = $1
                      ORDER BY seen_at DESC LIMIT 1),
                     (SELECT line FROM runs WHERE station = $1 ORDER BY started_at DESC LIMIT 1),
                     (SELECT line FROM daily_yield WHERE station = $1 ORDER BY day DESC LIMIT 1)),
    'from', span.first, 'to', span.last,
    'runs', CASE WHEN $4::bigint > 0 THEN coalesce((SELECT json_agg(x) FROM (
                SELECT run_id, station, line, serial, started_at, verdict FROM runs
                 WHERE station = $1 ORDER BY started_at DESC, run_id DESC
                 LIMIT $4::bigint OFFSET $5::bigint) x), '[]') END,
    'days', CASE WHEN $6::boolean THEN coalesce((SELECT json_agg(d ORDER BY d.day) FROM (
                SELECT day, sum(runs)::bigint AS runs, sum(units_tested)::bigint AS units_tested,
                       sum(units_passed_first)::bigint AS units_passed_first,
                       sum(units_passed)::bigint AS units_passed
                  FROM station_days
                 WHERE station = $1 AND day BETWEEN span.first AND span.last
                 GROUP BY day) d), '[]') END)
  FROM (SELECT $2::date AS first, $3::date AS last) span
)sql";

QStringList columns(std::initializer_list<const char*> names) {
    QStringList list;
    for (const char* name : names)
        list.append(QLatin1String(name));
    return list;
}

// The days asked for, today (the database's) when none was given.
Range orToday(Pool::Lease& lease, Range days) {
    // Needs the lease because the day is the database session's, not this machine's. oneDay is set
    // as well, which makes yield() answer by hour when no day was given.
    if (!days.from) {
        days.from = days.to = today(lease).toString(Qt::ISODate);
        days.oneDay = true;
    }
    return days;
}

QString segment(const QByteArray& raw, const char* parameter) {
    const QString text = decodeText(raw, QLatin1String(parameter), false);
    // The limit counts UTF-8 bytes after decoding, not characters: a Chinese character usually
    // takes 3 of them. The parameter's name goes into the 400 answer, so the caller learns which
    // part of the path was refused.
    if (text.toUtf8().size() > kMaxTextBytes)
        throw BadParameter(QLatin1String(parameter), QStringLiteral("%1 is longer than %2 bytes")
                                                         .arg(QLatin1String(parameter))
                                                         .arg(kMaxTextBytes));
    return text;
}

Answer stations(Pool& pool, const Params& params) {
    params.allow({"format"});
    const bool csv = params.csv(true);
    Pool::Lease lease = pool.acquire();
    // today() is an argument, so it has finished before queryJson() uses the same lease. The list
    // follows the statement's numbering: $1 today, $2 silence, $3 a collector's staleness, $4 the
    // window for a name clash.
    const QJsonObject answer =
        stationsAnswer(queryJson(lease, kStations,
                                 {date(today(lease)), number(kSilentSeconds), number(kStaleSeconds),
                                  number(kNameClashSeconds)}));
    return tableOrJson(csv, answer, stationsColumns(), stationsRows(answer));
}

Answer yield(Pool& pool, const Params& params) {
    params.allow({"day", "from", "to", "station", "line", "format"});
    const bool csv = params.csv(true);
    // Format, range and filters are read before the lease, so a request with a bad one ends in 400
    // without taking a connection from the pool.
    const Range asked = range(params, true);
    const Value station = text(params.text("station"));
    const Value line = text(params.text("line"));
    Pool::Lease lease = pool.acquire();
    const Range days = orToday(lease, asked);
    // One day is counted from its runs, hour by hour, and a span is read from station_days, day by
    // day. yieldAnswer() gets the same flag, so that the statement chosen and the shape of the
    // answer agree.
    const QJsonObject db =
        days.oneDay
            ? queryJson(lease, kYieldByHour, {text(days.from), station, line})
            : queryJson(lease, kYieldByDay, {text(days.from), text(days.to), station, line});
    const QJsonObject answer = yieldAnswer(db, days.oneDay);
    return tableOrJson(csv, answer, yieldColumns(), yieldRows(answer));
}

Answer failures(Pool& pool, const Params& params) {
    params.allow({"day", "from", "to", "station", "line", "page", "page_size", "format"});
    const bool csv = params.csv(true);
    const Range asked = range(params, true);
    const Paging page = paging(params);
    Pool::Lease lease = pool.acquire();
    const Range days = orToday(lease, asked);
    const QJsonObject db = queryJson(
        lease, kFailures,
        {text(days.from), text(days.to), text(params.text("station")), text(params.text("line"))});
    double total = 0;
    // Shares and cumulative shares need the total over all items, so the statement has no LIMIT
    // and the page is cut here, after pareto() has had the full list.
    const QJsonArray all = pareto(array(db, "items"), &total);
    QJsonArray items;
    // Takes one item more than the page for putPage(): with offset 50 and page size 50 it copies
    // indexes 50 to 100, at most 51 items. An offset past the end copies none.
    for (qint64 i = page.offset(); i < all.size() && i < page.offset() + page.pageSize + 1; ++i)
        items.append(all.at(int(i)));
    QJsonObject answer{{QStringLiteral("generated_at"), db.value(QLatin1String("generated_at"))},
                       {QStringLiteral("from"), db.value(QLatin1String("from"))},
                       {QStringLiteral("to"), db.value(QLatin1String("to"))},
                       {QStringLiteral("total_failures"), total}};
    putPage(answer, items, page);
    return tableOrJson(csv, answer,
                       columns({"test", "reason", "failures", "share", "cumulative_share"}),
                       array(answer, "items"));
}

Answer failureRuns(Pool& pool, const Params& params) {
    params.allow(
        {"test", "reason", "day", "from", "to", "station", "line", "page", "page_size", "format"});
    const bool csv = params.csv(true);
    const std::optional<QString> test = params.text("test");
    // test cannot be left out as the other filters can: the statement compares t.name = $3
    // directly, and with a null nothing would match.
    if (!test)
        throw BadParameter(QStringLiteral("test"), QStringLiteral("test is needed"));
    const Range asked = range(params, true);
    const Paging page = paging(params);
    Pool::Lease lease = pool.acquire();
    const Range days = orToday(lease, asked);
    const QJsonObject db =
        queryJson(lease, kFailureRuns,
                  {text(days.from), text(days.to), text(test), text(params.text("reason")),
                   text(params.text("station")), text(params.text("line")),
                   number(page.pageSize + 1), number(page.offset())});
    QJsonObject answer{{QStringLiteral("generated_at"), db.value(QLatin1String("generated_at"))},
                       {QStringLiteral("from"), db.value(QLatin1String("from"))},
                       {QStringLiteral("to"), db.value(QLatin1String("to"))}};
    putPage(answer, array(db, "items"), page);
    return tableOrJson(csv, answer,
                       columns({"run_id", "station", "line", "serial", "started_at", "verdict",
                                "test", "reason", "failing_line", "operator_judgement"}),
                       array(answer, "items"));
}

Answer unit(Pool& pool, const QString& serial, const Params& params) {
    params.allow({"page", "page_size", "format"});
    const bool csv = params.csv(true);
    const Paging page = paging(params);
    const QJsonObject db =
        queryJson(pool, kUnit, {text(serial), number(page.pageSize + 1), number(page.offset())});
    if (!db.value(QLatin1String("known")).toBool())
        throw NotThere(404, QStringLiteral("no runs of serial %1").arg(serial));
    QJsonArray runs = array(db, "runs");
    // Does putPage()'s work by hand, because the list is called runs here, not items, and the
    // trimmed list also feeds the CSV rows below.
    const bool more = runs.size() > page.pageSize;
    while (runs.size() > page.pageSize)
        runs.removeLast();
    QJsonObject answer{{QStringLiteral("generated_at"), db.value(QLatin1String("generated_at"))},
                       {QStringLiteral("serial"), serial},
                       {QStringLiteral("runs"), runs},
                       {QStringLiteral("page"), page.page},
                       {QStringLiteral("page_size"), page.pageSize},
                       {QStringLiteral("has_more"), more}};
    if (!csv)
        return jsonAnswer(answer);
    // One row a test (a run without tests: one row of the run alone).
    QJsonArray rows;
    // A page counts runs, not rows: a page of 50 runs with ten tests each becomes 500 CSV rows,
    // each repeating the fields of its run.
    for (const QJsonValue& value : qAsConst(runs)) {
        const QJsonObject run = value.toObject();
        const QJsonArray tests = run.value(QLatin1String("tests")).toArray();
        if (tests.isEmpty())
            rows.append(run);
        for (const QJsonValue& test : tests) {
            QJsonObject row = run;
            const QJsonObject fields = test.toObject();
            // A test's fields go into a copy of its run's. No key of a test may equal one of a
            // run, or it would overwrite the run's value; name is stored as test to match the CSV
            // column. A change to ORVANE_RUN_JSON has to keep the two sets apart.
            for (auto field = fields.begin(); field != fields.end(); ++field)
                row.insert(field.key() == QLatin1String("name") ? QStringLiteral("test")
                                                                : field.key(),
                           field.value());
            rows.append(row);
        }
    }
    return csvAnswer(
        csvTable(columns({"serial", "attempt", "run_id", "station", "line", "kind", "verdict",
                          "started_at", "ended_at", "position", "test", "outcome", "reason",
                          "operator_judgement", "failing_line", "duration_ms"}),
                 rows));
}

QUuid runId(const QString& text) {
    static const QRegularExpression shape(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                       "[0-9a-fA-F]{12}$"));
    // QUuid gives a null UUID for text it cannot read instead of an error, so the shape is checked
    // first and a bad id ends in 400, not in a search for the null UUID. Both letter cases are
    // accepted.
    if (!shape.match(text).hasMatch())
        throw BadParameter(QStringLiteral("run_id"), QStringLiteral("run_id is not a UUID"));
    return QUuid(text);
}

Answer run(Pool& pool, const QString& id, const Params& params) {
    params.allow({});
    const QUuid uuid = runId(id);
    const QJsonObject db =
        queryJson(pool, kRun, {Value(uuid.toString(QUuid::WithoutBraces).toLatin1())});
    // The order matters: an unknown id has no run either, so testing run first would answer 410
    // for it. kRun starts from a one-row table, so even an unknown id brings a row, with known
    // false.
    if (!db.value(QLatin1String("known")).toBool())
        throw NotThere(404, QStringLiteral("no run %1").arg(id));
    if (!db.value(QLatin1String("run")).isObject())
        throw NotThere(410, QStringLiteral("run %1 was in a month since pruned").arg(id));
    QJsonObject answer = db.value(QLatin1String("run")).toObject();
    answer.insert(QStringLiteral("generated_at"), db.value(QLatin1String("generated_at")));
    return jsonAnswer(answer);
}

Answer record(Pool& pool, const QString& id, const Params& params) {
    params.allow({});
    const QUuid uuid = runId(id);
    const QByteArray canonical = uuid.toString(QUuid::WithoutBraces).toLatin1();
    // The lease is a temporary that ends with this statement, so the connection is not held while
    // the answer is put together. queryJson() does not fit here: the row has two columns, and no
    // row at all is a normal result that means 404.
    const Rows rows = pool.acquire().query(kRecord, {Value(canonical)});
    if (rows.empty())
        throw NotThere(404, QStringLiteral("no run %1").arg(id));
    if (rows.front().size() != 2 || !rows.front().at(1))
        throw NotThere(410, QStringLiteral("run %1 was in a month since pruned").arg(id));
    Answer answer;
    answer.contentType = "application/json";
    // The record goes out as the bytes the database returned, without parsing, so its key order
    // and number formatting are not changed here.
    answer.body = *rows.front().at(1);
    // The file name uses the rewritten UUID, not the path's text, so it holds only lower-case
    // hexadecimal digits and hyphens before its ending.
    answer.headers.append(
        {"Content-Disposition", "attachment; filename=\"" + canonical + ".json\""});
    return answer;
}

// Selects which parameters station() allows, which parts kStation works out and which fields the
// answer has.
enum class StationPart { Page, Runs, Days };

// One statement serves three paths. The first switch reads the parameters and decides how many
// runs to fetch, the query runs once, and the second switch builds the answer from the same
// object. What a part does not read keeps its initial value: runs stays 0 for Days, and kStation
// then leaves its run list null.
Answer station(Pool& pool, const QString& name, StationPart part, const Params& params) {
    const QStringList runColumns =
        columns({"run_id", "station", "line", "serial", "started_at", "verdict"});
    Range days;
    Paging page;
    qint64 runs = 0;
    bool csv = false;
    switch (part) {
    case StationPart::Page:
        params.allow({"from", "to"});
        params.csv(false);
        days = range(params, false);
        runs = 50;
        break;
    case StationPart::Runs:
        params.allow({"page", "page_size", "format"});
        csv = params.csv(true);
        page = paging(params);
        runs = page.pageSize + 1;
        break;
    case StationPart::Days:
        params.allow({"from", "to", "format"});
        csv = params.csv(true);
        days = range(params, false);
        break;
    }
    Pool::Lease lease = pool.acquire();
    // Its days: the last 30 up to today unless asked (none for its runs alone).
    if (part != StationPart::Runs && !days.from) {
        // The range includes both ends, so going 29 days back makes 30 days: 1 March to 30 March.
        const QDate last = today(lease);
        days.from = last.addDays(-29).toString(Qt::ISODate);
        days.to = last.toString(Qt::ISODate);
    }
    // $4 to $6 steer the statement: 0 runs skips the run list, the offset applies to the Runs part
    // alone, and false skips the days. Runs reads no range, and its answer uses neither from nor
    // to.
    const QJsonObject db = queryJson(lease, kStation,
                                     {text(name), text(days.from), text(days.to), number(runs),
                                      number(part == StationPart::Runs ? page.offset() : 0),
                                      Value(part == StationPart::Runs ? "false" : "true")});
    if (!db.value(QLatin1String("known")).toBool())
        throw NotThere(404, QStringLiteral("no station %1").arg(name));
    QJsonObject answer{{QStringLiteral("generated_at"), db.value(QLatin1String("generated_at"))},
                       {QStringLiteral("station"), name},
                       {QStringLiteral("line"), db.value(QLatin1String("line"))}};
    QJsonArray dayRows;
    for (const QJsonValue& value : array(db, "days")) {
        QJsonObject day = value.toObject();
        // kStation groups by day alone, so a station that appears under two lines on one day has
        // its counts summed first, and the yields come from the sums, not from an average of
        // percentages.
        putYields(day, day.value(QLatin1String("units_tested")).toDouble(),
                  day.value(QLatin1String("units_passed_first")).toDouble(),
                  day.value(QLatin1String("units_passed")).toDouble());
        dayRows.append(day);
    }
    switch (part) {
    case StationPart::Page:
        answer.insert(QStringLiteral("runs"), array(db, "runs"));
        answer.insert(QStringLiteral("from"), db.value(QLatin1String("from")));
        answer.insert(QStringLiteral("to"), db.value(QLatin1String("to")));
        answer.insert(QStringLiteral("days"), dayRows);
        return jsonAnswer(answer);
    case StationPart::Runs:
        putPage(answer, array(db, "runs"), page);
        return tableOrJson(csv, answer, runColumns, array(answer, "items"));
    case StationPart::Days:
        answer.insert(QStringLiteral("from"), db.value(QLatin1String("from")));
        answer.insert(QStringLiteral("to"), db.value(QLatin1String("to")));
        answer.insert(QStringLiteral("days"), dayRows);
        return tableOrJson(csv, answer,
                           columns({"day", "runs", "units_tested", "units_passed_first",
                                    "units_passed", "first_pass_yield", "final_yield"}),
                           dayRows);
    }
    return errorAnswer(404, QStringLiteral("no such API path"));
}

} // namespace

Answer apiAnswer(Pool& pool, const QByteArray& path, const Params& params) {
    static const QByteArray prefix("/api/v1/");
    // /api/v1/runs/ID/record gives runs, ID and record; a path without the prefix gives an empty
    // list, which matches no route and ends in 404. The split comes before segment() decodes a
    // part, so a slash that appears through decoding stays inside the name. A trailing slash adds
    // an empty part: /api/v1/stations/ goes to the handler for one station, not to the list.
    const QList<QByteArray> parts =
        path.startsWith(prefix) ? path.mid(prefix.size()).split('/') : QList<QByteArray>();
    // The length is tested first, because at() must not be called past the end. Each route also
    // compares the exact number of parts, so a longer path does not match by its beginning.
    const auto is = [&](int index, const char* word) {
        return parts.size() > index && parts.at(index) == word;
    };
    // Only the three exception types below are caught; any other leaves apiAnswer() and is the
    // caller's to handle.
    try {
        if (parts.size() == 1 && is(0, "stations"))
            return stations(pool, params);
        if (parts.size() == 1 && is(0, "yield"))
            return yield(pool, params);
        if (parts.size() == 1 && is(0, "failures"))
            return failures(pool, params);
        if (parts.size() == 2 && is(0, "failures") && is(1, "runs"))
            return failureRuns(pool, params);
        if (parts.size() == 2 && is(0, "units"))
            return unit(pool, segment(parts.at(1), "serial"), params);
        if (parts.size() == 2 && is(0, "runs"))
            return run(pool, segment(parts.at(1), "run_id"), params);
        if (parts.size() == 3 && is(0, "runs") && is(2, "record"))
            return record(pool, segment(parts.at(1), "run_id"), params);
        if (parts.size() == 2 && is(0, "stations"))
            return station(pool, segment(parts.at(1), "station"), StationPart::Page, params);
        if (parts.size() == 3 && is(0, "stations") && is(2, "runs"))
            return station(pool, segment(parts.at(1), "station"), StationPart::Runs, params);
        if (parts.size() == 3 && is(0, "stations") && is(2, "days"))
            return station(pool, segment(parts.at(1), "station"), StationPart::Days, params);
        return errorAnswer(404, QStringLiteral("no such API path"));
    } catch (const BadParameter& bad) {
        return errorAnswer(400, bad.why(), bad.parameter());
    } catch (const NotThere& missing) {
        return errorAnswer(missing.status, QString::fromStdString(missing.what()));
    } catch (const Unreachable& unreachable) {
        Answer answer = errorAnswer(503, QStringLiteral("database unreachable: %1")
                                             .arg(QString::fromStdString(unreachable.what())));
        answer.overloaded = unreachable.overloaded();
        return answer;
    }
}

} // namespace Board
