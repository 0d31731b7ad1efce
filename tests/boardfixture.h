#pragma once

// The line's board against a database of its own on the private PostgreSQL cluster (PGHOST and
// the rest point at it, as the owner): the schema applied, a known day of runs loaded the way
// the line loads them (record files in a drop folder, the collector's library), the heartbeats
// and the collectors' rows the owner writes, and the board started as a process connected as its
// role orvane_board. Shared by the API's suite and the pages' browser suites.
//
// The data, all of today and yesterday (UTC: the board's session runs in UTC):
//   ST1 (line L1): U1 08:10 passed; U2 08:20 failed (Wifi, ng-line) and 09:05 passed;
//                  U3 09:30 failed (Wifi, ng-line); yesterday U1 23:00 passed
//   ST2 (line L1): U1 09:40 passed; HOSTILE 10:00 failed (test "=SUM(A1)", timeout);
//                  QUOTED 10:30 passed
//   heartbeats: ST1 running U3 on Wifi, seen now; ST3 (line L2) idle, seen 10 minutes ago;
//               ST4 (line L1) idle, seen now, another plan, from computer PC4; the name ST4 also
//               from PC4B (running, seen 30 s ago) and PC4OLD (seen 2 days ago). ST2 has none.
//   collectors: /drop/fresh of plant1 seen now, /drop/fresh of plant2 and /drop/stale of plant2
//               seen 5 minutes ago; one file rejected today.

#include "collector/collector.h"
#include "samplerecords.h"
#include "sql.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace BoardFixture {

const QString kHostile = QStringLiteral("<img src=x onerror=alert(1)>");
const QString kQuoted = QStringLiteral("Q,\"1\"");
const QString kFormulaTest = QStringLiteral("=SUM(A1)");
const QString kPlan = QString(64, QLatin1Char('a')); // the records' plan
const QString kOtherPlan = QString(64, QLatin1Char('b'));

inline QString today() {
    return QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate);
}
inline QString yesterday() {
    return QDateTime::currentDateTimeUtc().date().addDays(-1).toString(Qt::ISODate);
}

struct Run {
    QUuid id;
    QString serial, station, line, verdict, start; // start: ISO 8601 with offset
    QList<SampleRecords::Test> tests;
    QByteArray record; // the file's bytes
};

struct Data {
    QList<Run> runs;
    QString database;
    // The run of `serial` at `station` starting at hh:mm today (or yesterday).
    const Run* find(const QString& serial, const QString& hhmm, bool ofYesterday = false) const {
        for (const Run& run : runs)
            if (run.serial == serial &&
                run.start.startsWith((ofYesterday ? yesterday() : today()) + 'T' + hhmm))
                return &run;
        return nullptr;
    }
};

inline QByteArray conninfo(const QString& database) {
    return "dbname=" + database.toUtf8();
}

// A database `name` made afresh, with the schema and the board's role (made before the schema is
// applied again, so that the grants reach it). Fails the test on error.
inline void freshDatabase(const QString& name) {
    Sql admin("dbname=postgres");
    QVERIFY2(admin.ok(), qPrintable(admin.error()));
    admin.rows(QByteArray("DROP DATABASE IF EXISTS ") + name.toUtf8());
    QCOMPARE(admin.rows(QByteArray("CREATE DATABASE ") + name.toUtf8()), QStringList());
    // A role is the cluster's: another suite may have made it.
    admin.rows("CREATE ROLE orvane_board LOGIN");
    Collector::Database owner(QString::fromUtf8(conninfo(name)));
    QVERIFY2(owner.migrate(), qPrintable(owner.lastError()));
}

