#pragma once

#include "collector/recordparse.h"

#include <QDate>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <deque>
#include <functional>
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

    // The schema's version this collector loads into.
    static constexpr int kSchemaVersion = 5;

    // Connects if not connected and checks that the schema is the version this collector loads
    // into (it never changes the schema: that is the owner's, with migrate()); makes the
    // partitions of this month and the next. False, with lastError(), when the database cannot
    // be reached or its schema is another version (schemaMismatch()).
    bool open();
    bool schemaMismatch() const { return m_schemaMismatch; }
    // Brings the schema up to this collector's version, on a connection of its own, as the role
    // that owns it. False with lastError().
    bool migrate();
    bool isOpen() const;
    void close();

    enum class Load {
        Loaded,       // the run's rows are in, in one transaction
        AlreadyThere, // a run of that id was loaded before: nothing changed
        Conflict,     // a run of that id was loaded before with other content: nothing changed
        Refused,      // the database refused the record's rows (lastError() says why)
        Unreachable,  // the connection failed: nothing was loaded, try again later
    };
    // Loads each record's run, its tests and the record itself, all or nothing, once per
    // run id; the records of one load share one statement and one transaction (a record the
    // database refuses is rolled back alone). A load counts only once its COMMIT said so and
    // the connection is outside any transaction afterwards. In two halves, so that the caller
    // can prepare its next records while the database works:
    // - startLoad() sends the records and returns at once; false when the database cannot be
    //   reached;
    // - finishLoad() waits for them. Done: `outcomes` holds Loaded, AlreadyThere, Conflict or
    //   Refused for each record (and `refusals` the conflict or the database's reason), all
    //   committed. Unreachable: the database could not be reached, or refused the load for a
    //   fault of its own (lastError()); nothing of the load is in, and the connections are
    //   closed. LockWait: the load met a lock another session holds for longer than
    //   kLockTimeoutMs; nothing of it is in, the connections stay open, and it is sent again.
    //   While it waits for the database, `meanwhile` is called every few hundred milliseconds
    //   with the lock the load waits for, when it waits for one (found on another connection).
    // Up to kLoadsAtOnce loads may be under way, each on a connection of its own, so that the
    // database works on one while it commits another; finishLoad() finishes the oldest. When one
    // fails to reach the database, all connections are dropped: what another load had under way
    // may or may not be in, and is loaded again as AlreadyThere. The records must stay as they
    // are until their finishLoad() returns.
    static constexpr int kLoadsAtOnce = 2;
    // How long a statement of the collector's waits for a lock another session holds (a prune,
    // maintenance) before it gives up; its records are then tried again a second later. Well
    // below the 60 s after which the line's board calls the collector stale, and equal to the
    // period of its own row: a statement that meets a lock holds the collector's thread for no
    // longer than one period (the stations' heartbeats and the own row go on meanwhile, on a
    // connection of their own), the locks a waiting load took already (on run_ids) are held no
    // longer than that, and the records go in within seconds of the lock's release, never after
    // the back-off meant for a database that is down.
    static constexpr int kLockTimeoutMs = 5000;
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
    // A lock a load waits for, and who holds it: `what` (the relation, or the kind of lock) and
    // `holders` (their process ids) tell one wait from another; `description` says it all for
    // a log line. Empty when the load waits for no lock.
    struct LockWait {
        QString what, holders, description;
        bool isEmpty() const { return description.isEmpty(); }
    };
    enum class Finish { Done, Unreachable, LockWait };
    Finish finishLoad(QList<Load>* outcomes, QStringList* refusals,
                      const std::function<void(const LockWait&)>& meanwhile = {});
    // Whether the last failure to open() was a lock another session held for longer than
    // kLockTimeoutMs (the insert is prepared against the tables it loads).
    bool lockTimedOut() const { return m_lockTimedOut; }

    QString lastError() const { return m_error; }

    // Whether the month of `day` (yyyy-MM-dd) has its partitions, making them when they are not
    // there; Refused (with `why`) for a month the database does not keep. Needs a connection
    // without a load under way.
    enum class Month { Kept, Refused, Unreachable };
    Month ensureMonth(const QString& day, QString* why);
    // Whether a run of that id was loaded before: AlreadyThere (the same record, or one loaded
    // before digests were kept), Conflict (other content; `why` says when it was loaded),
    // Refused (never loaded) or Unreachable. For records whose month is no longer kept.
    Load knownRun(const ParsedRecord& record, QString* why);
    // Forgets the months known to be there when a prune has closed or dropped some since the
    // last look; false when the database could not be reached.
    bool checkRetention();
    // Whether the database refused a record (`refusal`, its message) because the record's month
    // was closed or dropped by a prune after the collector took it for kept; `why` is then the
    // reason any record of a month not kept gets, and the month is no longer taken for kept.
    bool refusedForItsMonth(const QString& day, const QString& refusal, QString* why);

    // A file the collector refused (`kind` "rejected") or found in conflict ("conflict"), noted
    // in the database with the next load (or flushNotes()) where the line's board counts them.
    void noteRefused(const QString& kind, const QString& file, const QUuid& runId,
                     const QString& why);
    bool flushNotes();

    // Writes a station's heartbeat into station_status, unless the row there was written later
    // by the station's clock. `file`: where it lies in the drop folder. On a connection of its
    // own, never one of the loads': a load that waits (for a lock, or a database that is down)
    // does not hold the stations' state up, and this connection failing stops no load. Refused
    // (with `why`) when the database refuses its values; Failed when the database could not take
    // it (stateError()); the connection is made again at the next write.
    enum class Write { Done, Refused, Failed };
    Write writeStationStatus(const StationStatus& status, const QString& file, QString* why);
    // Writes the collector's own row of collector_status: the drop folder it serves, its host,
    // the record files waiting there, and how long ago (in milliseconds, none: -1) it last loaded
    // a record; the row keeps a later load it knows of. Done or Failed, as above.
    Write writeCollectorStatus(const QString& dropFolder, const QString& host, int filesWaiting,
                               qint64 lastLoadAgoMs);
    // Why the last write of the state above failed.
    QString stateError() const { return m_stateError; }

    // What a prune did: each month dropped, with its runs; `ok` false, with `error`, when it
    // could not finish (a month it closed is finished by the next prune).
    struct Pruned {
        QList<QPair<QDate, qint64>> months;
        bool ok = false;
        QString error;
    };
    // Drops the months that began more than `keepMonths` months before this one, each in steps
    // of its own: closed to new runs, rolled up, taken out of the tables, dropped. A step whose
    // tables are in use (each waits at most 200 ms for a lock) is tried again for a few seconds,
    // then left to the next prune. On a connection of its own, touching nothing else of this
    // object: it may run on another thread while this one loads.
    Pruned prune(int keepMonths) const;

    // The schema this collector creates and migrates (collector/schema.sql).
    static QByteArray schema();

