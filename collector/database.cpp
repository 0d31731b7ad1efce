#include "collector/database.h"

#include "schema_sql.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <libpq-fe.h>
#include <map>
#include <optional>
#include <poll.h>
#include <thread>
#include <vector>

namespace Collector {

namespace {

// The rows of a batch of records, in one statement and so in one transaction: each run, its
// record and its tests. Every parameter is an array of texts with one element a record (the runs'
// columns, the records themselves and their digests, $1 to $18) or a test ($19 to $33); a test's
// first element is the position (from 1) of its record in the batch. Each run id is registered
// once (from the first of the batch's records that carries it), and its rows inserted only when
// it was new. The statement returns, for each record, whether its run was loaded, was there
// already with the same content (or content loaded before digests were kept), or was there with
// other content: a conflict, with when and for which day it was loaded.
const char* const kInsertRuns = R"sql(
WITH incoming AS (
    SELECT run_id::uuid, station, line, computer, serial, unit_state, kind, verdict,
           started_at::timestamptz, ended_at::timestamptz, day::date, tool_version, tool_commit,
           plan_sha256, format_version::integer, id_from_content::boolean,
           decode(sha256, 'hex') AS sha256, seq
      FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[],
                  $7::text[], $8::text[], $9::text[], $10::text[], $11::text[], $12::text[],
                  $13::text[], $14::text[], $15::text[], $16::text[], $18::text[])
           WITH ORDINALITY
        AS i(run_id, station, line, computer, serial, unit_state, kind, verdict, started_at,
             ended_at, day, tool_version, tool_commit, plan_sha256, format_version,
             id_from_content, sha256, seq)
), fresh AS (
    SELECT DISTINCT ON (run_id) * FROM incoming ORDER BY run_id, seq
), registered AS (
    INSERT INTO run_ids (run_id, day, sha256)
    SELECT run_id, day, sha256 FROM fresh ORDER BY run_id
    ON CONFLICT (run_id) DO NOTHING
    RETURNING run_id
), loaded AS (
    SELECT fresh.* FROM fresh JOIN registered USING (run_id)
), run AS (
    INSERT INTO runs (run_id, station, line, computer, serial, unit_state, kind, verdict,
                      started_at, ended_at, day, tool_version, tool_commit, plan_sha256,
                      format_version, id_from_content)
    SELECT run_id, station, line, computer, serial, unit_state, kind, verdict, started_at,
           ended_at, day, tool_version, tool_commit, plan_sha256, format_version, id_from_content
      FROM loaded
), record AS (
    INSERT INTO run_records (run_id, day, record)
    SELECT loaded.run_id, loaded.day, r.record
      FROM unnest($17::text[]) WITH ORDINALITY AS r(record, seq) JOIN loaded USING (seq)
), test AS (
    INSERT INTO tests (run_id, day, position, row_index, name, mode, command, judge_method,
                       outcome, reason, operator_judgement, started_at, ended_at, duration_ms,
                       failing_line, line_count)
    SELECT loaded.run_id, loaded.day, t.position::integer, t.row_index::integer, t.name, t.mode,
           t.command, t.judge_method, t.outcome, t.reason, t.operator_judgement,
           t.started_at::timestamptz, t.ended_at::timestamptz, t.duration_ms::bigint,
           t.failing_line, t.line_count::bigint
      FROM unnest($19::text[], $20::text[], $21::text[], $22::text[], $23::text[], $24::text[],
                  $25::text[], $26::text[], $27::text[], $28::text[], $29::text[], $30::text[],
                  $31::text[], $32::text[], $33::text[])
        AS t(seq, position, row_index, name, mode, command, judge_method, outcome, reason,
             operator_judgement, started_at, ended_at, duration_ms, failing_line, line_count)
      JOIN loaded ON loaded.seq = t.seq::bigint
)
SELECT i.seq,
       CASE WHEN loaded.seq = i.seq THEN 'loaded'
            WHEN known.sha256 IS NULL OR known.sha256 = i.sha256 THEN 'there'
            ELSE 'conflict' END,
       known.loaded_at, known.day
  FROM incoming i
  LEFT JOIN loaded USING (run_id)
  LEFT JOIN LATERAL (SELECT k.sha256, k.loaded_at, k.day FROM run_ids k WHERE k.run_id = i.run_id
                     UNION ALL
                     SELECT f.sha256, now(), f.day FROM fresh f
                      WHERE f.run_id = i.run_id AND f.seq <> i.seq
                     LIMIT 1) AS known ON true
)sql";
const char* const kInsertRunsName = "orvane_insert_runs";
constexpr int kRunColumns = 18;
constexpr size_t kRecordColumn = 16;
constexpr int kTestColumns = 15;
constexpr int kParameters = kRunColumns + kTestColumns;

QString message(PGconn* conn) {
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

// An array of texts in PostgreSQL's binary form: the server takes each element as it is, with
// nothing to unescape, and the client escapes nothing.
class TextArray {
public:
    TextArray() { m_array.fill('\0', kHeader); }

    void add(const QByteArray& value) { add(value.constData(), value.size()); }
    void add(const char* value, qsizetype size) {
        put(quint32(size));
        m_array.append(value, int(size));
        ++m_count;
    }
    void add(const QString& value) {
        // Most texts are ASCII: written as they are, without a UTF-8 copy first.
        const int at = m_array.size();
        put(quint32(value.size()));
        m_array.resize(at + 4 + value.size());
        char* out = m_array.data() + at + 4;
        for (const QChar c : value) {
            if (c.unicode() >= 0x80) {
                m_array.resize(at);
                add(value.toUtf8());
                return;
            }
            *out++ = char(c.unicode());
        }
        ++m_count;
    }
    void add(qint64 value) {
        char digits[24];
        add(digits, std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value)));
    }
    void add(bool value) { add(value ? QByteArrayLiteral("true") : QByteArrayLiteral("false")); }
    void addNull() {
        put(0xffffffffu); // the length -1
        m_hasNull = true;
        ++m_count;
    }
    // A text, or NULL when it is empty.
    void addOrNull(const QString& value) { value.isEmpty() ? addNull() : add(value); }
    template <typename T> void addOrNull(const std::optional<T>& value) {
        value ? add(qint64(*value)) : addNull();
    }
    void reserve(qsizetype bytes) { m_array.reserve(int(kHeader + bytes)); }

    // The array, its header written in the room left for it at the start.
    const QByteArray& bytes() {
        const quint32 textType = 25;
        if (m_count == 0) { // no dimensions: an empty array
            m_array.resize(12);
            write(m_array.data(), {0, 0, textType});
        } else {
            write(m_array.data(), {1, m_hasNull ? 1u : 0u, textType, quint32(m_count), 1});
        }
        return m_array;
    }