// The known data loaded into `name` (made afresh): records through a drop folder and the
// collector, one of them refused; heartbeats and collectors' rows as their owner writes them.
inline void load(const QString& name, Data* data) {
    freshDatabase(name);
    if (QTest::currentTestFailed())
        return;
    data->database = name;
    using T = SampleRecords::Test;
    const QString wifiFails = QStringLiteral("ng-line");
    const auto add = [&](const QString& serial, const QString& station, const QString& line,
                         const QString& verdict, const QString& day, const QString& hhmm,
                         const QList<T>& tests) {
        Run run;
        run.id = QUuid::createUuid();
        run.serial = serial;
        run.station = station;
        run.line = line;
        run.verdict = verdict;
        run.start = day + 'T' + hhmm + QStringLiteral(":00.000+00:00");
        run.tests = tests;
        run.record =
            SampleRecords::record(run.id, serial, verdict, run.start, tests, station, line);
        data->runs.append(run);
    };
    const QString d = today();
    const T version(QStringLiteral("Version"));
    const T wifiOk(QStringLiteral("Wifi"));
    const T wifiNg(QStringLiteral("Wifi"), QStringLiteral("failed"), wifiFails);
    add("U1", "ST1", "L1", "passed", d, "08:10", {version, wifiOk});
    add("U2", "ST1", "L1", "failed", d, "08:20", {version, wifiNg});
    add("U2", "ST1", "L1", "passed", d, "09:05", {version, wifiOk});
    add("U3", "ST1", "L1", "failed", d, "09:30", {version, wifiNg});
    add("U1", "ST1", "L1", "passed", yesterday(), "23:00", {version, wifiOk});
    add("U1", "ST2", "L1", "passed", d, "09:40", {version});
    add(kHostile, "ST2", "L1", "failed", d, "10:00",
        {version, T(kFormulaTest, QStringLiteral("failed"), QStringLiteral("timeout"))});
    add(kQuoted, "ST2", "L1", "passed", d, "10:30", {version});

    QTemporaryDir drop;
    QVERIFY(drop.isValid());
    int n = 0;
    for (const Run& run : qAsConst(data->runs)) {
        QFile file(drop.filePath(QStringLiteral("r%1.json").arg(n++)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(run.record), qint64(run.record.size()));
    }
    QFile bad(drop.filePath(QStringLiteral("broken.json")));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("{not json");
    bad.close();
    Collector::Database database(QString::fromUtf8(conninfo(name)));
    Collector::Collector collector(drop.path(), database);
    const Collector::Collector::Pass pass = collector.runOnce();
    QCOMPARE(pass.loaded, data->runs.size());
    QCOMPARE(pass.rejected, 1);

    Sql owner(conninfo(name));
    const QString plan = kPlan, other = kOtherPlan;
    const QByteArray statusRows =
        QStringLiteral(
            "INSERT INTO station_status (station, line, computer, tool_version, tool_commit, "
            "plan_sha256, state, serial, test, last_verdict, last_ended_at, records_waiting, "
            "written_at, seen_at, file) VALUES "
            "('ST1', 'L1', 'PC1', '0.3.0', 'abc', '%1', 'running', 'U3', 'Wifi', 'failed', "
            " now() - interval '1 minute', 0, now(), now(), 'ST1.status.json'), "
            "('ST3', 'L2', 'PC3', '0.3.0', 'abc', '%1', 'idle', NULL, NULL, NULL, NULL, 2, "
            " now() - interval '10 minutes', now() - interval '10 minutes', 'ST3.status.json'), "
            "('ST4', 'L1', 'PC4', '0.3.0', 'abc', '%2', 'idle', NULL, NULL, NULL, NULL, 0, "
            " now(), now(), 'ST4.status.json'), "
            "('ST4', 'L1', 'PC4B', '0.3.0', 'abc', '%1', 'running', 'U7', 'Wifi', NULL, NULL, 0, "
            " now() - interval '30 seconds', now() - interval '30 seconds', 'ST4.status.json'), "
            "('ST4', 'L1', 'PC4OLD', '0.2.0', 'abc', '%1', 'idle', NULL, NULL, NULL, NULL, 0, "
            " now() - interval '2 days', now() - interval '2 days', 'ST4.status.json')")
            .arg(plan, other)
            .toUtf8();
    QCOMPARE(owner.rows(statusRows.constData()), QStringList());
    // The row the collector above wrote of its own temporary drop folder gives way to the two
    // known ones.
    QCOMPARE(owner.rows("DELETE FROM collector_status"), QStringList());
    QCOMPARE(owner.rows("INSERT INTO collector_status (drop_folder, host, files_waiting, "
                        "last_load_at, seen_at) VALUES "
                        "('/drop/fresh', 'plant1', 3, now() - interval '1 minute', now()), "
                        "('/drop/fresh', 'plant2', 1, NULL, now() - interval '5 minutes'), "
                        "('/drop/stale', 'plant2', 0, NULL, now() - interval '5 minutes')"),
             QStringList());
}

// The board as a process, as role orvane_board on `database`, on a free port of 127.0.0.1.
class BoardProcess {
public:
    ~BoardProcess() { stop(); }

    // Starts it and waits until it names its port. Fails the test on error. `host`: the socket
    // folder of another cluster than PGHOST's.
    void start(const QString& database, const QString& folder,
               const QStringList& options = QStringList(), const QString& host = QString()) {
        const QString conninfoFile =
            QDir(folder).filePath(QStringLiteral("board-conninfo-%1").arg(qHash(host)));
        QFile file(conninfoFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("dbname=" + database.toUtf8() + " user=orvane_board");
        if (!host.isEmpty())
            file.write(" host=" + host.toUtf8());
        file.close();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PGTZ"), QStringLiteral("UTC"));
        m_process.setProcessEnvironment(environment);
        m_process.start(BOARD_EXE,
                        QStringList{"--listen", "127.0.0.1:0", "--conninfo-file", conninfoFile} +
                            options);
        QVERIFY2(m_process.waitForStarted(30000), qPrintable(m_process.errorString()));
        static const QRegularExpression serving(
            QStringLiteral("serving on 127\\.0\\.0\\.1:(\\d+)"));
        QTRY_VERIFY_WITH_TIMEOUT(
            (m_log += QString::fromUtf8(m_process.readAllStandardError())).contains(serving),
            30000);
        m_port = serving.match(m_log).captured(1).toInt();
    }
    void stop() {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    QString url(const QString& pathAndQuery) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(pathAndQuery);
    }
    int port() const { return m_port; }
    // What it logged so far.
    QString log() {
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_log;
    }
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
    QString m_log;
    int m_port = 0;
};

} // namespace BoardFixture
