#include "collector/database.h"

#include "schema_sql.h"

#include <QSet>
#include <libpq-fe.h>
#include <map>

namespace Collector {

namespace {

// The rows of a batch of records, in one statement and so in one transaction: each run, then its
// record, tests and notices, taken from the record itself (the last parameter), which the
// database parses once to store it. A key of another type than its column's, or an empty text,
// is NULL. Each run id is inserted once (from the first of the batch's records that carries it),
// and not at all when it is there already. The parameters are arrays with one element a record;
// the statement returns the positions (from 1) of the records whose runs it inserted.
const char* const kInsertRuns = R"sql(
WITH incoming AS (
    SELECT * FROM unnest($1::uuid[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[],
                         $7::text[], $8::text[], $9::timestamptz[], $10::timestamptz[],
                         $11::date[], $12::text[], $13::text[], $14::text[], $15::integer[],
                         $16::boolean[], $17::text[]) WITH ORDINALITY
        AS i(run_id, station, line, computer, serial, unit_state, kind, verdict, started_at,
             ended_at, day, tool_version, tool_commit, plan_sha256, format_version,
             id_from_content, record, seq)
), fresh AS (
    SELECT DISTINCT ON (run_id) * FROM incoming ORDER BY run_id, seq
), run AS (
    INSERT INTO runs (run_id, station, line, computer, serial, unit_state, kind, verdict,
                      started_at, ended_at, day, tool_version, tool_commit, plan_sha256,
                      format_version, id_from_content)
    SELECT run_id, station, line, computer, serial, unit_state, kind, verdict, started_at,
           ended_at, day, tool_version, tool_commit, plan_sha256, format_version, id_from_content
      FROM fresh ORDER BY run_id
    ON CONFLICT (run_id) DO NOTHING
    RETURNING run_id
), loaded AS (
    SELECT fresh.seq, fresh.run_id, fresh.record::jsonb AS r FROM fresh JOIN run USING (run_id)
), record AS (
    INSERT INTO run_records (run_id, record) SELECT run_id, r FROM loaded
), test AS (
    INSERT INTO tests (run_id, position, row_index, name, mode, command, judge_method, outcome,
                       reason, operator_judgement, started_at, ended_at, duration_ms,
                       failing_line, line_count)
    SELECT loaded.run_id, t.n - 1,
           CASE jsonb_typeof(t.v->'row') WHEN 'number' THEN (t.v->>'row')::integer END,
           t.v->>'name',
           CASE jsonb_typeof(t.v->'mode') WHEN 'string' THEN nullif(t.v->>'mode', '') END,
           CASE jsonb_typeof(t.v->'command') WHEN 'string' THEN nullif(t.v->>'command', '') END,
           CASE jsonb_typeof(t.v->'judgeMethod')
                WHEN 'string' THEN nullif(t.v->>'judgeMethod', '') END,
           t.v->>'outcome',
           CASE jsonb_typeof(t.v->'reason') WHEN 'string' THEN nullif(t.v->>'reason', '') END,
           CASE jsonb_typeof(t.v->'operatorJudgement')
                WHEN 'string' THEN nullif(t.v->>'operatorJudgement', '') END,
           CASE jsonb_typeof(t.v->'start') WHEN 'string' THEN (t.v->>'start')::timestamptz END,
           CASE jsonb_typeof(t.v->'end') WHEN 'string' THEN (t.v->>'end')::timestamptz END,
           CASE jsonb_typeof(t.v->'durationMs')
                WHEN 'number' THEN (t.v->>'durationMs')::numeric::bigint END,
           CASE jsonb_typeof(t.v->'failingLine')
                WHEN 'string' THEN nullif(t.v->>'failingLine', '') END,
           CASE jsonb_typeof(t.v->'lineCount')
                WHEN 'number' THEN (t.v->>'lineCount')::numeric::bigint END
      FROM loaded, jsonb_array_elements(loaded.r->'tests') WITH ORDINALITY AS t(v, n)
), notice AS (
    INSERT INTO notices (run_id, position, at, text, failure)
    SELECT loaded.run_id, n.n - 1,
           CASE jsonb_typeof(n.v->'time') WHEN 'string' THEN (n.v->>'time')::timestamptz END,
           n.v->>'text', coalesce(n.v->'failure' = 'true'::jsonb, false)
      FROM loaded,
           jsonb_array_elements(CASE jsonb_typeof(loaded.r->'run'->'notices')
                                WHEN 'array' THEN loaded.r->'run'->'notices'
                                ELSE '[]'::jsonb END) WITH ORDINALITY AS n(v, n)
)
SELECT seq FROM loaded
)sql";
const char* const kInsertRunsName = "orvane_insert_runs";
constexpr int kColumns = 17;

QString message(PGconn* conn) {
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

// Adds one element to an array literal ({"a","b",NULL}): quoted, with '"' and '\' escaped.
void appendElement(QByteArray& array, const QByteArray& value, bool null) {
    array.append(array.size() > 1 ? "," : "");
    if (null) {
        array.append("NULL");
        return;
    }
    array.append('"');
    int from = 0;
    for (int i = 0; i < value.size(); ++i) {
        const char c = value.at(i);
        if (c == '"' || c == '\\') {
            array.append(value.constData() + from, i - from);
            array.append('\\');
            from = i;
        }
    }
    array.append(value.constData() + from, value.size() - from);
    array.append('"');
}

// The records themselves as a text[] in PostgreSQL's binary form: the server takes each as it
// is, with nothing to unescape, and the client escapes nothing.
QByteArray binaryTextArray(const QList<const ParsedRecord*>& records) {
    QByteArray array;
    const auto put = [&array](quint32 value) {
        const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
        array.append(bytes, 4);
    };
    qsizetype size = 20;
    for (const ParsedRecord* record : records)
        size += 4 + record->recordJson.size();
    array.reserve(size);
    const quint32 textType = 25; // the type of the elements: text
    put(1);                      // dimensions
    put(0);                      // no NULL elements
    put(textType);
    put(quint32(records.size())); // elements
    put(1);                       // the first index
    for (const ParsedRecord* record : records) {
        put(quint32(record->recordJson.size()));
        array.append(record->recordJson);
    }
    return array;
}

bool sendInsert(PGconn* conn, const QList<const ParsedRecord*>& records) {
    // One array literal ({"a","b",NULL}) a column, the records last and binary.
    std::vector<QByteArray> columns(kColumns, QByteArray("{"));
    for (const ParsedRecord* record : records) {
        const QByteArray values[kColumns - 1] = {
            record->runId.toByteArray(QUuid::WithoutBraces),
            record->station.toUtf8(),
            record->line.toUtf8(),
            record->computer.toUtf8(),
            record->serial.toUtf8(),
            record->unitState.toUtf8(),
            record->kind.toUtf8(),
            record->verdict.toUtf8(),
            record->start.toUtf8(),
            record->end.toUtf8(),
            record->day.toUtf8(),
            record->toolVersion.toUtf8(),
            record->toolCommit.toUtf8(),
            record->planSha256.toUtf8(),
            QByteArray::number(record->version),
            record->idFromContent ? QByteArrayLiteral("true") : QByteArrayLiteral("false"),
        };
        // Empty texts of the optional columns are stored as NULL.
        static const bool nullable[kColumns - 1] = {false, false, false, false, false, true,
                                                    false, false, false, true,  false, true,
                                                    true,  true,  false, false};
        for (int c = 0; c < kColumns - 1; ++c)
            appendElement(columns[size_t(c)], values[c], nullable[c] && values[c].isEmpty());
    }
    for (QByteArray& column : columns)
        column.append('}');
    columns[kColumns - 1] = binaryTextArray(records);

    const char* params[kColumns];
    int lengths[kColumns];
    int formats[kColumns];
    for (int c = 0; c < kColumns; ++c) {
        params[c] = columns[size_t(c)].constData();
        lengths[c] = int(columns[size_t(c)].size());
        formats[c] = c == kColumns - 1 ? 1 : 0;
    }
    // libpq copies the parameters into its buffer before it returns.
    return PQsendQueryPrepared(conn, kInsertRunsName, kColumns, params, lengths, formats, 0);
}

// A statement without parameters of the collector's own; false when it failed.
bool run(PGconn* conn, const char* statement) {
    PGresult* result = PQexec(conn, statement);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
}

// Whether an error is the record's fault: a data error (class 22) or a constraint violation
// (class 23). Anything else (the server shutting down, out of space, ...) is the database's, and
// the records wait for it.
bool recordsFault(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const QByteArray code = state ? QByteArray(state) : QByteArray();
    return code.startsWith("22") || code.startsWith("23");
}

// Whether the statement was rolled back for meeting another transaction (class 40: a deadlock,
// a serialization failure): done again, it goes through.
bool collided(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state && QByteArray(state).startsWith("40");
}

} // namespace

Database::Database(const QString& conninfo) : m_conninfo(conninfo.trimmed().toUtf8()) {}

Database::~Database() {
    close();
}

QByteArray Database::schema() {
    return QByteArray(kSchemaSql);
}

bool Database::isOpen() const {
    return m_conn && PQstatus(m_conn) == CONNECTION_OK;
}

void Database::close() {
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
    m_pending.clear();
    m_sent = false;
}

bool Database::open() {
    if (isOpen())
        return true;
    close();
    m_conn = PQconnectdb(m_conninfo.constData());
    if (PQstatus(m_conn) != CONNECTION_OK) {
        m_error = message(m_conn);
        close();
        return false;
    }
    PQsetClientEncoding(m_conn, "UTF8");
    // The server's notices ("already exists, skipping") are no news.
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
    // The schema text is the program's own, without parameters; it brings an older schema up to
    // date and leaves a current one as it is.
    PGresult* result = PQexec(m_conn, schema().constData());
    bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok)
        m_error = QStringLiteral("the schema could not be applied: ") + message(m_conn);
    PQclear(result);
    if (ok) {
        // The insert is planned once per connection, not once per batch.
        result = PQprepare(m_conn, kInsertRunsName, kInsertRuns, 0, nullptr);
        ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok)
            m_error = QStringLiteral("the insert could not be prepared: ") + message(m_conn);
        PQclear(result);
    }
    if (!ok)
        close();
    return ok;
}

