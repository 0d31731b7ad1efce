// The collector's benchmark, against a private PostgreSQL cluster of its own (Debian's initdb and
// pg_ctl, as the tests use it; default settings, durable commits as on a plant server):
//   - the load: generated records of 10 tests each, loaded from a drop folder by the service
//     (`orvane-collector serve`, as orvane_loader) with the schema's foreign keys and CHECKs;
//     beside it a bare COPY of the same rows into the same tables, and the service again with
//     the foreign keys and CHECKs dropped; then the bytes a run takes on disk;
//   - the questions of the line's views for one day, one station's day and one serial, over a
//     history of runs made by SQL at two sizes (1,000,000 and 5,000,000 runs at 70,000 a day);
//   - pruning a month of that history, and the views answering for it from the roll-ups.
// Writes its section of docs/performance.md with --out.
//
//   orvane-collector-bench [--records N] [--runs M] [--grown M2] [--per-day D] [--out FILE]
//                          [--try SQL-FILE] [--keep-cluster]

#include "benchdb.h"
#include "collector/collector.h"
#include "samplerecords.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <libpq-fe.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Bench;

// Rows in COPY's text format: fields separated by tabs, backslash, tab and line breaks escaped,
// \N for NULL (an empty optional text, as the collector stores it).
class CopyText {
public:
    CopyText& text(const QByteArray& value) {
        separate();
        const char* from = value.constData();
        const char* const end = from + value.size();
        for (const char* c = from; c != end; ++c) {
            const char escaped = *c == '\\'   ? '\\'
                                 : *c == '\n' ? 'n'
                                 : *c == '\r' ? 'r'
                                 : *c == '\t' ? 't'
                                              : '\0';
            if (escaped) {
                m_data.append(from, int(c - from)).append('\\').append(escaped);
                from = c + 1;
            }
        }
        m_data.append(from, int(end - from));
        return *this;
    }
    CopyText& text(const QString& value) { return text(value.toUtf8()); }
    CopyText& number(qint64 value) { return text(QByteArray::number(value)); }
    CopyText& orNull(const QString& value) { return value.isEmpty() ? null() : text(value); }
    template <typename T> CopyText& orNull(const std::optional<T>& value) {
        return value ? number(qint64(*value)) : null();
    }
    CopyText& null() {
        separate();
        m_data.append("\\N");
        return *this;
    }
    void endRow() {
        m_data.append('\n');
        m_rowStart = true;
    }
    const QByteArray& data() const { return m_data; }

private:
    void separate() {
        if (!m_rowStart)
            m_data.append('\t');
        m_rowStart = false;
    }
    QByteArray m_data;
    bool m_rowStart = true;
};

// ---- The load ------------------------------------------------------------------------------

// Record n of the drop folder, in the subfolder of its station.
QString recordPath(const QString& drop, int n) {
    return QStringLiteral("%1/st%2/r%3.json").arg(drop).arg(n % 8).arg(n);
}

// `records` records as stations write them: 10 tests each, every other unit tested twice, one
// in ten failing, their days spread over the current month. Returns their bytes.
qint64 writeRecords(const QString& drop, int records) {
    const QDate today = QDate::currentDate();
    const QDate first(today.year(), today.month(), 1);
    qint64 bytes = 0;
    for (int n = 0; n < records; ++n) {
        QList<SampleRecords::Test> tests;
        const bool failed = n % 10 == 3;
        for (int t = 0; t < 10; ++t)
            tests.append(SampleRecords::Test(
                QStringLiteral("test%1").arg(t),
                failed && t == 7 ? QStringLiteral("failed") : QStringLiteral("passed"),
                failed && t == 7 ? QStringLiteral("ng-line") : QString()));
        const QDateTime start(first.addDays(n % first.daysInMonth()),
                              QTime(6, 0).addSecs(n / first.daysInMonth()), Qt::UTC);
        const QByteArray record = SampleRecords::record(
            QUuid::createUuid(), QStringLiteral("SPK%1").arg(n / 2),
            failed ? QStringLiteral("failed") : QStringLiteral("passed"),
            start.toString(Qt::ISODateWithMs), tests, QStringLiteral("ST%1").arg(n % 8));
        bytes += record.size();
        QFile file(recordPath(drop, n));
        if (n < 8)
            QDir().mkpath(QFileInfo(file).absolutePath());
        if (!file.open(QIODevice::WriteOnly) || file.write(record) != record.size())
            fail(QStringLiteral("cannot write %1").arg(file.fileName()));
    }
    // On disk before the load starts, as records that arrived over a shift are: the load is not
    // to pay for writing back the benchmark's own files.
    ::sync();
    return bytes;
}

