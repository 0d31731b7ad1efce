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
    // The statements of one try go out together (libpq's pipeline mode) and their results are
    // read afterwards: one round trip to the server, not one a record.
    std::map<int, QString> refused;
    for (;;) {
        if (!PQenterPipelineMode(m_conn))
            return unreachable();
        bool sent = PQsendQueryParams(m_conn, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
        QList<int> order; // the record of each insert sent
        std::vector<QByteArray> values;
        for (int r = 0; r < records.size() && sent; ++r) {
            if (refused.count(r))
                continue;
            const ParsedRecord& record = *records.at(r);
            values = {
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
            static const bool nullable[] = {false, false, false, false, false, true, false,
                                            false, false, true,  false, true,  true, true,
                                            false, false, false, false, false};
            std::vector<const char*> params(values.size());
            for (size_t i = 0; i < values.size(); ++i)
                params[i] = nullable[i] && values[i].isEmpty() ? nullptr : values[i].constData();
            // libpq copies the parameters into its buffer: `values` may change after this.
            sent = PQsendQueryParams(m_conn, kInsertRun, int(params.size()), nullptr, params.data(),
                                     nullptr, nullptr, 0);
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
                loads.append(QByteArray(PQgetvalue(result, 0, 0)) == "1" ? Load::Loaded
                                                                         : Load::AlreadyThere);
            } else if (status == PGRES_FATAL_ERROR && failedRecord < 0 && !databaseFault) {
                const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
                const QByteArray code = state ? QByteArray(state) : QByteArray();
                // Data errors (class 22) and constraint violations (class 23) of a record are
                // the record's fault; anything else (the server shutting down, out of space,
                // ...) is the database's, and the records wait for it.
                if (isInsert && (code.startsWith("22") || code.startsWith("23"))) {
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
