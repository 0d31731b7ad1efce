/*
 * Drives a PostgreSQL cluster through a script, fills it with an invented but repeatable history
 * of test runs, times queries over it and writes sections of a Markdown page. useCluster() has to
 * come before a Sql object is made, because libpq takes from the environment what a conninfo
 * leaves out. makeHistory() passes the query text of history() to insertRuns() a chunk at a time.
 * Errors of the database or the page end the program through fail(); cluster() reports by its
 * return value instead.
 */
#include "benchdb.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace Bench {

void fail(const QString& why) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(why));
    std::exit(1);
}

void say(const QString& line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

bool cluster(const QString& command, const QString& folder, QByteArray* output) {
    QProcess script;
    // The script's standard error goes straight to this program's, so its messages show while it
    // runs and do not mix with the output collected below.
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    script.start(QStringLiteral(PG_CLUSTER_SCRIPT), {command, folder});
    script.waitForFinished(-1);
    if (output)
        *output = script.readAllStandardOutput();
    return script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0;
}

void useCluster(const QString& folder) {
    QByteArray env;
    if (!cluster(QStringLiteral("env"), folder, &env))
        fail(QStringLiteral("no cluster in %1").arg(folder));
    // Each pair is cut at its first '=', so later ones stay in the value: PGOPTIONS=-cx=1 gives
    // the name PGOPTIONS and the value -cx=1. Spaces separate the pairs, so a value cannot hold
    // one.
    for (const QByteArray& pair : env.trimmed().split(' ')) {
        const int eq = pair.indexOf('=');
        qputenv(pair.left(eq).constData(), pair.mid(eq + 1));
    }
}

Sql::Sql(const QString& conninfo) : m_conn(PQconnectdb(conninfo.toUtf8().constData())) {
    if (PQstatus(m_conn) != CONNECTION_OK)
        fail(QString::fromUtf8(PQerrorMessage(m_conn)));
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
}

Sql::~Sql() {
    PQfinish(m_conn);
}

QStringList Sql::rows(const QString& query) {
    PGresult* result = PQexec(m_conn, query.toUtf8().constData());
    const ExecStatusType status = PQresultStatus(result);
    // A statement without rows ends as PGRES_COMMAND_OK and returns an empty list. The
    // two-argument arg() fills both places in one pass, so a % in the query is not taken for a
    // placeholder.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        fail(QStringLiteral("%1: %2").arg(query.simplified().left(300),
                                          QString::fromUtf8(PQerrorMessage(m_conn))));
    QStringList rows;
    for (int r = 0; r < PQntuples(result); ++r) {
        QStringList columns;
        for (int c = 0; c < PQnfields(result); ++c)
            columns.append(QString::fromUtf8(PQgetvalue(result, r, c)));
        rows.append(columns.join(QLatin1Char('|')));
    }
    PQclear(result);
    return rows;
}

double Sql::medianMs(const QString& query, int rounds) {
    rows(query);
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        rows(query);
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    // Five rounds give index 2, the third smallest; four also give index 2, the upper of the
    // middle two. rounds must be at least 1, or there is no element to read.
    return times[times.size() / 2];
}

void Sql::copy(const QString& copy, const QByteArray& data) {
    PGresult* result = PQexec(m_conn, copy.toUtf8().constData());
    const bool started = PQresultStatus(result) == PGRES_COPY_IN;
    PQclear(result);
    constexpr int kChunk = 1 << 20;
    // PQputCopyData() takes its length as an int, so the data goes in pieces of at most 1 MiB: 2.5
    // MiB goes as 1, 1 and 0.5. A piece may end in the middle of a row.
    for (qsizetype at = 0; started && at < data.size(); at += kChunk)
        if (PQputCopyData(m_conn, data.constData() + at,
                          int(std::min<qsizetype>(kChunk, data.size() - at))) != 1)
            break;
    if (!started || PQputCopyEnd(m_conn, nullptr) != 1)
        fail(QStringLiteral("%1: %2").arg(copy, QString::fromUtf8(PQerrorMessage(m_conn))));
    result = PQgetResult(m_conn);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    // libpq accepts no new command until PQgetResult() has returned null, so the remaining results
    // are drained even after a failure.
    while (PGresult* rest = PQgetResult(m_conn))
        PQclear(rest);
    if (!ok)
        fail(QStringLiteral("%1: %2").arg(copy, QString::fromUtf8(PQerrorMessage(m_conn))));
}

QString cpuModel() {
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (info.open(QIODevice::ReadOnly))
        for (const QByteArray& line : info.readAll().split('\n'))
            if (line.startsWith("model name"))
                return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
    return QStringLiteral("unknown CPU");
}

QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

QString yesNo(bool holds) {
    return holds ? QStringLiteral("yes") : QStringLiteral("**no**");
}

QString fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

void writeSection(const QString& path, const QString& title, const QString& section) {
    QFile file(path);
    QString page;
    if (file.open(QIODevice::ReadOnly))
        page = QString::fromUtf8(file.readAll());
    file.close();
    // The newlines on both sides make the title match a whole line, not the start of a longer
    // title. section is inserted as it is, so it has to carry the title line itself.
    const QString heading = QLatin1Char('\n') + title + QLatin1Char('\n');
    int at = page.indexOf(heading);
    if (at >= 0) {
        int end = page.indexOf(QLatin1String("\n## "), at + heading.size());
        page.remove(at, (end < 0 ? page.size() : end) - at);
    }
    // The new text goes before the earlier figures or at the end, so a replaced section may move
    // from its old place.
    at = page.indexOf(QLatin1String("\n## Earlier figures"));
    if (at < 0)
        at = page.size();
    page.insert(at, QLatin1Char('\n') + section);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("%1 could not be written").arg(path));
    file.write(page.toUtf8());
}

