/*
 * Lends database connections out by slot and runs statements on them through libpq. acquire waits
 * for a free slot and returns a Lease; Lease::query hands the statement to run, which connects the
 * slot first if it has no connection, and the Lease's destructor frees the slot for the next
 * waiter. m_mutex guards m_busy and m_reachable, while an entry of m_conns belongs to the holder
 * of its slot and is used without the lock. noteReachable and noteUnreachable take m_mutex
 * themselves, so they must not be called with it held.
 */
#include "board/pool.h"

#include "board/log.h"

#include <QList>
#include <cstdlib>
#include <libpq-fe.h>

namespace Board {

namespace {

// What a connection holds to unless the conninfo file or the environment says otherwise: a
// database that stops answering ties a worker up for seconds, never for ever.
const char* const kDefaults[][2] = {
    {"connect_timeout", "5"},      {"keepalives", "1"},       {"keepalives_idle", "30"},
    {"keepalives_interval", "10"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "30000"},
};

// The first line of libpq's message, without its trailing newline.
QString firstLine(const char* message) {
    QString text = QString::fromUtf8(message).trimmed();
    const int newline = text.indexOf(QLatin1Char('\n'));
    return newline < 0 ? text : text.left(newline).trimmed();
}

} // namespace

// A size below 1 still gives one slot. m_busy takes its length from m_conns, so m_conns has to
// stay declared before it.
Pool::Pool(const PoolSettings& settings)
    : m_settings(settings), m_conns(size_t(qMax(1, settings.size)), nullptr),
      m_busy(m_conns.size(), false) {}

// Leases keep a plain pointer to the pool, so they must be gone before it is.
Pool::~Pool() {
    for (pg_conn* conn : m_conns)
        if (conn)
            PQfinish(conn);
}

std::vector<std::pair<QByteArray, QByteArray>> Pool::defaults(const QString& conninfo) {
    // The keywords the conninfo string sets itself.
    QList<QByteArray> given;
    if (!conninfo.trimmed().isEmpty()) {
        char* error = nullptr;
        PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
        if (options) {
            for (PQconninfoOption* option = options; option->keyword; ++option)
                if (option->val && *option->val)
                    given.append(option->keyword);
            PQconninfoFree(options);
        }
        PQfreemem(error);
    }
    std::vector<std::pair<QByteArray, QByteArray>> used;
    for (const auto& keyword : kDefaults) {
        if (given.contains(keyword[0]))
            continue;
        // A keyword passed to libpq beats its environment variable, so the default of 5 has to be
        // left out for PGCONNECT_TIMEOUT=20 to take effect.
        if (qstrcmp(keyword[0], "connect_timeout") == 0 && std::getenv("PGCONNECT_TIMEOUT"))
            continue;
        used.emplace_back(keyword[0], keyword[1]);
    }
    return used;
}

pg_conn* Pool::connect() {
    // The defaults first, then the conninfo string (as dbname, expanded), which overrides them;
    // libpq fills in the rest from the PG* variables and the service file.
    const auto used = defaults(m_settings.conninfo);
    // These hold bare pointers into `used` and `conninfo`, so both must live until
    // PQconnectdbParams returns.
    std::vector<const char*> keywords, values;
    for (const auto& pair : used) {
        keywords.push_back(pair.first.constData());
        values.push_back(pair.second.constData());
    }
    const QByteArray conninfo = m_settings.conninfo.toUtf8();
    if (!conninfo.trimmed().isEmpty()) {
        keywords.push_back("dbname");
        values.push_back(conninfo.constData());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keywords.data(), values.data(), 1);
    if (PQstatus(conn) != CONNECTION_OK) {
        const QString why = firstLine(PQerrorMessage(conn));
        PQfinish(conn);
        noteUnreachable(why);
        throw Unreachable(why.toStdString());
    }
    // libpq's own processor would print the server's notices to stderr; this one drops them.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    const QByteArray timeout = QByteArray::number(m_settings.statementTimeoutMs);
    const char* params[] = {timeout.constData()};
    // The false in each set_config makes the setting last for the session, not just this
    // transaction, so once per connection is enough. If this fails the connection is closed, so
    // run never gets one without these settings.
    PGresult* result =
        PQexecParams(conn,
                     "SELECT set_config('default_transaction_read_only', 'on', false),"
                     "       set_config('statement_timeout', $1, false),"
                     "       set_config('application_name', 'orvane-board', false),"
                     "       set_config('jit', 'off', false)",
                     1, nullptr, params, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    PQclear(result);
    if (!ok) {
        const QString why = firstLine(PQerrorMessage(conn));
        PQfinish(conn);
        noteUnreachable(why);
        throw Unreachable(why.toStdString());
    }
    return conn;
}

Pool::Lease Pool::acquire() {
    std::unique_lock<std::mutex> lock(m_mutex);
    int slot = -1;
    const auto freeSlot = [&] {
        for (size_t i = 0; i < m_busy.size(); ++i)
            if (!m_busy[i]) {
                slot = int(i);
                return true;
            }
        return false;
    };
    // freeSlot leaves the index it found in slot, and the wait returns with the lock held, so no
    // other thread can take that slot before it is marked busy below. Nothing is connected here: a
    // database that is down shows only in query.
    if (!m_freed.wait_for(lock, m_settings.waitForConnection, freeSlot)) {
        static std::chrono::steady_clock::time_point lastLogged;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLogged > std::chrono::seconds(10)) {
            lastLogged = now;
            logLine(QStringLiteral("busy: all %1 database connections in use for %2 ms")
                        .arg(m_busy.size())
                        .arg(m_settings.waitForConnection.count()));
        }
        throw Unreachable("busy: every connection in use", true);
    }
    m_busy[size_t(slot)] = true;
    return Lease(this, slot);
}

void Pool::release(int slot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_busy[size_t(slot)] = false;
    }
    // One slot came free, so waking one waiter is enough; the lock is already released, so that
    // thread need not wait for it.
    m_freed.notify_one();
}