// The files in loaded/'s day folders (read with readdir: the count is taken while the service
// works, and is to cost it little).
int loadedFiles(const QString& drop) {
    const QString loaded = drop + QStringLiteral("/loaded");
    int files = 0;
    for (const QString& day : QDir(loaded).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        DIR* dir = ::opendir(QFile::encodeName(loaded + QLatin1Char('/') + day).constData());
        while (const dirent* entry = dir ? ::readdir(dir) : nullptr)
            files += entry->d_name[0] != '.';
        if (dir)
            ::closedir(dir);
    }
    return files;
}

// Each file of loaded/ (named rN.json) back where it was written, for the next load.
void putBack(const QString& drop) {
    QDirIterator it(drop + QStringLiteral("/loaded"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const int n = it.fileName().mid(1).section(QLatin1Char('.'), 0, 0).toInt();
        if (::rename(QFile::encodeName(path).constData(),
                     QFile::encodeName(recordPath(drop, n)).constData()) != 0)
            fail(QStringLiteral("cannot put %1 back").arg(path));
    }
    QDir(drop + QStringLiteral("/loaded")).removeRecursively();
    ::sync();
}

// `orvane-collector ARGS` as `user` on `database`; its standard error goes to `log`.
void startCollector(QProcess& process, const QStringList& args, const QString& user,
                    const QString& database, const QString& log) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGUSER"), user);
    environment.insert(QStringLiteral("PGDATABASE"), database);
    process.setProcessEnvironment(environment);
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
    process.start(QStringLiteral(COLLECTOR_EXE), args);
    if (!process.waitForStarted())
        fail(QStringLiteral("orvane-collector did not start"));
}

QString tail(const QString& log) {
    QFile file(log);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll().right(2000));
}

