// The collector against a real PostgreSQL (a private cluster the test fixture started; PGHOST and
// the rest point at it): what it loads, what it refuses, the views over what it loaded, two
// collectors on one folder, the service's loop, and the database going away in the middle of a
// load. The drop folder's moves and its retention of loaded/ need no database.

#include "collector/collector.h"
#include "samplerecords.h"
#include "sql.h"

#include <QDate>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace Collector;

namespace {

const char* const kDatabase = "tst_collector";

QByteArray conninfo() {
    return QByteArray("dbname=") + kDatabase;
}

QString today() {
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
}

void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

int filesUnder(const QString& folder, const QString& pattern = QStringLiteral("*.json")) {
    int count = 0;
    QDirIterator it(folder, {pattern}, QDir::Files | QDir::System | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

QByteArray tenTests(int n, const QString& serial) {
    QList<SampleRecords::Test> tests;
    for (int t = 0; t < 10; ++t)
        tests.append(SampleRecords::Test(QStringLiteral("test%1").arg(t)));
    return SampleRecords::record(
        QUuid::createUuid(), serial, QStringLiteral("passed"),
        QStringLiteral("2026-12-16T10:%1:00.000+08:00").arg(n % 60, 2, 10, QLatin1Char('0')),
        tests);
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot be read)");
}

// The type of what has that name, links not followed (0: nothing has it).
mode_t typeOf(const QString& path) {
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

QString hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return QString::fromLocal8Bit(name);
}

// A collector started with `options` (and the drop folder's conninfo file) on `drop`, waited for;
// killed when it has not ended within a minute. Its log, exit code and whether it ended in time.
struct Ended {
    bool inTime = false;
    int exitCode = -1;
    QString log;
};
Ended runCollector(const QString& drop, const QStringList& options) {
    QProcess collector;
    collector.start(COLLECTOR_EXE,
                    QStringList{"serve", "--drop", drop, "--conninfo-file", drop + "/conninfo"} +
                        options);
    Ended ended;
    ended.inTime = collector.waitForFinished(60000);
    if (!ended.inTime) {
        collector.kill();
        collector.waitForFinished();
    }
    ended.exitCode = collector.exitCode();
    ended.log = QString::fromUtf8(collector.readAllStandardError());
    return ended;
}

bool cluster(const QString& command) {
    return QProcess::execute(qEnvironmentVariable("ORVANE_PG_SCRIPT"),
                             {command, qEnvironmentVariable("ORVANE_PG_CLUSTER")}) == 0;
}

} // namespace

class TestCollector : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        Sql admin("dbname=postgres");
        QVERIFY2(admin.ok(), qPrintable(admin.error()));
        admin.rows("DROP DATABASE IF EXISTS tst_collector");
        QCOMPARE(admin.rows("CREATE DATABASE tst_collector"), QStringList());
        // The schema applies once and again without change.
        Database database(QString::fromUtf8(conninfo()));
        QVERIFY2(database.open(), qPrintable(database.lastError()));
        database.close();
        QVERIFY2(database.open(), qPrintable(database.lastError()));
        Sql sql(conninfo());
        QCOMPARE(sql.rows("SELECT version FROM schema_version ORDER BY version"),
                 (QStringList{"1", "2"}));
    }

    void init() {
        Sql sql(conninfo());
        QCOMPARE(sql.rows("TRUNCATE runs CASCADE"), QStringList());
    }

    // Each bad file goes to rejected/ with its reason beside it and nothing of it is loaded; the
    // collector goes on with the next file. Files still being copied are left alone.
    void rejectsBadFiles() {
        QTemporaryDir drop;
        const QByteArray good = tenTests(0, QStringLiteral("SPK1"));
        write(drop.filePath("truncated.json"), good.left(good.size() - 40));
        write(drop.filePath("st2/v99.json"),
              QByteArray(good).replace("\"version\": 2", "\"version\": 99"));
        {
            QFile big(drop.filePath("big.json"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(100 * 1024 * 1024));
        }
        QTemporaryDir elsewhere;
        write(elsewhere.filePath("good.json"), good);
        QVERIFY(QFile::link(elsewhere.filePath("good.json"), drop.filePath("link.json")));
        write(drop.filePath(".copying.json.part"), good.left(10));
        // JSON the database cannot hold (a NUL in a text): refused alone, the good record that
        // shares its commit is loaded.
        write(drop.filePath("nul.json"), QByteArray(good).replace("test3", "te\\u0000st3"));
        write(drop.filePath("good.json"), tenTests(1, QStringLiteral("SPK2")));

        Database database(QString::fromUtf8(conninfo()));
        Collector::Collector collector(drop.path(), database);
        const Collector::Collector::Pass pass = collector.runOnce();
        QCOMPARE(pass.rejected, 5);
        QCOMPARE(pass.loaded, 1);

        const QList<QPair<QString, QString>> expected{
            {"truncated.json", "not JSON"},
            {"v99.json", "unknown version 99"},
            {"big.json", "104857600 bytes, more than a record may have"},
            {"link.json", "a symbolic link"},
            {"nul.json", "refused by the database"},
        };
        for (const auto& [name, reason] : expected) {
            const QString rejected = drop.filePath("rejected/" + name);
            QVERIFY2(QFileInfo(rejected).isFile() || QFileInfo(rejected).isSymLink(),
                     qPrintable(name));
            QFile why(rejected + ".why");
            QVERIFY(why.open(QIODevice::ReadOnly));
            QVERIFY2(QString::fromUtf8(why.readAll()).contains(reason), qPrintable(name));
        }
        QVERIFY(QFile::exists(drop.filePath(".copying.json.part")));
        Sql sql(conninfo());
        QCOMPARE(sql.rows("SELECT serial FROM runs"), QStringList{"SPK2"});
        QCOMPARE(sql.value("SELECT count(*) FROM tests"), QStringLiteral("10"));
    }

    // A FIFO named as a record is refused unread and moved to rejected/ (opening it would wait for
    // a writer for good), whether it waits in the folder or a collector killed on this computer
    // had claimed it: the collector ends, and the record beside it is loaded.
    void refusesAFifoUnread_data() {
        QTest::addColumn<bool>("claimedByKilledCollector");
        QTest::newRow("waiting") << false;
        QTest::newRow("claimed by a collector killed") << true;
    }
    void refusesAFifoUnread() {
        QFETCH(bool, claimedByKilledCollector);
        QTemporaryDir drop;
        QString fifoFolder = drop.path();
        if (claimedByKilledCollector) {
            QProcess ended; // a process of this computer that is gone: its id is nobody's now
            ended.start(COLLECTOR_EXE, QStringList());
            QVERIFY(ended.waitForStarted());
            const qint64 pid = ended.processId();
            QVERIFY(ended.waitForFinished());
            fifoFolder = drop.filePath(".claimed/" + hostName() + "-" + QString::number(pid));
            QVERIFY(QDir().mkpath(fifoFolder));
        }
        QCOMPARE(::mkfifo(QFile::encodeName(fifoFolder + "/x.json").constData(), 0644), 0);
        write(drop.filePath("good.json"), tenTests(0, QStringLiteral("SPK1")));
        write(drop.filePath("conninfo"), conninfo());

        const Ended collector = runCollector(drop.path(), {"--once"});
        QVERIFY2(collector.inTime, qPrintable(collector.log));
        QCOMPARE(collector.exitCode, 0);
        QCOMPARE(typeOf(drop.filePath("rejected/x.json")), mode_t(S_IFIFO));
        QCOMPARE(contents(drop.filePath("rejected/x.json.why")),
                 QByteArray("a FIFO, not a regular file\n"));
        QCOMPARE(filesUnder(drop.filePath("loaded")), 1);
        Sql sql(conninfo());
        QCOMPARE(sql.rows("SELECT serial FROM runs"), QStringList{"SPK1"});
    }

    // No move replaces a file, nor a reason: a name taken in the folder moved to, by a file or by
    // a reason alone (another collector's move under way), gets the next free number. None of
    // these folders is searched for waiting files.
    void noMoveReplacesAFile_data() {
        QTest::addColumn<QString>("into");
        QTest::newRow("loaded") << "loaded/2026-12-16";
        QTest::newRow("rejected") << "rejected";
        QTest::newRow("conflicts") << "conflicts";
    }
    void noMoveReplacesAFile() {
        QFETCH(QString, into);
        const bool withReason = into != QLatin1String("loaded/2026-12-16");
        QTemporaryDir drop;
        const QString target = drop.filePath(into) + "/";
        QMap<QString, QByteArray> before{{"x.json", "earlier record"}};
        if (withReason) {
            before.insert("x.json.why", "earlier reason\n");
            before.insert("x.2.json.why", "the reason of a file on its way\n");
        }
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            write(target + it.key(), it.value());

        DropFolder folder(drop.path());
        write(drop.filePath("x.json"), "new record");
        const QString claimed = folder.claim(drop.filePath("x.json"));
        QVERIFY(!claimed.isEmpty());
        const QString moved =
            into == QLatin1String("rejected")    ? folder.markRejected(claimed, "new reason")
            : into == QLatin1String("conflicts") ? folder.markConflict(claimed, "new reason")
                                                 : folder.markLoaded(claimed, QDate(2026, 12, 16));
        QCOMPARE(moved, target + (withReason ? "x.3.json" : "x.2.json"));
        QCOMPARE(contents(moved), QByteArray("new record"));
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            QCOMPARE(contents(target + it.key()), it.value());
        QStringList after = before.keys();
        after.append(QFileInfo(moved).fileName());
        if (withReason) {
            QCOMPARE(contents(moved + ".why"), QByteArray("new reason\n"));
            after.append(QFileInfo(moved).fileName() + ".why");
        }
        after.sort();
        QCOMPARE(QDir(target).entryList(QDir::Files | QDir::Hidden, QDir::Name), after);
        QCOMPARE(folder.waiting(), QStringList());
    }

    // Only loaded/'s day folders dated before the day given go, with all they hold; a link is
    // removed, never followed; what is not named as a day folder stays.
    void removesLoadedDaysBefore() {
        QTemporaryDir drop, outside;
        write(outside.filePath("elsewhere.json"), "not the collector's");
        const QString loaded = drop.filePath("loaded/");
        for (const char* path : {"2026-11-30/a.json", "2026-11-30/b.json", "2026-11-30/sub/c.json",
                                 "2025-01-01/d.json", "2026-12-01/e.json", "2026-12-02/f.json",
                                 "old/g.json", "2026-1-05/h.json", "2026-02-30/i.json"})
            write(loaded + path, "record");
        QVERIFY(QFile::link(outside.path(), loaded + "2026-11-30/link"));
        QVERIFY(QFile::link(outside.path(), loaded + "2020-01-01"));
        write(loaded + "2020-01-02", "a file named as a day");

        DropFolder folder(drop.path());
        const DropFolder::Removed removed = folder.removeLoadedBefore(QDate(2026, 12, 1));
        QCOMPARE(removed.files, 5);   // a, b, c, d and the link
        QCOMPARE(removed.folders, 3); // 2026-11-30, its sub/, 2025-01-01
        QCOMPARE(QDir(loaded).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot,
                                        QDir::Name),
                 (QStringList{"2020-01-01", "2020-01-02", "2026-02-30", "2026-1-05", "2026-12-01",
                              "2026-12-02", "old"}));
        QCOMPARE(filesUnder(loaded), 5); // e, f, g, h, i
        QCOMPARE(contents(outside.filePath("elsewhere.json")), QByteArray("not the collector's"));
    }

    // --keep-loaded-days N keeps the day folders of the last N days (the day N days ago
    // included) and removes older ones when the collector starts; N is a whole number from 1.
    void keepLoadedDays_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QList<int>>("kept"); // days before today
        const QList<int> all{1, 7, 8, 30, 31};
        QTest::newRow("30 when not given") << QStringList() << 0 << QList<int>{1, 7, 8, 30};
        QTest::newRow("7") << QStringList{"--keep-loaded-days", "7"} << 0 << QList<int>{1, 7};
        QTest::newRow("1") << QStringList{"--keep-loaded-days", "1"} << 0 << QList<int>{1};
        QTest::newRow("0") << QStringList{"--keep-loaded-days", "0"} << 2 << all;
        QTest::newRow("negative") << QStringList{"--keep-loaded-days", "-7"} << 2 << all;
        QTest::newRow("not a number") << QStringList{"--keep-loaded-days", "7d"} << 2 << all;
        QTest::newRow("missing") << QStringList{"--keep-loaded-days"} << 2 << all;
    }
    void keepLoadedDays() {
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        QFETCH(QList<int>, kept);
        QTemporaryDir drop;
        write(drop.filePath("conninfo"), conninfo());
        const auto dayFolder = [&](int daysBefore) {
            return drop.filePath(
                "loaded/" +
                QDate::currentDate().addDays(-daysBefore).toString(QStringLiteral("yyyy-MM-dd")));
        };
        const QList<int> days{1, 7, 8, 30, 31};
        for (int day : days)
            write(dayFolder(day) + "/r.json", "record");

        const Ended collector = runCollector(drop.path(), QStringList{"--once"} + options);
        QVERIFY(collector.inTime);
        QCOMPARE(collector.exitCode, exitCode);
        for (int day : days)
            QVERIFY2(QFileInfo(dayFolder(day)).isDir() == kept.contains(day),
                     qPrintable(QString::number(day)));
        if (exitCode == 0)
            QVERIFY2(
                collector.log.contains(QStringLiteral("removed %1 files and %1 folders of loaded/")
                                           .arg(days.size() - kept.size())),
                qPrintable(collector.log));
    }

    // The same record twice (even under the same name in two folders, or a v1 record without an
    // id) gives one run; both files are moved out of the way. The views read the loaded runs.
    void loadsEachRunOnceAndShowsItInTheViews() {
        QTemporaryDir drop;
        using SampleRecords::Test;
        const QByteArray failed = SampleRecords::record(
            QUuid::createUuid(), QStringLiteral("SPK1"), QStringLiteral("failed"),
            QStringLiteral("2026-12-16T10:00:00.000+08:00"),
            {{QStringLiteral("version")},
             {QStringLiteral("wifi"), QStringLiteral("failed"), QStringLiteral("ng-line")}},
            QStringLiteral("ST1"));
        const QByteArray retest = SampleRecords::record(
            QUuid::createUuid(), QStringLiteral("SPK1"), QStringLiteral("passed"),
            QStringLiteral("2026-12-16T10:05:00.000+08:00"),
            {{QStringLiteral("version")}, {QStringLiteral("wifi")}}, QStringLiteral("ST1"));
        const QByteArray other = SampleRecords::record(
            QUuid::createUuid(), QStringLiteral("SPK2"), QStringLiteral("failed"),
            QStringLiteral("2026-12-16T10:07:00.000+08:00"),
            {{QStringLiteral("version"), QStringLiteral("failed"), QStringLiteral("timeout")}},
            QStringLiteral("ST2"));
        const QByteArray v1 = R"({"format": "orvane-test-record", "version": 1,
            "unit": {"serial": "SPK3", "state": "device"},
            "run": {"kind": "full", "station": "PC7", "toolVersion": "0.2.2",
                    "start": "2026-12-16T11:00:00.000+08:00", "end": null,
                    "verdict": "passed", "notices": []}, "tests": []})";
        write(drop.filePath("a/run.json"), failed);
        write(drop.filePath("b/run.json"), failed);
        write(drop.filePath("retest.json"), retest);
        write(drop.filePath("other.json"), other);
        write(drop.filePath("v1.json"), v1);
        write(drop.filePath("v1-again.json"), v1);

        Database database(QString::fromUtf8(conninfo()));
        Collector::Collector collector(drop.path(), database);
        const Collector::Collector::Pass pass = collector.runOnce();
        QCOMPARE(pass.loaded, 4);
        QCOMPARE(pass.duplicates, 2);
        QCOMPARE(filesUnder(drop.filePath("loaded/" + today())), 6);
        QCOMPARE(filesUnder(drop.path()), 6);
        // A second pass finds nothing.
        QCOMPARE(collector.runOnce().loaded, 0);

        Sql sql(conninfo());
        QCOMPARE(sql.value("SELECT count(*) FROM runs"), QStringLiteral("4"));
        QCOMPARE(sql.value("SELECT count(*) FROM tests"), QStringLiteral("5"));
        QCOMPARE(sql.value("SELECT count(*) FROM run_records"), QStringLiteral("4"));
        // Each test's and notice's columns come from the record; its nulls stay NULL.
        QCOMPARE(
            sql.rows("SELECT t.position, t.row_index, t.name, t.mode, t.command,"
                     " t.judge_method, t.outcome, coalesce(t.reason, '-'),"
                     " coalesce(t.operator_judgement, '-'),"
                     " t.started_at = '2026-12-16T02:00:00Z', t.ended_at IS NOT NULL,"
                     " t.duration_ms, coalesce(t.failing_line, '-'), t.line_count"
                     " FROM tests t JOIN runs r USING (run_id)"
                     " WHERE r.serial = 'SPK1' AND r.verdict = 'failed' ORDER BY t.position"),
            (QStringList{"0|0|version|自动测试|fa version|关键字[NG]|passed|-|-|t|t|0|-|2",
                         "1|1|wifi|自动测试|fa wifi|关键字[NG]|failed|ng-line|-|t|t|0|b'[NG]'|2"}));
        QCOMPARE(sql.rows("SELECT n.position, n.text, n.failure, n.at = r.started_at"
                          " FROM notices n JOIN runs r USING (run_id)"
                          " WHERE r.serial = 'SPK2'"),
                 QStringList{"0|开始测试|f|t"});
        QCOMPARE(sql.rows("SELECT serial, attempt, station, verdict, coalesce(failed_tests, '') "
                          "FROM unit_history ORDER BY serial, attempt"),
                 (QStringList{"SPK1|1|ST1|failed|wifi", "SPK1|2|ST1|passed|",
                              "SPK2|1|ST2|failed|version", "SPK3|1|PC7|passed|"}));
        QCOMPARE(sql.rows("SELECT station, line, day, units_tested, units_passed_first, yield "
                          "FROM first_pass_yield ORDER BY station"),
                 (QStringList{"PC7||2026-12-16|1|1|1.0000", "ST1|L1|2026-12-16|1|0|0.0000",
                              "ST2|L1|2026-12-16|1|0|0.0000"}));
        QCOMPARE(sql.rows("SELECT day, test_name, reason, failures, share FROM test_failures "
                          "ORDER BY test_name"),
                 (QStringList{"2026-12-16|version|timeout|1|0.5000",
                              "2026-12-16|wifi|ng-line|1|0.5000"}));
    }

    // A database made by the first schema, with runs in it, is brought up to date when the
    // collector connects. The first run of each unit is then kept right however runs arrive or
    // go: one loaded late that started earlier, a run deleted (its rows go with it), a verdict
    // changed by hand, the table emptied.
    void migratesAndKeepsFirstRuns() {
        Sql admin("dbname=postgres");
        admin.rows("DROP DATABASE IF EXISTS tst_collector_v1");
        QCOMPARE(admin.rows("CREATE DATABASE tst_collector_v1"), QStringList());
        const QByteArray v1Conninfo("dbname=tst_collector_v1");
        {
            // The schema as its first version made it: the blocks of later versions left out.
            QByteArray schema = Database::schema();
            const int later = schema.indexOf("IF NOT EXISTS (SELECT 1 FROM schema_version WHERE "
                                             "version = 2)");
            QVERIFY(later > 0);
            schema.remove(later, schema.indexOf("END\n$migration$") - later);
            Sql v1(v1Conninfo);
            QCOMPARE(v1.rows(schema.constData()), QStringList());
            QCOMPARE(v1.rows("SELECT version FROM schema_version"), QStringList{"1"});
            QCOMPARE(v1.rows("INSERT INTO runs (run_id, station, serial, kind, verdict, started_at,"
                             " day, format_version) VALUES"
                             " ('00000000-0000-0000-0000-000000000002', 'ST1', 'SPK1', 'full',"
                             "  'failed', '2026-12-16T10:00:00+08', '2026-12-16', 2),"
                             " ('00000000-0000-0000-0000-000000000003', 'ST1', 'SPK1', 'full',"
                             "  'passed', '2026-12-16T10:05:00+08', '2026-12-16', 2)"),
                     QStringList());
        }
        Database database(QString::fromUtf8(v1Conninfo));
        QVERIFY2(database.open(), qPrintable(database.lastError()));
        Sql sql(v1Conninfo);
        const char* const yield = "SELECT station, day, units_tested, units_passed_first "
                                  "FROM first_pass_yield";
        QCOMPARE(sql.rows(yield), QStringList{"ST1|2026-12-16|1|0"});
        QCOMPARE(sql.value("SELECT count(*) FROM pg_constraint WHERE contype = 'f'"),
                 QStringLiteral("0"));

        // Loaded late, started first, passed: the unit now passed first time.
        QTemporaryDir drop;
        write(drop.filePath("early.json"),
              SampleRecords::record(QUuid(QStringLiteral("00000000-0000-0000-0000-000000000001")),
                                    QStringLiteral("SPK1"), QStringLiteral("passed"),
                                    QStringLiteral("2026-12-16T09:00:00.000+08:00"),
                                    {{QStringLiteral("version")}}, QStringLiteral("ST1"),
                                    QString()));
        Collector::Collector collector(drop.path(), database);
        QCOMPARE(collector.runOnce().loaded, 1);
        QCOMPARE(sql.rows(yield), QStringList{"ST1|2026-12-16|1|1"});

        QCOMPARE(sql.rows("DELETE FROM runs WHERE run_id = '00000000-0000-0000-0000-000000000001'"),
                 QStringList());
        QCOMPARE(sql.rows(yield), QStringList{"ST1|2026-12-16|1|0"});
        QCOMPARE(sql.value("SELECT count(*) FROM tests") +
                     sql.value("SELECT count(*) FROM notices") +
                     sql.value("SELECT count(*) FROM run_records"),
                 QStringLiteral("000"));

        QCOMPARE(sql.rows("UPDATE runs SET verdict = 'passed'"
                          " WHERE run_id = '00000000-0000-0000-0000-000000000002'"),
                 QStringList());
        QCOMPARE(sql.rows(yield), QStringList{"ST1|2026-12-16|1|1"});

        QCOMPARE(sql.rows("TRUNCATE runs"), QStringList());
        QCOMPARE(sql.rows(yield), QStringList());
    }

    // Two collectors working one folder at once: every file is loaded by one of them, once.
    void twoCollectorsShareAFolder() {
        QTemporaryDir drop;
        const int count = 300;
        for (int n = 0; n < count; ++n)
            write(drop.filePath(QStringLiteral("st%1/r%2.json").arg(n % 3).arg(n)),
                  tenTests(n, QStringLiteral("U%1").arg(n)));
        write(drop.filePath("conninfo"), conninfo());
        QProcess first, second;
        for (QProcess* collector : {&first, &second}) {
            collector->start(COLLECTOR_EXE, {"serve", "--drop", drop.path(), "--once",
                                             "--conninfo-file", drop.filePath("conninfo")});
        }
        QVERIFY(first.waitForFinished(120000));
        QVERIFY(second.waitForFinished(120000));
        const QString logs = QString::fromUtf8(first.readAllStandardError()) +
                             QString::fromUtf8(second.readAllStandardError());
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(!logs.contains("already loaded"), qPrintable(logs.left(2000)));
        QCOMPARE(logs.count("loaded r"), count);
        QCOMPARE(filesUnder(drop.filePath("loaded")), count);
        Sql sql(conninfo());
        QCOMPARE(sql.value("SELECT count(*) FROM runs"), QString::number(count));
        QCOMPARE(sql.value("SELECT count(*) FROM tests"), QString::number(count * 10));
    }

    // The service drains one listing of the folder, oldest file first, before it lists the folder
    // again: a file that arrives meanwhile waits for the next listing, however many files the
    // first one holds.
    void serveDrainsOneListingAtATime() {
        QTemporaryDir drop;
        const int count = 1100; // more than a few batches
        const QDateTime now = QDateTime::currentDateTime();
        for (int n = 0; n < count; ++n) {
            const QString path = drop.filePath(QStringLiteral("r%1.json").arg(n));
            write(path, SampleRecords::record(QUuid::createUuid(), QStringLiteral("U%1").arg(n),
                                              QStringLiteral("passed"),
                                              QStringLiteral("2026-12-16T10:00:00.000+08:00"), {}));
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // r0 the newest, r<count - 1> the oldest.
            QVERIFY(file.setFileTime(now.addSecs(-n), QFileDevice::FileModificationTime));
        }

        Database database(QString::fromUtf8(conninfo()));
        QStringList loaded;      // the files in the order they were loaded
        QList<int> listingsSeen; // the folder's listings so far, as each was loaded
        const DropFolder* folder = nullptr;
        Collector::Collector collector(drop.path(), database, [&](const QString& line) {
            if (!line.startsWith(QLatin1String("loaded ")))
                return;
            if (loaded.isEmpty())
                write(drop.filePath("late.json"), tenTests(0, QStringLiteral("LATE")));
            loaded.append(line.section(QLatin1Char(' '), 1, 1));
            listingsSeen.append(folder->listings());
        });
        folder = &collector.folder();
        QElapsedTimer timer;
        timer.start();
        collector.serve([&] { return loaded.contains("late.json") || timer.hasExpired(120000); });

        QCOMPARE(loaded.size(), count + 1);
        for (int n = 0; n < count; ++n) {
            QCOMPARE(loaded.at(n), QStringLiteral("r%1.json").arg(count - 1 - n));
            QCOMPARE(listingsSeen.at(n), 1);
        }
        QCOMPARE(loaded.last(), QStringLiteral("late.json"));
        QCOMPARE(listingsSeen.last(), 2);
    }

    // The database stops in the middle of a load and starts again: the collector waits, then
    // loads the rest; every run is in once, with all its tests. The load is held up by a lock
    // until the database stops, so that the stop comes in its middle however fast it would be.
    void databaseStopsAndStartsMidLoad() {
        QTemporaryDir drop;
        const int before = 100;
        const int count = 600;
        const auto writeRecords = [&](int from, int to) {
            for (int n = from; n < to; ++n)
                write(drop.filePath(QStringLiteral("r%1.json").arg(n)),
                      tenTests(n, QStringLiteral("U%1").arg(n)));
        };
        writeRecords(0, before);
        write(drop.filePath("conninfo"), conninfo());
        QProcess collector;
        collector.start(COLLECTOR_EXE, {"serve", "--drop", drop.path(), "--conninfo-file",
                                        drop.filePath("conninfo")});
        QString log;
        QTRY_COMPARE_WITH_TIMEOUT(filesUnder(drop.filePath("loaded")), before, 60000);
        {
            // Each load ends by counting its units in first_pass_days.
            Sql holder(conninfo());
            QCOMPARE(holder.rows("BEGIN"), QStringList());
            QCOMPARE(holder.rows("LOCK TABLE first_pass_days IN ACCESS EXCLUSIVE MODE"),
                     QStringList());
            writeRecords(before, count);
            Sql watcher(conninfo());
            QTRY_VERIFY_WITH_TIMEOUT(
                watcher.value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                              "'Lock' AND datname = current_database()")
                        .toInt() > 0,
                60000);
            QVERIFY(cluster("pause"));
        }
        QTRY_VERIFY_WITH_TIMEOUT((log += QString::fromUtf8(collector.readAllStandardError()))
                                     .contains("database unreachable"),
                                 60000);
        QVERIFY2(filesUnder(drop.filePath("loaded")) < count, "the load ended before the stop");
        QVERIFY(cluster("resume"));
        QTRY_COMPARE_WITH_TIMEOUT(filesUnder(drop.filePath("loaded")), count, 120000);
        collector.terminate();
        QVERIFY(collector.waitForFinished(30000));
        log += QString::fromUtf8(collector.readAllStandardError());
        QCOMPARE(filesUnder(drop.filePath("rejected")), 0);
        Sql sql(conninfo());
        QVERIFY2(sql.ok(), qPrintable(sql.error()));
        QCOMPARE(sql.value("SELECT count(*) FROM runs"), QString::number(count));
        QCOMPARE(sql.value("SELECT count(*) FROM tests"), QString::number(count * 10));
        QVERIFY2(log.contains("database reachable again"), qPrintable(log.right(2000)));
    }
};

QTEST_GUILESS_MAIN(TestCollector)
#include "tst_collector.moc"