bool Database::unreachable() {
    m_error = message(m_conn);
    close();
    return false;
}

bool Database::startLoad(const QList<const ParsedRecord*>& records) {
    if (m_sent) {
        m_error = QStringLiteral("a load is still under way");
        return false;
    }
    if (!open())
        return false;
    m_pending = records;
    if (!sendInsert(m_conn, records))
        return unreachable();
    m_sent = true;
    return true;
}

bool Database::finishLoad(QList<Load>* outcomes, QStringList* refusals) {
    if (!m_sent)
        return false;
    m_sent = false;
    const QList<const ParsedRecord*> records = m_pending;
    m_pending.clear();

    PGresult* result = PQgetResult(m_conn);
    if (!result)
        return unreachable();
    ExecStatusType status = PQresultStatus(result);
    // Two loads at once that met the other's locks (a deadlock, or a serialization failure):
    // the database rolled this one back, and it is sent again, a few times at most.
    for (int retry = 0; retry < 3 && status == PGRES_FATAL_ERROR && collided(result); ++retry) {
        PQclear(result);
        while (PGresult* rest = PQgetResult(m_conn))
            PQclear(rest);
        if (!sendInsert(m_conn, records) || !(result = PQgetResult(m_conn)))
            return unreachable();
        status = PQresultStatus(result);
    }
    QSet<int> inserted;
    if (status == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(result); ++row)
            inserted.insert(QByteArray(PQgetvalue(result, row, 0)).toInt() - 1);
    }
    const bool refusedByRecord = status == PGRES_FATAL_ERROR && recordsFault(result);
    PQclear(result);
    while (PGresult* rest = PQgetResult(m_conn))
        PQclear(rest);
    if (status != PGRES_TUPLES_OK) {
        if (refusedByRecord && PQstatus(m_conn) == CONNECTION_OK)
            return loadOneByOne(records, outcomes, refusals);
        return unreachable();
    }
    outcomes->clear();
    refusals->clear();
    for (int r = 0; r < records.size(); ++r) {
        outcomes->append(inserted.contains(r) ? Load::Loaded : Load::AlreadyThere);
        refusals->append(QString());
    }
    return true;
}

