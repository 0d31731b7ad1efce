#pragma once

#include "collector/recordparse.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

struct pg_conn;

// The collector's connection to the line's database, through libpq with libpq's own settings:
// the PG* environment variables, the service file, the password file. `conninfo` (a connection
// string or URI, possibly empty) adds to them; it is never printed.
namespace Collector {

class Database {
public:
    explicit Database(const QString& conninfo = QString());
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Connects if not connected, then brings the schema up to this collector's version. False,
    // with lastError(), when the database cannot be reached or the schema not applied.
    bool open();
    bool isOpen() const;
    void close();

    enum class Load {
        Loaded,       // the run's rows are in, in one transaction
        AlreadyThere, // a run of that id was loaded before: nothing changed
        Refused,      // the database refused the record's rows (lastError() says why)
        Unreachable,  // the connection failed: nothing was loaded, try again later
    };
    // Loads each record's run, tests, notices and the record itself, all or nothing, once per
    // run id; the records of one load share one statement and one commit (a record the
    // database refuses is rolled back alone). In two halves, so that the caller can prepare its
    // next records while the database works:
    // - startLoad() sends the records and returns at once; false when the database cannot be
    //   reached;
    // - finishLoad() waits for them, fills `outcomes` with Loaded, AlreadyThere or Refused for
    //   each record (and `refusals` with the database's reason) and returns true; false when
    //   the database could not be reached (nothing of the load is in).
    // Up to kLoadsAtOnce loads may be under way, each on a connection of its own, so that the
    // database works on one while it commits another; finishLoad() finishes the oldest. When one
    // fails to reach the database, all connections are dropped: what another load had under way
    // may or may not be in, and is loaded again as AlreadyThere. The records must stay as they
    // are until their finishLoad() returns.
    static constexpr int kLoadsAtOnce = 2;
    bool startLoad(const QList<const ParsedRecord*>& records);

    // The rows of some records as the load sends them, made beforehand (on any thread), so that
    // the database does not wait for them to be made between two loads.
    class Rows {
    public:
        const std::vector<QByteArray>& arrays() const { return m_arrays; }

    private:
        friend class Database;
        std::vector<QByteArray> m_arrays; // one parameter of the insert each
    };
    static Rows rows(const QList<const ParsedRecord*>& records);
    // startLoad() with the records' rows made before.
    bool startLoad(const QList<const ParsedRecord*>& records, const Rows& rows);
    bool finishLoad(QList<Load>* outcomes, QStringList* refusals);

    QString lastError() const { return m_error; }

    // The schema this collector creates and migrates (collector/schema.sql).
    static QByteArray schema();

private:
    // Each record of a batch the database refused on its own, to find which it refuses.
    bool loadOneByOne(const QList<const ParsedRecord*>& records, QList<Load>* outcomes,
                      QStringList* refusals);
    // Notes the connection's error and drops the connection; returns false.
    bool unreachable();

    // A connection of its own for each load at once, and the load under way on it.
    struct Link {
        pg_conn* conn = nullptr;
        QList<const ParsedRecord*> records;
        Rows rows;
    };

    QByteArray m_conninfo;
    Link m_links[kLoadsAtOnce];
    std::deque<int> m_underWay; // the links with a load under way, oldest first
    pg_conn* m_conn = nullptr;  // the connection worked with
    QString m_error;
};

} // namespace Collector