private:
    // Dimensions, whether there are NULLs, the type of the elements, then for the one dimension
    // the number of elements and the first index.
    static constexpr int kHeader = 20;

    // Each value as 4 bytes, most significant first.
    static void write(char* at, std::initializer_list<quint32> values) {
        for (const quint32 value : values) {
            *at++ = char(value >> 24);
            *at++ = char(value >> 16);
            *at++ = char(value >> 8);
            *at++ = char(value);
        }
    }
    void put(quint32 value) {
        char bytes[4];
        write(bytes, {value});
        m_array.append(bytes, 4);
    }

    QByteArray m_array;
    int m_count = 0;
    bool m_hasNull = false;
};

} // namespace

Database::Rows Database::rows(const QList<const ParsedRecord*>& records) {
    std::vector<TextArray> columns(kParameters);
    qsizetype recordBytes = 0;
    for (const ParsedRecord* record : records)
        recordBytes += 4 + record->recordJson.size();
    columns[kRecordColumn].reserve(recordBytes);
    for (int c = kRunColumns; c < kRunColumns + kTestColumns; ++c)
        columns[size_t(c)].reserve(qsizetype(records.size()) * 10 * 24);
    TextArray* const run = &columns[0];
    TextArray* const test = &columns[kRunColumns];
    for (int r = 0; r < records.size(); ++r) {
        const ParsedRecord& record = *records.at(r);
        const qint64 seq = r + 1;
        run[0].add(record.runId.toByteArray(QUuid::WithoutBraces));
        run[1].add(record.station);
        run[2].add(record.line);
        run[3].add(record.computer);
        run[4].add(record.serial);
        run[5].addOrNull(record.unitState);
        run[6].add(record.kind);
        run[7].add(record.verdict);
        run[8].add(record.start);
        run[9].addOrNull(record.end);
        run[10].add(record.day);
        run[11].addOrNull(record.toolVersion);
        run[12].addOrNull(record.toolCommit);
        run[13].addOrNull(record.planSha256);
        run[14].add(qint64(record.version));
        run[15].add(record.idFromContent);
        run[16].add(record.recordJson);
        run[17].add(record.sha256.toHex());
        for (size_t t = 0; t < record.tests.size(); ++t) {
            const TestRow& row = record.tests[t];
            test[0].add(seq);
            test[1].add(qint64(t));
            test[2].addOrNull(row.row);
            test[3].add(row.name);
            test[4].addOrNull(row.mode);
            test[5].addOrNull(row.command);
            test[6].addOrNull(row.judgeMethod);
            test[7].add(row.outcome);
            test[8].addOrNull(row.reason);
            test[9].addOrNull(row.operatorJudgement);
            test[10].addOrNull(row.start);
            test[11].addOrNull(row.end);
            test[12].addOrNull(row.durationMs);
            test[13].addOrNull(row.failingLine);
            test[14].addOrNull(row.lineCount);
        }
    }

    Rows rows;
    rows.m_arrays.reserve(kParameters);
    for (TextArray& column : columns)
        rows.m_arrays.push_back(column.bytes());
    return rows;
}

namespace {

bool sendInsert(PGconn* conn, const Database::Rows& rows) {
    const std::vector<QByteArray>& arrays = rows.arrays();
    const char* params[kParameters];
    int lengths[kParameters];
    int formats[kParameters];
    for (int c = 0; c < kParameters; ++c) {
        params[c] = arrays[size_t(c)].constData();
        lengths[c] = int(arrays[size_t(c)].size());
        formats[c] = 1;
    }
    // libpq copies the parameters into its buffer before it returns.
    return PQsendQueryPrepared(conn, kInsertRunsName, kParameters, params, lengths, formats, 0);
}

// A statement without parameters of the collector's own; false when it failed.
bool run(PGconn* conn, const char* statement) {
    PGresult* result = PQexec(conn, statement);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
}

// Queues a statement without parameters in pipeline mode.
bool send(PGconn* conn, const char* statement) {
    return PQsendQueryParams(conn, statement, 0, nullptr, nullptr, nullptr, nullptr, 0);
}

// Sends a load in pipeline mode, one round trip: BEGIN, the insert, COMMIT, and the sync that
// ends the pipeline. Its rows count only once COMMIT has said so (committed()): the insert's rows
// come back before the commit, which may still fail (a deferred constraint, a full disk, the
// connection lost).
bool sendLoad(PGconn* conn, const Database::Rows& rows) {
    return PQenterPipelineMode(conn) && send(conn, "BEGIN") && sendInsert(conn, rows) &&
           send(conn, "COMMIT") && PQpipelineSync(conn);
}

// How often a wait for the database is interrupted to see to other things.
constexpr int kWaitSliceMs = 200;

// Waits until `conn` has a result ready or has failed, calling `waiting` (when given) about every
// kWaitSliceMs while the server works.
void awaitResult(PGconn* conn, const std::function<void()>& waiting) {
    QElapsedTimer since;
    since.start();
    qint64 called = 0;
    while (PQisBusy(conn)) {
        pollfd socket{PQsocket(conn), POLLIN, 0};
        if (socket.fd < 0)
            return;
        const int ready = ::poll(&socket, 1, kWaitSliceMs);
        if (ready < 0 && errno != EINTR)
            return;
        if (ready > 0 && !PQconsumeInput(conn))
            return; // the connection failed: PQgetResult() says so
        if (waiting && since.elapsed() - called >= kWaitSliceMs) {
            called = since.elapsed();
            waiting();
        }
    }
}

// The results of statements sent in pipeline mode, one a statement in the order sent (null where
// none came), read up to the sync that ended them.
struct Piped {
    std::vector<PGresult*> results;
    bool complete = false; // every result and the sync came, and the pipeline was left

