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
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <pwd.h>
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
void startCollector(QProcess& collector, const QString& drop, const QStringList& options) {
    collector.start(COLLECTOR_EXE,
                    QStringList{"serve", "--drop", drop, "--conninfo-file", drop + "/conninfo"} +
                        options);
}
Ended runCollector(const QString& drop, const QStringList& options) {
    QProcess collector;
    startCollector(collector, drop, options);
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

// A record of one test at `start` on station ST1 (line L1), with the given run id.
QByteArray oneTest(const QUuid& id, const QString& serial, const QString& start,
                   const QString& verdict = QStringLiteral("passed")) {
    return SampleRecords::record(id, serial, verdict, start, {{QStringLiteral("version")}});
}

// The schema as version `version` made it: the blocks of later versions and the grants left out.
QByteArray schemaUpTo(int version) {
    QByteArray schema = Database::schema();
    const int later = schema.indexOf(
        QStringLiteral("IF NOT EXISTS (SELECT 1 FROM schema_version WHERE version = %1)")
            .arg(version + 1)
            .toUtf8());
    if (later > 0)
        schema.remove(later, schema.indexOf("END\n$migration$") - later);
    const int grants = schema.indexOf("-- What the collector's role");
    schema.remove(grants, schema.indexOf("COMMIT;") - grants);
    return schema;
}

// A database of its own, made afresh.
void freshDatabase(const char* name) {
    Sql admin("dbname=postgres");
    admin.rows(QByteArray("DROP DATABASE IF EXISTS ") + name);
    QCOMPARE(admin.rows(QByteArray("CREATE DATABASE ") + name), QStringList());
}

// A collector run once over `drop` (as the role `conninfo` names); its log.
QString collectOnce(const QString& drop, const QByteArray& conninfo, int* exitCode = nullptr) {
    write(drop + "/conninfo", conninfo);
    const Ended ended = runCollector(drop, {"--once"});
    if (exitCode)
        *exitCode = ended.exitCode;
    return ended.log;
}

// The collector's role, as the service runs.
QByteArray asLoader() {
    return conninfo() + " user=orvane_loader";
}

// The database of the prune's tests, made afresh by each.
const char* const kPruned = "tst_collector_pruned";
const QByteArray kPrunedConninfo = QByteArray("dbname=") + kPruned;

// The collector's program with `arguments`, on the prune's tests' database as the collector's
// role.
void startAsLoader(QProcess& process, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("PGDATABASE", kPruned);
    environment.insert("PGUSER", "orvane_loader");
    process.setProcessEnvironment(environment);
    process.start(COLLECTOR_EXE, arguments);
}

// `orvane-collector prune --keep-months 2` so, waited for.
Ended pruneAsLoader() {
    QProcess prune;
    startAsLoader(prune, {"prune", "--keep-months", "2"});
    Ended ended;
    ended.inTime = prune.waitForFinished(60000);
    ended.exitCode = ended.inTime ? prune.exitCode() : -1;
    ended.log = QString::fromUtf8(prune.readAllStandardError());
    return ended;
}

// The steps of `prune --keep-months 2`, by hand, as a prune interrupted after them leaves the
// months before the last two: 1 closed, 2 rolled up, 3 out of their tables, 4 dropped.
void pruneSteps(Sql& sql, int steps) {
    if (steps < 1)
        return;
    const QStringList months = sql.rows("SELECT close_months(2)");
    QVERIFY2(!months.isEmpty() && !months.first().startsWith("ERROR"), qPrintable(months.value(0)));
    const char* const next[] = {"roll_up_month", "detach_month", "drop_month"};
    for (const QString& month : months)
        for (int step = 2; step <= steps; ++step) {
            const QString done =
                sql.value(QStringLiteral("SELECT %1('%2')").arg(next[step - 2], month).toUtf8());
            QVERIFY2(!done.startsWith("ERROR"), qPrintable(done));
        }
}

// The reason a record of `month` gets when the database does not keep it.
QString notKept(const QDate& month) {
    return QStringLiteral("its month %1 is not kept by the line's database (it keeps months from "
                          "2000-01, or from the last prune, to a year ahead of its date)")
        .arg(month.toString(QStringLiteral("yyyy-MM")));
}

// A prune's tests' history in `drop`: on a day of the months that began 4 and 3 months ago and
// of this one, units U0 to U3 once each at ST1 (U3 at ST2), U0 and U2 failing wifi (ng-line,
// timeout), then U0 again, passing. The first record, its run id, and how many there are.
struct History {
    int records = 0;
    QByteArray old;
    QUuid oldId;
};
History writeHistory(const QString& drop) {
    const QDate today = QDate::currentDate();
    const auto start = [](const QDate& day, int minute) {
        return day.toString(QStringLiteral("yyyy-MM-dd")) +
               QStringLiteral("T10:%1:00.000+08:00").arg(minute, 2, 10, QLatin1Char('0'));
    };
    using SampleRecords::Test;
    History history;
    int& n = history.records;
    for (const QDate& day : {today.addMonths(-4), today.addMonths(-3), today}) {
        for (int unit = 0; unit < 4; ++unit, ++n) {
            const bool fails = unit % 2 == 0;
            const QUuid id = QUuid::createUuid();
            const QByteArray record = SampleRecords::record(
                id, QStringLiteral("U%1").arg(unit),
                fails ? QStringLiteral("failed") : QStringLiteral("passed"), start(day, unit),
                {{QStringLiteral("version")},
                 fails ? Test(QStringLiteral("wifi"), QStringLiteral("failed"),
                              unit == 0 ? QStringLiteral("ng-line") : QStringLiteral("timeout"))
                       : Test(QStringLiteral("wifi"))},
                unit == 3 ? QStringLiteral("ST2") : QStringLiteral("ST1"));
            write(drop + QStringLiteral("/r%1.json").arg(n), record);
            if (n == 0) {
                history.old = record;
                history.oldId = id;
            }
        }
        // A unit tested again later that day, and passing.
        write(drop + QStringLiteral("/r%1.json").arg(n++),
              SampleRecords::record(QUuid::createUuid(), QStringLiteral("U0"),
                                    QStringLiteral("passed"), start(day, 30),
                                    {{QStringLiteral("version")}, {QStringLiteral("wifi")}}));
    }
    return history;
}

// The answers of the views over the whole history.
QList<QStringList> views(Sql& sql) {
    QList<QStringList> answers;
    for (const char* view : {"SELECT * FROM first_pass_yield ORDER BY day, station, line",
                             "SELECT * FROM station_days ORDER BY day, station, line",
                             "SELECT * FROM test_failures ORDER BY day, test_name, reason"})
        answers.append(sql.rows(view));
    return answers;
}

const char* const kPlan = "1b7d4ff1686e76edf6d68940d351c84f1d5f651f285b9d91707b7656b3610b46";

// A station's heartbeat written at `written` by its clock: busy (running or resetting) with unit
// SN1 in test Wifi after a passed run, or idle without a plan, a unit or a last run.
QByteArray heartbeat(const char* station, const char* state, const char* written) {
    const bool idle = QByteArray(state) == "idle";
    return QStringLiteral(
               R"({"format": "orvane-station-status", "version": 1,)"
               R"( "station": {"name": "%1", "line": "L1"}, "computer": "PC7",)"
               R"( "tool": {"version": "0.2.2", "commit": "abc123"}, "plan": {"sha256": "%2"},)"
               R"( "state": "%3", "unit": %4, "test": %5, "lastRun": %6,)"
               R"( "recordsWaiting": 2, "written": "%7"})")
        .arg(QLatin1String(station), idle ? QString() : QLatin1String(kPlan), QLatin1String(state),
             idle ? QStringLiteral("null") : QStringLiteral(R"({"serial": "SN1"})"),
             idle ? QStringLiteral("null") : QStringLiteral(R"({"name": "Wifi", "position": 3})"),
             idle ? QStringLiteral("null")
                  : QStringLiteral(
                        R"({"verdict": "passed", "end": "2026-12-16T08:00:01.234+08:00"})"),
             QLatin1String(written))
        .toUtf8();
}

// Puts a heartbeat where it goes as a station does: written under a hidden name, then renamed
// over the one before.
void placeHeartbeat(const QString& path, const QByteArray& bytes) {
    const QString hidden = QFileInfo(path).absolutePath() + "/." + QFileInfo(path).fileName();
    write(hidden, bytes);
    QCOMPARE(::rename(QFile::encodeName(hidden).constData(), QFile::encodeName(path).constData()),
             0);
}

// A record of one test started today (by the station's clock) at 10:`minute`, so that it goes
// into this month's partitions.
QByteArray ofToday(const QString& serial, int minute) {
    return oneTest(
        QUuid::createUuid(), serial,
        today() + QStringLiteral("T10:%1:00.000+08:00").arg(minute % 60, 2, 10, QLatin1Char('0')));
}

// The suffix of this month's partitions: runs_2026_12.
QString thisMonth() {
    return QDate::currentDate().toString(QStringLiteral("yyyy_MM"));
}

// The database holds `runs` runs, each once, and every file in loaded/ (one a run) has its run
// there.
void checkLoadedOnce(const QString& drop, const QByteArray& database, int runs) {
    Sql sql(database);
    const QStringList ids = sql.rows("SELECT run_id FROM runs");
    QCOMPARE(ids.size(), runs);
    QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), runs);
    int files = 0;
    QDirIterator it(drop + "/loaded", {"*.json"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        ++files;
        const QString id =
            QJsonDocument::fromJson(contents(path)).object().value("runId").toString();
        QVERIFY2(ids.contains(id), qPrintable(path + " is in loaded/, its run is not loaded"));
    }
    QCOMPARE(files, runs);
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
        // The collector's role: it loads and reads, and owns nothing.
        admin.rows("CREATE ROLE orvane_loader LOGIN");
        // The schema applies once and again without change.
        Database database(QString::fromUtf8(conninfo()));
        QVERIFY2(database.migrate(), qPrintable(database.lastError()));
        QVERIFY2(database.migrate(), qPrintable(database.lastError()));
        QVERIFY2(database.open(), qPrintable(database.lastError()));
        Sql sql(conninfo());
        QCOMPARE(sql.rows("SELECT version FROM schema_version ORDER BY version"),
                 (QStringList{"1", "2", "3", "4", "5"}));
    }

    void init() {
        Sql sql(conninfo());
        QCOMPARE(sql.rows("TRUNCATE runs, run_ids, refused_files, daily_yield, daily_failures, "
                          "station_status, collector_status CASCADE"),
                 QStringList());
    }

    // A record the collector or the database refuses goes to rejected/ (a run loaded before
    // with other content to conflicts/) with its reason, and the good records of its batch load.
    void eachRefusalEndsAlone_data() {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("reason");
        const auto row = [](const char* name, const char* from, const char* to, const char* folder,
                            const char* reason) {
            QTest::newRow(name) << QByteArray(from) << QByteArray(to) << QString(folder)
                                << QString(reason);
        };
        row("kind", "\"kind\": \"full\"", "\"kind\": \"fast\"", "rejected", "run.kind");
        row("verdict", "\"verdict\": \"passed\"", "\"verdict\": \"Passed\"", "rejected",
            "run.verdict");
        row("outcome", "\"outcome\": \"passed\"", "\"outcome\": \"ok\"", "rejected",
            "tests[0].outcome");
        row("reason", "\"reason\": null", "\"reason\": \"bad-luck\"", "rejected",
            "tests[0].reason");
        row("judgement", "\"operatorJudgement\": null", "\"operatorJudgement\": \"fine\"",
            "rejected", "tests[0].operatorJudgement");
        row("wrong type", "\"row\": 0", "\"row\": \"0\"", "rejected", "tests[0].row");
        row("duplicate key", "\"verdict\": \"passed\"",
            "\"verdict\": \"passed\", \"verdict\": \"failed\"", "rejected", "duplicate key");
        row("serial over the limit", "\"serial\": \"GOOD\"",
            QByteArray("\"serial\": \"" + QByteArray(3000, 'S') + "\"").constData(), "rejected",
            "unit.serial is 3000 bytes");
        // Refused by the database alone (a rule of its own, as a plant might add one): the
        // record's fault, not the database's, so its batch still loads.
        row("refused by the database", "\"serial\": \"GOOD\"", "\"serial\": \"REFUSED-BY-DB\"",
            "rejected", "index row size 3040");
        // JSON nested deeper than any record: the record loads as it is (it is kept as text).
        row("deep nesting", "\"tests\":",
            QByteArray("\"deep\": " + QByteArray(13000, '[') + QByteArray(13000, ']') +
                       ", \"tests\":")
                .constData(),
            "loaded", "");
        row("conflict", "\"format\":", "\"tampered\": true, \"format\":", "conflicts",
            "was loaded at");
    }

    void eachRefusalEndsAlone() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(QString, folder);
        QFETCH(QString, reason);
        Sql sql(conninfo());
        QCOMPARE(sql.rows("CREATE OR REPLACE FUNCTION refuse_a_serial() RETURNS trigger"
                          " LANGUAGE plpgsql AS $$ BEGIN"
                          "   IF NEW.serial = 'REFUSED-BY-DB' THEN"
                          "     RAISE EXCEPTION 'index row size 3040 exceeds maximum 2712'"
                          "       USING ERRCODE = 'program_limit_exceeded';"
                          "   END IF; RETURN NEW; END $$;"
                          " CREATE OR REPLACE TRIGGER refuse_a_serial BEFORE INSERT ON runs"
                          " FOR EACH ROW EXECUTE FUNCTION refuse_a_serial()"),
                 QStringList());
        const QUuid id = QUuid::createUuid();
        const QByteArray good = SampleRecords::record(
            id, QStringLiteral("GOOD"), QStringLiteral("passed"),
            QStringLiteral("2026-12-16T10:00:00.000+08:00"), {{QStringLiteral("version")}});
        QVERIFY(good.contains(from));
        QByteArray bad = good;
        bad.replace(from, to);
        QTemporaryDir drop;
        Database database(QString::fromUtf8(conninfo()));
        Collector::Collector collector(drop.path(), database);
        if (folder == QLatin1String("conflicts")) {
            write(drop.filePath("first.json"), good);
            QCOMPARE(collector.runOnce().loaded, 1);
        } else {
            bad.replace(id.toByteArray(QUuid::WithoutBraces),
                        QUuid::createUuid().toByteArray(QUuid::WithoutBraces));
        }
        write(drop.filePath("bad.json"), bad);
        for (int n = 0; n < 3; ++n)
            write(drop.filePath(QStringLiteral("good%1.json").arg(n)),
                  tenTests(n, QStringLiteral("U%1").arg(n)));
        const Collector::Collector::Pass pass = collector.runOnce();
        sql.rows("DROP TRIGGER refuse_a_serial ON runs");

        QCOMPARE(pass.loaded, folder == QLatin1String("loaded") ? 4 : 3);
        QCOMPARE(filesUnder(drop.filePath("loaded")),
                 folder == QLatin1String("conflicts") ? 4 : pass.loaded);
        if (folder == QLatin1String("loaded"))
            return;
        const QString moved = drop.filePath(folder + "/bad.json");
        QVERIFY2(QFile::exists(moved), qPrintable(moved));
        QFile why(moved + ".why");
        QVERIFY(why.open(QIODevice::ReadOnly));
        const QString told = QString::fromUtf8(why.readAll());
        QVERIFY2(told.contains(reason), qPrintable(told));
        // Counted in the database, where the line's board reads it.
        QCOMPARE(
            sql.rows("SELECT kind, file, run_id IS NOT NULL FROM refused_files"),
            QStringList{QStringLiteral("%1|bad.json|%2")
                            .arg(folder == QLatin1String("conflicts") ? "conflict" : "rejected",
                                 folder == QLatin1String("conflicts") ? "t" : "f")});
        if (folder == QLatin1String("conflicts")) {
            QVERIFY(told.contains(id.toString(QUuid::WithoutBraces)));
            // The same record sent again is what it always was: already loaded.
            write(drop.filePath("again.json"), good);
            const Collector::Collector::Pass again = collector.runOnce();
            QCOMPARE(again.duplicates, 1);
            QCOMPARE(again.conflicts, 0);
        }
    }

    // A heartbeat is loaded where it lies (subfolders too) and stays there; the newest by the
    // station's clock wins, one written earlier changes nothing. A heartbeat is read again only
    // when its file changed. As the collector's role.
    void heartbeatsLoadAndTheNewestWins() {
        QTemporaryDir drop;
        const QString st1 = drop.filePath("ST1.status.json");
        const QString st2 = drop.filePath("line3/ST2.status.json");
        placeHeartbeat(st1, heartbeat("ST1", "running", "2026-12-16T08:00:05.000+08:00"));
        placeHeartbeat(st2, heartbeat("ST2", "idle", "2026-12-16T08:00:00.000+08:00"));
        write(drop.filePath("r.json"), tenTests(0, QStringLiteral("U1")));
        QStringList log;
        Database database(QString::fromUtf8(asLoader()));
        Collector::Collector collector(drop.path(), database,
                                       [&](const QString& line) { log.append(line); });
        const Collector::Collector::Pass pass = collector.runOnce();
        QCOMPARE(pass.loaded, 1);
        QCOMPARE(pass.rejected, 0);
        QVERIFY(QFileInfo(st1).isFile() && QFileInfo(st2).isFile());
        QCOMPARE(filesUnder(drop.filePath("loaded")), 1);
        QVERIFY2(log.filter("status.json").isEmpty(), qPrintable(log.join('\n')));

        Sql sql(conninfo());
        sql.rows("SET TimeZone = 'UTC'");
        const char* const rows =
            "SELECT station, line, computer, tool_version, tool_commit, coalesce(plan_sha256, '-'),"
            " state, coalesce(serial, '-'), coalesce(test, '-'), coalesce(last_verdict, '-'),"
            " coalesce(last_ended_at::text, '-'), records_waiting, written_at,"
            " seen_at > now() - interval '1 minute', file FROM station_status ORDER BY station";
        const QString busy = QStringLiteral("ST1|L1|PC7|0.2.2|abc123|%1|running|SN1|Wifi|passed|"
                                            "2026-12-16 00:00:01.234+00|2|2026-12-16 00:00:05+00|"
                                            "t|ST1.status.json")
                                 .arg(QLatin1String(kPlan));
        const QString idle2 = "ST2|L1|PC7|0.2.2|abc123|-|idle|-|-|-|-|2|2026-12-16 00:00:00+00|t|"
                              "line3/ST2.status.json";
        QCOMPARE(sql.rows(rows), (QStringList{busy, idle2}));

        placeHeartbeat(st1, heartbeat("ST1", "idle", "2026-12-16T08:00:10.000+08:00"));
        collector.runOnce();
        const QString idle1 = "ST1|L1|PC7|0.2.2|abc123|-|idle|-|-|-|-|2|2026-12-16 00:00:10+00|t|"
                              "ST1.status.json";
        QCOMPARE(sql.rows(rows), (QStringList{idle1, idle2}));
        placeHeartbeat(st1, heartbeat("ST1", "resetting", "2026-12-16T07:59:59.000+08:00"));
        collector.runOnce();
        QCOMPARE(sql.rows(rows), (QStringList{idle1, idle2}));
        QVERIFY(QFileInfo(st1).isFile());

        // Unchanged, ST2's file is not read again, even when its row is older meanwhile; once
        // written again it is.
        QCOMPARE(sql.rows("UPDATE station_status SET state = 'resetting',"
                          " written_at = written_at - interval '1 day' WHERE station = 'ST2'"),
                 QStringList());
        collector.runOnce();
        QCOMPARE(sql.value("SELECT state FROM station_status WHERE station = 'ST2'"),
                 QStringLiteral("resetting"));
        placeHeartbeat(st2, heartbeat("ST2", "idle", "2026-12-16T08:00:00.000+08:00"));
        collector.runOnce();
        QCOMPARE(sql.rows(rows), (QStringList{idle1, idle2}));
    }

    // A heartbeat that cannot be read or breaks the rules is ignored with one line in the log
    // (again only when its file changes); it stays where it is, never reaches rejected/, and the
    // record beside it loads.
    void badHeartbeatsAreIgnored_data() {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<int>("type"); // what has the name: a file, a FIFO, a link to a good one
        QTest::addColumn<QString>("reason");
        const auto row = [](const char* name, const QByteArray& from, const QByteArray& to,
                            const char* reason) {
            QTest::newRow(name) << from << to << int(S_IFREG) << QString(reason);
        };
        row("not JSON", "\"version\": 1,", "\"version\": 1", "not JSON");
        row("another format", "orvane-station-status", "orvane-test-record", "unknown format");
        row("unknown state", "\"state\": \"running\"", "\"state\": \"sleeping\"",
            "state is \"sleeping\", not one of idle, running, resetting");
        row("serial over the limit", "\"SN1\"", "\"" + QByteArray(300, 'S') + "\"",
            "unit.serial is 300 bytes, more than 256");
        row("negative recordsWaiting", "\"recordsWaiting\": 2", "\"recordsWaiting\": -1",
            "recordsWaiting is not a whole number in range: -1");
        row("time without offset", "08:00:05.000+08:00", "08:00:05.000",
            "written is not a time with its offset");
        row("over 64 KB", "\"recordsWaiting\"", QByteArray(70000, ' ') + "\"recordsWaiting\"",
            "bytes, more than a heartbeat may have (65536)");
        QTest::newRow("FIFO") << QByteArray() << QByteArray() << int(S_IFIFO)
                              << "a FIFO, not a regular file";
        QTest::newRow("symbolic link") << QByteArray() << QByteArray() << int(S_IFLNK)
                                       << "a symbolic link, not a regular file";
    }
    void badHeartbeatsAreIgnored() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(int, type);
        QFETCH(QString, reason);
        const QByteArray good = heartbeat("ST9", "running", "2026-12-16T08:00:05.000+08:00");
        QVERIFY(good.contains(from));
        QTemporaryDir drop, elsewhere;
        const QString path = drop.filePath("x.status.json");
        if (type == S_IFIFO) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        } else if (type == S_IFLNK) {
            write(elsewhere.filePath("ST9.status.json"), good);
            QVERIFY(QFile::link(elsewhere.filePath("ST9.status.json"), path));
        } else {
            placeHeartbeat(path, QByteArray(good).replace(from, to));
        }
        write(drop.filePath("good.json"), tenTests(0, QStringLiteral("U1")));
        QStringList log;
        Database database(QString::fromUtf8(asLoader()));
        Collector::Collector collector(drop.path(), database,
                                       [&](const QString& line) { log.append(line); });
        for (int n = 0; n < 2; ++n) {
            const Collector::Collector::Pass pass = collector.runOnce();
            QCOMPARE(pass.loaded, n == 0 ? 1 : 0);
            QCOMPARE(pass.rejected, 0);
        }
        QStringList told = log.filter("x.status.json");
        QCOMPARE(told.size(), 1);
        QVERIFY2(told.first().startsWith("heartbeat x.status.json ignored: ") &&
                     told.first().contains(reason),
                 qPrintable(told.first()));
        QCOMPARE(typeOf(path), mode_t(type));
        QVERIFY(!QFileInfo::exists(drop.filePath("rejected")));
        QCOMPARE(filesUnder(drop.filePath("loaded")), 1);
        Sql sql(conninfo());
        QCOMPARE(sql.value("SELECT count(*) FROM station_status"), QStringLiteral("0"));
        QCOMPARE(sql.value("SELECT count(*) FROM refused_files"), QStringLiteral("0"));
        QCOMPARE(sql.rows("SELECT serial FROM runs"), QStringList{"U1"});
        if (type == S_IFREG) {
            placeHeartbeat(path, QByteArray(good).replace(from, to));
            collector.runOnce();
            QCOMPARE(log.filter("x.status.json").size(), 2);
        }
    }

    // The collector's own row: the folder it serves, its host, the record files left waiting at
    // the end of a pass, and its last load, which a collector that loaded nothing yet keeps. As
    // the collector's role, in a pass of its own and with --once.
    void collectorReportsItsState() {
        QTemporaryDir drop;
        for (int n = 0; n < 3; ++n)
            write(drop.filePath(QStringLiteral("r%1.json").arg(n)),
                  tenTests(n, QStringLiteral("U%1").arg(n)));
        placeHeartbeat(drop.filePath("ST1.status.json"),
                       heartbeat("ST1", "idle", "2026-12-16T08:00:00.000+08:00"));
        Sql sql(conninfo());
        const char* const row = "SELECT drop_folder, host, files_waiting,"
                                " last_load_at BETWEEN now() - interval '1 minute' AND now(),"
                                " seen_at > now() - interval '1 minute' FROM collector_status";
        const auto expected = [&](int waiting) {
            return QStringList{
                QStringLiteral("%1|%2|%3|t|t").arg(drop.path(), hostName()).arg(waiting)};
        };
        {
            Database database(QString::fromUtf8(asLoader()));
            Collector::Collector collector(drop.path(), database);
            QCOMPARE(collector.runOnce(1).loaded, 1);
            QCOMPARE(sql.rows(row), expected(2));
            QCOMPARE(collector.runOnce().loaded, 2);
            QCOMPARE(sql.rows(row), expected(0));
        }
        const QString loadedAt = sql.value("SELECT last_load_at FROM collector_status");
        const QString seenAt = sql.value("SELECT seen_at FROM collector_status");
        QCOMPARE(sql.rows("UPDATE collector_status SET files_waiting = 99"), QStringList());

        int exitCode = -1;
        const QString log = collectOnce(drop.path(), asLoader(), &exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(sql.rows(row), expected(0));
        QCOMPARE(sql.value("SELECT last_load_at FROM collector_status"), loadedAt);
        QVERIFY(sql.value("SELECT seen_at FROM collector_status") != seenAt);
        QCOMPARE(sql.value("SELECT count(*) FROM station_status"), QStringLiteral("1"));
        QVERIFY2(!log.contains("not written"), qPrintable(log));
    }

    // `serve` as the collector's role, which may load and read but not change the schema: it
    // waits, saying why, while the database is behind or ahead of it, and loads once its owner
    // has brought it up to date.
    void serveWaitsForTheSchemaItLoadsInto() {
        freshDatabase("tst_collector_roles");
        const QByteArray owner("dbname=tst_collector_roles");
        const QByteArray loader("dbname=tst_collector_roles user=orvane_loader");
        {
            Sql sql(owner);
            QCOMPARE(sql.rows(schemaUpTo(2).constData()), QStringList());
            // What a database of version 2 gave every role.
            QCOMPARE(sql.rows("GRANT SELECT ON schema_version TO orvane_loader"), QStringList());
        }
        QTemporaryDir drop;
        write(drop.filePath("r.json"), tenTests(1, QStringLiteral("U1")));
        int exitCode = 0;
        QString log = collectOnce(drop.path(), loader, &exitCode);
        QCOMPARE(exitCode, 1);
        QVERIFY2(log.contains("schema is version 2, this collector loads into version 5") &&
                     log.contains("orvane-collector migrate"),
                 qPrintable(log));
        QVERIFY(QFile::exists(drop.filePath("r.json")));

        Database database(QString::fromUtf8(owner));
        QVERIFY2(database.migrate(), qPrintable(database.lastError()));
        log = collectOnce(drop.path(), loader, &exitCode);
        QCOMPARE(exitCode, 0);
        QVERIFY2(log.contains("loaded r.json"), qPrintable(log));

        Sql asLoader(loader);
        QVERIFY(asLoader.value("CREATE TABLE mine (x integer)").contains("permission denied"));
        QVERIFY(asLoader.value("ALTER TABLE runs ADD COLUMN x integer").contains("must be owner"));
        QVERIFY(asLoader.value("DELETE FROM runs").contains("permission denied"));

        Sql(owner).rows("INSERT INTO schema_version (version) VALUES (6)");
        write(drop.filePath("s.json"), tenTests(2, QStringLiteral("U2")));
        log = collectOnce(drop.path(), loader, &exitCode);
        QCOMPARE(exitCode, 1);
        QVERIFY2(log.contains("schema is version 6, newer than this collector's 5"),
                 qPrintable(log));
        QVERIFY(QFile::exists(drop.filePath("s.json")));
    }

    // A run deleted takes its tests and its record with it, through the foreign keys; a test
    // or a record without its run cannot be added.
    void deletingARunTakesItsRows() {
        QTemporaryDir drop;
        const QUuid id = QUuid::createUuid();
        write(drop.filePath("r.json"),
              oneTest(id, QStringLiteral("U1"), QStringLiteral("2026-12-16T10:00:00.000+08:00")));
        Database database(QString::fromUtf8(conninfo()));
        Collector::Collector collector(drop.path(), database);
        QCOMPARE(collector.runOnce().loaded, 1);
        Sql sql(conninfo());
        const char* const rows = "SELECT (SELECT count(*) FROM tests) || '/' ||"
                                 " (SELECT count(*) FROM run_records)";
        QCOMPARE(sql.value(rows), QStringLiteral("1/1"));
        QCOMPARE(sql.rows(QStringLiteral("DELETE FROM runs WHERE run_id = '%1'")
                              .arg(id.toString(QUuid::WithoutBraces))
                              .toUtf8()),
                 QStringList());
        QCOMPARE(sql.value(rows), QStringLiteral("0/0"));
        QVERIFY(sql.value("INSERT INTO tests (run_id, day, position, name, outcome)"
                          " VALUES (gen_random_uuid(), '2026-12-16', 0, 'x', 'passed')")
                    .contains("violates foreign key constraint"));
    }

    // A record for a month without partitions yet (the first run after midnight on the 1st, a
    // late one from three months ago) loads, through the collector's role; one for a year the
    // line cannot have reached is refused with the reason.
    void monthsAreMadeAsRecordsNeedThem() {
        const QDate nextMonth =
            QDate::currentDate().addMonths(2).addDays(1 - QDate::currentDate().addMonths(2).day());
        const QDate late = QDate::currentDate().addMonths(-3);
        QTemporaryDir drop;
        const auto at = [](const QDate& day, const char* time) {
            return day.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('T') +
                   QLatin1String(time) + QStringLiteral(".000+08:00");
        };
        write(drop.filePath("first.json"),
              oneTest(QUuid::createUuid(), QStringLiteral("U1"), at(nextMonth, "00:05:00")));
        write(drop.filePath("late.json"),
              oneTest(QUuid::createUuid(), QStringLiteral("U2"), at(late, "10:00:00")));
        write(drop.filePath("ahead.json"),
              oneTest(QUuid::createUuid(), QStringLiteral("U3"), "2099-01-01T10:00:00.000+08:00"));
        write(drop.filePath("before.json"),
              oneTest(QUuid::createUuid(), QStringLiteral("U4"), "1970-01-01T10:00:00.000+08:00"));
        const QString log = collectOnce(drop.path(), conninfo() + " user=orvane_loader");
        QVERIFY2(log.contains("loaded first.json") && log.contains("loaded late.json"),
                 qPrintable(log));
        for (const char* name : {"ahead.json", "before.json"}) {
            QFile why(drop.filePath(QStringLiteral("rejected/%1.why").arg(name)));
            QVERIFY2(why.open(QIODevice::ReadOnly), name);
            const QString told = QString::fromUtf8(why.readAll());
            QVERIFY2(told.contains("2099") || told.contains("1970"), qPrintable(told));
        }
        Sql sql(conninfo());
        QCOMPARE(sql.rows("SELECT serial FROM runs ORDER BY serial"), (QStringList{"U1", "U2"}));
        QCOMPARE(sql.value(QStringLiteral("SELECT count(*) FROM months WHERE month IN ('%1', '%2')")
                               .arg(nextMonth.toString(QStringLiteral("yyyy-MM-01")),
                                    late.toString(QStringLiteral("yyyy-MM-01")))
                               .toUtf8()),
                 QStringLiteral("2"));
    }

    // Pruning drops whole months, after rolling them up: the views' answers over the whole
    // history stay as they were, also when a prune was interrupted between its steps and the
    // next one finishes it (no day counted twice). A record of a pruned month sent again is
    // known; a new one is refused.
    void pruneKeepsTheRollUps_data() {
        QTest::addColumn<int>("stepsBefore");
        QTest::newRow("one prune") << 0;
        QTest::newRow("after an interrupted prune closed the months") << 1;
        QTest::newRow("... rolled them up") << 2;
        QTest::newRow("... took them out of the tables") << 3;
    }
    void pruneKeepsTheRollUps() {
        QFETCH(int, stepsBefore);
        const QDate today = QDate::currentDate();
        freshDatabase(kPruned);
        Database database(QString::fromUtf8(kPrunedConninfo));
        QVERIFY2(database.migrate(), qPrintable(database.lastError()));
        QTemporaryDir drop;
        const History history = writeHistory(drop.path());
        Collector::Collector collector(drop.path(), database);
        QCOMPARE(collector.runOnce().loaded, history.records);
        Sql sql(kPrunedConninfo);
        const QList<QStringList> before = views(sql);
        QCOMPARE(before.at(0).size(), 6);

        pruneSteps(sql, stepsBefore);
        QCOMPARE(views(sql), before);
        const Ended pruned = pruneAsLoader();
        QCOMPARE(pruned.exitCode, 0);
        QVERIFY2(pruned.log.contains(today.addMonths(-4).toString(QStringLiteral("yyyy-MM"))) &&
                     pruned.log.contains(today.addMonths(-3).toString(QStringLiteral("yyyy-MM"))),
                 qPrintable(pruned.log));
        QCOMPARE(views(sql), before);
        QCOMPARE(sql.value("SELECT count(*) FROM runs"), QStringLiteral("5"));
        QCOMPARE(sql.value("SELECT count(*) FROM pg_class WHERE relname ~ '_(" +
                           today.addMonths(-4).toString(QStringLiteral("yyyy_MM")).toUtf8() + "|" +
                           today.addMonths(-3).toString(QStringLiteral("yyyy_MM")).toUtf8() +
                           ")$'"),
                 QStringLiteral("0"));
        QCOMPARE(sql.value("SELECT (SELECT count(*) FROM closed_months) + (SELECT count(*) FROM"
                           " closed_yield) + (SELECT count(*) FROM closed_failures)"),
                 QStringLiteral("0"));

        write(drop.filePath("again.json"), history.old);
        write(drop.filePath("new.json"),
              QByteArray(history.old)
                  .replace(history.oldId.toByteArray(QUuid::WithoutBraces),
                           QUuid::createUuid().toByteArray(QUuid::WithoutBraces)));
        const Collector::Collector::Pass pass = collector.runOnce();
        QCOMPARE(pass.duplicates, 1);
        QCOMPARE(pass.rejected, 1);
        QCOMPARE(contents(drop.filePath("rejected/new.json.why")).trimmed(),
                 notKept(today.addMonths(-4)));
    }

    // Each month's tests and records refer to that month's runs, so that a month leaves without
    // a look at the others: in a new database, and in one of version 4 with runs in two months,
    // whose rows stay; a month made after the migration too. Deleting a month's runs takes their
    // tests and records, and only theirs.
    void monthsHaveForeignKeysOfTheirOwn_data() {
        QTest::addColumn<bool>("fromVersion4");
        QTest::newRow("new") << false;
        QTest::newRow("version 4 with runs") << true;
    }
    void monthsHaveForeignKeysOfTheirOwn() {
        QFETCH(bool, fromVersion4);
        const char* const name = "tst_collector_keys";
        const QByteArray owner = QByteArray("dbname=") + name;
        freshDatabase(name);
        const QDate today = QDate::currentDate();
        const QByteArray lastMonth = today.addMonths(-1).toString(Qt::ISODate).toUtf8();
        const QByteArray thisMonth = today.toString(Qt::ISODate).toUtf8();
        Sql sql(owner);
        const char* const counts = "SELECT (SELECT count(*) FROM runs) || '/' ||"
                                   " (SELECT count(*) FROM tests) || '/' ||"
                                   " (SELECT count(*) FROM run_records)";
        if (fromVersion4) {
            QCOMPARE(sql.rows(schemaUpTo(4).constData()), QStringList());
            QCOMPARE(
                sql.rows("SELECT make_month('" + lastMonth + "'), make_month('" + thisMonth + "')"),
                QStringList{"t|t"});
            QCOMPARE(sql.rows("INSERT INTO runs (run_id, station, serial, kind, verdict,"
                              "                   started_at, day, format_version)"
                              " SELECT gen_random_uuid(), 'ST1', 'SN' || i, 'full', 'passed', d,"
                              "        d, 2"
                              "   FROM generate_series(1, 40) AS i, (VALUES ('" +
                              lastMonth + "'::date), ('" + thisMonth +
                              "'::date)) AS m(d);"
                              " INSERT INTO tests (run_id, day, position, name, outcome)"
                              " SELECT run_id, day, p, 'test' || p, 'passed'"
                              "   FROM runs, generate_series(0, 2) AS p;"
                              " INSERT INTO run_records SELECT run_id, day, '{}' FROM runs;"),
                     QStringList());
            QCOMPARE(sql.value(counts), QStringLiteral("80/240/80"));
        }
        Database database(QString::fromUtf8(owner));
        QVERIFY2(database.migrate(), qPrintable(database.lastError()));
        QCOMPARE(sql.value("SELECT make_month('" + lastMonth + "') AND make_month('" + thisMonth +
                           "') AND make_month('" +
                           today.addMonths(1).toString(Qt::ISODate).toUtf8() + "')"),
                 QStringLiteral("t"));
        QStringList expected;
        for (int m = -1; m <= 1; ++m) {
            const QString suffix = today.addMonths(m).toString(QStringLiteral("yyyy_MM"));
            expected << QStringLiteral("run_records_%1 -> runs_%1 on delete cascade").arg(suffix)
                     << QStringLiteral("tests_%1 -> runs_%1 on delete cascade").arg(suffix);
        }
        expected.sort();
        QCOMPARE(sql.rows("SELECT conrelid::regclass || ' -> ' || confrelid::regclass"
                          "       || CASE confdeltype WHEN 'c' THEN ' on delete cascade' ELSE ''"
                          "          END || CASE WHEN convalidated THEN '' ELSE ' not valid' END"
                          "  FROM pg_constraint WHERE contype = 'f' ORDER BY 1"),
                 expected);
        if (fromVersion4) {
            QCOMPARE(sql.value(counts), QStringLiteral("80/240/80"));
            QCOMPARE(sql.rows("DELETE FROM runs WHERE day = '" + lastMonth + "'"), QStringList());
            QCOMPARE(sql.value(counts), QStringLiteral("40/120/40"));
        }
    }

    // A prune waits for no one: while a session holds a read of the runs open (a report, say),
    // the loads of the current month go on, and the prune closes and rolls up the old months,
    // gives up their drop after a few seconds and says so; the next prune, once the read has
    // ended (the service's, beside its loads), finishes them. The views' answers stay as they
    // were throughout.
    void pruneGivesWayToAReader() {
        const QDate today = QDate::currentDate();
        freshDatabase(kPruned);
        Database database(QString::fromUtf8(kPrunedConninfo));
        QVERIFY2(database.migrate(), qPrintable(database.lastError()));
        QTemporaryDir drop;
        const History history = writeHistory(drop.path());
        QCOMPARE(Collector::Collector(drop.path(), database).runOnce().loaded, history.records);
        Sql sql(kPrunedConninfo);
        const QList<QStringList> before = views(sql);

        Sql reader(kPrunedConninfo);
        QCOMPARE(reader.rows("BEGIN; SELECT count(*) FROM runs WHERE day = current_date"),
                 QStringList{"5"});
        QProcess prune;
        startAsLoader(prune, {"prune", "--keep-months", "2"});
        // The prune asks for its lock, which the reader holds.
        QTRY_COMPARE_WITH_TIMEOUT(sql.value("SELECT count(*) FROM pg_stat_activity"
                                            " WHERE wait_event_type = 'Lock'"
                                            "   AND query LIKE '%detach_month%'"),
                                  QStringLiteral("1"), 10000);
        QTemporaryDir now;
        write(now.filePath("now.json"),
              oneTest(QUuid::createUuid(), QStringLiteral("U9"),
                      today.toString(Qt::ISODate) + "T10:00:00.000+08:00"));
        const QString log = collectOnce(now.path(), kPrunedConninfo + " user=orvane_loader");
        QVERIFY2(log.contains("loaded now.json"), qPrintable(log));
        QVERIFY(prune.waitForFinished(60000));
        const QString told = QString::fromUtf8(prune.readAllStandardError());
        QCOMPARE(prune.exitCode(), 1);
        QVERIFY2(told.contains(today.addMonths(-4).toString(QStringLiteral("yyyy-MM")) +
                               " is closed and rolled up, and the next prune finishes it") &&
                     told.contains("lock timeout"),
                 qPrintable(told));
        QCOMPARE(sql.value("SELECT make_month('" +
                           today.addMonths(-4).toString(Qt::ISODate).toUtf8() + "')"),
                 QStringLiteral("f"));
        QCOMPARE(reader.rows("COMMIT"), QStringList());
        // The current month's new run aside, the views answer as before.
        QCOMPARE(sql.rows("DELETE FROM runs WHERE serial = 'U9'"), QStringList());
        QCOMPARE(views(sql), before);

        // The next prune: the service's own, beside its loads.
        write(now.filePath("next.json"),
              oneTest(QUuid::createUuid(), QStringLiteral("U9"),
                      today.toString(Qt::ISODate) + "T11:00:00.000+08:00"));
        Database service(QString::fromUtf8(kPrunedConninfo + " user=orvane_loader"));
        QStringList served;
        Collector::Collector collector(now.path(), service,
                                       [&](const QString& line) { served.append(line); });
        const auto said = [&](const char* what) {
            return !served.filter(QLatin1String(what)).isEmpty();
        };
        QElapsedTimer timer;
        timer.start();
        collector.serve(
            [&] {
                return (said("pruned the months") && said("loaded next.json")) ||
                       timer.hasExpired(60000);
            },
            30, 2);
        QVERIFY2(said("pruned the months older than 2 kept: " +
                      today.addMonths(-4).toString(QStringLiteral("yyyy-MM")).toUtf8()) &&
                     said("loaded next.json"),
                 qPrintable(served.join('\n')));
        QCOMPARE(sql.rows("DELETE FROM runs WHERE serial = 'U9'"), QStringList());
        QCOMPARE(views(sql), before);
        QCOMPARE(sql.value("SELECT count(*) FROM months"), QStringLiteral("2"));
    }

    // A record of a month being pruned is either counted in its roll-ups or rejected with the
    // reason of any month not kept, whenever it comes: sent before the prune, or after a step
    // of it (refused as the database is asked for the month), or held back between the
    // collector's look at the month, which it then took for kept, and its load, while the prune
    // closes the month (its partitions refuse the rows) or drops it (no partition takes them).
    // It is held back at the collector's first write after that look, its notes of the files
    // it refused (here a file that is no record), by a lock on refused_files.
    void aLateRecordIsCountedOrRefused_data() {
        QTest::addColumn<int>("steps");
        QTest::addColumn<bool>("heldBack");
        QTest::addColumn<bool>("counted");
        QTest::newRow("sent before the prune") << 0 << false << true;
        QTest::newRow("sent after the month was closed") << 1 << false << false;
        QTest::newRow("sent after it was rolled up") << 2 << false << false;
        QTest::newRow("held back while it was closed") << 1 << true << false;
        QTest::newRow("held back while it was dropped") << 4 << true << false;
    }
    void aLateRecordIsCountedOrRefused() {
        QFETCH(int, steps);
        QFETCH(bool, heldBack);
        QFETCH(bool, counted);
        const QDate month = QDate::currentDate().addMonths(-4);
        freshDatabase(kPruned);
        Database database(QString::fromUtf8(kPrunedConninfo));
        QVERIFY2(database.migrate(), qPrintable(database.lastError()));
        QTemporaryDir drop;
        QCOMPARE(Collector::Collector(drop.path(), database).runOnce().loaded,
                 writeHistory(drop.path()).records);
        Sql sql(kPrunedConninfo);
        const QList<QStringList> before = views(sql);

        QTemporaryDir late;
        const QUuid id = QUuid::createUuid();
        write(late.filePath("late.json"),
              SampleRecords::record(id, QStringLiteral("U7"), QStringLiteral("passed"),
                                    month.toString(Qt::ISODate) + "T11:00:00.000+08:00",
                                    {{QStringLiteral("version")}}, QStringLiteral("LATE")));
        write(late.filePath("conninfo"), kPrunedConninfo + " user=orvane_loader");
        QProcess collector;
        if (heldBack) {
            write(late.filePath("bad.json"), "not a record");
            QFile bad(late.filePath("bad.json"));
            QVERIFY(bad.open(QIODevice::ReadWrite));
            QVERIFY(bad.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                                    QFileDevice::FileModificationTime));
            Sql holder(kPrunedConninfo);
            QCOMPARE(holder.rows("BEGIN; LOCK TABLE refused_files IN SHARE MODE"), QStringList());
            startCollector(collector, late.path(), {"--once"});
            QTRY_COMPARE_WITH_TIMEOUT(
                sql.value("SELECT count(*) FROM pg_locks"
                          " WHERE relation = 'refused_files'::regclass AND NOT granted"
                          "   AND database = (SELECT oid FROM pg_database"
                          "                    WHERE datname = current_database())"),
                QStringLiteral("1"), 10000);
            pruneSteps(holder, steps);
            QCOMPARE(holder.rows("COMMIT"), QStringList());
        } else {
            pruneSteps(sql, steps);
            startCollector(collector, late.path(), {"--once"});
        }
        QVERIFY(collector.waitForFinished(60000));
        const QString log = QString::fromUtf8(collector.readAllStandardError());
        QCOMPARE(collector.exitCode(), 0);
        QCOMPARE(pruneAsLoader().exitCode, 0);

        const QByteArray run = id.toByteArray(QUuid::WithoutBraces);
        QCOMPARE(sql.value("SELECT count(*) FROM run_ids WHERE run_id = '" + run + "'"),
                 QString::number(counted));
        QCOMPARE(sql.value("SELECT coalesce(sum(runs), 0) FROM daily_yield WHERE station = 'LATE'"),
                 QString::number(counted));
        if (counted)
            QVERIFY2(log.contains("loaded late.json"), qPrintable(log));
        else
            QCOMPARE(contents(late.filePath("rejected/late.json.why")).trimmed(), notKept(month));
        // The rest of the roll-ups as they were.
        QCOMPARE(sql.rows("DELETE FROM daily_yield WHERE station = 'LATE'"), QStringList());
        QCOMPARE(views(sql), before);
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
        // The record is kept as the station sent it.
        QCOMPARE(sql.rows("SELECT record FROM run_records JOIN runs USING (run_id, day)"
                          " WHERE serial = 'SPK2'"),
                 QStringList{QString::fromUtf8(other)});
        QCOMPARE(sql.rows("SELECT serial, attempt, station, verdict, coalesce(failed_tests, '') "
                          "FROM unit_history ORDER BY serial, attempt"),
                 (QStringList{"SPK1|1|ST1|failed|wifi", "SPK1|2|ST1|passed|",
                              "SPK2|1|ST2|failed|version", "SPK3|1|PC7|passed|"}));
        // The same for the units a day's runs tested, one serial at a time.
        QCOMPARE(sql.rows("SELECT h.serial, h.attempt, h.station, h.verdict,"
                          " coalesce(h.failed_tests, '')"
                          " FROM (SELECT DISTINCT serial FROM runs WHERE day = '2026-12-16') AS u,"
                          " LATERAL unit_history_of(u.serial) AS h ORDER BY 1, 2"),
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

    // A database of version 2 with a few thousand runs is brought to version 3 by its owner in
    // one step: every run, test and record is kept, and the views give the same rows. The first
    // run of each unit is then found however runs arrive or go: one loaded late that started
    // earlier, a run deleted, a verdict corrected by hand, the table emptied.
    void migratesVersion2WithData() {
        freshDatabase("tst_collector_v2");
        const QByteArray v2("dbname=tst_collector_v2");
        Sql sql(v2);
        QCOMPARE(sql.rows(schemaUpTo(2).constData()), QStringList());
        QCOMPARE(sql.rows("SELECT max(version) FROM schema_version"), QStringList{"2"});
        QCOMPARE(
            sql.rows(
                "INSERT INTO runs (run_id, station, line, serial, kind, verdict, started_at,"
                "                  day, format_version)"
                " SELECT md5(i::text)::uuid, 'GEN' || i % 3, 'L1', 'SN' || i % 700, 'full',"
                "        CASE WHEN i % 4 = 0 THEN 'failed' ELSE 'passed' END, at,"
                "        (at AT TIME ZONE '+08')::date, 2"
                "   FROM generate_series(1, 3000) AS i,"
                "        LATERAL (SELECT timestamptz '2026-09-30 20:00+08'"
                "                        + i * interval '47 minutes' AS at) AS t;"
                " INSERT INTO tests (run_id, position, name, outcome, reason)"
                " SELECT run_id, p, 'test' || p,"
                "        CASE WHEN verdict = 'failed' AND p = 3 THEN 'failed' ELSE 'passed' END,"
                "        CASE WHEN verdict = 'failed' AND p = 3 THEN 'ng-line' END"
                "   FROM runs, generate_series(0, 9) AS p;"
                " INSERT INTO run_records SELECT run_id, jsonb_build_object('serial', serial)"
                "   FROM runs;"
                " INSERT INTO notices SELECT run_id, 0, started_at, 'x', false FROM runs;"),
            QStringList());
        const char* const views[] = {
            "SELECT * FROM first_pass_yield ORDER BY day, station, line",
            "SELECT * FROM test_failures ORDER BY day, test_name, reason",
            "SELECT * FROM unit_history ORDER BY serial, attempt",
            "SELECT count(*), count(DISTINCT record::text) FROM run_records",
            "SELECT count(DISTINCT date_trunc('month', day)) FROM runs"};
        QList<QStringList> before;
        for (const char* view : views)
            before.append(sql.rows(view));
        QVERIFY(before.at(0).size() > 50);

        Database database(QString::fromUtf8(v2));
        QVERIFY(!database.open());
        QVERIFY(database.schemaMismatch());
        QVERIFY2(database.migrate(), qPrintable(database.lastError()));
        QCOMPARE(sql.rows("SELECT max(version) FROM schema_version"), QStringList{"5"});
        for (int v = 0; v < 5; ++v)
            QCOMPARE(sql.rows(views[v]), before.at(v));
        QCOMPARE(sql.value("SELECT count(*) FROM tests"), QStringLiteral("30000"));
        QCOMPARE(sql.value("SELECT count(*) FROM run_ids"), QStringLiteral("3000"));
        QCOMPARE(sql.rows("SELECT count(*) FROM months"), before.at(4));
        QCOMPARE(sql.value("SELECT count(*) FROM pg_class WHERE relname IN"
                           " ('notices', 'first_runs', 'first_pass_days', 'runs_v2')"),
                 QStringLiteral("0"));

        // Loaded late, started first, passed: the unit now passed first time.
        const char* const yield = "SELECT units_tested, units_passed_first FROM first_pass_yield"
                                  " WHERE station = 'ST1' AND day = '2026-12-16'";
        QCOMPARE(sql.rows(yield), QStringList());
        QTemporaryDir drop;
        const auto load = [&](const char* id, const char* verdict, const char* time) {
            write(drop.filePath(QStringLiteral("%1.json").arg(id)),
                  oneTest(QUuid(QString::fromLatin1(id)), QStringLiteral("SPK1"),
                          QStringLiteral("2026-12-16T%1:00.000+08:00").arg(time),
                          QString::fromLatin1(verdict)));
        };
        load("00000000-0000-0000-0000-000000000002", "failed", "10:00");
        load("00000000-0000-0000-0000-000000000003", "passed", "10:05");
        Collector::Collector collector(drop.path(), database);
        QCOMPARE(collector.runOnce().loaded, 2);
        QCOMPARE(sql.rows(yield), QStringList{"1|0"});
        load("00000000-0000-0000-0000-000000000001", "passed", "09:00");
        QCOMPARE(collector.runOnce().loaded, 1);
        QCOMPARE(sql.rows(yield), QStringList{"1|1"});
        QCOMPARE(sql.rows("DELETE FROM runs WHERE run_id = '00000000-0000-0000-0000-000000000001'"),
                 QStringList());
        QCOMPARE(sql.rows(yield), QStringList{"1|0"});
        QCOMPARE(sql.rows("UPDATE runs SET verdict = 'passed'"
                          " WHERE run_id = '00000000-0000-0000-0000-000000000002'"),
                 QStringList());
        QCOMPARE(sql.rows(yield), QStringList{"1|1"});
        QCOMPARE(sql.rows("TRUNCATE runs CASCADE"), QStringList());
        QCOMPARE(sql.rows(yield), QStringList());
        QCOMPARE(sql.value("SELECT count(*) FROM tests"), QStringLiteral("0"));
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
        startCollector(collector, drop.path(), {});
        QString log;
        QTRY_COMPARE_WITH_TIMEOUT(filesUnder(drop.filePath("loaded")), before, 60000);
        {
            // Each load registers its run ids.
            Sql holder(conninfo());
            QCOMPARE(holder.rows("BEGIN"), QStringList());
            QCOMPARE(holder.rows("LOCK TABLE run_ids IN ACCESS EXCLUSIVE MODE"), QStringList());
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

    // A load counts only once its commit succeeded. A commit refused for one record's fault (a
    // deferred constraint) rejects that record alone, the others load; refused for the
    // database's fault, or cut off with the connection, it leaves every record waiting, and
    // each loads once when the database takes them. As the collector's role, with triggers on
    // this month's partition: `atInsert` refuses at the insert, `atCommit` (deferred) at the
    // commit.
    void aCommitThatFails_data() {
        QTest::addColumn<QString>("atInsert");
        QTest::addColumn<QString>("atCommit");
        QTest::addColumn<bool>("waits");           // the first pass leaves every record waiting
        QTest::addColumn<bool>("dropBeforeRetry"); // ... until the triggers are dropped
        QTest::addColumn<QString>("reason");       // in C1's reason, or the log when it waits
        const auto refuse = [](const char* serial, const char* code) {
            return QStringLiteral("IF NEW.serial = '%1' THEN RAISE EXCEPTION 'run of %1 refused'"
                                  " USING ERRCODE = '%2'; END IF;")
                .arg(QLatin1String(serial), QLatin1String(code));
        };
        QTest::newRow("a record's fault") << QString() << refuse("C1", "raise_exception") << false
                                          << false << "run of C1 refused";
        QTest::newRow("the database's fault")
            << QString() << refuse("C1", "disk_full") << true << true << "run of C1 refused";
        // Its own writes roll back with it: a sequence makes it the first time only.
        QTest::newRow("the connection lost")
            << QString()
            << "IF nextval('tst_once') = 1 THEN PERFORM pg_terminate_backend(pg_backend_pid());"
               " END IF;"
            << true << false << "terminating connection";
        // The batch is refused at C1's insert and goes one by one: C1 is refused, then the
        // database refuses C2 for its own fault, and every record waits.
        QTest::newRow("the database's fault one by one")
            << refuse("C1", "raise_exception") << refuse("C2", "disk_full") << true << true
            << "run of C2 refused";
    }
    void aCommitThatFails() {
        QFETCH(QString, atInsert);
        QFETCH(QString, atCommit);
        QFETCH(bool, waits);
        QFETCH(bool, dropBeforeRetry);
        QFETCH(QString, reason);
        Sql sql(conninfo());
        const auto dropTriggers = [&] {
            sql.rows("DROP FUNCTION IF EXISTS tst_at_insert() CASCADE;"
                     " DROP FUNCTION IF EXISTS tst_at_commit() CASCADE;"
                     " DROP SEQUENCE IF EXISTS tst_once");
        };
        dropTriggers();
        const auto dropped = qScopeGuard(dropTriggers);
        QCOMPARE(sql.rows("SELECT make_month(current_date)"), QStringList{"t"});
        QString setup = QStringLiteral("CREATE SEQUENCE tst_once;");
        if (!atInsert.isEmpty())
            setup += QStringLiteral(
                         "CREATE FUNCTION tst_at_insert() RETURNS trigger LANGUAGE plpgsql AS $$"
                         " BEGIN %1 RETURN NEW; END $$;"
                         " CREATE TRIGGER tst_at_insert BEFORE INSERT ON runs_%2"
                         " FOR EACH ROW EXECUTE FUNCTION tst_at_insert();")
                         .arg(atInsert, thisMonth());
        setup += QStringLiteral("CREATE FUNCTION tst_at_commit() RETURNS trigger LANGUAGE plpgsql"
                                " SECURITY DEFINER AS $$ BEGIN %1 RETURN NULL; END $$;"
                                " CREATE CONSTRAINT TRIGGER tst_at_commit AFTER INSERT ON runs_%2"
                                " DEFERRABLE INITIALLY DEFERRED"
                                " FOR EACH ROW EXECUTE FUNCTION tst_at_commit();")
                     .arg(atCommit, thisMonth());
        QCOMPARE(sql.rows(setup.toUtf8()), QStringList());

        QTemporaryDir drop;
        for (int n = 0; n < 3; ++n)
            write(drop.filePath(QStringLiteral("r%1.json").arg(n)),
                  ofToday(QStringLiteral("C%1").arg(n), n));
        QStringList log;
        Database database(QString::fromUtf8(asLoader()));
        Collector::Collector collector(drop.path(), database,
                                       [&](const QString& line) { log.append(line); });
        const Collector::Collector::Pass first = collector.runOnce();
        QCOMPARE(first.unreachable, waits);
        if (waits) {
            QCOMPARE(first.loaded + first.rejected, 0);
            QCOMPARE(filesUnder(drop.filePath("loaded")), 0);
            QCOMPARE(sql.value("SELECT count(*) FROM runs"), QStringLiteral("0"));
            QVERIFY2(log.join('\n').contains(reason), qPrintable(log.join('\n')));
            if (dropBeforeRetry)
                dropTriggers();
            const Collector::Collector::Pass again = collector.runOnce();
            QVERIFY2(!again.unreachable, qPrintable(log.join('\n')));
            QCOMPARE(again.loaded, 3);
        } else {
            QCOMPARE(first.loaded, 2);
            QCOMPARE(first.rejected, 1);
            const QByteArray why = contents(drop.filePath("rejected/r1.json.why"));
            QVERIFY2(why.contains(reason.toUtf8()), why.constData());
        }
        checkLoadedOnce(drop.path(), conninfo(), waits ? 3 : 2);
    }

    // The database's disk fills in the middle of a load (a tablespace on a small file system of
    // the test's own, where the month's partitions go) and is grown: every record is loaded
    // once, and none is in loaded/ without its run.
    void aDiskThatFills() {
        if (::geteuid() != 0)
            QSKIP("a file system of the test's own is mounted by root only");
        const struct passwd* owner = ::getpwnam("postgres");
        if (!owner)
            QSKIP("no postgres user to own the database's file system");
        QTemporaryDir space;
        const auto mount = [&](const QString& options) {
            QProcess mount;
            mount.start("mount", {"-t", "tmpfs", "-o", options, "tmpfs", space.path()});
            return mount.waitForFinished() && mount.exitCode() == 0;
        };
        if (!mount(QStringLiteral("size=1m,mode=0700,uid=%1,gid=%2")
                       .arg(owner->pw_uid)
                       .arg(owner->pw_gid)))
            QSKIP("a tmpfs could not be mounted here");
        Sql admin("dbname=postgres");
        const auto unmounted = qScopeGuard([&] {
            admin.rows("DROP DATABASE IF EXISTS tst_collector_full WITH (FORCE)");
            admin.rows("DROP TABLESPACE IF EXISTS tst_full");
            if (QProcess::execute("umount", {space.path()}) != 0)
                QProcess::execute("umount", {"-l", space.path()});
        });
        QCOMPARE(admin.rows(QStringLiteral("CREATE TABLESPACE tst_full LOCATION '%1'")
                                .arg(space.path())
                                .toUtf8()),
                 QStringList());
        freshDatabase("tst_collector_full");
        const QByteArray full("dbname=tst_collector_full");
        Database schemaOwner(QString::fromUtf8(full));
        QVERIFY2(schemaOwner.migrate(), qPrintable(schemaOwner.lastError()));
        // The partitions the collector makes as it opens go there.
        QCOMPARE(admin.rows("ALTER DATABASE tst_collector_full SET default_tablespace = tst_full"),
                 QStringList());

        QTemporaryDir drop;
        const int count = 1000;
        for (int n = 0; n < count; ++n)
            write(drop.filePath(QStringLiteral("r%1.json").arg(n)),
                  ofToday(QStringLiteral("F%1").arg(n), n));
        QStringList log;
        Database database(QString::fromUtf8(full));
        Collector::Collector collector(drop.path(), database,
                                       [&](const QString& line) { log.append(line); });
        const Collector::Collector::Pass first = collector.runOnce();
        QVERIFY2(first.unreachable && first.loaded < count, qPrintable(log.join('\n').right(2000)));
        QVERIFY2(log.join('\n').contains("No space left on device"),
                 qPrintable(log.join('\n').right(2000)));
        checkLoadedOnce(drop.path(), full, filesUnder(drop.filePath("loaded")));
        if (QTest::currentTestFailed())
            return;

        QVERIFY(mount(QStringLiteral("remount,size=64m")));
        const Collector::Collector::Pass again = collector.runOnce();
        QVERIFY2(!again.unreachable, qPrintable(log.join('\n').right(2000)));
        QCOMPARE(filesUnder(drop.filePath("loaded")), count);
        checkLoadedOnce(drop.path(), full, count);
    }

    // Another session holds a lock on the runs (the whole table, or this month's partition)
    // while `serve` runs as the collector's role: the log says once what the loads wait for and
    // who holds it; the stations' heartbeats and the collector's own row go on being written
    // meanwhile; once the lock goes, the records that waited load, each once.
    void aLockHeldElsewhere_data() {
        QTest::addColumn<QString>("relation");
        QTest::newRow("runs") << "runs";
        QTest::newRow("this month's partition") << "runs_" + thisMonth();
    }
    void aLockHeldElsewhere() {
        QFETCH(QString, relation);
        QTemporaryDir drop;
        const QString beat = drop.filePath("ST1.status.json");
        placeHeartbeat(beat, heartbeat("ST1", "idle", "2026-12-16T08:00:00.000+08:00"));
        write(drop.filePath("r0.json"), ofToday("L0", 0));
        write(drop.filePath("conninfo"), asLoader());
        QProcess collector;
        startCollector(collector, drop.path(), {});
        QString log;
        const auto logged = [&] {
            log += QString::fromUtf8(collector.readAllStandardError());
            return log;
        };
        QTRY_COMPARE_WITH_TIMEOUT(filesUnder(drop.filePath("loaded")), 1, 30000);

        Sql holder(conninfo() + " application_name=tst-maintenance");
        QCOMPARE(holder.rows("BEGIN"), QStringList());
        QCOMPARE(
            holder.rows(
                QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(relation).toUtf8()),
            QStringList());
        const QString pid = holder.value("SELECT pg_backend_pid()");
        const int count = 5;
        for (int n = 1; n <= count; ++n)
            write(drop.filePath(QStringLiteral("r%1.json").arg(n)),
                  ofToday(QStringLiteral("L%1").arg(n), n));
        QTRY_VERIFY_WITH_TIMEOUT(logged().contains("loads wait for a lock on " + relation + ","),
                                 30000);
        QVERIFY2(log.contains("held by pid " + pid + " (application_name \"tst-maintenance\""),
                 qPrintable(log));

        // While it is held, a station's new heartbeat goes in and the collector's row is written.
        Sql sql(conninfo());
        const QString since = sql.value("SELECT clock_timestamp()");
        placeHeartbeat(beat, heartbeat("ST1", "running", "2026-12-16T08:00:05.000+08:00"));
        const QByteArray written =
            QStringLiteral("SELECT (SELECT count(*) FROM station_status WHERE state = 'running'"
                           "         AND seen_at > '%1')"
                           "    + (SELECT count(*) FROM collector_status WHERE seen_at > '%1')")
                .arg(since)
                .toUtf8();
        QTRY_COMPARE_WITH_TIMEOUT(sql.value(written.constData()), QStringLiteral("2"), 20000);
        // ... and across the loads' tries again (each waits anew), the wait is said once.
        QString waitSince;
        QTRY_VERIFY_WITH_TIMEOUT(
            !(waitSince = sql.value("SELECT max(waitstart) FROM pg_locks WHERE NOT granted"))
                 .isEmpty(),
            20000);
        QTRY_COMPARE_WITH_TIMEOUT(
            sql.value(QStringLiteral("SELECT count(*) FROM pg_locks WHERE NOT granted"
                                     " AND waitstart > '%1'")
                          .arg(waitSince)
                          .toUtf8()),
            QStringLiteral("1"), 30000);
        QCOMPARE(logged().count("loads wait for"), 1);
        QCOMPARE(filesUnder(drop.filePath("loaded")), 1);

        QCOMPARE(holder.rows("COMMIT"), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(filesUnder(drop.filePath("loaded")), count + 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(logged().contains("loading resumes"), 10000);
        collector.terminate();
        QVERIFY(collector.waitForFinished(30000));
        QVERIFY2(!logged().contains("unreachable"), qPrintable(log));
        checkLoadedOnce(drop.path(), conninfo(), count + 1);
    }

    // While the loads back off from a database that refuses them (here every commit, for a
    // fault of the database's), `serve` goes on writing the stations' heartbeats and its own row:
    // also during a pause of 8 s, the fourth after 1, 2 and 4 s, with no pass in between.
    void heartbeatsGoOnWhileLoadsBackOff() {
        Sql sql(conninfo());
        const auto dropTrigger = [&] {
            sql.rows("DROP FUNCTION IF EXISTS tst_at_commit() CASCADE");
        };
        dropTrigger();
        const auto dropped = qScopeGuard(dropTrigger);
        QCOMPARE(sql.rows("SELECT make_month(current_date)"), QStringList{"t"});
        QCOMPARE(sql.rows(QStringLiteral(
                              "CREATE FUNCTION tst_at_commit() RETURNS trigger LANGUAGE plpgsql"
                              " AS $$ BEGIN RAISE EXCEPTION 'no room' USING ERRCODE = 'disk_full';"
                              " END $$; CREATE CONSTRAINT TRIGGER tst_at_commit AFTER INSERT"
                              " ON runs_%1 DEFERRABLE INITIALLY DEFERRED"
                              " FOR EACH ROW EXECUTE FUNCTION tst_at_commit()")
                              .arg(thisMonth())
                              .toUtf8()),
                 QStringList());
        QTemporaryDir drop;
        const QString beat = drop.filePath("ST1.status.json");
        placeHeartbeat(beat, heartbeat("ST1", "idle", "2026-12-16T08:00:00.000+08:00"));
        write(drop.filePath("r.json"), ofToday("B0", 0));
        write(drop.filePath("conninfo"), asLoader());
        QProcess collector;
        startCollector(collector, drop.path(), {});
        QString log;
        const auto failures = [&] {
            return (log += QString::fromUtf8(collector.readAllStandardError()))
                .count("database unreachable, records wait");
        };
        QTRY_COMPARE_WITH_TIMEOUT(failures(), 4, 30000);
        const QString since = sql.value("SELECT clock_timestamp()");
        placeHeartbeat(beat, heartbeat("ST1", "running", "2026-12-16T08:00:05.000+08:00"));
        QTRY_COMPARE_WITH_TIMEOUT(
            sql.value(
                QStringLiteral("SELECT (SELECT count(*) FROM station_status WHERE state = 'running'"
                               "         AND seen_at > '%1')"
                               "    + (SELECT count(*) FROM collector_status WHERE seen_at > '%1')")
                    .arg(since)
                    .toUtf8()),
            QStringLiteral("2"), 7500);
        QCOMPARE(failures(), 4);
        collector.terminate();
        QVERIFY(collector.waitForFinished(30000));
        QCOMPARE(filesUnder(drop.filePath("loaded")), 0);
        QCOMPARE(sql.value("SELECT count(*) FROM runs"), QStringLiteral("0"));
    }
};

QTEST_GUILESS_MAIN(TestCollector)
#include "tst_collector.moc"