private:
    // Each record of a batch the database refused on its own, to find which it refuses.
    Finish loadOneByOne(const QList<const ParsedRecord*>& records, QList<Load>* outcomes,
                        QStringList* refusals, const std::function<void()>& waiting);
    // Notes the connection's error and drops the connection; returns false.
    bool unreachable();
    // Unreachable, with `error` (the server's refusal, when given) as lastError().
    Finish unreachableBy(const QString& error);
    bool checkSchema();
    // A connection without a load under way, or null.
    pg_conn* freeConnection();
    // One statement of the state tables on the state's connection; Refused (with `why`, when
    // given) for the database's refusal of its values, Failed otherwise.
    Write writeState(const char* statement, const QList<QByteArray>& parameters, QString* why);
    // The state's connection, made when there is none (not more than once a second); false with
    // stateError() when it cannot be made, or the schema is not this collector's version.
    bool openState();
    // The lock the load on `conn` waits for, looked up on the state's connection.
    LockWait lockWaitOf(pg_conn* conn);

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
    bool m_schemaMismatch = false;
    QSet<QString> m_months;                  // yyyy-MM with partitions
    QHash<QString, QString> m_monthsRefused; // yyyy-MM not kept, and why
    QString m_keptFrom;                      // the first month kept, as last seen
    struct Note {
        QString kind, file;
        QUuid runId;
        QString why;
    };
    std::deque<Note> m_notes;
    bool m_lockTimedOut = false;
    pg_conn* m_state = nullptr; // the connection of the stations' and the collector's state
    QString m_stateError;
    QElapsedTimer m_stateTried; // since the state's connection last failed to be made
};

} // namespace Collector