    Piped() = default;
    Piped(const Piped&) = delete;
    Piped& operator=(const Piped&) = delete;
    ~Piped() {
        for (PGresult* result : results)
            PQclear(result);
    }
    // The first statement refused (a statement skipped after it is no refusal), or -1.
    int refused() const {
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i] && PQresultStatus(results[i]) == PGRES_FATAL_ERROR)
                return int(i);
        return -1;
    }
    // Why the statement `i` was refused (the first refused when -1), or empty.
    QString why(int i = -1) const {
        if (i < 0)
            i = refused();
        return i < 0 ? QString()
                     : QString::fromUtf8(PQresultErrorMessage(results[size_t(i)])).trimmed();
    }
};

// Reads the results of `count` statements sent in pipeline mode and of the sync after them, and
// leaves pipeline mode; `waiting` as for awaitResult().
void readPipeline(PGconn* conn, int count, const std::function<void()>& waiting, Piped* piped) {
    piped->results.assign(size_t(count), nullptr);
    for (int i = 0; i < count; ++i) {
        awaitResult(conn, waiting);
        PGresult* result = PQgetResult(conn);
        if (!result)
            return;
        piped->results[size_t(i)] = result;
        // Each statement's results end with a null.
        while (PGresult* rest = PQgetResult(conn))
            PQclear(rest);
    }
    awaitResult(conn, waiting);
    PGresult* sync = PQgetResult(conn);
    piped->complete = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    piped->complete = piped->complete && PQexitPipelineMode(conn);
}

// Whether a transaction committed: its COMMIT answered COMMIT (a transaction that failed answers
// ROLLBACK, or an error) and the connection is outside any transaction afterwards.
bool committed(PGconn* conn, PGresult* commit) {
    return commit && PQresultStatus(commit) == PGRES_COMMAND_OK &&
           std::strcmp(PQcmdStatus(commit), "COMMIT") == 0 && PQstatus(conn) == CONNECTION_OK &&
           PQtransactionStatus(conn) == PQTRANS_IDLE;
}

// Whether an error is the records' fault. It is not when it comes from the connection, the server
// or how the database is set up, none of which a record can cause (the statement is the
// collector's own); the records then wait for the database. Those classes: 08 (the connection),
// 25 (the transaction's state), 28 (authorization), 3D and 3F (no such database or schema), 40
// (rolled back for another transaction), 42 (a missing table or privilege), 53 (out of disk,
// memory or connections), 55 (an object in use), 57 (an operator's cancel, the server shutting
// down or starting), 58 (the server's own I/O), F0 (configuration), XX (internal). Any other
// refusal (a value, a rule, a limit of the database's) is the fault of a record in the batch.
bool recordsFault(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (!state || std::strlen(state) != 5)
        return false; // no answer from the server: the connection
    static const char* const databaseClasses[] = {"08", "25", "28", "3D", "3F", "40", "42",
                                                  "53", "55", "57", "58", "F0", "XX"};
    for (const char* databaseClass : databaseClasses)
        if (std::strncmp(state, databaseClass, 2) == 0)
            return false;
    return true;
}

// Whether the statement was rolled back for meeting another transaction (class 40: a deadlock,
// a serialization failure): done again, it goes through.
bool collided(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state && QByteArray(state).startsWith("40");
}

// Whether the statement gave up waiting for a lock another session holds (lock_timeout).
bool lockTimeout(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state && std::strcmp(state, "55P03") == 0;
}

// What every connection of the collector sets first. Its statements are index probes and batch
// inserts, which PostgreSQL's JIT (on by default) would only make slower to plan.
const QByteArray kSession = QByteArrayLiteral("SET jit = off");
// ... and the loads' and the state's connections: a lock another session holds is waited for no
// longer than Database::kLockTimeoutMs. The loads' statements also take their values from
// arrays, which a generic plan serves as well: the foreign keys' checks against the partitioned
// runs are planned afresh for every test row under the default plan cache mode (a third of a
// load), once per connection this way, and the load runs twice as fast.
const QByteArray kStateSession =
    kSession + "; SET lock_timeout = " + QByteArray::number(Database::kLockTimeoutMs);
const QByteArray kLoadSession = kStateSession + "; SET plan_cache_mode = force_generic_plan";

} // namespace

Database::Database(const QString& conninfo) : m_conninfo(conninfo.trimmed().toUtf8()) {}

Database::~Database() {
    close();
    PQfinish(m_state);
}

QByteArray Database::schema() {
    return QByteArray(kSchemaSql);
}

bool Database::isOpen() const {
    for (const Link& link : m_links)
        if (!link.conn || PQstatus(link.conn) != CONNECTION_OK)
            return false;
    return true;
}

void Database::close() {
    m_monthsRefused.clear();
    for (Link& link : m_links) {
        if (link.conn)
            PQfinish(link.conn);
        link = Link();
    }
    m_underWay.clear();
    m_conn = nullptr;
}

