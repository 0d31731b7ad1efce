// The board's benchmark: orvane-board over the line's database at the size of a long history,
// against a private PostgreSQL cluster of its own (Debian's initdb and pg_ctl, default settings):
//   - the database: the made-up history of the collector's benchmark (5,000,000 runs at 70,000
//     a day on 50 stations of 5 lines, in months before the current one), 70,000 runs more on
//     today's date, a heartbeat for each of the 50 stations (a few running, one silent) and the
//     collector's own row; the board's role made and the schema applied again for its grants;
//   - the server as it runs (`orvane-board`, its defaults, as orvane_board) under Debian's wrk,
//     50 connections for 60 s on each of its busiest answers in turn, first polling (each asks
//     again a second after its answer), then asking at once: requests a second, errors, latency
//     percentiles, and the CPU time of the board and of the database for each request;
//   - each page's first full render in headless Chromium.
// Writes its section of docs/performance.md with --out.
//
//   orvane-board-bench [--cluster DIR] [--prepare] [--runs M] [--per-day D] [--today T]
//                      [--connections C] [--seconds S] [--port P] [--out FILE]
//
//   orvane-board-bench --months [--before BOARD] [--port P] [--out FILE]
//
// --months: instead, the board as months of partitions are kept (2, 38 and 122): the line now, a
// unit's history and a run, their planning and running time in the database, on a small database
// of its own; --before: a board of another build (the one before a change) measured beside this
// one.
//
// --cluster DIR: the cluster is kept in DIR (under /var/tmp, say) and used again by the next run
// when it holds the same history, which takes some 20 minutes to make; --prepare: make or bring
// up to date the database, then stop.

#include "benchdb.h"
#include "chromium.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTextStream>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

using namespace Bench;

namespace {

const QString kDatabase = QStringLiteral("orvane_line");

QString tail(const QString& log) {
    QFile file(log);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll().right(2000));
}

// `orvane-collector migrate` as the cluster's superuser (the schema's owner): the schema, or its
// grants again for a role made since.
void migrate(const QString& log) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGDATABASE"), kDatabase);
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
    process.start(QStringLiteral(COLLECTOR_EXE), {QStringLiteral("migrate")});
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        fail(QStringLiteral("migrate failed:\n%1").arg(tail(log)));
}

// What the database holds, noted on it once the history is whole: a kept cluster is used again
// only for the same history.
QString historyNote(qint64 runs, int perDay, const QDate& first) {
    return QStringLiteral("orvane-board-bench history: %1 runs at %2 a day from %3")
        .arg(runs)
        .arg(perDay)
        .arg(first.toString(Qt::ISODate));
}

// The first day of the history: it ends before the current month, and its first month is whole.
QDate historyStart(const QDate& today, qint64 runs, int perDay) {
    const QDate thisMonth(today.year(), today.month(), 1);
    const QDate before = thisMonth.addDays(-int((runs + perDay - 1) / perDay));
    return QDate(before.year(), before.month(), 1);
}

// A heartbeat for each of the 50 stations of the history, seen now (ST07 on another plan; ST03,
// ST13, ... running; ST49 silent for an hour), and the collector's own row: done again before each
// measurement, as the collector keeps them fresh, so that the stations stay alive.
void refreshHeartbeats(Sql& sql) {
    sql.rows(QStringLiteral("DELETE FROM station_status"));
    sql.rows(QStringLiteral(
        "INSERT INTO station_status (station, line, computer, tool_version, tool_commit,"
        "                            plan_sha256, state, serial, test, last_verdict,"
        "                            last_ended_at, records_waiting, written_at, seen_at, file)"
        "SELECT s, 'L' || (n / 10 + 1), 'PC-' || s, '0.3.0', 'unknown',"
        "       repeat(CASE WHEN n = 7 THEN 'b' ELSE 'a' END, 64),"
        "       CASE WHEN running THEN 'running' ELSE 'idle' END,"
        "       CASE WHEN running THEN 'SN' || lpad((900000000 + n)::text, 9, '0') END,"
        "       CASE WHEN running THEN 'test4' END, 'passed', at - interval '30 seconds',"
        "       n % 3, at, at, s || '.status.json'"
        "  FROM generate_series(0, 49) AS n,"
        "       LATERAL (SELECT 'ST' || lpad(n::text, 2, '0') AS s, n % 10 = 3 AS running,"
        "                       now() - CASE WHEN n = 49 THEN interval '1 hour'"
        "                                    ELSE interval '0' END AS at) AS f"));
    sql.rows(QStringLiteral("DELETE FROM collector_status"));
    sql.rows(QStringLiteral(
        "INSERT INTO collector_status (drop_folder, host, files_waiting, last_load_at, seen_at)"
        " VALUES ('/srv/orvane/drop', 'plant-server', 3, now() - interval '2 seconds', now())"));
}

// The line now: `todayRuns` runs of the history's pattern on today's date (once a day), a
// heartbeat for each of the 50 stations, seen now (ST07 on another plan, a few running, ST49 silent
// for an hour), and the collector's row.
void makeToday(Sql& sql, const QDate& first, int perDay, int todayRuns) {
    const QDate today =
        QDate::fromString(sql.value(QStringLiteral("SELECT current_date")), Qt::ISODate);
    if (sql.number(QStringLiteral("SELECT count(*) FROM runs WHERE day = current_date")) == 0) {
        say(QStringLiteral("Making %1 runs on %2...")
                .arg(todayRuns)
                .arg(today.toString(Qt::ISODate)));
        const qint64 from = qint64(first.daysTo(today)) * perDay;
        makeHistory(sql, from, from + todayRuns, first, perDay);
    }
    refreshHeartbeats(sql);
}

