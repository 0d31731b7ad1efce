#include "collector/database.h"

#include "schema_sql.h"

#include <QSet>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <libpq-fe.h>
#include <map>
#include <optional>
#include <vector>

namespace Collector {

namespace {

// The rows of a batch of records, in one statement and so in one transaction: each run, its
// record, tests and notices. Every parameter is an array of texts with one element a record (the
// runs' columns and the records themselves, $1 to $17), a test ($18 to $32) or a notice ($33 to
// $37); a test's or notice's first element is the position (from 1) of its record in the batch.
// Each run id is inserted once (from the first of the batch's records that carries it), and not
// at all when it is there already; the statement returns the positions of the records whose runs
// it inserted.
const char* const kInsertRuns = R"sql(
WITH incoming AS (
    SELECT run_id::uuid, station, line, computer, serial, unit_state, kind, verdict,
           started_at::timestamptz, ended_at::timestamptz, day::date, tool_version, tool_commit,
           plan_sha256, format_version::integer, id_from_content::boolean, seq
      FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[],
                  $7::text[], $8::text[], $9::text[], $10::text[], $11::text[], $12::text[],
                  $13::text[], $14::text[], $15::text[], $16::text[]) WITH ORDINALITY
        AS i(run_id, station, line, computer, serial, unit_state, kind, verdict, started_at,
             ended_at, day, tool_version, tool_commit, plan_sha256, format_version,
             id_from_content, seq)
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
    SELECT fresh.seq, fresh.run_id FROM fresh JOIN run USING (run_id)
), record AS (
    INSERT INTO run_records (run_id, record)
    SELECT loaded.run_id, r.record::jsonb
      FROM unnest($17::text[]) WITH ORDINALITY AS r(record, seq) JOIN loaded USING (seq)
), test AS (
    INSERT INTO tests (run_id, position, row_index, name, mode, command, judge_method, outcome,
                       reason, operator_judgement, started_at, ended_at, duration_ms,
                       failing_line, line_count)
    SELECT loaded.run_id, t.position::integer, t.row_index::integer, t.name, t.mode, t.command,
           t.judge_method, t.outcome, t.reason, t.operator_judgement, t.started_at::timestamptz,
           t.ended_at::timestamptz, t.duration_ms::bigint, t.failing_line, t.line_count::bigint
      FROM unnest($18::text[], $19::text[], $20::text[], $21::text[], $22::text[], $23::text[],
                  $24::text[], $25::text[], $26::text[], $27::text[], $28::text[], $29::text[],
                  $30::text[], $31::text[], $32::text[])
        AS t(seq, position, row_index, name, mode, command, judge_method, outcome, reason,
             operator_judgement, started_at, ended_at, duration_ms, failing_line, line_count)
      JOIN loaded ON loaded.seq = t.seq::bigint
), notice AS (
    INSERT INTO notices (run_id, position, at, text, failure)
    SELECT loaded.run_id, n.position::integer, n.at::timestamptz, n.text, n.failure::boolean
      FROM unnest($33::text[], $34::text[], $35::text[], $36::text[], $37::text[])
        AS n(seq, position, at, text, failure)
      JOIN loaded ON loaded.seq = n.seq::bigint
)
SELECT seq FROM loaded
)sql";
const char* const kInsertRunsName = "orvane_insert_runs";
constexpr int kRunColumns = 17;
constexpr int kTestColumns = 15;
constexpr int kNoticeColumns = 5;
constexpr int kParameters = kRunColumns + kTestColumns + kNoticeColumns;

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
    columns[kRunColumns - 1].reserve(recordBytes);
    for (int c = kRunColumns; c < kRunColumns + kTestColumns; ++c)
        columns[size_t(c)].reserve(qsizetype(records.size()) * 10 * 24);
    TextArray* const run = &columns[0];
    TextArray* const test = &columns[kRunColumns];
    TextArray* const notice = &columns[kRunColumns + kTestColumns];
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
        for (size_t n = 0; n < record.notices.size(); ++n) {
            const NoticeRow& row = record.notices[n];
            notice[0].add(seq);
            notice[1].add(qint64(n));
            notice[2].addOrNull(row.time);
            notice[3].add(row.text);
            notice[4].add(row.failure);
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
    for (const Link& link : m_links)
        if (!link.conn || PQstatus(link.conn) != CONNECTION_OK)
            return false;
    return true;
}

void Database::close() {
    for (Link& link : m_links) {
        if (link.conn)
            PQfinish(link.conn);
        link = Link();
    }
    m_underWay.clear();
    m_conn = nullptr;
}

bool Database::open() {
    if (isOpen())
        return true;
    close();
    for (Link& link : m_links) {
        m_conn = link.conn = PQconnectdb(m_conninfo.constData());
        if (PQstatus(m_conn) != CONNECTION_OK) {
            m_error = message(m_conn);
            close();
            return false;
        }
        PQsetClientEncoding(m_conn, "UTF8");
        // The server's notices ("already exists, skipping") are no news.
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
        bool ok = true;
        if (&link == &m_links[0]) {
            // The schema text is the program's own, without parameters; it brings an older
            // schema up to date and leaves a current one as it is.
            PGresult* result = PQexec(m_conn, schema().constData());
            ok = PQresultStatus(result) == PGRES_COMMAND_OK;
            if (!ok)
                m_error = QStringLiteral("the schema could not be applied: ") + message(m_conn);
            PQclear(result);
        }
        if (ok) {
            // The insert is planned once per connection, not once per batch.
            PGresult* result = PQprepare(m_conn, kInsertRunsName, kInsertRuns, 0, nullptr);
            ok = PQresultStatus(result) == PGRES_COMMAND_OK;
            if (!ok)
                m_error = QStringLiteral("the insert could not be prepared: ") + message(m_conn);
            PQclear(result);
        }
        if (!ok) {
            close();
            return false;
        }
    }
    return true;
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
    if (!sendInsert(m_conn, rows))
        return unreachable();
    m_underWay.push_back(free);
    return true;
}

bool Database::finishLoad(QList<Load>* outcomes, QStringList* refusals) {
    if (m_underWay.empty())
        return false;
    Link& link = m_links[m_underWay.front()];
    m_underWay.pop_front();
    m_conn = link.conn;
    const QList<const ParsedRecord*> records = link.records;
    const Rows rows = std::move(link.rows);
    link.records.clear();
    link.rows = Rows();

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
        if (!sendInsert(m_conn, rows) || !(result = PQgetResult(m_conn)))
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
            sent = sendInsert(m_conn, Database::rows({records.at(r)}));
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