namespace {

// A statement of the collector's own with text parameters, run to its end; the result, which the
// caller clears.
PGresult* exec(PGconn* conn, const char* statement, const QList<QByteArray>& parameters = {}) {
    std::vector<const char*> values;
    for (const QByteArray& parameter : parameters)
        values.push_back(parameter.isNull() ? nullptr : parameter.constData());
    return PQexecParams(conn, statement, int(values.size()), nullptr, values.data(), nullptr,
                        nullptr, 0);
}

bool succeeded(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// A connection, with the session's settings made.
PGconn* connect(const QByteArray& conninfo, const QByteArray& session = kSession) {
    PGconn* conn = PQconnectdb(conninfo.constData());
    if (PQstatus(conn) == CONNECTION_OK) {
        PQsetClientEncoding(conn, "UTF8");
        // The server's notices ("already exists, skipping") are no news.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        // Settings any role may make: only a connection lost at once fails them, which the next
        // statement finds.
        run(conn, session.constData());
    }
    return conn;
}

// Why a record of `month` (yyyy-MM) is refused: the database does not keep that month.
QString notKept(const QString& month) {
    return QStringLiteral("its month %1 is not kept by the line's database (it keeps months from "
                          "2000-01, or from the last prune, to a year ahead of its date)")
        .arg(month);
}

// A prune's step that could not have its locks (each function waits at most 200 ms for one),
// or met another transaction's locks the other way round: tried again.
bool tablesInUse(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return lockTimeout(result) || (state && std::strcmp(state, "40P01") == 0);
}

// How long a prune tries a step again while its tables are in use, before it leaves the month
// closed for the next prune.
constexpr qint64 kPruneTriesMs = 3000;

const QString kHowToMigrate =
    QStringLiteral("the database's owner brings it up to date with `orvane-collector migrate` "
                   "(or psql -f schema.sql)");

// Each record's outcome as the insert returned it (one row a record: its position from 1, then
// "loaded", "there" or "conflict", and for the last when and for which day the run was loaded).
void readOutcomes(const PGresult* result, const QList<const ParsedRecord*>& which,
                  QList<Database::Load>* outcomes, QStringList* refusals) {
    const int records = int(which.size());
    outcomes->clear();
    refusals->clear();
    for (int r = 0; r < records; ++r) {
        outcomes->append(Database::Load::AlreadyThere);
        refusals->append(QString());
    }
    for (int row = 0; row < PQntuples(result); ++row) {
        const int r = QByteArray(PQgetvalue(result, row, 0)).toInt() - 1;
        if (r < 0 || r >= records)
            continue;
        const QByteArray status(PQgetvalue(result, row, 1));
        if (status == "loaded") {
            (*outcomes)[r] = Database::Load::Loaded;
        } else if (status == "conflict") {
            (*outcomes)[r] = Database::Load::Conflict;
            (*refusals)[r] = QStringLiteral("run %1 (day %2) was loaded at %3 with other content")
                                 .arg(which.at(r)->runId.toString(QUuid::WithoutBraces),
                                      QString::fromUtf8(PQgetvalue(result, row, 3)),
                                      QString::fromUtf8(PQgetvalue(result, row, 2)));
        }
    }
}

} // namespace

bool Database::migrate() {
    PGconn* conn = connect(m_conninfo);
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) {
        m_error = message(conn);
    } else {
        // The schema text is the program's own, without parameters; it brings an older schema
        // up to date and leaves a current one as it is.
        PGresult* result = PQexec(conn, schema().constData());
        ok = succeeded(result);
        if (!ok)
            m_error = QStringLiteral("the schema could not be applied: ") + message(conn);
        PQclear(result);
    }
    PQfinish(conn);
    return ok;
}

// The schema's version as the database has it; false with m_error when it is not the one this
// collector loads into (it never changes the schema itself: that is its owner's).
bool Database::checkSchema() {
    m_schemaMismatch = false;
    PGresult* result = exec(m_conn, "SELECT max(version) FROM schema_version");
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const bool noTable = state && std::strcmp(state, "42P01") == 0;
    const bool denied = state && std::strcmp(state, "42501") == 0;
    const bool ok = succeeded(result) && PQntuples(result) == 1;
    if (denied) {
        PQclear(result);
        m_schemaMismatch = true;
        m_error = QStringLiteral("this role may not read the schema's version (permission denied "
                                 "for schema_version): ") +
                  kHowToMigrate + QStringLiteral(", which grants orvane_loader what it needs");
        return false;
    }
    const int version = ok ? QByteArray(PQgetvalue(result, 0, 0)).toInt() : 0;
    if (!ok && !noTable)
        m_error = message(m_conn);
    PQclear(result);
    if (!ok && !noTable)
        return false;
    if (version == kSchemaVersion)
        return true;
    m_schemaMismatch = true;
    if (version == 0)
        m_error =
            QStringLiteral("the database has no schema of the line's records: ") + kHowToMigrate;
    else if (version < kSchemaVersion)
        m_error = QStringLiteral("the database's schema is version %1, this collector loads into "
                                 "version %2: ")
                      .arg(version)
                      .arg(kSchemaVersion) +
                  kHowToMigrate;
    else
        m_error = QStringLiteral("the database's schema is version %1, newer than this "
                                 "collector's %2: install the collector that goes with it")
                      .arg(version)
                      .arg(kSchemaVersion);
    return false;
}

bool Database::open() {
    if (isOpen())
        return true;
    close();
    m_lockTimedOut = false;
    for (Link& link : m_links) {
        m_conn = link.conn = connect(m_conninfo, kLoadSession);
        if (PQstatus(m_conn) != CONNECTION_OK) {
            m_error = message(m_conn);
            close();
            return false;
        }
        bool ok = &link != &m_links[0] || checkSchema();
        if (ok) {
            // The insert is planned once per connection, not once per batch; planning it takes
            // the tables' locks, which a session holding one may make it wait for.
            PGresult* result = PQprepare(m_conn, kInsertRunsName, kInsertRuns, 0, nullptr);
            ok = PQresultStatus(result) == PGRES_COMMAND_OK;
            if (!ok) {
                m_lockTimedOut = lockTimeout(result);
                m_error = QStringLiteral("the insert could not be prepared: ") + message(m_conn);
            }
            PQclear(result);
        }
        if (!ok) {
            close();
            return false;
        }
    }
    // The partitions of this month and the next are there before their first record.
    const QDate today = QDate::currentDate();
    QString why;
    for (const QDate& day : {today, today.addMonths(1)}) {
        if (ensureMonth(day.toString(QStringLiteral("yyyy-MM-dd")), &why) == Month::Unreachable)
            return false;
    }
    return true;
}