// ---- The server -----------------------------------------------------------------------------

struct Answer {
    int status = 0; // 0: no answer
    QByteArray body;
};

// GET `target` from the board at 127.0.0.1:`port` (HTTP/1.0, the connection closed after it),
// given up when nothing came for `waitMs`.
Answer get(quint16 port, const QString& target, int waitMs = 30000) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    Answer answer;
    if (!socket.waitForConnected(2000))
        return answer;
    socket.write("GET " + target.toUtf8() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray bytes;
    while (socket.waitForReadyRead(waitMs))
        bytes += socket.readAll();
    bytes += socket.readAll();
    const int end = bytes.indexOf("\r\n\r\n");
    if (!bytes.startsWith("HTTP/1.") || end < 0)
        return answer;
    answer.status = bytes.mid(9, 3).toInt();
    answer.body = bytes.mid(end + 4);
    return answer;
}

// The CPU time (user and system) of process `pid` and, with `children`, of its children that
// ended and were waited for, in seconds.
double cpuSeconds(qint64 pid, bool children = false) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    // After the name in parentheses: state, ppid, ... utime (14th field), stime, cutime, cstime.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 15)
        return 0;
    double ticks = fields[11].toDouble() + fields[12].toDouble();
    if (children)
        ticks += fields[13].toDouble() + fields[14].toDouble();
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

