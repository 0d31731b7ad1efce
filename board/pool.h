#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

struct pg_conn;

// The board's connections to the line's database: a fixed number, each made when first needed
// and made again after it broke, so that a database that stops and starts again is reached again
// without a restart. Every connection reads only (default_transaction_read_only), gives up on a
// statement after the statement timeout, names itself orvane-board, and runs without JIT: its
// statements are index probes whose cost PostgreSQL overestimates over every month kept, and
// compiling them for it took seconds.
namespace Board {

// The database could not be reached, broke off, refused the statement, or no connection came
// free in time: the answer is a 503. Overloaded: the database is there but too busy (no
// connection came free, the statement ran past its timeout).
class Unreachable : public std::runtime_error {
public:
    explicit Unreachable(const std::string& why, bool overloaded = false)
        : std::runtime_error(why), m_overloaded(overloaded) {}
    bool overloaded() const { return m_overloaded; }

private:
    bool m_overloaded;
};

// A parameter's value, bound as text; none is SQL's NULL.
using Value = std::optional<QByteArray>;
// A result's rows, each of its columns as text (none: NULL).
using Rows = std::vector<std::vector<Value>>;

struct PoolSettings {
    QString conninfo; // on top of libpq's own settings (PG* variables, service file)
    int size = 4;     // connections at most
    int statementTimeoutMs = 10000;
    std::chrono::milliseconds waitForConnection{3000};
};

class Pool {
public:
    explicit Pool(const PoolSettings& settings);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // One connection, held until destroyed.
    class Lease {
    public:
        ~Lease();
        Lease(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;

        // The rows of `sql` with `params` bound ($1, $2, ...). Throws Unreachable when the
        // database cannot be reached or refuses it. A connection that broke since its last use
        // is made again and the statement sent once more (the board only reads).
        Rows query(const char* sql, const std::vector<Value>& params = {});

    private:
        friend class Pool;
        Lease(Pool* pool, int slot) : m_pool(pool), m_slot(slot) {}
        Pool* m_pool;
        int m_slot;
    };

    // A free connection, waiting at most the settings' wait; throws Unreachable ("busy") when
    // none came free.
    Lease acquire();

    // The connection keywords and values used, defaults included, for the log: no password.
    static std::vector<std::pair<QByteArray, QByteArray>> defaults(const QString& conninfo);

private:
    void release(int slot);
    pg_conn* connect();
    Rows run(int slot, const char* sql, const std::vector<Value>& params);
    void noteReachable();
    void noteUnreachable(const QString& why);

    PoolSettings m_settings;
    std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<pg_conn*> m_conns; // null: not connected
    std::vector<bool> m_busy;
    bool m_reachable = true; // as last seen, for logging the changes only
};

} // namespace Board