bool Database::loadOneByOne(const QList<const ParsedRecord*>& records, QList<Load>* outcomes,
                            QStringList* refusals) {
    // The batch was refused for one of its records (or more); each record goes alone, in one
    // transaction, to find which: a refusal rolls the transaction back and it is done again
    // without that record. The statements of one try go out together (libpq's pipeline mode) and
    // their results are read afterwards: one round trip to the server, not one a record.
    std::map<int, QString> refused;
    for (;;) {
        if (!PQenterPipelineMode(m_conn))
            return unreachable();
        bool sent = PQsendQueryParams(m_conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
        QList<int> order; // the record of each insert sent
        for (int r = 0; r < records.size() && sent; ++r) {
            if (refused.count(r))
                continue;
            sent = sendInsert(m_conn, {records.at(r)});
            order.append(r);
        }
        sent = sent &&
               PQsendQueryParams(m_conn, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) &&
               PQpipelineSync(m_conn);
        if (!sent)
            return unreachable();

        // The results in the order sent: BEGIN, one per record, COMMIT, then the sync.
        QList<Load> loads;
        int failedRecord = -1;
        QString failure;
        bool databaseFault = false;
        const int statements = order.size() + 2;
        for (int i = 0; i < statements; ++i) {
            PGresult* result = PQgetResult(m_conn);
            if (!result)
                return unreachable();
            const ExecStatusType status = PQresultStatus(result);
            const bool isInsert = i > 0 && i <= order.size();
            if (isInsert && status == PGRES_TUPLES_OK) {
                loads.append(PQntuples(result) == 1 ? Load::Loaded : Load::AlreadyThere);
            } else if (status == PGRES_FATAL_ERROR && failedRecord < 0 && !databaseFault) {
                if (isInsert && recordsFault(result)) {
                    failedRecord = order.at(i - 1);
                    failure = QString::fromUtf8(PQresultErrorMessage(result)).trimmed();
                } else {
                    databaseFault = true;
                }
            } else if (status != PGRES_COMMAND_OK && status != PGRES_PIPELINE_ABORTED &&
                       status != PGRES_TUPLES_OK) {
                databaseFault = true;
            }
            PQclear(result);
            // Each statement's results end with a null.
            while (PGresult* rest = PQgetResult(m_conn))
                PQclear(rest);
        }
        PGresult* sync = PQgetResult(m_conn);
        const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
        if (!synced || !PQexitPipelineMode(m_conn) || PQstatus(m_conn) != CONNECTION_OK)
            return unreachable();
        if (databaseFault && failedRecord < 0) {
            run(m_conn, "ROLLBACK");
            return unreachable();
        }
        if (failedRecord >= 0) {
            refused[failedRecord] = failure;
            if (!run(m_conn, "ROLLBACK"))
                return unreachable();
            continue;
        }
        outcomes->clear();
        refusals->clear();
        int next = 0;
        for (int r = 0; r < records.size(); ++r) {
            if (refused.count(r)) {
                outcomes->append(Load::Refused);
                refusals->append(refused[r]);
            } else {
                outcomes->append(loads.at(next++));
                refusals->append(QString());
            }
        }
        return true;
    }
}

} // namespace Collector