qint64 parentOf(const QString& pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// The CPU time of the whole cluster: the postmaster with the processes that ended (it waits for
// them), and every process it started that still runs.
double clusterCpuSeconds(const QString& pg) {
    QFile pidFile(pg + QStringLiteral("/data/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        fail(QStringLiteral("no postmaster.pid in %1/data").arg(pg));
    const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
    double seconds = cpuSeconds(postmaster, true);
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
        if (pid.front().isDigit() && parentOf(pid) == postmaster)
            seconds += cpuSeconds(pid.toLongLong());
    return seconds;
}

// One run of wrk and what it read.
struct Load {
    QString what, target;
    int pollMs = 0; // each connection's pause between an answer and its next request; 0: none
    qint64 answerBytes = 0;
    double aloneMs = 0; // the first time it is asked, alone
    double requestsPerSecond = 0;
    qint64 requests = 0, non2xx = 0, socketErrors = 0;
    double p50 = 0, p90 = 0, p99 = 0;     // ms
    double boardCpu = 0, databaseCpu = 0; // s over the run
    QString loadBefore, loadAfter;
    QString socketLine;
};

// A latency of wrk's ("812.00us", "1.20ms", "2.01s", "1.00m") in ms.
double wrkMs(const QString& text) {
    static const QRegularExpression number(QStringLiteral(R"(^([\d.]+)(us|ms|s|m)$)"));
    const QRegularExpressionMatch m = number.match(text);
    if (!m.hasMatch())
        fail(QStringLiteral("wrk's latency %1 not understood").arg(text));
    const double value = m.captured(1).toDouble();
    const QString unit = m.captured(2);
    return unit == QLatin1String("us")   ? value / 1000
           : unit == QLatin1String("ms") ? value
           : unit == QLatin1String("s")  ? value * 1000
                                         : value * 60000;
}

// wrk on `target` with `connections` connections for `seconds` s, 2 threads (the machine's
// cores), and the CPU time the board and the cluster spent meanwhile.
void runWrk(Load& load, quint16 port, int connections, int seconds, qint64 boardPid,
            const QString& pg) {
    load.loadBefore = loadAverage();
    const double boardBefore = cpuSeconds(boardPid);
    const double databaseBefore = clusterCpuSeconds(pg);
    QStringList arguments{QStringLiteral("-t2"), QStringLiteral("-c%1").arg(connections),
                          QStringLiteral("-d%1s").arg(seconds), QStringLiteral("--latency")};
    // A client that polls: wrk's script hook delays each connection's next request.
    QTemporaryFile script(QDir::tempPath() + QStringLiteral("/orvane-wrk-XXXXXX.lua"));
    if (load.pollMs > 0) {
        if (!script.open() ||
            script.write(
                QStringLiteral("function delay()\n  return %1\nend\n").arg(load.pollMs).toUtf8()) <
                0 ||
            !script.flush())
            fail(QStringLiteral("cannot write wrk's script"));
        arguments << QStringLiteral("-s") << script.fileName();
    }
    arguments << QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(load.target);
    QProcess wrk;
    wrk.setProcessChannelMode(QProcess::MergedChannels);
    wrk.start(QStringLiteral("wrk"), arguments);
    if (!wrk.waitForFinished((seconds + 120) * 1000) || wrk.exitCode() != 0)
        fail(QStringLiteral("wrk failed: %1").arg(QString::fromUtf8(wrk.readAll())));
    load.boardCpu = cpuSeconds(boardPid) - boardBefore;
    load.databaseCpu = clusterCpuSeconds(pg) - databaseBefore;
    load.loadAfter = loadAverage();
    const QString out = QString::fromUtf8(wrk.readAll());
    say(out);
    const auto find = [&](const QString& pattern) {
        const QRegularExpressionMatch m =
            QRegularExpression(pattern, QRegularExpression::MultilineOption).match(out);
        return m.hasMatch() ? m.captured(1) : QString();
    };
    load.p50 = wrkMs(find(QStringLiteral(R"(^\s+50%\s+(\S+))")));
    load.p90 = wrkMs(find(QStringLiteral(R"(^\s+90%\s+(\S+))")));
    load.p99 = wrkMs(find(QStringLiteral(R"(^\s+99%\s+(\S+))")));
    load.requests = find(QStringLiteral(R"(^\s+(\d+) requests in)")).toLongLong();
    load.requestsPerSecond = find(QStringLiteral(R"(^Requests/sec:\s+(\S+))")).toDouble();
    load.non2xx = find(QStringLiteral(R"(^\s+Non-2xx or 3xx responses:\s+(\d+))")).toLongLong();
    const QString socket = find(QStringLiteral(R"(^\s+Socket errors:\s+(.*)$)"));
    load.socketLine = socket.trimmed();
    static const QRegularExpression count(QStringLiteral(R"(\d+)"));
    for (auto it = count.globalMatch(socket); it.hasNext();)
        load.socketErrors += it.next().captured(0).toLongLong();
    if (load.requests == 0)
        fail(QStringLiteral("wrk made no requests:\n%1").arg(out));
}

QString errors(const Load& l) {
    if (l.non2xx == 0 && l.socketErrors == 0)
        return QStringLiteral("none of %1").arg(l.requests);
    return QStringLiteral("%1 non-2xx, %2 socket (%3) of %4")
        .arg(l.non2xx)
        .arg(l.socketErrors)
        .arg(l.socketLine.isEmpty() ? QStringLiteral("none") : l.socketLine)
        .arg(l.requests);
}

// ---- The pages ------------------------------------------------------------------------------

struct Page {
    Page(const QString& what, const QString& path) : what(what), path(path) {}
    QString what, path;
    std::vector<double> cold, warm; // ms, the browser's cache emptied before or not
    QStringList problems;           // what the browser reported that a working page never does
};

// Run in each new document before the page's own scripts: notes the time since the navigation
// began (performance.now()) when the page marks its body loaded after its first render.
const char* const kWatchLoaded = R"(
(() => {
  const note = () => {
    if (window.__boardLoadedAt === undefined && document.body &&
        document.body.dataset.loaded === "1")
      window.__boardLoadedAt = performance.now();
    return window.__boardLoadedAt !== undefined;
  };
  new MutationObserver((records, observer) => { if (note()) observer.disconnect(); })
    .observe(document, {subtree: true, childList: true, attributes: true,
                        attributeFilter: ["data-loaded"]});
})();
)";

// Loads `url` in the browser's page (after about:blank, so that nothing of the page before is
// read) and waits up to 30 s for its first render: the ms from the navigation's start, or -1.
// With `cold` the browser's cache is emptied first.
double firstRender(Chromium& chromium, const QString& url, bool cold) {
    if (!chromium.navigate(QStringLiteral("about:blank")))
        fail(QStringLiteral("chromium: %1").arg(chromium.error()));
    if (cold)
        chromium.call(QStringLiteral("Network.clearBrowserCache"));
    chromium.clearProblems();
    if (!chromium.navigate(url))
        fail(QStringLiteral("chromium: %1").arg(chromium.error()));
    const QString quoted = QString::fromUtf8(
        QJsonDocument(QJsonArray{url}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
    QElapsedTimer deadline;
    deadline.start();
    while (deadline.elapsed() < 30000) {
        const QVariant at = chromium.evaluate(
            QStringLiteral("location.href === %1 && window.__boardLoadedAt || 0").arg(quoted));
        if (at.toDouble() > 0)
            return at.toDouble();
        QThread::msleep(10);
    }
    return -1;
}

// A Debian package's version, as dpkg knows it.
QString packageVersion(const QString& package) {
    QProcess dpkg;
    dpkg.start(QStringLiteral("dpkg-query"),
               {QStringLiteral("-W"), QStringLiteral("-f=${Version}"), package});
    dpkg.waitForFinished();
    return QString::fromUtf8(dpkg.readAllStandardOutput()).trimmed();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// ---- Months kept ------------------------------------------------------------------------------

// `units` units of the history's pattern (10 runs each, one at each station of a line, a
// failure now and then retested) all on `day`, numbered from `firstUnit` so that each month's
// serials and run ids are its own; their tests, and their ids in run_ids. The month's partitions
// are made first.
void makeUnitsOn(Sql& sql, const QDate& day, qint64 firstUnit, int units) {
    sql.rows(QStringLiteral("SELECT make_month('%1')").arg(day.toString(Qt::ISODate)));
    // A day as long as the numbers: every run of the range on `day`, a few ms apart.
    const QString runs = history(firstUnit * 10, (firstUnit + units) * 10, day, 1000000000);
    insertRuns(sql, runs);
    sql.rows(QStringLiteral("INSERT INTO run_ids (run_id, day) SELECT run_id, day FROM runs"
                            " WHERE day = '%1' ON CONFLICT DO NOTHING")
                 .arg(day.toString(Qt::ISODate)));
}

// What the database spent on the statements of one answer, from its log: the time to plan
// (PostgreSQL plans an unnamed statement when its parameters are bound, so the bind's time) and
// to run (the execute's, JIT compiling included); the board's connection set-up left out.
struct Spent {
    double answerMs = 0, planMs = 0, runMs = 0;
    int statements = 0;
};

Spent spentIn(const QByteArray& log) {
    static const QRegularExpression line(
        QStringLiteral(R"(LOG:  duration: ([\d.]+) ms  (parse|bind|execute) [^:]*: (.*))"));
    Spent spent;
    for (const QByteArray& text : log.split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(text));
        if (!m.hasMatch() || m.captured(3).contains(QLatin1String("set_config(")))
            continue;
        const double ms = m.captured(1).toDouble();
        if (m.captured(2) == QLatin1String("bind")) {
            spent.planMs += ms;
        } else if (m.captured(2) == QLatin1String("execute")) {
            spent.runMs += ms;
            ++spent.statements;
        }
    }
    return spent;
}

// The board as months of partitions are kept: the line now, a unit's history and a run, each
// asked of a board (this one, and the one given with --before) over a database with 2, 38 and
// 122 months of runs, each month a few units (today's month more); the answer's time as its
// client saw it, and the database's planning and running time of its statements from the
// server's log (log_min_duration_statement = 0 for the board's role alone).
int monthsBench(const QString& pg, quint16 port, const QString& before, const QString& outPath) {
    if (!cluster(QStringLiteral("start"), pg))
        fail(QStringLiteral("the PostgreSQL cluster did not start"));
    useCluster(pg);
    const auto stop = qScopeGuard([&] { cluster(QStringLiteral("stop"), pg); });
    const QString log = pg + QStringLiteral("/bench.log");
    const QString serverLog = pg + QStringLiteral("/server.log");
    Sql(QStringLiteral("dbname=postgres"))
        .rows(QStringLiteral("CREATE DATABASE %1").arg(kDatabase));
    Sql sql(QStringLiteral("dbname=") + kDatabase);
    sql.rows(QStringLiteral("CREATE ROLE orvane_board LOGIN"));
    sql.rows(QStringLiteral("ALTER ROLE orvane_board SET log_min_duration_statement = 0"));
    migrate(log);
    const QDate today =
        QDate::fromString(sql.value(QStringLiteral("SELECT current_date")), Qt::ISODate);
    const QDate thisMonth(today.year(), today.month(), 1);
    // Today: 100 units (1,000 runs); every month before, 120 units (1,200 runs) on its 10th:
    // more serials than PostgreSQL's statistics list one by one, so that it estimates a serial's
    // runs in each month as it does for a real month's (10), not knowing they are elsewhere.
    constexpr int kTodayUnits = 100, kMonthUnits = 120;
    makeUnitsOn(sql, today, 0, kTodayUnits);
    const QString serial =
        sql.value(QStringLiteral("SELECT serial FROM runs WHERE day = current_date GROUP BY serial"
                                 " HAVING bool_or(verdict = 'failed') ORDER BY serial LIMIT 1"));
    const QString runId = sql.value(QStringLiteral("SELECT run_id FROM runs WHERE serial = '%1'"
                                                   " ORDER BY started_at DESC LIMIT 1")
                                        .arg(serial));
    if (serial.isEmpty() || runId.isEmpty())
        fail(QStringLiteral("no unit failed and retested today"));
    refreshHeartbeats(sql);

    struct Asked {
        QString what, target;
    };
    const std::vector<Asked> answers{
        {QStringLiteral("The line now"), QStringLiteral("/api/v1/stations")},
        {QStringLiteral("A unit's history"), QStringLiteral("/api/v1/units/") + serial},
        {QStringLiteral("A run"), QStringLiteral("/api/v1/runs/") + runId}};
    struct Board {
        QString name, exe;
    };
    std::vector<Board> boards;
    if (!before.isEmpty())
        boards.push_back({QStringLiteral("before"), before});
    boards.push_back({QStringLiteral("now"), QStringLiteral(BOARD_EXE)});
    constexpr int kRounds = 5;

    QString rows;
    QTextStream table(&rows);
    int made = 1; // months with partitions: this one
    const QString loadBefore = loadAverage();
    for (const int months : {2, 38, 122}) {
        for (; made < months; ++made)
            makeUnitsOn(sql, thisMonth.addMonths(-made).addDays(9),
                        kTodayUnits + made * kMonthUnits, kMonthUnits);
        sql.rows(QStringLiteral("VACUUM ANALYZE runs, tests, run_ids"));
        say(QStringLiteral("%1 months: %2 runs in %3 partitions of runs")
                .arg(months)
                .arg(sql.value(QStringLiteral("SELECT count(*) FROM runs")))
                .arg(sql.value(QStringLiteral("SELECT count(*) FROM months"))));
        for (const Board& b : boards) {
            if (get(port, QStringLiteral("/")).status != 0)
                fail(QStringLiteral("something answers on port %1 already").arg(port));
            QProcess board;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("PGUSER"), QStringLiteral("orvane_board"));
            environment.insert(QStringLiteral("PGDATABASE"), kDatabase);
            board.setProcessEnvironment(environment);
            board.setStandardOutputFile(pg + QStringLiteral("/board.log"), QIODevice::Append);
            board.setStandardErrorFile(pg + QStringLiteral("/board.log"), QIODevice::Append);
            // A statement's time whatever it is: no timeout cuts it short.
            board.start(b.exe,
                        {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port),
                         QStringLiteral("--statement-timeout"), QStringLiteral("600000")});
            if (!board.waitForStarted())
                fail(QStringLiteral("%1 did not start").arg(b.exe));
            const auto stopBoard = qScopeGuard([&] {
                board.terminate();
                if (!board.waitForFinished(10000))
                    board.kill();
                board.waitForFinished(10000);
            });
            // fail() ends the program at once: the board and the cluster are stopped first.
            const auto bail = [&](const QString& why) {
                board.kill();
                board.waitForFinished(10000);
                cluster(QStringLiteral("stop"), pg);
                fail(why);
            };
            QElapsedTimer deadline;
            deadline.start();
            while (get(port, QStringLiteral("/")).status == 0) {
                if (board.state() != QProcess::Running || deadline.elapsed() > 30000)
                    bail(QStringLiteral("%1 did not answer on port %2").arg(b.exe).arg(port));
                QThread::msleep(100);
            }
            // Each answer once first (the connection made, the catalogue read), then each in
            // turn, a new one each time: the board keeps an answer 2 s. One that took over 5 s
            // is asked 3 times only.
            std::vector<std::vector<Spent>> spent(answers.size());
            std::vector<QElapsedTimer> asked(answers.size());
            for (int round = 0; round <= kRounds; ++round)
                for (size_t a = 0; a < answers.size(); ++a) {
                    if (spent[a].size() >= 3 && spent[a].front().answerMs > 5000)
                        continue;
                    if (asked[a].isValid() && asked[a].elapsed() < 2100)
                        QThread::msleep(quint64(2100 - asked[a].elapsed()));
                    QFile serverLogFile(serverLog);
                    const qint64 offset = QFileInfo(serverLog).size();
                    QElapsedTimer timer;
                    timer.start();
                    const Answer answer = get(port, answers[a].target, 600000);
                    const double ms = timer.nsecsElapsed() / 1e6;
                    asked[a].start(); // the answer is kept from when it was made
                    if (answer.status != 200)
                        bail(QStringLiteral("%1 answered %2: %3")
                                 .arg(answers[a].target)
                                 .arg(answer.status)
                                 .arg(QString::fromUtf8(answer.body.left(300))));
                    if (!serverLogFile.open(QIODevice::ReadOnly) || !serverLogFile.seek(offset))
                        bail(QStringLiteral("cannot read %1").arg(serverLog));
                    Spent one = spentIn(serverLogFile.readAll());
                    one.answerMs = ms;
                    if (one.statements == 0)
                        bail(QStringLiteral("no statement of %1 in the server's log")
                                 .arg(answers[a].target));
                    if (round > 0)
                        spent[a].push_back(one);
                }
            for (size_t a = 0; a < answers.size(); ++a) {
                std::vector<double> answer, plan, run;
                for (const Spent& one : spent[a]) {
                    answer.push_back(one.answerMs);
                    plan.push_back(one.planMs);
                    run.push_back(one.runMs);
                }
                table << "| " << months << " | " << answers[a].what << " | " << b.name << " | "
                      << fixed(median(answer), 1) << " ms | " << fixed(median(plan), 1) << " ms | "
                      << fixed(median(run), 1) << " ms | " << spent[a].front().statements << " |\n";
                say(QStringLiteral("  %1 months, %2, %3: answer %4 ms, planning %5 ms, "
                                   "running %6 ms")
                        .arg(months)
                        .arg(answers[a].target, b.name)
                        .arg(fixed(median(answer), 1), fixed(median(plan), 1),
                             fixed(median(run), 1)));
            }
        }
    }
    table.flush();

    QString section;
    QTextStream s(&section);
    s << "## The board as months are kept\n\n"
      << "Measured by `orvane-board-bench --months"
      << (before.isEmpty() ? QString() : QStringLiteral(" --before BOARD")) << "` on "
      << today.toString(Qt::ISODate) << ", schema version 5, PostgreSQL "
      << sql.value(QStringLiteral("SHOW server_version"))
      << " with its default settings (JIT on), on " << cpuModel()
      << " (2 cores, shared; load average before: " << loadBefore << ", after: " << loadAverage()
      << ").\n\n"
      << "One database grown in three steps to 2, 38 and 122 months of partitions (this month "
         "and those before it, each made by `make_month`): today "
      << kTodayUnits * 10 << " runs of " << kTodayUnits << " units, every month before "
      << kMonthUnits * 10 << " runs of " << kMonthUnits
      << " units on its 10th (each unit through the 10 stations of its line, 10 tests a run), "
         "`VACUUM ANALYZE` after each step; a heartbeat for each of 50 stations. At each step "
         "each board is started afresh as `orvane_board` (its statement timeout 600 s, so that "
         "none is cut short), asks each answer once, then "
      << kRounds
      << " times in turn (3 times for one over 5 s; each made anew: the board keeps an answer "
         "2 s); the medians. "
         "Answer: the time until the client had it. Planning and running: the database's, "
         "from its log (`log_min_duration_statement = 0` for the board's role): PostgreSQL "
         "plans an unnamed statement when its parameters are bound, so planning is the bind's "
         "time, and running the execute's, JIT compiling included, summed over the answer's "
         "statements.\n\n";
    if (!before.isEmpty())
        s << "Before: the board as landed (b7e5115): `current_date` in its statements, JIT as "
             "the server has it. Now: JIT off in its sessions, today asked of the session "
             "(`SELECT current_date`, a statement of its own) and bound as a parameter.\n\n";
    s << "| Months kept | Answer | Board | Answer | Planning | Running | Statements |\n"
      << "|---|---|---|---|---|---|---|\n"
      << rows << "\n";
    s.flush();
    std::printf("\n%s", qPrintable(section));
    if (!outPath.isEmpty())
        writeSection(outPath, QStringLiteral("## The board as months are kept"), section);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&](const char* name, const QString& fallback) {
        const int at = args.indexOf(QLatin1String(name));
        return at >= 0 ? args.value(at + 1) : fallback;
    };
    const qint64 runs = option("--runs", QStringLiteral("5000000")).toLongLong();
    const int perDay = option("--per-day", QStringLiteral("70000")).toInt();
    const int todayRuns = option("--today", QStringLiteral("70000")).toInt();
    const int connections = option("--connections", QStringLiteral("50")).toInt();
    const int seconds = option("--seconds", QStringLiteral("60")).toInt();
    // The port the board listens on by default (--port: another, given to it with --listen).
    const QString portOption = option("--port", QString());
    const quint16 port = quint16(portOption.isEmpty() ? 8470 : portOption.toUInt());
    const QString outPath = option("--out", QString());
    const QString kept = option("--cluster", QString());
    const bool prepareOnly = args.contains(QLatin1String("--prepare"));
    if (args.contains(QLatin1String("--months")))
        return monthsBench(QDir(QCoreApplication::applicationDirPath()).filePath("board-months-pg"),
                           port, option("--before", QString()), outPath);
    if (runs < perDay || perDay < 10 || perDay % 10 != 0 || todayRuns < 10 || todayRuns > perDay ||
        connections < 1 || seconds < 1 || (prepareOnly && kept.isEmpty()))
        fail(QStringLiteral("usage: orvane-board-bench [--cluster DIR [--prepare]] [--runs M] "
                            "[--per-day D (<= M, a multiple of 10)] [--today T (<= D)] "
                            "[--connections C] [--seconds S] [--port P] [--out FILE], or "
                            "orvane-board-bench --months [--before BOARD] [--port P] "
                            "[--out FILE]"));

    // ---- The cluster and its database: made afresh, or the kept one when it holds this history.
    const QString pg = kept.isEmpty()
                           ? QDir(QCoreApplication::applicationDirPath()).filePath("board-pg")
                           : QDir(kept).absolutePath();
    const QDate today = QDate::currentDate();
    bool reused = false;
    if (!kept.isEmpty() && QFileInfo::exists(pg + QStringLiteral("/data/PG_VERSION"))) {
        // Started afresh by this run even when it was left running: not at the priority of
        // the run that made it (nice), and with caches as after a restart.
        if (QFileInfo::exists(pg + QStringLiteral("/data/postmaster.pid")))
            cluster(QStringLiteral("pause"), pg);
        if (!cluster(QStringLiteral("resume"), pg))
            fail(QStringLiteral("the kept cluster in %1 did not start").arg(pg));
        useCluster(pg);
        Sql admin(QStringLiteral("dbname=postgres"));
        const QString note = admin.value(
            QStringLiteral("SELECT shobj_description(oid, 'pg_database') FROM pg_database"
                           " WHERE datname = '%1'")
                .arg(kDatabase));
        const QDate first = QDate::fromString(note.section(QLatin1Char(' '), -1), Qt::ISODate);
        reused = first.isValid() && note == historyNote(runs, perDay, first);
        if (reused)
            say(QStringLiteral("Using the kept cluster in %1 (%2)").arg(pg, note));
        else
            say(QStringLiteral("The kept cluster in %1 holds another history: made afresh")
                    .arg(pg));
    }
    if (!reused) {
        if (!cluster(QStringLiteral("start"), pg))
            fail(QStringLiteral("the PostgreSQL cluster did not start"));
        useCluster(pg);
    }
    // A kept cluster is stopped and left on disk for the next run.
    const auto stop = qScopeGuard(
        [&] { cluster(kept.isEmpty() ? QStringLiteral("stop") : QStringLiteral("pause"), pg); });
    const QString log = pg + QStringLiteral("/bench.log");

    QDate first;
    if (!reused) {
        first = historyStart(today, runs, perDay);
        Sql(QStringLiteral("dbname=postgres"))
            .rows(QStringLiteral("CREATE DATABASE %1").arg(kDatabase));
        migrate(log);
        Sql sql(QStringLiteral("dbname=") + kDatabase);
        const QDate thisMonth(today.year(), today.month(), 1);
        for (const QDate& month : {thisMonth, thisMonth.addMonths(1)}) // as the service makes them
            sql.rows(QStringLiteral("SELECT make_month('%1')").arg(month.toString(Qt::ISODate)));
        const double needed = 2400.0 * double(runs) * 1.3; // a run took 2.4 KB on disk
        const double available = double(QStorageInfo(pg).bytesAvailable());
        say(QStringLiteral("Making %1 runs from %2 (%3 GB free, about %4 GB needed)...")
                .arg(runs)
                .arg(first.toString(Qt::ISODate))
                .arg(fixed(available / 1e9))
                .arg(fixed(needed / 1e9)));
        if (available < needed)
            fail(QStringLiteral("not enough free disk for the history"));
        makeHistory(sql, 0, runs, first, perDay);
        sql.rows(QStringLiteral("COMMENT ON DATABASE %1 IS '%2'")
                     .arg(kDatabase, historyNote(runs, perDay, first)));
    } else {
        first = QDate::fromString(
            Sql(QStringLiteral("dbname=postgres"))
                .value(QStringLiteral("SELECT shobj_description(oid, 'pg_database') FROM "
                                      "pg_database WHERE datname = '%1'")
                           .arg(kDatabase))
                .section(QLatin1Char(' '), -1),
            Qt::ISODate);
    }
    Sql sql(QStringLiteral("dbname=") + kDatabase);
    makeToday(sql, first, perDay, todayRuns);
    // The board's role, and the schema applied again so that its grants land.
    if (sql.number(
            QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname = 'orvane_board'")) == 0)
        sql.rows(QStringLiteral("CREATE ROLE orvane_board LOGIN"));
    migrate(log);
    const QString size =
        sql.value(QStringLiteral("SELECT pg_size_pretty(pg_database_size(current_database()))"));
    say(QStringLiteral("The database: %1 runs, %2")
            .arg(sql.value(QStringLiteral("SELECT count(*) FROM runs")), size));
    if (prepareOnly)
        return 0;

    // ---- The board under wrk.
    const QString serial =
        sql.value(QStringLiteral("SELECT serial FROM runs WHERE day = current_date GROUP BY serial"
                                 " HAVING count(*) > 1 ORDER BY serial LIMIT 1"));
    const QString station = QStringLiteral("ST17");
    const QString day = sql.value(QStringLiteral("SELECT current_date"));
    // The range: the last 30 days of the history, every day full.
    const QDate lastDay = first.addDays(int((runs - 1) / perDay));
    const QString rangeFrom = lastDay.addDays(-29).toString(Qt::ISODate);
    const QString rangeTo = lastDay.toString(Qt::ISODate);
    const QString machine =
        QStringLiteral("%1, %2 cores, %3, PostgreSQL %4")
            .arg(cpuModel())
            .arg(QThread::idealThreadCount())
            .arg(QSysInfo::prettyProductName(), sql.value(QStringLiteral("SHOW server_version")));
    refreshHeartbeats(sql);

    QProcess board;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGUSER"), QStringLiteral("orvane_board"));
    environment.insert(QStringLiteral("PGDATABASE"), kDatabase);
    board.setProcessEnvironment(environment);
    const QString boardLog = pg + QStringLiteral("/board.log");
    board.setStandardOutputFile(boardLog, QIODevice::Truncate);
    board.setStandardErrorFile(boardLog, QIODevice::Append);
    if (get(port, QStringLiteral("/")).status != 0)
        fail(QStringLiteral("something answers on port %1 already").arg(port));
    board.start(QStringLiteral(BOARD_EXE),
                portOption.isEmpty() ? QStringList()
                                     : QStringList{QStringLiteral("--listen"),
                                                   QStringLiteral("127.0.0.1:%1").arg(port)});
    if (!board.waitForStarted())
        fail(QStringLiteral("orvane-board did not start"));
    const auto stopBoard = qScopeGuard([&] {
        board.terminate();
        if (!board.waitForFinished(10000))
            board.kill();
        board.waitForFinished(10000);
    });
    {
        QElapsedTimer deadline;
        deadline.start();
        // Any answer will do: the API's own are first asked below, with nothing in its cache.
        while (get(port, QStringLiteral("/")).status == 0) {
            if (board.state() != QProcess::Running || deadline.elapsed() > 30000)
                fail(QStringLiteral("orvane-board did not answer on port %1:\n%2")
                         .arg(port)
                         .arg(tail(boardLog)));
            QThread::msleep(100);
        }
    }
    if (board.state() != QProcess::Running)
        fail(QStringLiteral("orvane-board ended:\n%1").arg(tail(boardLog)));
    say(QStringLiteral("orvane-board answers on port %1").arg(port));

    // First as the pages poll, only faster (each client once a second, the pages every 5 s);
    // then each client asking again as soon as it has its answer: the board at its limit.
    std::vector<Load> loads(5);
    loads[0].what = QStringLiteral("The line now");
    loads[0].target = QStringLiteral("/api/v1/stations");
    loads[0].pollMs = 1000;
    loads[1].what = QStringLiteral("Today's yield by hour");
    loads[1].target = QStringLiteral("/api/v1/yield?day=") + day;
    loads[1].pollMs = 1000;
    loads[2].what = loads[0].what;
    loads[2].target = loads[0].target;
    loads[3].what = loads[1].what;
    loads[3].target = loads[1].target;
    loads[4].what = QStringLiteral("30 days' yield by day (the history's last 30 days)");
    loads[4].target = QStringLiteral("/api/v1/yield?from=%1&to=%2").arg(rangeFrom, rangeTo);
    for (Load& load : loads) {
        refreshHeartbeats(sql);
        QElapsedTimer alone;
        alone.start();
        const Answer answer = get(port, load.target);
        load.aloneMs = alone.nsecsElapsed() / 1e6;
        if (answer.status != 200 || !answer.body.startsWith('{'))
            fail(QStringLiteral("%1 answered %2: %3")
                     .arg(load.target)
                     .arg(answer.status)
                     .arg(QString::fromUtf8(answer.body.left(500))));
        load.answerBytes = answer.body.size();
        say(QStringLiteral("%1 (%2 bytes), warming up for 5 s...")
                .arg(load.target)
                .arg(load.answerBytes));
        Load warm = load;
        runWrk(warm, port, connections, 5, board.processId(), pg);
        say(QStringLiteral("%1 for %2 s...").arg(load.target).arg(seconds));
        runWrk(load, port, connections, seconds, board.processId(), pg);
    }

    // ---- Each page's first render.
    std::vector<Page> pages = {
        {QStringLiteral("Line now"), QStringLiteral("/")},
        {QStringLiteral("Yield"), QStringLiteral("/yield.html")},
        {QStringLiteral("Failures"), QStringLiteral("/failures.html")},
        {QStringLiteral("Unit ") + serial,
         QStringLiteral("/unit.html?serial=") +
             QString::fromLatin1(QUrl::toPercentEncoding(serial))},
        {QStringLiteral("Station ") + station, QStringLiteral("/station.html?name=") + station},
    };
    constexpr int kRenders = 5;
    refreshHeartbeats(sql);
    Chromium chromium;
    if (!chromium.start())
        fail(QStringLiteral("chromium did not start: %1").arg(chromium.error()));
    chromium.call(QStringLiteral("Page.addScriptToEvaluateOnNewDocument"),
                  {{QStringLiteral("source"), QString::fromUtf8(kWatchLoaded)}});
    const QString pagesLoad = loadAverage();
    for (int round = 0; round < kRenders; ++round)
        for (Page& page : pages)
            for (const bool cold : {true, false}) {
                const double ms = firstRender(
                    chromium, QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(page.path),
                    cold);
                if (ms < 0)
                    fail(QStringLiteral("%1 did not mark its first render in 30 s").arg(page.path));
                (cold ? page.cold : page.warm).push_back(ms);
                for (const QString& problem : chromium.problems())
                    if (!page.problems.contains(problem))
                        page.problems.append(problem);
                say(QStringLiteral("  %1 (%2 cache): %3 ms")
                        .arg(page.path, cold ? QStringLiteral("empty") : QStringLiteral("warm"))
                        .arg(fixed(ms)));
            }
    const QString pagesLoadAfter = loadAverage();

    // ---- The section.
    bool allHold = true;
    QString section;
    QTextStream s(&section);
    s << "## The board under load\n\n"
      << "Measured by `make bench` (`bench/bench_board.cpp`, Release) on "
      << QDate::currentDate().toString(Qt::ISODate)
      << ", schema version 5, against a private cluster of Debian's PostgreSQL with its default "
         "settings.\n\n"
      << "Machine: " << machine
      << ". The two cores are shared: wrk, the board and the database run on them together, "
         "and other work on the machine shows in the load average (1, 5 and 15 minutes) noted "
         "with each figure.\n\n"
      << "The database: the history of the line's database benchmark, " << runs << " runs at "
      << perDay << " a day on 50 stations of 5 lines from " << first.toString(Qt::ISODate)
      << ", 10 tests a run, plus " << todayRuns << " runs of the same pattern on " << day
      << " (today; their start times spread over the whole day), " << size
      << " in all; a heartbeat row for each of the 50 stations, refreshed before each "
         "measurement (5 running, one on another plan, ST49 silent for an hour), and one "
         "collector row. `orvane-board` runs with its defaults as `orvane_board`, the role "
         "that may only read.\n\n"
      << "### Answers under load\n\n"
      << "Debian's wrk (" << packageVersion(QStringLiteral("wrk")) << "), 2 threads, "
      << connections << " connections kept open, " << seconds
      << " s on each answer in turn after 5 s to warm up (the board started afresh, and a kept "
         "cluster too; each answer first asked once alone, over a connection of its own, "
         "before wrk); latencies from its `--latency` "
         "distribution. Errors: answers other than 2xx or 3xx, and socket errors (connect, read, "
         "write, timeout after 2 s). CPU a request: the user and system time of the board's "
         "process, and of every process of the cluster (`/proc/PID/stat`), over the run, "
         "divided by the requests. The load average after a run counts the benchmark's own "
         "runnable threads too (wrk's and the board's busy workers); the one before shows the "
         "machine's other work.\n\n"
      << "Each client (connection) either polls, asking again a second after each answer "
         "(through wrk's `delay` hook; the pages ask every 5 s), or asks again as soon as it has "
         "its answer, which keeps both cores busy with wrk and the board: the board at its "
         "limit, not a line's browsers.\n\n"
      << "| Answer | Each client asks | Size | Asked alone first | Requests/s | Errors | p50 | p90 "
         "| p99 | Board CPU a request | Database CPU a request | Load average before, after | "
         "p99 < 200 ms, no errors |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    bool pollingHolds = true;
    for (const Load& l : loads) {
        const bool holds = l.p99 < 200 && l.non2xx == 0 && l.socketErrors == 0;
        allHold = allHold && holds;
        if (l.pollMs > 0)
            pollingHolds = pollingHolds && holds;
        s << "| " << l.what << ", `" << l.target << "` | "
          << (l.pollMs > 0 ? QStringLiteral("every %1 s").arg(l.pollMs / 1000.0)
                           : QStringLiteral("at once"))
          << " | " << fixed(l.answerBytes / 1024.0) << " KB | " << fixed(l.aloneMs) << " ms | "
          << fixed(l.requestsPerSecond) << " | " << errors(l) << " | " << fixed(l.p50, 2)
          << " ms | " << fixed(l.p90, 2) << " ms | " << fixed(l.p99, 2) << " ms | "
          << fixed(l.boardCpu / l.requests * 1000, 3) << " ms | "
          << fixed(l.databaseCpu / l.requests * 1000, 3) << " ms | " << l.loadBefore << "; "
          << l.loadAfter << " | " << yesNo(holds) << " |\n";
    }
    s << "\n"
      << connections << " clients polling: p99 under 200 ms with no errors "
      << (pollingHolds ? "held" : "**did not hold**") << ". Asking at once: it "
      << (allHold ? "held for every answer" : "**did not hold** for every answer") << ".\n\n"
      << "### Each page's first render\n\n"
      << "Debian's Chromium (" << packageVersion(QStringLiteral("chromium"))
      << "), headless, one browser driven through its DevTools protocol (`tests/chromium.h`, as "
         "the pages' tests use it) while the board serves no other load. A script the browser runs "
         "in each new document before the page's own notes `performance.now()` (the time since "
         "the navigation began) when the page sets `document.body.dataset.loaded` to \"1\", after "
         "its first render with the API's answer; the figure is that time: the page, its script "
         "and style files and Chart.js, the API's answer, and the render. Each page after "
         "`about:blank`, "
      << kRenders
      << " rounds of the five pages, each page once with the browser's cache emptied "
         "(`Network.clearBrowserCache`) and once right after with it warm; the API's answers may "
         "come from the board's own short cache then. Problems: what the browser reported "
         "meanwhile that a working page never does (a script error, `console.error`, a blocked "
         "or failed resource). Load average at the start: "
      << pagesLoad << "; at the end: " << pagesLoadAfter << ".\n\n"
      << "| Page | First render, cache emptied: median (least to most) | Cache warm | Problems |\n"
      << "|---|---|---|---|\n";
    const auto spread = [](const std::vector<double>& ms) {
        return QStringLiteral("%1 ms (%2 to %3)")
            .arg(fixed(median(ms), 0))
            .arg(fixed(*std::min_element(ms.begin(), ms.end()), 0))
            .arg(fixed(*std::max_element(ms.begin(), ms.end()), 0));
    };
    for (const Page& page : pages)
        s << "| " << page.what << ", `" << page.path << "` | " << spread(page.cold) << " | "
          << spread(page.warm) << " | "
          << (page.problems.isEmpty() ? QStringLiteral("none")
                                      : page.problems.join(QStringLiteral("; ")).left(300))
          << " |\n";
    s.flush();
    std::printf("\n%s", qPrintable(section));
    if (!outPath.isEmpty())
        writeSection(outPath, QStringLiteral("## The board under load"), section);
    return 0;
}