PGconn* Database::freeConnection() {
    for (int l = 0; l < kLoadsAtOnce; ++l) {
        if (std::find(m_underWay.begin(), m_underWay.end(), l) == m_underWay.end() &&
            m_links[l].conn)
            return m_links[l].conn;
    }
    return nullptr;
}

Database::Month Database::ensureMonth(const QString& day, QString* why) {
    const QString month = day.left(7);
    if (m_months.contains(month))
        return Month::Kept;
    if (m_monthsRefused.contains(month)) {
        *why = m_monthsRefused.value(month);
        return Month::Refused;
    }
    PGconn* conn = freeConnection();
    if (!conn) {
        m_error = QStringLiteral("no connection is free");
        return Month::Unreachable;
    }
    PGresult* result = exec(conn, "SELECT make_month($1::date)", {day.toUtf8()});
    const bool ok = succeeded(result) && PQntuples(result) == 1;
    const bool kept = ok && PQgetvalue(result, 0, 0)[0] == 't';
    PQclear(result);
    if (!ok) {
        m_conn = conn;
        unreachable();
        return Month::Unreachable;
    }
    if (kept) {
        m_months.insert(month);
        return Month::Kept;
    }
    *why = notKept(month);
    m_monthsRefused.insert(month, *why);
    return Month::Refused;
}

bool Database::refusedForItsMonth(const QString& day, const QString& refusal, QString* why) {
    // A closed month's partitions refuse new rows with that reason (a trigger the prune puts on
    // them); a month whose partitions are gone has no partition for the row.
    if (!refusal.contains(QLatin1String("is not kept by the line's database")) &&
        !refusal.contains(QLatin1String("no partition of relation")))
        return false;
    const QString month = day.left(7);
    *why = notKept(month);
    m_months.remove(month);
    m_monthsRefused.insert(month, *why);
    return true;
}

Database::Load Database::knownRun(const ParsedRecord& record, QString* why) {
    PGconn* conn = freeConnection();
    if (!conn)
        return Load::Unreachable;
    PGresult* result =
        exec(conn,
             "SELECT sha256 IS NULL OR sha256 = decode($2, 'hex'), day, loaded_at"
             "  FROM run_ids WHERE run_id = $1::uuid",
             {record.runId.toByteArray(QUuid::WithoutBraces), record.sha256.toHex()});
    const bool ok = succeeded(result);
    Load load = Load::Refused;
    if (ok && PQntuples(result) == 1) {
        load = PQgetvalue(result, 0, 0)[0] == 't' ? Load::AlreadyThere : Load::Conflict;
        if (load == Load::Conflict)
            *why = QStringLiteral("run %1 (day %2) was loaded at %3 with other content")
                       .arg(record.runId.toString(QUuid::WithoutBraces),
                            QString::fromUtf8(PQgetvalue(result, 0, 1)),
                            QString::fromUtf8(PQgetvalue(result, 0, 2)));
    }
    PQclear(result);
    if (!ok) {
        m_conn = conn;
        unreachable();
        return Load::Unreachable;
    }
    return load;
}

bool Database::checkRetention() {
    PGconn* conn = freeConnection();
    if (!conn)
        return true;
    PGresult* result = exec(conn, "SELECT coalesce(kept_from::text, '') FROM retention");
    const bool ok = succeeded(result) && PQntuples(result) == 1;
    const QString keptFrom = ok ? QString::fromLatin1(PQgetvalue(result, 0, 0)) : QString();
    PQclear(result);
    if (!ok) {
        m_conn = conn;
        return unreachable();
    }
    // Months pruned since (by this collector or another program) are no longer there.
    if (keptFrom != m_keptFrom) {
        m_months.clear();
        m_monthsRefused.clear();
        m_keptFrom = keptFrom;
    }
    return true;
}

void Database::noteRefused(const QString& kind, const QString& file, const QUuid& runId,
                           const QString& why) {
    // Bounded: while the database is away, the newest notes are kept.
    if (m_notes.size() >= 10000)
        m_notes.pop_front();
    m_notes.push_back({kind, file, runId, why});
}

bool Database::flushNotes() {
    if (m_notes.empty())
        return true;
    PGconn* conn = freeConnection();
    if (!conn)
        return false;
    TextArray kindArray, fileArray, runArray, whyArray;
    for (const Note& note : m_notes) {
        kindArray.add(note.kind);
        fileArray.add(note.file);
        if (note.runId.isNull())
            runArray.addNull();
        else
            runArray.add(note.runId.toByteArray(QUuid::WithoutBraces));
        whyArray.add(note.why);
    }
    const QByteArray arrays[] = {kindArray.bytes(), fileArray.bytes(), runArray.bytes(),
                                 whyArray.bytes()};
    const char* values[4];
    int lengths[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = arrays[i].constData();
        lengths[i] = int(arrays[i].size());
    }
    const int formats[] = {1, 1, 1, 1};
    PGresult* result = PQexecParams(conn,
                                    "INSERT INTO refused_files (kind, file, run_id, why)"
                                    " SELECT kind, file, run_id::uuid, why"
                                    "   FROM unnest($1::text[], $2::text[], $3::text[], "
                                    "$4::text[]) AS n(kind, file, run_id, why)",
                                    4, nullptr, values, lengths, formats, 0);
    const bool ok = succeeded(result);
    PQclear(result);
    if (ok)
        m_notes.clear();
    return ok;
}

