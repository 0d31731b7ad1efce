#pragma once

#include "collector/recordparse.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>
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
    // run id; the records of one load share one statement and one commit (a record the
    // database refuses is rolled back alone). In two halves, so that the caller can prepare its
    // next records while the database works:
    // - startLoad() sends the records and returns at once; false when the database cannot be
    //   reached;
    // - finishLoad() waits for them, fills `outcomes` with Loaded, AlreadyThere, Conflict or
    //   Refused for each record (and `refusals` with the conflict or the database's reason) and
    //   returns true; false when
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
    // by the station's clock. `file`: where it lies in the drop folder. Needs a connection without
    // a load under way. Refused (with `why`) when the database refuses its values; Failed when the
    // database could not take it (lastError(); when the connection was lost, the connections are
    // closed as for a load).
    enum class Write { Done, Refused, Failed };
    Write writeStationStatus(const StationStatus& status, const QString& file, QString* why);
    // Writes the collector's own row of collector_status: the drop folder it serves, its host,
    // the record files waiting there, and how long ago (in milliseconds, none: -1) it last loaded
    // a record; the row keeps a later load it knows of. Done or Failed, as above.
    Write writeCollectorStatus(const QString& dropFolder, const QString& host, int filesWaiting,
                               qint64 lastLoadAgoMs);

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
    bool loadOneByOne(const QList<const ParsedRecord*>& records, QList<Load>* outcomes,
                      QStringList* refusals);
    // Notes the connection's error and drops the connection; returns false.
    bool unreachable();
    bool checkSchema();
    // A connection without a load under way, or null.
    pg_conn* freeConnection();
    // One statement of the state tables on a free connection; Refused (with `why`, when given)
    // for the database's refusal of its values, Failed otherwise.
    Write writeState(const char* statement, const QList<QByteArray>& parameters, QString* why);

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
};

} // namespace Collector