// Run 57 is unit 5 on line L1 (5 % 5 is 0) at station ST07; as a retest of run 56 it would be at
// ST06. Everything derives from i, so the same arguments give the same rows. Starts spread over
// 86000 s, not 86400, so a 40 s run ends on its own day. The bigint casts keep abs() from
// overflowing on the smallest integer. Every modulo keeps a space after %, as arg() would read %10
// as a placeholder.
QString history(qint64 from, qint64 to, const QDate& first, int perDay) {
    return QStringLiteral(
               "SELECT i, md5(i::text)::uuid AS run_id, day, 'SN' || lpad(u::text, 9, '0') AS "
               "serial,"
               "       'L' || (line + 1) AS line,"
               "       'ST' || lpad((line * 10 + v - retest::integer)::text, 2, '0') AS station,"
               "       failed AND NOT retest AS failed, abs(hashint8(i + 1)::bigint) % 10 AS "
               "failed_test,"
               "       (ARRAY['ng-line', 'ng-line', 'ng-line', 'ng-line', 'timeout', "
               "'disconnected',"
               "              'adb-error', 'agent-failed'])[1 + abs(hashint8(i + 2)::bigint) % 8] "
               "AS reason,"
               "       day + (i % %4) * (interval '86000 seconds' / %4) AS started_at"
               "  FROM (SELECT i, i / 10 AS u, i / 10 % 5 AS line, i % 10 AS v,"
               "               hashint8(i) % 20 = 0 AS failed,"
               "               i % 10 > 0 AND hashint8(i - 1) % 20 = 0 AS retest,"
               "               date '%3' + (i / %4)::integer AS day"
               "          FROM generate_series(%1::bigint, %2::bigint - 1) AS i) AS g")
        .arg(from)
        .arg(to)
        .arg(first.toString(Qt::ISODate))
        .arg(perDay);
}

void insertRuns(Sql& sql, const QString& runs) {
    sql.rows(QStringLiteral(
                 "INSERT INTO runs (run_id, station, line, computer, serial, unit_state, kind,"
                 "                  verdict, started_at, ended_at, day, tool_version,"
                 "                  tool_commit, plan_sha256, format_version)"
                 "SELECT run_id, station, line, 'PC-' || station, serial, 'device', 'full',"
                 "       CASE WHEN failed THEN 'failed' ELSE 'passed' END, started_at,"
                 "       started_at + interval '40 seconds', day, '0.3.0', 'unknown',"
                 "       repeat('a', 64), 2"
                 "  FROM (%1) AS g")
                 .arg(runs));
    // OFFSET 0 keeps PostgreSQL from merging the subquery into the join, so a run's columns are
    // computed once, not for each of its ten tests. The ten tests of 4 s fill the run's 40 s, and
    // in a failed run only the one whose p equals failed_test fails. runs is evaluated a second
    // time here, so it must give the same rows again.
    sql.rows(
        QStringLiteral("INSERT INTO tests (run_id, day, position, row_index, name, mode, command,"
                       "                   judge_method, outcome, reason, started_at, ended_at,"
                       "                   duration_ms, failing_line, line_count)"
                       "SELECT run_id, day, p, p, 'test' || p, '自动测试', 'fa test' || p,"
                       "       '关键字[NG]', CASE WHEN fails THEN 'failed' ELSE 'passed' END,"
                       "       CASE WHEN fails THEN reason END,"
                       "       started_at + p * interval '4 seconds',"
                       "       started_at + (p + 1) * interval '4 seconds', 4000,"
                       "       CASE WHEN fails THEN 'b''[NG]''' END, 2"
                       "  FROM (%1 OFFSET 0) AS g CROSS JOIN generate_series(0, 9) AS p,"
                       "       LATERAL (SELECT failed AND p = failed_test AS fails) AS f")
            .arg(runs));
}

void makeHistory(Sql& sql, qint64 from, qint64 to, const QDate& first, int perDay) {
    const QDate last = first.addDays(int((to - 1) / perDay));
    // Starting on the 1st keeps a month from being skipped: from 31 January, addMonths(1) gives
    // the end of February, past a last day of 1 February.
    for (QDate m(first.year(), first.month(), 1); m <= last; m = m.addMonths(1))
        sql.rows(QStringLiteral("SELECT make_month('%1')").arg(m.toString(Qt::ISODate)));
    sql.rows(QStringLiteral("SET session_replication_role = replica"));
    constexpr qint64 kChunk = 500000;
    QElapsedTimer timer;
    timer.start();
    for (qint64 a = from; a < to; a += kChunk) {
        insertRuns(sql, history(a, std::min(to, a + kChunk), first, perDay));
        say(QStringLiteral("  %1 runs, %2 s")
                .arg(std::min(to, a + kChunk))
                .arg(timer.elapsed() / 1000));
    }
    sql.rows(QStringLiteral("RESET session_replication_role"));
    sql.rows(QStringLiteral("VACUUM ANALYZE runs, tests"));
    say(QStringLiteral("  vacuumed and analyzed, %1 s").arg(timer.elapsed() / 1000));
}

} // namespace Bench