namespace {

// A text the column takes as it is ('' included), or NULL when it is empty.
QByteArray textOrEmpty(const QString& value) {
    return value.isEmpty() ? QByteArrayLiteral("") : value.toUtf8();
}
QByteArray textOrNull(const QString& value) {
    return value.isEmpty() ? QByteArray() : value.toUtf8();
}

// The newest heartbeat by the station's clock wins: an older one arriving late changes nothing.
// seen_at is the database's clock when the collector loaded it.
const char* const kUpsertStationStatus = R"sql(
INSERT INTO station_status (station, line, computer, tool_version, tool_commit, plan_sha256,
                            state, serial, test, last_verdict, last_ended_at, records_waiting,
                            written_at, seen_at, file)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11::timestamptz, $12::integer,
        $13::timestamptz, now(), $14)
ON CONFLICT (station, computer) DO UPDATE
   SET line = excluded.line, tool_version = excluded.tool_version,
       tool_commit = excluded.tool_commit, plan_sha256 = excluded.plan_sha256,
       state = excluded.state, serial = excluded.serial, test = excluded.test,
       last_verdict = excluded.last_verdict, last_ended_at = excluded.last_ended_at,
       records_waiting = excluded.records_waiting, written_at = excluded.written_at,
       seen_at = now(), file = excluded.file
 WHERE station_status.written_at < excluded.written_at
)sql";

// The last load as the database's clock has it (the collector's clock may be another), and
// never earlier than one the row holds: another collector process on this folder, or this one
// before a restart, may have loaded later.
const char* const kUpsertCollectorStatus = R"sql(
INSERT INTO collector_status (drop_folder, host, files_waiting, last_load_at, seen_at)
VALUES ($1, $2, $3::integer, now() - $4::bigint * interval '1 millisecond', now())
ON CONFLICT (host, drop_folder) DO UPDATE
   SET files_waiting = excluded.files_waiting,
       last_load_at = greatest(collector_status.last_load_at, excluded.last_load_at),
       seen_at = now()
)sql";

} // namespace

Database::Write Database::writeStationStatus(const StationStatus& status, const QString& file,
                                             QString* why) {
    return writeState(
        kUpsertStationStatus,
        {textOrEmpty(status.station), textOrEmpty(status.line), textOrEmpty(status.computer),
         textOrNull(status.toolVersion), textOrNull(status.toolCommit),
         textOrNull(status.planSha256), textOrEmpty(status.state), textOrNull(status.serial),
         textOrNull(status.test), textOrNull(status.lastVerdict), textOrNull(status.lastEnd),
         QByteArray::number(status.recordsWaiting), textOrEmpty(status.written), textOrEmpty(file)},
        why);
}

Database::Write Database::writeCollectorStatus(const QString& dropFolder, const QString& host,
                                               int filesWaiting, qint64 lastLoadAgoMs) {
    return writeState(kUpsertCollectorStatus,
                      {textOrEmpty(dropFolder), textOrEmpty(host), QByteArray::number(filesWaiting),
                       lastLoadAgoMs < 0 ? QByteArray() : QByteArray::number(lastLoadAgoMs)},
                      nullptr);
}

Database::Write Database::writeState(const char* statement, const QList<QByteArray>& parameters,
                                     QString* why) {
    // A connection found lost (the server restarted since the last write, say) is made again
    // and the statement sent once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!openState())
            return Write::Failed;
        PGresult* result = exec(m_state, statement, parameters);
        const bool ok = succeeded(result);
        const QString error =
            ok ? QString() : QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        const bool refused = why && !ok && recordsFault(result);
        PQclear(result);
        if (ok) {
            m_stateError.clear();
            return Write::Done;
        }
        m_stateError = error.isEmpty() ? message(m_state) : error;
        if (PQstatus(m_state) != CONNECTION_OK) {
            PQfinish(m_state);
            m_state = nullptr;
            continue;
        }
        if (refused)
            *why = error;
        return refused ? Write::Refused : Write::Failed;
    }
    return Write::Failed;
}

bool Database::openState() {
    if (m_state && PQstatus(m_state) == CONNECTION_OK)
        return true;
    PQfinish(m_state);
    m_state = nullptr;
    // A database that is down is asked again after a second, not for every heartbeat.
    if (m_stateTried.isValid() && m_stateTried.elapsed() < 1000)
        return false;
    PGconn* conn = connect(m_conninfo, kStateSession);
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (!ok) {
        m_stateError = message(conn);
    } else {
        // The state goes only into the schema this collector knows.
        PGresult* result = exec(conn, "SELECT max(version) FROM schema_version");
        ok = succeeded(result) && PQntuples(result) == 1 &&
             QByteArray(PQgetvalue(result, 0, 0)).toInt() == kSchemaVersion;
        if (!ok)
            m_stateError =
                succeeded(result)
                    ? QStringLiteral("the database's schema is not version %1").arg(kSchemaVersion)
                    : QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
        PQclear(result);
    }
    if (!ok) {
        PQfinish(conn);
        m_stateTried.start();
        return false;
    }
    m_state = conn;
    m_stateTried.invalidate();
    return true;
}