// The service loading the drop folder's `records` files: seconds from its start until all are in
// loaded/, the count polled every 100 ms.
double serveLoad(const QString& drop, int records, const QString& database, const QString& log) {
    QProcess serve;
    QElapsedTimer timer;
    timer.start();
    startCollector(serve, {QStringLiteral("serve"), QStringLiteral("--drop"), drop},
                   QStringLiteral("orvane_loader"), database, log);
    int loaded = 0;
    qint64 progressAt = 0;
    while ((loaded = loadedFiles(drop)) < records) {
        if (serve.state() != QProcess::Running)
            fail(QStringLiteral("the service ended with %1 files loaded:\n%2")
                     .arg(loaded)
                     .arg(tail(log)));
        if (QDir(drop + QStringLiteral("/rejected")).exists())
            fail(QStringLiteral("the service rejected records:\n%1").arg(tail(log)));
        if (loaded > 0 && progressAt == 0)
            progressAt = timer.elapsed();
        if (timer.elapsed() > 1800 * 1000)
            fail(QStringLiteral("%1 of %2 files loaded after 30 minutes").arg(loaded).arg(records));
        QThread::msleep(100);
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    serve.terminate();
    if (!serve.waitForFinished(60000))
        fail(QStringLiteral("the service did not stop"));
    return seconds;
}

// The same rows as the service writes, read and parsed from the files of loaded/ and written with
// COPY into runs, tests, run_records and run_ids, in one transaction. Returns the seconds from
// the first file read to the commit; `copySeconds`: the COPY statements and the commit alone.
double copyLoad(Sql& sql, const QString& drop, int records, double* copySeconds) {
    QElapsedTimer timer;
    timer.start();
    CopyText runs, tests, texts, ids;
    const QDate today = QDate::currentDate();
    QDirIterator it(drop + QStringLiteral("/loaded"), QDir::Files, QDirIterator::Subdirectories);
    int read = 0;
    while (it.hasNext()) {
        QFile file(it.next());
        if (!file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read %1").arg(file.fileName()));
        Collector::ParsedRecord r;
        QString why;
        if (!Collector::parseRecord(file.readAll(), &r, &why, today))
            fail(QStringLiteral("%1: %2").arg(file.fileName(), why));
        const QByteArray id = r.runId.toByteArray(QUuid::WithoutBraces);
        runs.text(id).text(r.station).text(r.line).text(r.computer).text(r.serial);
        runs.orNull(r.unitState).text(r.kind).text(r.verdict).text(r.start).orNull(r.end);
        runs.text(r.day).orNull(r.toolVersion).orNull(r.toolCommit).orNull(r.planSha256);
        runs.number(r.version).text(QByteArray(r.idFromContent ? "true" : "false")).endRow();
        for (size_t t = 0; t < r.tests.size(); ++t) {
            const Collector::TestRow& row = r.tests[t];
            tests.text(id).text(r.day).number(qint64(t)).orNull(row.row).text(row.name);
            tests.orNull(row.mode).orNull(row.command).orNull(row.judgeMethod).text(row.outcome);
            tests.orNull(row.reason).orNull(row.operatorJudgement).orNull(row.start);
            tests.orNull(row.end).orNull(row.durationMs).orNull(row.failingLine);
            tests.orNull(row.lineCount).endRow();
        }
        texts.text(id).text(r.day).text(r.recordJson).endRow();
        ids.text(id).text(r.day).text("\\x" + r.sha256.toHex()).endRow();
        ++read;
    }
    if (read != records)
        fail(QStringLiteral("%1 files in loaded/, not %2").arg(read).arg(records));
    QElapsedTimer copyTimer;
    copyTimer.start();
    sql.rows(QStringLiteral("BEGIN"));
    sql.copy(QStringLiteral("COPY run_ids (run_id, day, sha256) FROM STDIN"), ids.data());
    sql.copy(QStringLiteral("COPY runs (run_id, station, line, computer, serial, unit_state, kind,"
                            " verdict, started_at, ended_at, day, tool_version, tool_commit,"
                            " plan_sha256, format_version, id_from_content) FROM STDIN"),
             runs.data());
    sql.copy(QStringLiteral("COPY tests (run_id, day, position, row_index, name, mode, command,"
                            " judge_method, outcome, reason, operator_judgement, started_at,"
                            " ended_at, duration_ms, failing_line, line_count) FROM STDIN"),
             tests.data());
    sql.copy(QStringLiteral("COPY run_records (run_id, day, record) FROM STDIN"), texts.data());
    sql.rows(QStringLiteral("COMMIT"));
    *copySeconds = copyTimer.nsecsElapsed() / 1e9;
    return timer.nsecsElapsed() / 1e9;
}

// Checks that the database holds `records` runs with 10 tests each, a record and a run id.
void checkLoaded(Sql& sql, int records) {
    const QString counts = sql.value(QStringLiteral("SELECT (SELECT count(*) FROM runs) || ' ' ||"
                                                    " (SELECT count(*) FROM tests) || ' ' ||"
                                                    " (SELECT count(*) FROM run_records) || ' ' ||"
                                                    " (SELECT count(*) FROM run_ids)"));
    const QString expected = QStringLiteral("%1 %2 %1 %1").arg(records).arg(qint64(records) * 10);
    if (counts != expected)
        fail(QStringLiteral("the database holds %1 (runs, tests, records, run ids), not %2")
                 .arg(counts, expected));
}

// The bytes of each of the line's tables, its partitions taken together: the table, its TOAST
// and its indexes.
struct TableSize {
    QString table;
    double heap, toast, indexes;
};
std::vector<TableSize> tableSizes(Sql& sql) {
    std::vector<TableSize> sizes;
    for (const char* table : {"runs", "tests", "run_records", "run_ids"}) {
        const QStringList row =
            sql.value(QStringLiteral(
                          "SELECT sum(pg_table_size(c.oid)) - sum(coalesce(toast, 0)),"
                          "       sum(coalesce(toast, 0)), sum(pg_indexes_size(c.oid))"
                          "  FROM (SELECT '%1'::regclass AS relid"
                          "        UNION SELECT relid FROM pg_partition_tree('%1')) AS p"
                          "  JOIN pg_class c ON c.oid = p.relid,"
                          "  LATERAL (SELECT pg_total_relation_size(nullif(c.reltoastrelid, 0))"
                          "           AS toast) AS t")
                          .arg(QLatin1String(table)))
                .split(QLatin1Char('|'));
        sizes.push_back({QLatin1String(table), row.value(0).toDouble(), row.value(1).toDouble(),
                         row.value(2).toDouble()});
    }
    return sizes;
}

// The bytes of the files in loaded/, and the bytes the file system gives them.
QPair<qint64, qint64> loadedBytes(const QString& drop) {
    qint64 bytes = 0, allocated = 0;
    QDirIterator it(drop + QStringLiteral("/loaded"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        struct stat info;
        if (::stat(QFile::encodeName(it.next()).constData(), &info) == 0) {
            bytes += info.st_size;
            allocated += qint64(info.st_blocks) * 512;
        }
    }
    return {bytes, allocated};
}

// ---- The history ---------------------------------------------------------------------------

// What the plan of `query` read: each scan that ran (EXPLAIN ANALYZE), on which table or
// partition, through which of the schema's indexes, and the rows it returned in all.
QString scans(Sql& sql, const QString& query) {
    static const QRegularExpression scan(
        QStringLiteral(R"(((?:Seq|Index|Index Only|Bitmap Heap|Bitmap Index) Scan)(?: Backward)?)"
                       R"((?: using (\S+))? on (\S+).*actual rows=(\d+) loops=(\d+))"));
    QStringList notes;
    std::vector<qint64> rows;
    for (const QString& line : sql.rows(
             QStringLiteral("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) ") + query)) {
        const QRegularExpressionMatch m = scan.match(line);
        if (!m.hasMatch() || line.contains(QLatin1String("never executed")))
            continue;
        // A partition's index, by the name of the schema's index it belongs to.
        QString index = m.captured(m.captured(2).isEmpty() ? 3 : 2);
        if (m.captured(1) != QLatin1String("Seq Scan") &&
            m.captured(1) != QLatin1String("Bitmap Heap Scan")) {
            const QString parent =
                sql.value(QStringLiteral("SELECT inhparent::regclass FROM pg_inherits"
                                         " WHERE inhrelid = '%1'::regclass")
                              .arg(index));
            index = parent.isEmpty() ? index : parent;
        }
        QString note = m.captured(1) + QStringLiteral(" on ");
        note += m.captured(1) == QLatin1String("Bitmap Index Scan") ? index : m.captured(3);
        if (m.captured(2).size())
            note += QStringLiteral(" (") + index + QLatin1Char(')');
        const qint64 returned = m.captured(4).toLongLong() * m.captured(5).toLongLong();
        const int at = int(notes.indexOf(note));
        if (at >= 0) {
            rows[size_t(at)] += returned;
        } else {
            notes.append(note);
            rows.push_back(returned);
        }
    }
    for (int i = 0; i < notes.size(); ++i)
        notes[i] += QStringLiteral(": %1 rows").arg(rows[size_t(i)]);
    return notes.join(QStringLiteral("; "));
}

struct Question {
    Question(const QString& what, const QString& sql) : what(what), sql(sql) {}
    QString what, sql;
    double small = 0, grown = 0; // ms at the two sizes
    QString plan;                // at the larger size
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&](const char* name, const QString& fallback) {
        const int at = args.indexOf(QLatin1String(name));
        return at >= 0 ? args.value(at + 1) : fallback;
    };
    const int records = option("--records", QStringLiteral("100000")).toInt();
    const qint64 small = option("--runs", QStringLiteral("1000000")).toLongLong();
    const qint64 grown = option("--grown", QStringLiteral("5000000")).toLongLong();
    const int perDay = option("--per-day", QStringLiteral("70000")).toInt();
    const QString outPath = option("--out", QString());
    // --try FILE: SQL applied to both databases after the schema, as their owner (a change of a
    // constraint, a view or an index, measured before it goes into the schema); not with --out.
    const QString tryPath = option("--try", QString());
    const auto applyTry = [&](Sql& sql) {
        if (tryPath.isEmpty())
            return;
        QFile file(tryPath);
        if (!file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read %1").arg(tryPath));
        sql.rows(QString::fromUtf8(file.readAll()));
        say(QStringLiteral("Applied %1").arg(tryPath));
    };
    if (records < 1 || small < perDay || grown <= small || perDay < 10 ||
        (!tryPath.isEmpty() && !outPath.isEmpty()))
        fail(QStringLiteral("usage: orvane-collector-bench [--records N] [--runs M] [--grown M2 "
                            "(> M)] [--per-day D (<= M)] [--out FILE | --try SQL-FILE] "
                            "[--keep-cluster]"));

    const QString pg = QDir(QCoreApplication::applicationDirPath()).filePath("bench-pg");
    if (!cluster(QStringLiteral("start"), pg))
        fail(QStringLiteral("the PostgreSQL cluster did not start"));
    // --keep-cluster: left running at the end, for a look by hand (pg-cluster.sh stop DIR ends it).
    const bool keepCluster = args.contains(QLatin1String("--keep-cluster"));
    const auto stop = qScopeGuard([&] {
        if (!keepCluster)
            cluster(QStringLiteral("stop"), pg);
    });
    useCluster(pg);
    const QString machine =
        QStringLiteral("%1, %2 cores, %3, PostgreSQL %4")
            .arg(cpuModel())
            .arg(QThread::idealThreadCount())
            .arg(QSysInfo::prettyProductName(), Sql(QStringLiteral("dbname=postgres"))
                                                    .value(QStringLiteral("SHOW server_version")));

    // ---- The load, as the service does it, beside a bare COPY of the same rows.
    QTemporaryDir work(QDir(QCoreApplication::applicationDirPath()).filePath("bench-XXXXXX"));
    const QString drop = work.filePath(QStringLiteral("drop"));
    const QString log = work.filePath(QStringLiteral("collector.log"));
    {
        Sql admin(QStringLiteral("dbname=postgres"));
        admin.rows(QStringLiteral("CREATE ROLE orvane_loader LOGIN"));
        admin.rows(QStringLiteral("CREATE DATABASE orvane_load"));
    }
    QProcess migrate;
    startCollector(migrate, {QStringLiteral("migrate")}, QStringLiteral("orvane"),
                   QStringLiteral("orvane_load"), log);
    if (!migrate.waitForFinished(-1) || migrate.exitCode() != 0)
        fail(QStringLiteral("migrate failed:\n%1").arg(tail(log)));

    say(QStringLiteral("Writing %1 records...").arg(records));
    const qint64 recordBytes = writeRecords(drop, records);
    Sql owner(QStringLiteral("dbname=orvane_load"));
    applyTry(owner);
    owner.rows(QStringLiteral("CHECKPOINT"));
    say(QStringLiteral("Loading them with the service..."));
    const QString loadLoad = loadAverage();
    const double serveSeconds = serveLoad(drop, records, QStringLiteral("orvane_load"), log);
    checkLoaded(owner, records);
    say(QStringLiteral("  %1 s").arg(serveSeconds));

    const std::vector<TableSize> sizes = tableSizes(owner);
    const QPair<qint64, qint64> filesBytes = loadedBytes(drop);

    // The same rows by bare COPY into the emptied tables; the whole time, and the COPY's alone.
    const auto copyAfresh = [&](const QString& what, double* copyOnly) {
        say(what);
        owner.rows(QStringLiteral("TRUNCATE runs, tests, run_records, run_ids"));
        owner.rows(QStringLiteral("CHECKPOINT"));
        Sql loader(QStringLiteral("dbname=orvane_load user=orvane_loader"));
        const double seconds = copyLoad(loader, drop, records, copyOnly);
        checkLoaded(owner, records);
        say(QStringLiteral("  %1 s (COPY alone %2 s)").arg(seconds).arg(*copyOnly));
        return seconds;
    };
    double copyOnlySeconds = 0;
    const double copySeconds =
        copyAfresh(QStringLiteral("COPY of the same rows..."), &copyOnlySeconds);

    say(QStringLiteral("Loading them with the service, foreign keys and CHECKs dropped..."));
    for (const QString& constraint : owner.rows(QStringLiteral(
             "SELECT format('ALTER TABLE %s DROP CONSTRAINT %I', conrelid::regclass, conname)"
             "  FROM pg_constraint WHERE contype IN ('f', 'c') AND conparentid = 0"
             "   AND conrelid IN ('runs'::regclass, 'tests'::regclass, 'run_records'::regclass)")))
        owner.rows(constraint);
    owner.rows(QStringLiteral("TRUNCATE runs, tests, run_records, run_ids"));
    putBack(drop);
    owner.rows(QStringLiteral("CHECKPOINT"));
    const double looseSeconds = serveLoad(drop, records, QStringLiteral("orvane_load"), log);
    checkLoaded(owner, records);
    say(QStringLiteral("  %1 s").arg(looseSeconds));
    double looseCopyOnlySeconds = 0;
    const double looseCopySeconds =
        copyAfresh(QStringLiteral("COPY of the same rows, foreign keys and CHECKs dropped..."),
                   &looseCopyOnlySeconds);
    const QString loadLoadAfter = loadAverage();

    // ---- The history: the views' questions at two sizes, then a prune.
    Sql(QStringLiteral("dbname=postgres")).rows(QStringLiteral("CREATE DATABASE orvane_history"));
    startCollector(migrate, {QStringLiteral("migrate")}, QStringLiteral("orvane"),
                   QStringLiteral("orvane_history"), log);
    if (!migrate.waitForFinished(-1) || migrate.exitCode() != 0)
        fail(QStringLiteral("migrate failed:\n%1").arg(tail(log)));
    Sql sql(QStringLiteral("dbname=orvane_history"));
    applyTry(sql);
    // The history ends before the current month, and its first month is whole: it is the one
    // pruned, by keeping the months from the next one on.
    const QDate today = QDate::currentDate();
    const QDate thisMonth(today.year(), today.month(), 1);
    const QDate before = thisMonth.addDays(-int((grown + perDay - 1) / perDay));
    const QDate first(before.year(), before.month(), 1);
    const int keep = (thisMonth.year() - first.year()) * 12 + thisMonth.month() - first.month();
    for (const QDate& month : {thisMonth, thisMonth.addMonths(1)}) // as the service makes them
        sql.rows(QStringLiteral("SELECT make_month('%1')").arg(month.toString(Qt::ISODate)));

    say(QStringLiteral("Making %1 runs...").arg(small));
    makeHistory(sql, 0, small, first, perDay);
    const QDate day = first.addDays(int(small / perDay / 2));
    const QString d = day.toString(Qt::ISODate);
    const QString station = QStringLiteral("ST17");
    const QString serial = sql.value(
        QStringLiteral("SELECT serial FROM runs WHERE day = '%1' GROUP BY serial"
                       " HAVING count(DISTINCT station) < count(*) ORDER BY serial LIMIT 1")
            .arg(d));
    const QString units =
        QStringLiteral("SELECT h.* FROM (SELECT DISTINCT serial FROM runs WHERE day = '%1'%2) AS u,"
                       " LATERAL unit_history_of(u.serial) AS h");
    const QString atStation = QStringLiteral(" AND station = '%1'").arg(station);
    std::vector<Question> questions = {
        {QStringLiteral("`first_pass_yield`, a day"),
         QStringLiteral("SELECT * FROM first_pass_yield WHERE day = '%1'").arg(d)},
        {QStringLiteral("`first_pass_yield`, a station's day"),
         QStringLiteral("SELECT * FROM first_pass_yield WHERE day = '%1'%2").arg(d, atStation)},
        {QStringLiteral("`station_days`, a day"),
         QStringLiteral("SELECT * FROM station_days WHERE day = '%1'").arg(d)},
        {QStringLiteral("`station_days`, a station's day"),
         QStringLiteral("SELECT * FROM station_days WHERE day = '%1'%2").arg(d, atStation)},
        {QStringLiteral("`test_failures`, a day"),
         QStringLiteral("SELECT * FROM test_failures WHERE day = '%1'").arg(d)},
        {QStringLiteral("`unit_history`, a serial"),
         QStringLiteral("SELECT * FROM unit_history WHERE serial = '%1'").arg(serial)},
        {QStringLiteral("A day's units with their whole history"), units.arg(d, QString())},
        {QStringLiteral("A station's day's units with their whole history"),
         units.arg(d, atStation)},
    };
    const QString smallLoad = loadAverage();
    const QString smallSize =
        sql.value(QStringLiteral("SELECT pg_size_pretty(pg_database_size(current_database()))"));
    for (Question& q : questions) {
        q.small = sql.medianMs(q.sql);
        say(QStringLiteral("  %1: %2 ms").arg(q.what).arg(q.small));
    }

    const double needed =
        sql.number(QStringLiteral("SELECT pg_database_size(current_database())")) *
        double(grown - small) / double(small) * 1.3;
    const double available = double(QStorageInfo(pg).bytesAvailable());
    say(QStringLiteral("Making %1 runs more (%2 GB free, about %3 GB needed)...")
            .arg(grown - small)
            .arg(fixed(available / 1e9))
            .arg(fixed(needed / 1e9)));
    if (available < needed)
        fail(QStringLiteral("not enough free disk for the larger history"));
    makeHistory(sql, small, grown, first, perDay);
    const QString grownLoad = loadAverage();
    const QString grownSize =
        sql.value(QStringLiteral("SELECT pg_size_pretty(pg_database_size(current_database()))"));
    for (Question& q : questions) {
        q.grown = sql.medianMs(q.sql);
        q.plan = scans(sql, q.sql);
        say(QStringLiteral("  %1: %2 ms; %3").arg(q.what).arg(q.grown).arg(q.plan));
    }

    // The prune of the first month, and the views answering for its day from the roll-ups.
    const QString firstPassSql =
        QStringLiteral("SELECT * FROM first_pass_yield WHERE day = '%1' ORDER BY station, line")
            .arg(d);
    const QString failuresSql =
        QStringLiteral("SELECT * FROM test_failures WHERE day = '%1' ORDER BY test_name, reason")
            .arg(d);
    const QStringList firstPassBefore = sql.rows(firstPassSql);
    const QStringList failuresBefore = sql.rows(failuresSql);
    say(QStringLiteral("Pruning %1...").arg(first.toString(QStringLiteral("yyyy-MM"))));
    const QString pruneLoad = loadAverage();
    sql.rows(QStringLiteral("CHECKPOINT"));
    QElapsedTimer pruneTimer;
    pruneTimer.start();
    const QStringList pruned = sql.rows(QStringLiteral("SELECT * FROM prune_months(%1)").arg(keep));
    const double pruneSeconds = pruneTimer.nsecsElapsed() / 1e9;
    const QString month = first.toString(Qt::ISODate);
    if (pruned.size() != 1 || !pruned.first().startsWith(month + QLatin1Char('|')))
        fail(QStringLiteral("prune_months(%1) dropped %2, not %3 alone")
                 .arg(keep)
                 .arg(pruned.join(QLatin1Char(' ')), month));
    const QString prunedRuns = pruned.first().section(QLatin1Char('|'), 1);
    const double firstPassAfter = sql.medianMs(firstPassSql);
    const double failuresAfter = sql.medianMs(failuresSql);
    const bool firstPassSame = sql.rows(firstPassSql) == firstPassBefore;
    const bool failuresSame = sql.rows(failuresSql) == failuresBefore;
    const QString firstPassPlan = scans(sql, firstPassSql);
    const QString failuresPlan = scans(sql, failuresSql);

    // ---- The section.
    const double serveRate = records / serveSeconds;
    const double copyRate = records / copySeconds;
    const double looseRate = records / looseSeconds;
    double dbPerRun = 0;
    for (const TableSize& size : sizes)
        dbPerRun += (size.heap + size.toast + size.indexes) / records;
    const double yearRuns = 70000.0 * 365;
    const double filePerRecord = double(filesBytes.first) / records;
    const double fileDiskPerRecord = double(filesBytes.second) / records;

    QString section;
    QTextStream s(&section);
    s << "## The line's database\n\n"
      << "Measured by `make bench` (`bench/bench_collector.cpp`, Release) on "
      << QDate::currentDate().toString(Qt::ISODate)
      << ", schema version 3, against a private cluster of Debian's PostgreSQL with its default "
         "settings (every commit synced to the disk, 128 MB of shared buffers).\n\n"
      << "Machine: " << machine
      << ". The two cores are shared with other work: the load average (1, 5 and 15 minutes) "
         "is noted with each part, and figures of one run vary with it.\n\n"
      << "### Loading\n\n"
      << "The service as it runs: `orvane-collector serve --drop DIR` started as a process of its "
         "own, connected as `orvane_loader`, over "
      << records << " records (10 tests each, " << fixed(recordBytes / 1024.0 / records)
      << " KB a file on average, in 8 station subfolders, their days spread over the current "
         "month); the time runs from its start until the last file is in `loaded/` (counted "
         "every 100 ms). The bare COPY reads and parses the same files (`parseRecord`) and "
         "writes the same rows of `runs`, `tests`, `run_records` and `run_ids` with four COPY "
         "statements in one transaction, into the same tables after TRUNCATE, with their "
         "foreign keys and CHECKs (its rows are checked too); the time runs from the first file "
         "read to the commit. Then the service again, after dropping every foreign key and CHECK "
         "of `runs`, `tests` and `run_records` (ALTER TABLE ... DROP CONSTRAINT on the parents), "
         "and the bare COPY into those tables. "
         "Load average at the start: "
      << loadLoad << "; at the end: " << loadLoadAfter << ".\n\n"
      << "| Measure | Result | Target | Holds |\n|---|---|---|---|\n"
      << "| `serve`, foreign keys and CHECKs on | " << fixed(serveSeconds) << " s, "
      << fixed(serveRate, 0) << " records/s | at least 2,000 records/s | "
      << yesNo(serveRate >= 2000) << " |\n"
      << "| Bare COPY of the same rows (read, parse, COPY) | " << fixed(copySeconds) << " s, "
      << fixed(copyRate, 0) << " records/s | | |\n"
      << "| ... the COPY statements and the commit alone | " << fixed(copyOnlySeconds) << " s, "
      << fixed(records / copyOnlySeconds, 0) << " records/s | | |\n"
      << "| `serve` time / bare COPY time | " << fixed(serveSeconds / copySeconds, 2) << " ("
      << fixed(serveSeconds / copyOnlySeconds, 2)
      << " against the COPY statements alone) | at most 2 | "
      << yesNo(serveSeconds / copySeconds <= 2) << " |\n"
      << "| `serve`, foreign keys and CHECKs dropped | " << fixed(looseSeconds) << " s, "
      << fixed(looseRate, 0) << " records/s | | |\n"
      << "| Bare COPY, foreign keys and CHECKs dropped (read, parse, COPY) | "
      << fixed(looseCopySeconds) << " s, " << fixed(records / looseCopySeconds, 0)
      << " records/s (COPY statements alone " << fixed(looseCopyOnlySeconds) << " s) | | |\n"
      << "| `serve` with them / bare COPY without them | "
      << fixed(serveSeconds / looseCopySeconds, 2) << " | | |\n"
      << "| `serve` / bare COPY, both without them | " << fixed(looseSeconds / looseCopySeconds, 2)
      << " | | |\n"
      << "| What the foreign keys and CHECKs cost the service | "
      << fixed((serveSeconds / looseSeconds - 1) * 100, 0) << "% more time | | |\n\n"
      << "### Size on disk\n\n"
      << "After the service's load of " << records
      << " records (all partitions of each table; TOAST with its index):\n\n"
      << "| Table | Table | TOAST | Indexes | Per run |\n|---|---|---|---|---|\n";
    for (const TableSize& size : sizes)
        s << "| `" << size.table << "` | " << fixed(size.heap / 1e6) << " MB | "
          << fixed(size.toast / 1e6) << " MB | " << fixed(size.indexes / 1e6) << " MB | "
          << fixed((size.heap + size.toast + size.indexes) / records, 0) << " bytes |\n";
    s << "| All four | | | | " << fixed(dbPerRun, 0) << " bytes |\n"
      << "| `loaded/` (the files) | | | | " << fixed(filePerRecord, 0) << " bytes ("
      << fixed(fileDiskPerRecord, 0) << " on disk) |\n\n"
      << "A line of 50 stations at 70,000 runs a day: the database grows by "
      << fixed(dbPerRun * yearRuns / 1e9) << " GB a year (" << fixed(dbPerRun * 70000 / 1e9, 2)
      << " GB a day) until months are pruned, and `loaded/`, kept 30 days by default, holds "
      << fixed(fileDiskPerRecord * 70000 * 30 / 1e9) << " GB at any time ("
      << fixed(fileDiskPerRecord * yearRuns / 1e9)
      << " GB a year if it were never emptied). Version 2 took about 180 to 200 GB a year in "
         "the database, and a second ~200 GB a year of `loaded/` files that were never "
         "deleted.\n\n"
      << "### The questions as history grows\n\n"
      << "A history made by SQL (`INSERT ... SELECT` over `generate_series`, as the superuser "
         "with `session_replication_role = replica` so that the foreign keys' triggers stay "
         "off; `make_month` for each month first, `VACUUM ANALYZE` after): "
      << perDay
      << " runs a day on 50 stations of 5 lines, 10 tests a run, each unit through "
         "the 10 stations of its line, about 5% of runs failing with one failed test and its "
         "reason and then retested at the same station. No `run_records` and no `run_ids` "
         "(no question reads them). First "
      << small << " runs from " << first.toString(Qt::ISODate) << " (" << smallSize << "), then "
      << grown - small << " more on the days after (" << grown << " runs, " << grownSize
      << "), in months before the current one; the partitions of the current and "
         "the next month are there, empty, as the service makes them. Each question is asked "
         "for the day "
      << d << " (the middle of the first " << small << " runs), the station " << station
      << " on that day, and the serial " << serial
      << " (tested that day, retested once), the same at both sizes: the median of 5 after one "
         "to warm up. Load average at "
      << small << " runs: " << smallLoad << "; at " << grown << ": " << grownLoad
      << ". The plan is what EXPLAIN ANALYZE shows at " << grown
      << " runs: each scan that ran, with the schema's index it used and the rows it "
         "returned.\n\n"
      << "| Question | " << small << " runs | " << grown
      << " runs | Ratio | Under 100 ms | Within 1.3x | Plan |\n|---|---|---|---|---|---|---|\n";
    for (const Question& q : questions)
        s << "| " << q.what << " | " << fixed(q.small) << " ms | " << fixed(q.grown) << " ms | "
          << fixed(q.grown / q.small, 2) << " | " << yesNo(q.grown < 100) << " | "
          << yesNo(q.grown <= q.small * 1.3) << " | " << q.plan << " |\n";
    s << "\n### Pruning a month\n\n"
      << "In the database of " << grown << " runs, `SELECT * FROM prune_months(" << keep
      << ")` (as the owner) rolled up and dropped " << first.toString(QStringLiteral("yyyy-MM"))
      << " alone, " << prunedRuns << " runs with their tests. Load average: " << pruneLoad
      << ".\n\n"
      << "| Measure | Result | Same rows as before the prune | Plan |\n|---|---|---|---|\n"
      << "| `prune_months(" << keep << ")` | " << fixed(pruneSeconds) << " s | | |\n"
      << "| `first_pass_yield` for " << d << ", from `daily_yield` | " << fixed(firstPassAfter)
      << " ms | " << yesNo(firstPassSame) << " | " << firstPassPlan << " |\n"
      << "| `test_failures` for " << d << ", from `daily_failures` | " << fixed(failuresAfter)
      << " ms | " << yesNo(failuresSame) << " | " << failuresPlan << " |\n";
    s.flush();
    std::printf("\n%s", qPrintable(section));
    if (!outPath.isEmpty())
        writeSection(outPath, QStringLiteral("## The line's database"), section);
    return 0;
}