Rows Pool::run(int slot, const char* sql, const std::vector<Value>& params) {
    // Only the lease's thread touches its slot's connection.
    pg_conn*& conn = m_conns[size_t(slot)];
    // At most two rounds: a connection kept from earlier that breaks in round 0 is closed and set
    // to null, round 1 makes a fresh one, and a break there throws.
    for (int attempt = 0;; ++attempt) {
        const bool fresh = !conn;
        if (fresh)
            conn = connect();
        // A missing value goes as a null pointer, which libpq sends as NULL; an empty text stays
        // an empty text.
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const Value& value : params)
            values.push_back(value ? value->constData() : nullptr);
        PGresult* result = PQexecParams(conn, sql, int(values.size()), nullptr, values.data(),
                                        nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            Rows rows;
            const int count = PQntuples(result);
            const int columns = PQnfields(result);
            rows.reserve(size_t(count));
            for (int r = 0; r < count; ++r) {
                // QByteArray copies the bytes, so the rows outlast PQclear. NULL and empty text
                // both have length 0; only PQgetisnull tells them apart.
                std::vector<Value> row;
                row.reserve(size_t(columns));
                for (int c = 0; c < columns; ++c)
                    row.push_back(PQgetisnull(result, r, c)
                                      ? Value()
                                      : Value(QByteArray(PQgetvalue(result, r, c),
                                                         PQgetlength(result, r, c))));
                rows.push_back(std::move(row));
            }
            PQclear(result);
            noteReachable();
            return rows;
        }
        const QString why = firstLine(result ? PQresultErrorMessage(result) : PQerrorMessage(conn));
        // 57014: cancelled, here by the statement timeout: a database too busy to answer in time.
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        // Worked out before PQclear, since state points into the result's memory.
        const bool timedOut = state && qstrcmp(state, "57014") == 0;
        PQclear(result);
        if (PQstatus(conn) != CONNECTION_BAD) {
            // The database answered and refused the statement (a timeout, a privilege).
            logLine(QStringLiteral("query refused: %1").arg(why));
            throw Unreachable(why.toStdString(), timedOut);
        }
        PQfinish(conn);
        conn = nullptr;
        // A connection that broke while it lay unused (the database restarted) is made again
        // once; one made just now that broke is the database's state.
        if (fresh || attempt > 0) {
            noteUnreachable(why);
            throw Unreachable(why.toStdString());
        }
    }
}

void Pool::noteReachable() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_reachable) {
        m_reachable = true;
        logLine(QStringLiteral("database reachable again"));
    }
}

void Pool::noteUnreachable(const QString& why) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Logs only the change, so a hundred failures in a row give one line.
    if (m_reachable) {
        m_reachable = false;
        logLine(QStringLiteral("database unreachable: %1").arg(why));
    }
}

Pool::Lease::~Lease() {
    if (m_pool)
        m_pool->release(m_slot);
}

Pool::Lease::Lease(Lease&& other) noexcept : m_pool(other.m_pool), m_slot(other.m_slot) {
    // The emptied source releases nothing when destroyed; otherwise the slot would be freed twice,
    // the second time perhaps while another thread holds it.
    other.m_pool = nullptr;
}

Rows Pool::Lease::query(const char* sql, const std::vector<Value>& params) {
    return m_pool->run(m_slot, sql, params);
}

} // namespace Board