Database::LockWait Database::lockWaitOf(PGconn* conn) {
    LockWait wait;
    if (!conn || !openState())
        return wait;
    // The lock the load's session waits for, and who holds it (at most three of them). What a
    // session of another role does, and since when, PostgreSQL shows only to roles with the
    // privileges of pg_read_all_stats; its process id, application_name and role to everyone.
    PGresult* result = exec(
        m_state,
        "SELECT CASE WHEN w.locktype = 'relation' THEN coalesce(c.relname::text, w.relation::text)"
        "       END, w.locktype, b.pid, coalesce(a.application_name, ''),"
        "       coalesce(a.usename::text, ''), coalesce(a.state, ''),"
        "       coalesce(extract(epoch FROM now() - a.xact_start)::bigint::text, ''),"
        "       coalesce(a.query, '')"
        "  FROM pg_locks w"
        "  LEFT JOIN pg_class c ON c.oid = w.relation"
        " CROSS JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS b(pid)"
        "  LEFT JOIN pg_stat_activity a ON a.pid = b.pid"
        " WHERE w.pid = $1 AND NOT w.granted"
        " ORDER BY b.pid LIMIT 3",
        {QByteArray::number(PQbackendPID(conn))});
    const auto value = [&](int row, int column) {
        return QString::fromUtf8(PQgetvalue(result, row, column));
    };
    if (succeeded(result) && PQntuples(result) > 0) {
        const QString relation = value(0, 0);
        wait.what = relation.isEmpty() ? value(0, 1) : relation;
        QStringList pids, holders;
        for (int row = 0; row < PQntuples(result); ++row) {
            pids.append(value(row, 2));
            QString holder = QStringLiteral("pid %1 (application_name \"%2\", user %3")
                                 .arg(value(row, 2), value(row, 3), value(row, 4));
            if (value(row, 5).isEmpty()) {
                holder += QStringLiteral("; what it runs is not shown to this role)");
            } else {
                // Of its statement only the kind: its text may hold anything, a password too.
                static const QRegularExpression firstWord(QStringLiteral("^\\s*([A-Za-z]+)"));
                const QString kind = firstWord.match(value(row, 7)).captured(1).toUpper();
                holder += QStringLiteral(", %1").arg(value(row, 5));
                if (!value(row, 6).isEmpty())
                    holder += QStringLiteral(", in a transaction open for %1 s").arg(value(row, 6));
                if (!kind.isEmpty())
                    holder += QStringLiteral(", its statement a %1").arg(kind);
                holder += QLatin1Char(')');
            }
            holders.append(holder);
        }
        wait.holders = pids.join(QLatin1Char(','));
        wait.description =
            QStringLiteral("%1, held by %2")
                .arg(relation.isEmpty() ? QStringLiteral("a %1 lock").arg(wait.what)
                                        : QStringLiteral("a lock on %1").arg(relation),
                     holders.join(QStringLiteral(" and by ")));
    }
    PQclear(result);
    return wait;
}

