#pragma once

#include "collector/recordparse.h"

#include <QList>
#include <QString>
#include <QStringList>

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
    // Each record's run, tests, notices and the record itself, all or nothing, once per run id;
    // the records of one call share one commit (a record the database refuses is rolled back
    // alone). Fills `outcomes` with Loaded, AlreadyThere or Refused for each record and returns
    // true; returns false when the database could not be reached (nothing of the call is in).
    bool load(const QList<const ParsedRecord*>& records, QList<Load>* outcomes,
              QStringList* refusals);

    QString lastError() const { return m_error; }

    // The schema this collector creates and migrates (collector/schema.sql).
    static QByteArray schema();

private:
    QByteArray m_conninfo;
    pg_conn* m_conn = nullptr;
    QString m_error;
};

} // namespace Collector
