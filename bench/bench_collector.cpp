// The collector's benchmark, against a private PostgreSQL cluster of its own (Debian's initdb and
// pg_ctl, as the tests use it; durable commits as on a plant server):
//   - how fast the collector loads generated records of 10 tests each from a drop folder, from the
//     first file taken to the last one moved to loaded/;
//   - how fast first_pass_yield answers over 1,000,000 runs: for one day (what a shift asks), and
//     the whole view.
// Writes its section of docs/performance.md with --out.
//
//   orvane-collector-bench [--records N] [--runs M] [--out FILE]

#include "collector/collector.h"
#include "samplerecords.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <libpq-fe.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const QString& why) {
    std::fprintf(stderr, "orvane-collector-bench: %s\n", qPrintable(why));
    std::exit(1);
}

bool cluster(const QString& command, const QString& folder, QByteArray* output = nullptr) {
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(QStringLiteral(PG_CLUSTER_SCRIPT), {command, folder});
    script.waitForFinished(-1);
    if (output)
        *output = script.readAllStandardOutput();
    return script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}

class Sql {
public:
    explicit Sql(const char* conninfo) : m_conn(PQconnectdb(conninfo)) {
        if (PQstatus(m_conn) != CONNECTION_OK)
            fail(QString::fromUtf8(PQerrorMessage(m_conn)));
        PQsetNoticeProcessor(
            m_conn, [](void*, const char*) {}, nullptr);
    }
    ~Sql() { PQfinish(m_conn); }
    QString value(const char* query) {
        PGresult* result = PQexec(m_conn, query);
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            fail(QStringLiteral("%1: %2").arg(QString::fromUtf8(query).simplified(),
                                              QString::fromUtf8(PQerrorMessage(m_conn))));
        const QString value =
            PQntuples(result) > 0 ? QString::fromUtf8(PQgetvalue(result, 0, 0)) : QString();
        PQclear(result);
        return value;
    }
    // The median time of `rounds` runs of `query` after one to warm up, in ms.
    double medianMs(const char* query, int rounds = 5) {
        value(query);
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            QElapsedTimer timer;
            timer.start();
            value(query);
            times.push_back(timer.nsecsElapsed() / 1e6);
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

private:
    PGconn* m_conn;
};

QString cpuModel() {
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (info.open(QIODevice::ReadOnly))
        for (const QByteArray& line : info.readAll().split('\n'))
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
    return QStringLiteral("unknown CPU");
}

// The 1-, 5- and 15-minute load averages: the machine may be shared while it measures.
QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

QString yesNo(bool holds) {
    return holds ? QStringLiteral("yes") : QStringLiteral("**no**");
}

// Replaces this benchmark's section of the page (or adds it before the earlier figures).
void writeSection(const QString& path, const QString& section) {
    QFile file(path);
    QString page;
    if (file.open(QIODevice::ReadOnly))
        page = QString::fromUtf8(file.readAll());
    file.close();
    const QString heading = QStringLiteral("\n## The line's database\n");
    int at = page.indexOf(heading);
    if (at >= 0) {
        int end = page.indexOf(QLatin1String("\n## "), at + heading.size());
        page.remove(at, (end < 0 ? page.size() : end) - at);
    }
    at = page.indexOf(QLatin1String("\n## Earlier figures"));
    if (at < 0)
        at = page.size();
    page.insert(at, QLatin1Char('\n') + section);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("%1 could not be written").arg(path));
    file.write(page.toUtf8());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&](const char* name, const QString& fallback) {
        const int at = args.indexOf(QLatin1String(name));
        return at >= 0 ? args.value(at + 1) : fallback;
    };
    const int records = option("--records", QStringLiteral("100000")).toInt();
    const int runs = option("--runs", QStringLiteral("1000000")).toInt();
    const QString outPath = option("--out", QString());

    const QString pg = QDir(QCoreApplication::applicationDirPath()).filePath("bench-pg");
    if (!cluster(QStringLiteral("start"), pg))
        fail(QStringLiteral("the PostgreSQL cluster did not start"));
    const auto stop = qScopeGuard([&] { cluster(QStringLiteral("stop"), pg); });
    QByteArray env;
    cluster(QStringLiteral("env"), pg, &env);
    for (const QByteArray& pair : env.trimmed().split(' ')) {
        const int eq = pair.indexOf('=');
        qputenv(pair.left(eq).constData(), pair.mid(eq + 1));
    }
    Sql("dbname=postgres").value("CREATE DATABASE orvane_bench");

    // The records, as stations write them: 10 tests each, every other unit tested twice.
    QTemporaryDir drop(QDir(QCoreApplication::applicationDirPath()).filePath("bench-drop-XXXXXX"));
    std::printf("Writing %d records...\n", records);
    std::fflush(stdout);
    qint64 bytes = 0;
    for (int n = 0; n < records; ++n) {
        QList<SampleRecords::Test> tests;
        const bool failed = n % 10 == 3;
        for (int t = 0; t < 10; ++t)
            tests.append(SampleRecords::Test(
                QStringLiteral("test%1").arg(t),
                failed && t == 7 ? QStringLiteral("failed") : QStringLiteral("passed"),
                failed && t == 7 ? QStringLiteral("ng-line") : QString()));
        const QByteArray record = SampleRecords::record(
            QUuid::createUuid(), QStringLiteral("SPK%1").arg(n / 2),
            failed ? QStringLiteral("failed") : QStringLiteral("passed"),
            QDateTime(QDate(2026, 12, 1), QTime(8, 0)).addSecs(n).toString(Qt::ISODateWithMs),
            tests, QStringLiteral("ST%1").arg(n % 8));
        bytes += record.size();
        QFile file(drop.filePath(QStringLiteral("st%1/r%2.json").arg(n % 8).arg(n)));
        if (n < 8)
            QDir().mkpath(QFileInfo(file).absolutePath());
        if (!file.open(QIODevice::WriteOnly) || file.write(record) != record.size())
            fail(QStringLiteral("cannot write %1").arg(file.fileName()));
    }

    // On disk before the load starts, as records that arrived over a shift are: the load is not
    // to pay for writing back the benchmark's own files.
    ::sync();

    Collector::Database database(QStringLiteral("dbname=orvane_bench"));
    if (!database.open())
        fail(database.lastError());
    Collector::Collector collector(drop.path(), database);
    std::printf("Loading...\n");
    std::fflush(stdout);
    QElapsedTimer timer;
    timer.start();
    int loaded = 0;
    for (;;) {
        const Collector::Collector::Pass pass = collector.runOnce(records);
        if (pass.unreachable || pass.rejected > 0)
            fail(QStringLiteral("the load failed: %1").arg(database.lastError()));
        loaded += pass.loaded;
        if (pass.loaded + pass.duplicates == 0)
            break;
    }
    const double loadSeconds = timer.nsecsElapsed() / 1e9;
    const double rate = loaded / loadSeconds;
    Sql sql("dbname=orvane_bench");
    if (loaded != records || sql.value("SELECT count(*) FROM runs").toInt() != records ||
        sql.value("SELECT count(*) FROM tests").toInt() != records * 10)
        fail(QStringLiteral("%1 of %2 records loaded").arg(loaded).arg(records));

    // 1,000,000 runs: 20 stations on 4 lines over 30 days, two runs a unit, a tenth failing.
    std::printf("Making %d runs...\n", runs);
    std::fflush(stdout);
    sql.value("TRUNCATE runs CASCADE");
    const QByteArray fill =
        QStringLiteral(
            "INSERT INTO runs (run_id, station, line, computer, serial, kind, verdict, started_at,"
            " ended_at, day, format_version) "
            "SELECT gen_random_uuid(), 'ST' || (u % 20), 'L' || (u % 4), 'PC', 'SPK' || u, 'full',"
            " CASE WHEN i % 2 = 0 AND u % 10 = 3 THEN 'failed' ELSE 'passed' END, t, t, t::date,"
            " 2 FROM (SELECT i, i / 2 AS u, timestamptz '2026-11-01 08:00+00' +"
            " (i / 2) * interval '2.5 seconds' + (i % 2) * interval '10 minutes' AS t"
            " FROM generate_series(0, %1 - 1) AS i) AS g")
            .arg(runs)
            .toUtf8();
    sql.value(fill.constData());
    sql.value("VACUUM ANALYZE runs");
    const QString days = sql.value("SELECT count(DISTINCT day) FROM runs");
    const double oneDayMs =
        sql.medianMs(QStringLiteral("SELECT * FROM first_pass_yield WHERE day = '%1'")
                         .arg(sql.value("SELECT max(day) - 1 FROM runs"))
                         .toUtf8()
                         .constData());
    const double wholeMs = sql.medianMs("SELECT count(*) FROM (SELECT * FROM first_pass_yield) v");

    const QString machine =
        QStringLiteral("%1, %2 cores, %3, PostgreSQL %4")
            .arg(cpuModel())
            .arg(QThread::idealThreadCount())
            .arg(QSysInfo::prettyProductName(), sql.value("SHOW server_version"));
    QString section;
    QTextStream s(&section);
    s.setRealNumberNotation(QTextStream::FixedNotation);
    s.setRealNumberPrecision(1);
    s << "## The line's database\n\n"
      << "Measured by `make bench` (`bench/bench_collector.cpp`, Release) on "
      << QDate::currentDate().toString(Qt::ISODate) << ", against a private cluster of Debian's "
      << "PostgreSQL with its default settings (every commit synced to the disk).\n\n"
      << "Machine: " << machine << ".\n\n"
      << "The load runs from the collector's first pass over a drop folder of " << records
      << " records (10 tests each, " << bytes / records / 1024.0
      << " KB a file on average, in 8 station subfolders) to the last file moved to `loaded/`: "
         "each file taken by a rename, read, checked, loaded (up to 250 records share one "
         "statement and its commit, each record all or nothing; two such loads under way at once "
         "on two connections, the next batches read on a thread of their own) and moved. "
         "`first_pass_yield` is asked over "
      << runs << " runs (20 stations, 4 lines, " << days
      << " days, two runs a unit); each time is the median of 5 after one to warm up. The "
         "machine's load average when the figures were taken: "
      << loadAverage() << ".\n\n"
      << "| Measure | Result | Target | Holds |\n|---|---|---|---|\n"
      << "| Collector load, " << records << " records | " << loadSeconds << " s, " << rate
      << " records/s | at least 2,000 records/s | " << yesNo(rate >= 2000) << " |\n"
      << "| `first_pass_yield` for one day, over " << runs << " runs | " << oneDayMs
      << " ms | within 200 ms | " << yesNo(oneDayMs <= 200) << " |\n"
      << "| `first_pass_yield` whole view (every station, line and day), over " << runs
      << " runs | " << wholeMs << " ms | within 200 ms | " << yesNo(wholeMs <= 200) << " |\n";
    s.flush();
    std::printf("%s", qPrintable(section));
    if (!outPath.isEmpty())
        writeSection(outPath, section);
    return 0;
}