Database::Pruned Database::prune(int keepMonths) const {
    Pruned pruned;
    PGconn* conn = connect(m_conninfo);
    if (PQstatus(conn) != CONNECTION_OK) {
        pruned.error = message(conn);
        PQfinish(conn);
        return pruned;
    }
    // One step, a transaction of its own; tried again, after a pause growing from 0.1 s to 1 s,
    // while its tables are in use. Its result, or null with `failure`.
    QString failure;
    bool inUse = false;
    const auto step = [&](const char* statement, const QByteArray& parameter) -> PGresult* {
        QElapsedTimer tried;
        tried.start();
        for (int pauseMs = 100;; pauseMs = std::min(pauseMs * 2, 1000)) {
            PGresult* result = exec(conn, statement, {parameter});
            if (succeeded(result))
                return result;
            inUse = tablesInUse(result);
            const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
            failure = primary ? QString::fromUtf8(primary) : message(conn);
            PQclear(result);
            if (!inUse || tried.elapsed() + pauseMs > kPruneTriesMs)
                return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    };
    // Every month to prune is closed first (with those an earlier prune left closed), then each
    // is rolled up, taken out and dropped in turn.
    PGresult* result = step("SELECT close_months($1::integer)", QByteArray::number(keepMonths));
    if (!result) {
        pruned.error =
            QStringLiteral("no month closed: %1%2")
                .arg(failure, inUse ? QStringLiteral(" (its tables stayed in use)") : QString());
        PQfinish(conn);
        return pruned;
    }
    QList<QByteArray> months;
    for (int row = 0; row < PQntuples(result); ++row)
        months.append(QByteArray(PQgetvalue(result, row, 0)));
    PQclear(result);
    for (const QByteArray& month : months) {
        const QDate first = QDate::fromString(QString::fromLatin1(month), Qt::ISODate);
        const auto leave = [&](const char* done) {
            pruned.error =
                QStringLiteral("%1 is closed%2, and the next prune finishes it: %3%4")
                    .arg(first.toString(QStringLiteral("yyyy-MM")), QLatin1String(done), failure,
                         inUse ? QStringLiteral(" (its tables stayed in use)") : QString());
            PQfinish(conn);
            return pruned;
        };
        result = step("SELECT roll_up_month($1::date)", month);
        if (!result)
            return leave("");
        const qint64 runs = QByteArray(PQgetvalue(result, 0, 0)).toLongLong();
        PQclear(result);
        if (!(result = step("SELECT detach_month($1::date)", month)))
            return leave(" and rolled up");
        PQclear(result);
        if (!(result = step("SELECT drop_month($1::date)", month)))
            return leave(", rolled up and out of the tables");
        PQclear(result);
        pruned.months.append({first, runs});
    }
    PQfinish(conn);
    pruned.ok = true;
    return pruned;
}

bool Database::unreachable() {
    m_error = message(m_conn);
    close();
    return false;
}

bool Database::startLoad(const QList<const ParsedRecord*>& records) {
    return startLoad(records, rows(records));
}

bool Database::startLoad(const QList<const ParsedRecord*>& records, const Rows& rows) {
    if (m_underWay.size() >= size_t(kLoadsAtOnce)) {
        m_error = QStringLiteral("%1 loads are under way already").arg(kLoadsAtOnce);
        return false;
    }
    if (!open())
        return false;
    int free = 0;
    while (std::find(m_underWay.begin(), m_underWay.end(), free) != m_underWay.end())
        ++free;
    Link& link = m_links[free];
    m_conn = link.conn;
    link.records = records;
    link.rows = rows;
    flushNotes(); // on this connection, before the load; what fails waits for the next
    if (!sendLoad(m_conn, rows))
        return unreachable();
    m_underWay.push_back(free);
    return true;
}

Database::Finish Database::unreachableBy(const QString& error) {
    const QString why = error.isEmpty() ? message(m_conn) : error;
    close();
    m_error = why;
    return Finish::Unreachable;
}

Database::Finish Database::finishLoad(QList<Load>* outcomes, QStringList* refusals,
                                      const std::function<void(const LockWait&)>& meanwhile) {
    if (m_underWay.empty()) {
        m_error = QStringLiteral("no load is under way");
        return Finish::Unreachable;
    }
    Link& link = m_links[m_underWay.front()];
    m_underWay.pop_front();
    m_conn = link.conn;
    const QList<const ParsedRecord*> records = link.records;
    const Rows rows = std::move(link.rows);
    link.records.clear();
    link.rows = Rows();

    // While the database works: the caller's `meanwhile`, and once the load has waited a second,
    // the lock it waits for, if any, looked up once a second.
    QElapsedTimer waited;
    waited.start();
    qint64 lookedAt = -1;
    LockWait lock;
    PGconn* const conn = m_conn;
    const std::function<void()> waiting = [&] {
        if (!meanwhile)
            return;
        if (waited.elapsed() >= 1000 && (lookedAt < 0 || waited.elapsed() - lookedAt >= 1000)) {
            lookedAt = waited.elapsed();
            lock = lockWaitOf(conn);
        }
        meanwhile(lock);
    };

    for (int attempt = 0;; ++attempt) {
        // BEGIN, the insert, COMMIT.
        Piped piped;
        readPipeline(m_conn, 3, waiting, &piped);
        if (!piped.complete || PQstatus(m_conn) != CONNECTION_OK)
            return unreachableBy(piped.why());
        PGresult* const inserted = piped.results[1];
        if (committed(m_conn, piped.results[2]) && PQresultStatus(inserted) == PGRES_TUPLES_OK) {
            readOutcomes(inserted, records, outcomes, refusals);
            return Finish::Done;
        }
        // Not loaded: what the transaction did is undone.
        if (PQtransactionStatus(m_conn) != PQTRANS_IDLE && !run(m_conn, "ROLLBACK"))
            return unreachableBy(QString());
        const int refused = piped.refused();
        const PGresult* const error = refused < 0 ? nullptr : piped.results[size_t(refused)];
        // Two loads at once that met the other's locks (a deadlock, or a serialization
        // failure): the database rolled this one back, and it is sent again, a few times at most.
        if (error && collided(error) && attempt < 3) {
            if (!sendLoad(m_conn, rows))
                return unreachableBy(QString());
            continue;
        }
        if (error && lockTimeout(error)) {
            m_error = piped.why();
            return Finish::LockWait;
        }
        // Refused for a record's fault, at the insert or at the commit (a deferred constraint):
        // each record alone finds which.
        if (error && recordsFault(error))
            return loadOneByOne(records, outcomes, refusals, waiting);
        return unreachableBy(error ? piped.why()
                                   : QStringLiteral("the load's transaction did not commit"));
    }
}

Database::Finish Database::loadOneByOne(const QList<const ParsedRecord*>& records,
                                        QList<Load>* outcomes, QStringList* refusals,
                                        const std::function<void()>& waiting) {
    // The batch was refused for one of its records (or more); each record goes alone, in one
    // transaction, to find which: a refusal rolls the transaction back and it is done again
    // without that record. The constraints are checked at the end of each record's insert, not at
    // the commit, so that a deferred one points at its record too. The statements of one try go
    // out together (libpq's pipeline mode) and their results are read afterwards: one round trip
    // to the server, not one a record.
    std::map<int, QString> refused;
    for (;;) {
        bool sent = PQenterPipelineMode(m_conn) && send(m_conn, "BEGIN") &&
                    send(m_conn, "SET CONSTRAINTS ALL IMMEDIATE");
        QList<int> order; // the record of each insert sent
        for (int r = 0; r < records.size() && sent; ++r) {
            if (refused.count(r))
                continue;
            sent = sendInsert(m_conn, Database::rows({records.at(r)}));
            order.append(r);
        }
        sent = sent && send(m_conn, "COMMIT") && PQpipelineSync(m_conn);
        if (!sent)
            return unreachableBy(QString());

        // The results in the order sent: BEGIN, SET CONSTRAINTS, one per record, COMMIT.
        constexpr int kFirstInsert = 2;
        const int commitAt = kFirstInsert + int(order.size());
        Piped piped;
        readPipeline(m_conn, commitAt + 1, waiting, &piped);
        if (!piped.complete || PQstatus(m_conn) != CONNECTION_OK)
            return unreachableBy(piped.why());
        if (committed(m_conn, piped.results[size_t(commitAt)])) {
            outcomes->clear();
            refusals->clear();
            int next = kFirstInsert;
            for (int r = 0; r < records.size(); ++r) {
                if (refused.count(r)) {
                    outcomes->append(Load::Refused);
                    refusals->append(refused[r]);
                    continue;
                }
                QList<Load> one;
                QStringList why;
                readOutcomes(piped.results[size_t(next++)], {records.at(r)}, &one, &why);
                outcomes->append(one.first());
                refusals->append(why.first());
            }
            return Finish::Done;
        }
        if (PQtransactionStatus(m_conn) != PQTRANS_IDLE && !run(m_conn, "ROLLBACK"))
            return unreachableBy(QString());
        const int failed = piped.refused();
        const PGresult* const error = failed < 0 ? nullptr : piped.results[size_t(failed)];
        if (error && failed >= kFirstInsert && failed < commitAt && recordsFault(error)) {
            refused[order.at(failed - kFirstInsert)] = piped.why(failed);
            continue;
        }
        if (error && lockTimeout(error)) {
            m_error = piped.why(failed);
            return Finish::LockWait;
        }
        // BEGIN or COMMIT refused, or an insert for the database's fault: every record waits.
        // (With every constraint checked at its insert, a commit refused is the database's.)
        return unreachableBy(error ? piped.why(failed)
                                   : QStringLiteral("the load's transaction did not commit"));
    }
}

} // namespace Collector
