// What the benchmarks over a private PostgreSQL cluster share: the cluster script, a libpq
// connection that fails the benchmark on an error, the machine's description, the section of
// docs/performance.md, and the made-up history of runs the line's questions are asked over.
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

#include <libpq-fe.h>

namespace Bench {

// Prints "PROGRAM: why" to standard error and ends the program with status 1.
[[noreturn]] void fail(const QString& why);
// A line to standard output, flushed.
void say(const QString& line);

// `scripts/pg-cluster.sh command folder`; its standard output in `output` when given.
bool cluster(const QString& command, const QString& folder, QByteArray* output = nullptr);
// The PG* variables of `pg-cluster.sh env folder`, set in this process's environment.
void useCluster(const QString& folder);

class Sql {
public:
    explicit Sql(const QString& conninfo);
    ~Sql();
    Sql(const Sql&) = delete;
    Sql& operator=(const Sql&) = delete;

    // Each row of the result, its columns joined by '|'.
    QStringList rows(const QString& query);
    QString value(const QString& query) { return rows(query).value(0); }
    double number(const QString& query) { return value(query).toDouble(); }
    // The median time of `rounds` runs of `query` after one to warm up, in ms.
    double medianMs(const QString& query, int rounds = 5);
    // `data` (COPY's text format) sent to `copy`, a COPY ... FROM STDIN.
    void copy(const QString& copy, const QByteArray& data);

private:
    PGconn* m_conn;
};

QString cpuModel();
// The 1-, 5- and 15-minute load averages: the machine may be shared while it measures.
QString loadAverage();
QString yesNo(bool holds);
QString fixed(double value, int decimals = 1);

// Replaces the section that starts with `heading` ("## Title") in the page at `path`, or adds it
// before the earlier figures.
void writeSection(const QString& path, const QString& heading, const QString& section);

// Runs from..to-1 of the made-up history, `perDay` a day from `first`: unit i/10 goes through
// the 10 stations of its line (the unit's number modulo 5) with one run each; a run fails 1 time
// in 20 (by a hash of i) with one failed test and its reason, and the unit's next run is then a
// retest at the same station, which passes, in place of its next station.
QString history(qint64 from, qint64 to, const QDate& first, int perDay);

// Inserts the runs a query of history()'s columns gives, as full runs, with their ten tests each
// (no records: no question reads them).
void insertRuns(Sql& sql, const QString& runs);

// Adds runs from..to-1 of the history with their tests (no records: no question reads them),
// as the cluster's superuser with the foreign keys' triggers off, then vacuums and analyzes.
void makeHistory(Sql& sql, qint64 from, qint64 to, const QDate& first, int perDay);

} // namespace Bench
