#include "collector/database.h"

#include "schema_sql.h"

#include <libpq-fe.h>
#include <map>
#include <vector>

namespace Collector {

namespace {

// One statement: the run, then its record, tests and notices, all of it or none (a statement is
// a transaction of its own). Nothing but the run is inserted when its id is there already.
const char* const kInsertRun = R"sql(
WITH run AS (
    INSERT INTO runs (run_id, station, line, computer, serial, unit_state, kind, verdict,
                      started_at, ended_at, day, tool_version, tool_commit, plan_sha256,
                      format_version, id_from_content)
    VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9::timestamptz, $10::timestamptz, $11::date,
            $12, $13, $14, $15::integer, $16::boolean)
    ON CONFLICT (run_id) DO NOTHING
    RETURNING run_id
), record AS (
    INSERT INTO run_records (run_id, record) SELECT run_id, $17::jsonb FROM run
), test AS (
    INSERT INTO tests (run_id, position, row_index, name, mode, command, judge_method, outcome,
                       reason, operator_judgement, started_at, ended_at, duration_ms,
                       failing_line, line_count)
    SELECT run.run_id, t.position, t.row_index, t.name, t.mode, t.command, t.judge_method,
           t.outcome, t.reason, t.operator_judgement, t.started_at, t.ended_at,
           t.duration_ms, t.failing_line, t.line_count
      FROM run, jsonb_to_recordset($18::jsonb) AS t(
           position integer, row_index integer, name text, mode text, command text,
           judge_method text, outcome text, reason text, operator_judgement text,
           started_at timestamptz, ended_at timestamptz, duration_ms bigint, failing_line text,
           line_count bigint)
), notice AS (
    INSERT INTO notices (run_id, position, at, text, failure)
    SELECT run.run_id, n.position, n.at, n.text, n.failure
      FROM run, jsonb_to_recordset($19::jsonb) AS n(
           position integer, at timestamptz, text text, failure boolean)
)
SELECT count(*) FROM run
)sql";

QString message(PGconn* conn) {
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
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
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    if (!ok)
        m_error = QStringLiteral("the schema could not be applied: ") + message(m_conn);
    PQclear(result);
    if (!ok)
        close();
    return ok;
}

namespace {

// A statement without parameters of the collector's own; false when it failed.
bool run(PGconn* conn, const char* statement) {
    PGresult* result = PQexec(conn, statement);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
}

} // namespace

bool Database::load(const QList<const ParsedRecord*>& records, QList<Load>* outcomes,
                    QStringList* refusals) {
    if (!open())
        return false;
    const auto unreachable = [this] {
        m_error = message(m_conn);
        close();
        return false;
    };
    // The records the database refused, with its reason. A refusal rolls the transaction back
    // and it is done again without that record: rare, and cheaper than a savepoint per record.
    std::map<int, QString> refused;
    for (;;) {
        outcomes->clear();
        if (!run(m_conn, "BEGIN"))
            return unreachable();
        bool again = false;
        for (int r = 0; r < records.size() && !again; ++r) {
            if (refused.count(r)) {
                outcomes->append(Load::Refused);
                continue;
            }
            const ParsedRecord& record = *records.at(r);
            const QByteArray values[] = {
                record.runId.toByteArray(QUuid::WithoutBraces),
                record.station.toUtf8(),
                record.line.toUtf8(),
                record.computer.toUtf8(),
                record.serial.toUtf8(),
                record.unitState.toUtf8(),
                record.kind.toUtf8(),
                record.verdict.toUtf8(),
                record.start.toUtf8(),
                record.end.toUtf8(),
                record.day.toUtf8(),
                record.toolVersion.toUtf8(),
                record.toolCommit.toUtf8(),
                record.planSha256.toUtf8(),
                QByteArray::number(record.version),
                record.idFromContent ? QByteArrayLiteral("true") : QByteArrayLiteral("false"),
                record.recordJson,
                record.testsJson,
                record.noticesJson,
            };
            // Empty texts of the optional columns are stored as NULL.
            const bool nullable[] = {false, false, false, false, false, true, false,
                                     false, false, true,  false, true,  true, true,
                                     false, false, false, false, false};
            constexpr int count = int(sizeof values / sizeof values[0]);
            std::vector<const char*> params(count);
            for (int i = 0; i < count; ++i)
                params[i] = nullable[i] && values[i].isEmpty() ? nullptr : values[i].constData();

            PGresult* result = PQexecParams(m_conn, kInsertRun, count, nullptr, params.data(),
                                            nullptr, nullptr, 0);
            if (PQresultStatus(result) == PGRES_TUPLES_OK) {
                outcomes->append(QByteArray(PQgetvalue(result, 0, 0)) == "1" ? Load::Loaded
                                                                             : Load::AlreadyThere);
                PQclear(result);
                continue;
            }
            const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            const QByteArray code = state ? QByteArray(state) : QByteArray();
            PQclear(result);
            // Data errors (class 22) and constraint violations (class 23) are the record's
            // fault; anything else (the server shutting down, out of space, ...) is the
            // database's, and the records wait for it.
            if (PQstatus(m_conn) != CONNECTION_OK ||
                !(code.startsWith("22") || code.startsWith("23")))
                return unreachable();
            refused[r] = message(m_conn);
            if (!run(m_conn, "ROLLBACK"))
                return unreachable();
            again = true;
        }
        if (again)
            continue;
        if (!run(m_conn, "COMMIT"))
            return unreachable();
        refusals->clear();
        for (int r = 0; r < records.size(); ++r)
            refusals->append(refused.count(r) ? refused[r] : QString());
        return true;
    }
}

} // namespace Collector
