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
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <libpq-fe.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Bench;

// Rows in COPY's text format: fields separated by tabs, backslash, tab and line breaks escaped,
// \N for NULL (an empty optional text, as the collector stores it).
class CopyText {
public:
    // Copies the value in stretches: from marks the first byte not yet written, and at a byte to
    // escape the stretch before it goes out, then a backslash and the letter. The bytes a, tab, b
    // come out as a, backslash, t, b. Left raw, a tab inside a value would end the field and a
    // line break would end the row.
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
        // What follows the last escaped byte, or the whole value when nothing was escaped. An
        // empty value adds nothing here, which COPY reads as an empty string and not as NULL.
        m_data.append(from, int(end - from));
        return *this;
    }
    // Escaping the UTF-8 bytes one by one is enough: each byte of a multi-byte character is 0x80
    // or above, so none can be taken for a tab, a line break or a backslash.
    CopyText& text(const QString& value) { return text(value.toUtf8()); }
    CopyText& number(qint64 value) { return text(QByteArray::number(value)); }
    // Differs from text() for the empty string alone, which becomes NULL here and stays an empty
    // string there. Which of the two a column gets is chosen field by field in copyLoad().
    CopyText& orNull(const QString& value) { return value.isEmpty() ? null() : text(value); }
    // For optional numbers the test is whether a value is there, not what it is: an optional
    // holding 0 is written as 0, and an absent one becomes NULL.
    template <typename T> CopyText& orNull(const std::optional<T>& value) {
        return value ? number(qint64(*value)) : null();
    }
    // Appends to the buffer itself instead of going through text(), which would double the
    // backslash and so store the two characters as a string where NULL is meant.
    CopyText& null() {
        separate();
        m_data.append("\\N");
        return *this;
    }
    // Has to follow the last field of each row. It also makes the next field the first of its row,
    // so that separate() puts no tab before it.
    void endRow() {
        m_data.append('\n');
        m_rowStart = true;
    }
    const QByteArray& data() const { return m_data; }

private:
    // Called once at the start of each field. Putting the tab before a field, and not after it,
    // leaves no tab at the end of a row, which COPY would read as one more column.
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
    // Record 11 becomes st3/r11.json under the drop folder. putBack() works out the same path from
    // the number in the file name alone, so the path must depend on nothing but drop and n.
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
        // Records 3, 13, 23 and so on fail, each by its test number 7 alone, so that the run's
        // verdict and its tests agree.
        const bool failed = n % 10 == 3;
        for (int t = 0; t < 10; ++t)
            tests.append(SampleRecords::Test(
                QStringLiteral("test%1").arg(t),
                failed && t == 7 ? QStringLiteral("failed") : QStringLiteral("passed"),
                failed && t == 7 ? QStringLiteral("ng-line") : QString()));
        // The remainder picks the day and the quotient the second after 06:00, so that two records
        // of one day never start at the same second. In a month of 30 days record 65 starts on the
        // 6th (65 % 30 = 5 days after the first) at 06:00:02 (65 / 30 = 2).
        const QDateTime start(first.addDays(n % first.daysInMonth()),
                              QTime(6, 0).addSecs(n / first.daysInMonth()), Qt::UTC);
        // The integer division gives records 6 and 7 the same serial, SPK3, at stations ST6 and
        // ST7. The run id is new for each record, so two records of one unit remain two runs.
        const QByteArray record = SampleRecords::record(
            QUuid::createUuid(), QStringLiteral("SPK%1").arg(n / 2),
            failed ? QStringLiteral("failed") : QStringLiteral("passed"),
            start.toString(Qt::ISODateWithMs), tests, QStringLiteral("ST%1").arg(n % 8));
        bytes += record.size();
        QFile file(recordPath(drop, n));
        // The first eight records name the eight station folders, one each, so the folders are
        // made for them and later records find them there. mkpath makes the drop folder itself
        // along the way.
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
    // Before the service has made loaded/ the list is empty and the count is 0, so polling may
    // begin at once.
    for (const QString& day : QDir(loaded).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        DIR* dir = ::opendir(QFile::encodeName(loaded + QLatin1Char('/') + day).constData());
        // When a day folder can't be opened, dir is null, the loop ends at once and the folder
        // adds nothing. Names that begin with a dot, among them the folder's own two entries, are
        // not counted.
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
        // From r42.json, mid(1) leaves 42.json and the part before the first dot is 42, which
        // recordPath() turns back into st2/r42.json.
        const int n = it.fileName().mid(1).section(QLatin1Char('.'), 0, 0).toInt();
        if (::rename(QFile::encodeName(path).constData(),
                     QFile::encodeName(recordPath(drop, n)).constData()) != 0)
            fail(QStringLiteral("cannot put %1 back").arg(path));
    }
    // Reached after the files have been moved out, so just the day folders go. The next
    // serveLoad() then counts from 0; files still here would be taken for files it had loaded.
    QDir(drop + QStringLiteral("/loaded")).removeRecursively();
    ::sync();
}

// `orvane-collector ARGS` as `user` on `database`; its standard error goes to `log`.
void startCollector(QProcess& process, const QStringList& args, const QString& user,
                    const QString& database, const QString& log) {
    // The child keeps this process's environment with the role and the database set through
    // libpq's own variables. The connection strings in this benchmark name no host either, so the
    // address of the server comes from the environment or from libpq's defaults.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGUSER"), user);
    environment.insert(QStringLiteral("PGDATABASE"), database);
    process.setProcessEnvironment(environment);
    // Appending matters because several processes share a log: in pruneUnderLoad() the prune
    // starts while the service is still writing to the same file. Truncating at each start would
    // lose what the others had said.
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
    process.start(QStringLiteral(COLLECTOR_EXE), args);
    // Waits for the start alone. The process is still running on return, and the caller must wait
    // for its end or terminate it.
    if (!process.waitForStarted())
        fail(QStringLiteral("orvane-collector did not start"));
}

// The last 2000 bytes, enough to show in an error message why a process ended. The cut may fall
// inside a character, which then shows as a replacement mark; a log that can't be opened gives an
// empty text.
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
    // Started before the process, so that the service's start and its connecting are part of the
    // measured time.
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
        // A rejected record would never reach loaded/, and the count would stay below records
        // until the time limit. The folder's existence ends the wait early, with the log's last
        // lines as the reason.
        if (QDir(drop + QStringLiteral("/rejected")).exists())
            fail(QStringLiteral("the service rejected records:\n%1").arg(tail(log)));
        if (loaded > 0 && progressAt == 0)
            progressAt = timer.elapsed();
        if (timer.elapsed() > 1800 * 1000)
            fail(QStringLiteral("%1 of %2 files loaded after 30 minutes").arg(loaded).arg(records));
        QThread::msleep(100);
    }
    // Taken before the service is told to stop, so that its shutdown is not in the figure. Up to
    // one pause of 100 ms and one count of the folder are: on a load of 40 s the pause is at most
    // a quarter of a percent.
    const double seconds = timer.nsecsElapsed() / 1e9;
    // The service must have ended before the caller goes on, since the next steps truncate the
    // tables it writes and move the files it watches.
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
    // The four tables' rows are gathered in memory first, so that the time of COPY can be taken
    // apart from that of reading and parsing. The memory needed grows with the number of records.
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
        // The collector's own parser makes the rows, so the values written here come from the same
        // reading of a file as the collector's and its cost is part of the total.
        if (!Collector::parseRecord(file.readAll(), &r, &why, today))
            fail(QStringLiteral("%1: %2").arg(file.fileName(), why));
        const QByteArray id = r.runId.toByteArray(QUuid::WithoutBraces);
        // COPY matches fields to columns by position alone. The 16 fields added up to endRow()
        // must stay in the order of the column list in the COPY runs statement below; the same
        // holds for the 16 of tests.
        runs.text(id).text(r.station).text(r.line).text(r.computer).text(r.serial);
        runs.orNull(r.unitState).text(r.kind).text(r.verdict).text(r.start).orNull(r.end);
        runs.text(r.day).orNull(r.toolVersion).orNull(r.toolCommit).orNull(r.planSha256);
        runs.number(r.version).text(QByteArray(r.idFromContent ? "true" : "false")).endRow();
        for (size_t t = 0; t < r.tests.size(); ++t) {
            const Collector::TestRow& row = r.tests[t];
            // The position is the test's index in its record, from 0, so a record of 10 tests
            // gives the positions 0 to 9.
            tests.text(id).text(r.day).number(qint64(t)).orNull(row.row).text(row.name);
            tests.orNull(row.mode).orNull(row.command).orNull(row.judgeMethod).text(row.outcome);
            tests.orNull(row.reason).orNull(row.operatorJudgement).orNull(row.start);
            tests.orNull(row.end).orNull(row.durationMs).orNull(row.failingLine);
            tests.orNull(row.lineCount).endRow();
        }
        texts.text(id).text(r.day).text(r.recordJson).endRow();
        // The digest goes in as the hex form of bytea, a backslash and an x before the digits.
        // text() doubles the backslash and COPY turns it back into one; a single backslash would
        // be read as COPY's own escape for one hex byte.
        ids.text(id).text(r.day).text("\\x" + r.sha256.toHex()).endRow();
        ++read;
    }
    // The rates are worked out from records, so a copy of fewer or more files would give a wrong
    // figure without any sign of it.
    if (read != records)
        fail(QStringLiteral("%1 files in loaded/, not %2").arg(read).arg(records));
    QElapsedTimer copyTimer;
    copyTimer.start();
    // One transaction for the four statements means that the rows share a single commit, and so a
    // single wait for the log to reach the disk.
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
    // Inside the timed part, because with durable commits this is where the server waits for its
    // log to be on disk.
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
    // One call of arg() replaces each occurrence of its marker, so records fills three of the four
    // places: 100000 gives "100000 1000000 100000 100000". The cast keeps the product from
    // overflowing an int at large counts.
    const QString expected = QStringLiteral("%1 %2 %1 %1").arg(records).arg(qint64(records) * 10);
    if (counts != expected)
        fail(QStringLiteral("the database holds %1 (runs, tests, records, run ids), not %2")
                 .arg(counts, expected));
}

// The bytes of each of the line's tables, its partitions taken together: the table, its TOAST
// and its indexes.
struct TableSize {
    QString table;
    // Bytes as doubles, since they are later summed, scaled and divided. The heap figure is what
    // remains of the table's size without its TOAST, so it includes the free space and visibility
    // maps.
    double heap, toast, indexes;
};
std::vector<TableSize> tableSizes(Sql& sql) {
    std::vector<TableSize> sizes;
    for (const char* table : {"runs", "tests", "run_records", "run_ids"}) {
        // pg_table_size counts the TOAST table and its index too, so their total is subtracted for
        // the heap and given apart. A partition without TOAST has reltoastrelid 0, which nullif
        // and coalesce turn into 0 bytes. The UNION adds the table itself, for a table with no
        // partitions, and counts a root that both halves return once.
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
            // st_blocks counts units of 512 bytes whatever the file system's block size. On blocks
            // of 4 KB a file of 5000 bytes has 16 of them, 8192 bytes, so many small files take
            // clearly more than their length.
            allocated += qint64(info.st_blocks) * 512;
        }
    }
    return {bytes, allocated};
}

// ---- The history ---------------------------------------------------------------------------

// What the plan of `query` read: each scan that ran (EXPLAIN ANALYZE), on which table or
// partition, through which of the schema's indexes, and the rows it returned in all.
QString scans(Sql& sql, const QString& query) {
    // The captures are the kind of scan, the index after "using" if there is one, the name after
    // "on", the rows and the loops. A Bitmap Index Scan has no "using" and names its index after
    // "on"; for the other kinds that name is a table or partition.
    static const QRegularExpression scan(
        QStringLiteral(R"(((?:Seq|Index|Index Only|Bitmap Heap|Bitmap Index) Scan)(?: Backward)?)"
                       R"((?: using (\S+))? on (\S+).*actual rows=(\d+) loops=(\d+))"));
    QStringList notes;
    std::vector<qint64> rows;
    for (const QString& line : sql.rows(
             QStringLiteral("EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF, SUMMARY OFF) ") + query)) {
        const QRegularExpressionMatch m = scan.match(line);
        // Plan lines that are not scans, such as joins, sorts and conditions, are passed over, and
        // so are partitions that the executor skipped.
        if (!m.hasMatch() || line.contains(QLatin1String("never executed")))
            continue;
        // A partition's index, by the name of the schema's index it belongs to.
        QString index = m.captured(m.captured(2).isEmpty() ? 3 : 2);
        // Sequential and bitmap heap scans name no index, so there is nothing to look up for them.
        // For the others pg_inherits leads from the partition's index to its parent; an index
        // without a parent keeps its own name.
        if (m.captured(1) != QLatin1String("Seq Scan") &&
            m.captured(1) != QLatin1String("Bitmap Heap Scan")) {
            const QString parent =
                sql.value(QStringLiteral("SELECT inhparent::regclass FROM pg_inherits"
                                         " WHERE inhrelid = '%1'::regclass")
                              .arg(index));
            index = parent.isEmpty() ? index : parent;
        }
        QString note = m.captured(1) + QStringLiteral(" on ");
        // The note is the key by which rows are summed. It names the parent index for a Bitmap
        // Index Scan, so the scans of several partitions fall together, while the other kinds name
        // their partition and stay apart.
        note += m.captured(1) == QLatin1String("Bitmap Index Scan") ? index : m.captured(3);
        if (m.captured(2).size())
            note += QStringLiteral(" (") + index + QLatin1Char(')');
        // EXPLAIN gives the rows of one loop on average, so the total is that times the loops:
        // rows=12 loops=3 counts as 36. As the average is rounded, the product can be slightly
        // off.
        const qint64 returned = m.captured(4).toLongLong() * m.captured(5).toLongLong();
        const int at = int(notes.indexOf(note));
        // notes and rows are parallel lists, so an entry is added to both or to neither. Bitmap
        // Index Scans of three partitions that returned 40, 0 and 5 rows end as one note with 45.
        if (at >= 0) {
            rows[size_t(at)] += returned;
        } else {
            notes.append(note);
            rows.push_back(returned);
        }
    }
    // The totals are added after the loop: a note that already ended in its count would no longer
    // be found by indexOf.
    for (int i = 0; i < notes.size(); ++i)
        notes[i] += QStringLiteral(": %1 rows").arg(rows[size_t(i)]);
    return notes.join(QStringLiteral("; "));
}

// ---- Pruning while the line works ------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// Negative when to lies before from. The steady clock is not moved by corrections of the system
// time, so differences taken minutes apart still hold.
double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The schema as version 4 left it: this collector's, without the blocks after version 4 and the
// grants (blocks are never edited once released).
QByteArray schemaUpTo4() {
    QByteArray schema = Collector::Database::schema();
    // Cuts from the check for version 5 up to the END that closes the migration block, which stays
    // so that the block remains whole. The marks are pieces of the schema's own text: a change of
    // those lines there needs the same change here.
    const int later =
        schema.indexOf("IF NOT EXISTS (SELECT 1 FROM schema_version WHERE version = 5)");
    schema.remove(later, schema.indexOf("END\n$migration$") - later);
    // Looked up after the first removal, since that moved the text behind it. What is left goes
    // straight on to the final COMMIT.
    const int grants = schema.indexOf("-- What the collector's role");
    schema.remove(grants, schema.indexOf("COMMIT;") - grants);
    return schema;
}

// A steady stream of records of today, one every `everyMs`, each written into the drop folder
// as a station writes it (under a hidden name, then renamed), and timed from that rename to its
// file's arrival in loaded/, where the service moves it after its commit (loaded/ is looked at
// every 10 ms).
class Stream {
public:
    Stream(const QString& drop, int everyMs) : m_drop(drop), m_everyMs(everyMs) {
        // The folder has to be there before the writer thread opens its first file. The threads
        // start in the constructor's body, when the mutex, the lists and the flags they use have
        // been initialised.
        QDir().mkpath(drop);
        m_writer = std::thread([this] { write(); });
        m_watcher = std::thread([this] { watch(); });
    }
    // Both threads must be joined before the members go, as destroying a joinable std::thread ends
    // the program. Each call does nothing more if it was made before, so stopping the stream by
    // hand first is fine.
    ~Stream() {
        stopWriting();
        finish(0);
    }
    // Returns once the writer has finished its record and its sleep. After that the number of
    // written records no longer changes, which finish() relies on.
    void stopWriting() {
        m_writing = false;
        if (m_writer.joinable())
            m_writer.join();
    }
    // Waits up to `seconds` until every record written is in loaded/; whether all are.
    bool finish(int seconds) {
        // To be called after stopWriting(), or new records keep arriving while it waits. The
        // watcher has to run until the end of the wait, since it is the one that counts the loaded
        // files; it is stopped after the last look at pending().
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        while (pending() > 0 && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bool all = pending() == 0;
        m_watching = false;
        if (m_watcher.joinable())
            m_watcher.join();
        return all;
    }
    // A record's times; `claimed` when it was seen in the service's claim folder (where it
    // stays for less than the 10 ms between two looks otherwise), or none.
    struct Wait {
        // A default time point stands for "not seen". The entries of waits() have a real written
        // and loaded time; claimed may be the default one.
        Clock::time_point written, claimed, loaded;
    };
    // The records loaded so far, and how many were written.
    std::vector<Wait> waits() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Wait> waits;
        // The lists are indexed by record number, but m_loaded and m_claimed reach just to the
        // highest number seen in their folder. Hence the bounds checks, and the skipping of
        // records that are not loaded yet.
        for (size_t n = 0; n < m_written.size() && n < m_loaded.size(); ++n)
            if (m_loaded[n] != Clock::time_point())
                waits.push_back({m_written[n],
                                 n < m_claimed.size() ? m_claimed[n] : Clock::time_point(),
                                 m_loaded[n]});
        return waits;
    }
    qint64 written() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return qint64(m_written.size());
    }

private:
    // May be below zero for a moment: a record is renamed into the folder before it is noted as
    // written, and the watcher could find it loaded in between. That is why finish() waits while
    // the value is above 0.
    qint64 pending() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return qint64(m_written.size()) - m_seen;
    }
    void write() {
        QList<SampleRecords::Test> tests;
        for (int t = 0; t < 10; ++t)
            tests.append(SampleRecords::Test(QStringLiteral("test%1").arg(t)));
        // Each record has its due time counted from the start, and not from the end of the last
        // write. At 20 ms a write that takes 3 ms is followed by 17 ms of sleep; after a hold-up
        // the records follow without a pause until the schedule is met again.
        auto next = Clock::now();
        for (int n = 0; m_writing; ++n) {
            // The serial's STREAM prefix is what pruneUnderLoad() counts these runs by. Station
            // numbers are padded to two digits and go round after 50: record 57 is at ST07.
            const QByteArray record = SampleRecords::record(
                QUuid::createUuid(), QStringLiteral("STREAM%1").arg(n), QStringLiteral("passed"),
                QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), tests,
                QStringLiteral("ST%1").arg(n % 50, 2, 10, QLatin1Char('0')));
            // Record 57 is s57.json, written as .s57.json first. look() depends on the leading s
            // and on the number right after it.
            const QByteArray name = QFile::encodeName(m_drop + QStringLiteral("/s%1.json").arg(n));
            const QByteArray hidden =
                QFile::encodeName(m_drop + QStringLiteral("/.s%1.json").arg(n));
            QFile file(QFile::decodeName(hidden));
            if (!file.open(QIODevice::WriteOnly) || file.write(record) != record.size())
                fail(QStringLiteral("cannot write %1").arg(file.fileName()));
            // Closing writes out what QFile still buffers. Renamed before that, the file could be
            // read by the service while part of the record was missing.
            file.close();
            if (::rename(hidden.constData(), name.constData()) != 0)
                fail(QStringLiteral("cannot rename %1").arg(file.fileName()));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Pushed in the order of n, so that the index in m_written is the record's number,
                // just as look() uses it for the other two lists.
                m_written.push_back(Clock::now());
            }
            next += std::chrono::milliseconds(m_everyMs);
            std::this_thread::sleep_until(next);
        }
    }
    // Notes `now` for each record file in the subfolders of `folder` not seen there before.
    void look(const QString& folder, std::vector<Clock::time_point>& seen, Clock::time_point now) {
        for (const QString& sub : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            DIR* dir = ::opendir(QFile::encodeName(folder + QLatin1Char('/') + sub).constData());
            while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
                // Passes over the folder's dot entries and any file that is not one of this
                // stream's.
                if (entry->d_name[0] != 's')
                    continue;
                // strtoul stops at the dot, so s57.json gives 57.
                const size_t n = std::strtoul(entry->d_name + 1, nullptr, 10);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (seen.size() <= n)
                    seen.resize(n + 1);
                // Loaded files stay in their folder and are met again at each look, so the first
                // sighting is kept and later ones change nothing.
                if (seen[n] == Clock::time_point()) {
                    seen[n] = now;
                    // The address tells which list was passed in: a record counts as seen when it
                    // turns up in loaded/, not when it is claimed. The comparison adds 1 or 0.
                    m_seen += &seen == &m_loaded;
                }
            }
            if (dir)
                ::closedir(dir);
        }
    }
    void watch() {
        while (m_watching) {
            // One time for both folders, taken before they are read. A record seen in the claim
            // folder and then in loaded/ within the same round thus gets a held time of 0, and the
            // times are as coarse as one round: 10 ms and the reading of the folders.
            const auto now = Clock::now();
            look(m_drop + QStringLiteral("/.claimed"), m_claimed, now);
            look(m_drop + QStringLiteral("/loaded"), m_loaded, now);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const QString m_drop;
    const int m_everyMs;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_written, m_claimed, m_loaded; // by record
    // Guarded by m_mutex like the three lists, and equal to the number of entries of m_loaded that
    // hold a time.
    qint64 m_seen = 0;
    // Atomic because the threads read them in their loops without taking the mutex.
    std::atomic<bool> m_writing{true}, m_watching{true};
    std::thread m_writer, m_watcher;
};

// A session asking the board's kind of questions in turn, each 100 ms after the last answer, with
// the board's settings (read only, statement_timeout 10 s); each answer timed.
class Asker {
public:
    struct Answer {
        Clock::time_point start, end;
        // The index into the list of questions, and by the same order into kQuestionNames.
        int question;
        bool ok;
    };
    Asker(const QString& conninfo, const QStringList& questions) : m_questions(questions) {
        // libpq hands back a connection object for a failed attempt too, which is where the error
        // message is read from.
        m_conn = PQconnectdb(conninfo.toUtf8().constData());
        if (PQstatus(m_conn) != CONNECTION_OK)
            fail(QString::fromUtf8(PQerrorMessage(m_conn)));
        PQclear(PQexec(m_conn, "SET default_transaction_read_only = on;"
                               " SET statement_timeout = '10s'"));
        // Started last, when the connection has its settings. From here on the connection belongs
        // to the thread, as a libpq connection must not be used by two threads at once.
        m_thread = std::thread([this] { ask(); });
    }
    ~Asker() {
        // The thread has to be gone before the connection is closed under it.
        stop();
        PQfinish(m_conn);
    }
    void stop() {
        // The flag is looked at between questions, so the join can last as long as the answer
        // under way, which the statement timeout limits to about 10 s.
        m_asking = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<Answer> answers() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answers;
    }

private:
    void ask() {
        for (int q = 0; m_asking; q = (q + 1) % int(m_questions.size())) {
            const auto start = Clock::now();
            PGresult* result = PQexec(m_conn, m_questions.at(q).toUtf8().constData());
            // A question cut off by the timeout comes back as an error result and is noted as not
            // ok. The session stays usable, so the next question is asked as usual.
            const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
            PQclear(result);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_answers.push_back({start, Clock::now(), q, ok});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    const QStringList m_questions;
    PGconn* m_conn;
    mutable std::mutex m_mutex;
    std::vector<Answer> m_answers;
    std::atomic<bool> m_asking{true};
    std::thread m_thread;
};

// The questions the board's sessions ask: today's yield by hour as the board asks it (the runs the
// stream loads), and a day's yield and failures over the runs kept.
QStringList boardQuestions(const QString& keptDay) {
    // A unit here is one serial at one station and line. One that fails at 08:50 and passes at
    // 09:05 is counted in hour 08: one unit, none passed first, one passed in the end. The order
    // of these three questions has to match kQuestionNames below.
    return {QStringLiteral(
                "WITH units AS (SELECT station, line, serial, min(started_at) AS first_at,"
                "  (array_agg(verdict ORDER BY started_at, run_id))[1] = 'passed' AS first_passed,"
                "  bool_or(verdict = 'passed') AS passed"
                "  FROM runs WHERE day = current_date AND serial <> ''"
                "  GROUP BY station, line, serial)"
                " SELECT station, line, to_char(first_at, 'HH24'), count(*),"
                "  count(*) FILTER (WHERE first_passed), count(*) FILTER (WHERE passed)"
                "  FROM units GROUP BY 1, 2, 3"),
            QStringLiteral("SELECT * FROM station_days WHERE day = '%1'").arg(keptDay),
            QStringLiteral("SELECT * FROM test_failures WHERE day = '%1'").arg(keptDay)};
}
const char* const kQuestionNames[] = {"today's yield by hour", "a kept day's station_days",
                                      "a kept day's test_failures"};

// A prune measured while the service loads a steady stream and the board asks.
struct UnderLoad {
    double pruneSeconds = 0;
    bool finished = false; // the prune did all it was to do
    QString said;          // what it said, or returned
    // The quiet figures are from the seconds before the prune, the others from the waits that
    // overlapped it. With nothing to measure they stay 0.
    double waitMax = 0, waitMedian = 0, quietWaitMax = 0, quietWaitMedian = 0; // ms
    double heldMax = 0, quietHeldMax = 0;     // ms from the claim, of the records seen claimed
    double answerMax = 0, quietAnswerMax = 0; // ms
    QString answerMaxWhat;
    int answers = 0, answersFailed = 0;
    qint64 written = 0, loadedOnce = 0;
    bool allLoaded = false, noneRejected = false;
    QString load;
};

// Takes a copy, so that sorting leaves the caller's list in its order. For an even count it gives
// the upper of the two middle values: 3 for 1, 2, 3, 4.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The service loading a stream of a record every `everyMs` into `database`, two board-like
// sessions asking, 10 s of that, then the prune of the months older than `keep` (the landed
// prune_months() statement as the collector's role, or `orvane-collector prune`), then 10 s more.
UnderLoad pruneUnderLoad(const QString& database, int keep, bool landed, const QString& work,
                         const QString& keptDay, int everyMs) {
    // The folder and the log carry the database's name, so a measurement before and one after in
    // the same work folder don't mix their records or messages.
    const QString drop = work + QStringLiteral("/stream-") + database;
    const QString log = work + QStringLiteral("/prune-") + database + QStringLiteral(".log");
    UnderLoad result;
    QProcess serve;
    startCollector(serve, {QStringLiteral("serve"), QStringLiteral("--drop"), drop},
                   QStringLiteral("orvane_loader"), database, log);
    Sql owner(QStringLiteral("dbname=") + database);
    // Writes out the pages that making or copying the history left dirty, so that this work
    // doesn't fall into the measured seconds.
    owner.rows(QStringLiteral("CHECKPOINT"));
    const auto began = Clock::now();
    auto stream = std::make_unique<Stream>(drop, everyMs);
    std::vector<std::unique_ptr<Asker>> askers;
    for (int a = 0; a < 2; ++a)
        askers.push_back(
            std::make_unique<Asker>(QStringLiteral("dbname=") + database, boardQuestions(keptDay)));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    result.load = loadAverage();
    say(QStringLiteral("  pruning (%1)...")
            .arg(landed ? QStringLiteral("landed prune_months")
                        : QStringLiteral("orvane-collector prune")));
    const auto pruneStart = Clock::now();
    // The landed prune is a single SQL statement with no exit status of its own, so it counts as
    // finished once the call has returned. The other way a second process runs and its exit code
    // decides.
    if (landed) {
        Sql loader(QStringLiteral("dbname=%1 user=orvane_loader").arg(database));
        result.said = loader.rows(QStringLiteral("SELECT * FROM prune_months(%1)").arg(keep))
                          .join(QLatin1Char(' '));
        result.finished = true;
    } else {
        QProcess prune;
        startCollector(
            prune,
            {QStringLiteral("prune"), QStringLiteral("--keep-months"), QString::number(keep)},
            QStringLiteral("orvane_loader"), database, log);
        // No time limit: a slow prune is itself a result to report.
        prune.waitForFinished(-1);
        result.finished = prune.exitCode() == 0;
        QFile file(log);
        file.open(QIODevice::ReadOnly);
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        // The service writes to this log as well, so the prune's message is picked out by its
        // word.
        result.said = lines.filter(QStringLiteral("pruned")).join(QStringLiteral("; "));
    }
    const auto pruneEnd = Clock::now();
    result.pruneSeconds = msBetween(pruneStart, pruneEnd) / 1000;
    say(QStringLiteral("  %1 s: %2").arg(result.pruneSeconds).arg(result.said));
    // Keeps the stream and the questions going past the end of the prune, so that waits that began
    // during it can end under the same load.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    // The order matters: first no new records, then up to 300 s for the rest to arrive, and the
    // service is stopped after that, since it is what moves them into loaded/.
    stream->stopWriting();
    result.allLoaded = stream->finish(300);
    for (auto& asker : askers)
        asker->stop();
    serve.terminate();
    if (!serve.waitForFinished(60000))
        fail(QStringLiteral("the service did not stop"));

    // A record's wait counts for the prune when it overlapped it; the quiet ones are those of the
    // seconds before it (after the first 3 s).
    const auto quietFrom = began + std::chrono::seconds(3);
    std::vector<double> during, quiet;
    for (const Stream::Wait& wait : stream->waits()) {
        const double ms = msBetween(wait.written, wait.loaded);
        // A record whose claim was missed between two looks gives 0 and so has no effect on the
        // maximum.
        const double held =
            wait.claimed == Clock::time_point() ? 0 : msBetween(wait.claimed, wait.loaded);
        // With a prune from second 10 to second 25, a record written at 9.8 and loaded at 10.4
        // counts for it. One written at 4 and loaded at 4.5 is quiet; one written at 1 falls
        // before quietFrom and one written at 26 after the prune, and neither is counted.
        if (wait.written <= pruneEnd && wait.loaded >= pruneStart) {
            during.push_back(ms);
            result.heldMax = std::max(result.heldMax, held);
        } else if (wait.written >= quietFrom && wait.loaded < pruneStart) {
            quiet.push_back(ms);
            result.quietHeldMax = std::max(result.quietHeldMax, held);
        }
    }
    result.waitMax = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    result.waitMedian = median(during);
    result.quietWaitMax = quiet.empty() ? 0 : *std::max_element(quiet.begin(), quiet.end());
    result.quietWaitMedian = median(quiet);
    for (auto& asker : askers)
        for (const Asker::Answer& answer : asker->answers()) {
            const double ms = msBetween(answer.start, answer.end);
            // Failed answers count for the longest time too, so a question that hit the timeout
            // shows up as about 10,000 ms and not as a gap.
            if (answer.start <= pruneEnd && answer.end >= pruneStart) {
                ++result.answers;
                result.answersFailed += !answer.ok;
                if (ms > result.answerMax) {
                    result.answerMax = ms;
                    result.answerMaxWhat = QLatin1String(kQuestionNames[answer.question]);
                }
            } else if (answer.start >= quietFrom && answer.end < pruneStart) {
                result.quietAnswerMax = std::max(result.quietAnswerMax, ms);
            }
        }
    result.written = stream->written();
    // The bound on the day keeps the older months out of the count, and reaching back one day
    // covers a measurement that runs past midnight.
    result.loadedOnce =
        owner
            .value(QStringLiteral("SELECT count(DISTINCT run_id) FROM runs"
                                  " WHERE serial LIKE 'STREAM%' AND day >= current_date - 1"))
            .toLongLong();
    result.noneRejected = !QDir(drop + QStringLiteral("/rejected")).exists() &&
                          !QDir(drop + QStringLiteral("/conflicts")).exists();
    // arg() fills the lowest marker left, whatever its place in the text. The values are therefore
    // given in the order of the numbers 1 to 11, with the two held times last although their
    // markers stand in the middle.
    say(QStringLiteral("  records: %1 written, %2 loaded; longest wait %3 ms during the prune "
                       "(%10 ms from the claim), %4 ms before (%11 ms); board: longest answer %5 "
                       "ms during (%6), %7 ms before, %8 of %9 failed")
            .arg(result.written)
            .arg(result.loadedOnce)
            .arg(result.waitMax)
            .arg(result.quietWaitMax)
            .arg(result.answerMax)
            .arg(result.answerMaxWhat)
            .arg(result.quietAnswerMax)
            .arg(result.answersFailed)
            .arg(result.answers)
            .arg(result.heldMax)
            .arg(result.quietHeldMax));
    return result;
}

// How the stream and the board's questions of pruneUnderLoad() are made, for the sections.
QString streamText(int everyMs) {
    // The 100 ms, 10 s, 3 s and 1 s in this text are written out and not taken from the code. A
    // change of the pauses in Asker, Stream or pruneUnderLoad() has to be made here too.
    return QStringLiteral(
               "`orvane-collector serve` as `orvane_loader` loading a record of today every %1 ms "
               "(10 tests each) written into its drop folder as a station writes it; a record's "
               "wait runs from its rename into the folder to its file's arrival in `loaded/` "
               "(looked at every 10 ms), and so includes the service's own pause of up to 1 s "
               "after a listing that found nothing; from its claim (its file seen in the service's "
               "claim folder, looked at as often) to `loaded/`, it leaves that pause out. Two "
               "sessions with the board's settings (read "
               "only, `statement_timeout` 10 s) ask in turn, each 100 ms after its last answer, "
               "today's yield by hour as the board asks it, and `station_days` and "
               "`test_failures` for a day kept. 10 s of that before the prune (the first 3 s left "
               "out: \"before it\"), the prune, 10 s more; a record or an answer counts for the "
               "prune when its wait overlapped it")
        .arg(everyMs);
}

// --prune-only: the prune of one month while the line works, over a history made at version 4,
// before (with `beforeSchema`, on a copy) and after version 5's prune.
int prunesOnly(const QString& machine, qint64 kept, int perDay, const QString& beforeSchema,
               int everyMs, const QString& outPath) {
    // Holds the logs and the drop folders. It goes away with its contents when the function
    // returns.
    QTemporaryDir work(QDir(QCoreApplication::applicationDirPath()).filePath("bench-XXXXXX"));
    const QString log = work.filePath(QStringLiteral("collector.log"));
    Sql admin(QStringLiteral("dbname=postgres"));
    admin.rows(QStringLiteral("CREATE ROLE orvane_loader LOGIN"));
    admin.rows(QStringLiteral("CREATE DATABASE prune_after"));
    // The history: one whole month to drop, then the months kept up to the last one; this month
    // and the next are made by the service.
    const QDate today = QDate::currentDate();
    const QDate thisMonth(today.year(), today.month(), 1);
    // Turns the runs to keep into whole months, rounded up: 3,000,000 at 10,000 a day are 300
    // days, 300 / 30.44 = 9.9, so 10 months. keep is one more, 11, because the current month
    // counts as one of those kept.
    const int keptMonths = int(std::ceil(double(kept) / perDay / 30.44));
    const int keep = keptMonths + 1;
    // With 10 full months kept, the history starts 11 months before the current one, and that
    // first month is the one month outside keep.
    const QDate dropped = thisMonth.addMonths(-keptMonths - 1);
    const qint64 total = qint64(dropped.daysTo(thisMonth)) * perDay;
    // The last day of the history: it has runs, and its month survives the prune, so the askers
    // get rows before, during and after it.
    const QString keptDay = thisMonth.addDays(-1).toString(Qt::ISODate);
    QString size, keptRuns, keptTests, allTests, droppedRuns;
    QElapsedTimer made;
    made.start();
    {
        // The block closes this connection at its end. PostgreSQL refuses to copy a database as a
        // template while another session is connected to it, and prune_after is copied below.
        Sql history(QStringLiteral("dbname=prune_after"));
        history.rows(QString::fromUtf8(schemaUpTo4()));
        say(QStringLiteral("Making %1 runs from %2 at schema version 4...")
                .arg(total)
                .arg(dropped.toString(Qt::ISODate)));
        makeHistory(history, 0, total, dropped, perDay);
        // The first day of the months kept. The counts on either side of it give the sizes of what
        // the prune drops and what it leaves.
        const QString from = dropped.addMonths(1).toString(Qt::ISODate);
        keptRuns =
            history.value(QStringLiteral("SELECT count(*) FROM runs WHERE day >= '%1'").arg(from));
        keptTests =
            history.value(QStringLiteral("SELECT count(*) FROM tests WHERE day >= '%1'").arg(from));
        droppedRuns =
            history.value(QStringLiteral("SELECT count(*) FROM runs WHERE day < '%1'").arg(from));
        allTests = history.value(QStringLiteral("SELECT count(*) FROM tests"));
        size = history.value(
            QStringLiteral("SELECT pg_size_pretty(pg_database_size(current_database()))"));
    }
    const double madeSeconds = made.elapsed() / 1000.0;

    std::optional<UnderLoad> before;
    if (!beforeSchema.isEmpty()) {
        QFile file(beforeSchema);
        if (!file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read %1").arg(beforeSchema));
        say(QStringLiteral("Before: a copy at %1...").arg(beforeSchema));
        // Copied before the migration, so that both prunes start from the same rows. FILE_COPY
        // copies the files as they are, where the default strategy would write each block to the
        // log as well.
        admin.rows(
            QStringLiteral("CREATE DATABASE prune_before TEMPLATE prune_after STRATEGY FILE_COPY"));
        Sql(QStringLiteral("dbname=prune_before")).rows(QString::fromUtf8(file.readAll()));
        before = pruneUnderLoad(QStringLiteral("prune_before"), keep, true, work.path(), keptDay,
                                everyMs);
        // Possible because the sessions opened by pruneUnderLoad() ended with it. It gives the
        // disk space back before the second measurement.
        admin.rows(QStringLiteral("DROP DATABASE prune_before"));
    }

    say(QStringLiteral("After: migrating the history to version %1...")
            .arg(Collector::Database::kSchemaVersion));
    QProcess migrate;
    QElapsedTimer migrating;
    migrating.start();
    startCollector(migrate, {QStringLiteral("migrate")}, QStringLiteral("orvane"),
                   QStringLiteral("prune_after"), log);
    if (!migrate.waitForFinished(-1) || migrate.exitCode() != 0)
        fail(QStringLiteral("migrate failed:\n%1").arg(tail(log)));
    const double migrateSeconds = migrating.elapsed() / 1000.0;
    say(QStringLiteral("  %1 s").arg(migrateSeconds));
    const UnderLoad after =
        pruneUnderLoad(QStringLiteral("prune_after"), keep, false, work.path(), keptDay, everyMs);

    // The kept test rows in millions, the unit of the comparison in the section's last sentence.
    const double keptTestMillions = keptTests.toDouble() / 1e6;
    QString section;
    QTextStream s(&section);
    // The heading must be the same text as the one passed to writeSection() at the end.
    s << "## Pruning while the line works\n\n"
      << "Measured by `orvane-collector-bench --prune-only"
      << (beforeSchema.isEmpty() ? "" : " --prune-before FILE") << "` (Release) on "
      << today.toString(Qt::ISODate)
      << ", against a private cluster of Debian's PostgreSQL with its default settings. "
         "Machine: "
      << machine << "; its two cores shared with other work (the load average at each prune "
      << "is noted).\n\n"
      << "The history, made by SQL as in [The line's database](#the-lines-database) at schema "
         "version 4 ("
      << fixed(madeSeconds / 60, 0) << " minutes): " << perDay << " runs a day from "
      << dropped.toString(Qt::ISODate)
      << " to the end of the last month, 10 tests a run, no "
         "records ("
      << size << "). The prune keeps " << keep << " months: it drops "
      << dropped.toString(QStringLiteral("yyyy-MM")) << " (" << droppedRuns << " runs) and keeps "
      << keptRuns << " runs (" << keptTests << " test rows). "
      << (beforeSchema.isEmpty()
              ? QStringLiteral("")
              : QStringLiteral("Before: a copy of that database brought up to the schema of "
                               "the prune before version 5's (`%1`: version 4's "
                               "`prune_months()`, its foreign keys from table to table), pruned "
                               "by the statement that prune's collector sent, "
                               "`SELECT * FROM prune_months(%2)` as `orvane_loader`. ")
                    .arg(QFileInfo(beforeSchema).fileName())
                    .arg(keep))
      << "After: the history migrated by `orvane-collector migrate` to version "
      << Collector::Database::kSchemaVersion << " (" << fixed(migrateSeconds)
      << " s, the foreign keys of each month made and checked: "
      << fixed(migrateSeconds / (allTests.toDouble() / 1e6), 1)
      << " s a million test rows), pruned by `orvane-collector prune --keep-months " << keep
      << "`. Meanwhile: " << streamText(everyMs) << ".\n\n";
    // Applies one formatting function to the measurement before, if there is one, and to the one
    // after. The header tests the same condition, so the rows have as many cells as it has.
    const auto row = [&](const QString& what, const std::function<QString(const UnderLoad&)>& of) {
        s << "| " << what << " | ";
        if (before)
            s << of(*before) << " | ";
        s << of(after) << " |\n";
    };
    s << "| Measure | " << (before ? "Before | " : "") << "After |\n|---|" << (before ? "---|" : "")
      << "---|\n";
    row(QStringLiteral("The prune"), [](const UnderLoad& u) {
        return QStringLiteral("%1 s%2").arg(
            fixed(u.pruneSeconds), u.finished ? QString() : QStringLiteral(", **not finished**"));
    });
    row(QStringLiteral("A record's longest wait while it ran (median)"), [](const UnderLoad& u) {
        return QStringLiteral("%1 ms (%2 ms)").arg(fixed(u.waitMax, 0), fixed(u.waitMedian, 0));
    });
    row(QStringLiteral("... in the seconds before it"), [](const UnderLoad& u) {
        return QStringLiteral("%1 ms (%2 ms)")
            .arg(fixed(u.quietWaitMax, 0), fixed(u.quietWaitMedian, 0));
    });
    row(QStringLiteral("A record's longest wait from its claim by the service, while the prune "
                       "ran; before it"),
        [](const UnderLoad& u) {
            return QStringLiteral("%1 ms; %2 ms")
                .arg(fixed(u.heldMax, 0), fixed(u.quietHeldMax, 0));
        });
    row(QStringLiteral("The board's longest answer while it ran"), [](const UnderLoad& u) {
        return QStringLiteral("%1 ms (%2)").arg(fixed(u.answerMax, 0), u.answerMaxWhat);
    });
    row(QStringLiteral("... in the seconds before it"),
        [](const UnderLoad& u) { return QStringLiteral("%1 ms").arg(fixed(u.quietAnswerMax, 0)); });
    row(QStringLiteral("The board's answers while it ran that failed (10 s timeout)"),
        [](const UnderLoad& u) {
            return QStringLiteral("%1 of %2").arg(u.answersFailed).arg(u.answers);
        });
    row(QStringLiteral("Records written; loaded, each once; none refused"), [](const UnderLoad& u) {
        return QStringLiteral("%1; %2; %3")
            .arg(u.written)
            .arg(u.loadedOnce)
            .arg(yesNo(u.allLoaded && u.noneRejected && u.loadedOnce == u.written));
    });
    row(QStringLiteral("Under 1 s while the prune ran: the longest wait; from the claim; the "
                       "longest answer"),
        [](const UnderLoad& u) {
            return QStringLiteral("%1; %2; %3")
                .arg(yesNo(u.waitMax < 1000), yesNo(u.heldMax < 1000), yesNo(u.answerMax < 1000));
        });
    row(QStringLiteral("Load average at the prune"), [](const UnderLoad& u) { return u.load; });
    // Scales the longest held time to a million kept test rows: 60 s over 30 million rows give
    // 2.00. The 255 million in the text are 70,000 runs times 365 days times 10 tests.
    if (before)
        s << "\nBefore, the line waited (a record's longest wait from its claim) "
          << fixed(before->heldMax / 1000 / keptTestMillions, 2) << " s a million test rows kept ("
          << fixed(before->heldMax / 1000) << " s for " << fixed(keptTestMillions)
          << " million); a year at 70,000 runs a day is some 255 "
             "million test rows. After, nothing of the prune reads a month kept.\n";
    // QTextStream buffers what it is given; without the flush the string could lack its end when
    // it is printed and written.
    s.flush();
    std::printf("\n%s", qPrintable(section));
    if (!outPath.isEmpty())
        writeSection(outPath, QStringLiteral("## Pruning while the line works"), section);
    return 0;
}

struct Question {
    Question(const QString& what, const QString& sql) : what(what), sql(sql) {}
    QString what, sql;
    // Filled in two passes by main(): small after the first part of the history, grown and plan
    // after the rest has been added.
    double small = 0, grown = 0; // ms at the two sizes
    QString plan;                // at the larger size
};

} // namespace

// The parts run in a fixed order because each uses what the one before left: the service's load
// fills loaded/, the bare COPY reads it, putBack() returns the files for the second load, and the
// history lives in a database of its own. The prune comes last, as it removes the month the
// questions are about.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The value is the argument after the name. A name that stands last gives an empty text, which
    // becomes 0 as a number and is then turned down by the check of the ranges below.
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
    // --prune-only: a prune of a month while the line works, alone, over a history of its own
    // made at schema version 4 (--prune-kept runs kept after one whole month, --prune-per-day a
    // day) and migrated; with --prune-before FILE (the schema of the prune before version 5's,
    // `git show c4e7b02:collector/schema.sql`), measured first on a copy of the same history
    // brought up to that schema instead.
    const bool pruneOnly = args.contains(QLatin1String("--prune-only"));
    const QString pruneBefore = option("--prune-before", QString());
    const qint64 pruneKept = option("--prune-kept", QStringLiteral("3000000")).toLongLong();
    const int prunePerDay = option("--prune-per-day", QStringLiteral("10000")).toInt();
    // The stream of records loaded meanwhile: one every N ms.
    const int streamEveryMs = option("--stream-every-ms", QStringLiteral("20")).toInt();
    // Text that is no number has become 0 by now and fails here too. small must cover at least one
    // day, as a day is picked from it, and grown must exceed it for there to be anything to add.
    // The limits are checked for the options of both modes, whichever is run.
    if (records < 1 || small < perDay || grown <= small || perDay < 10 ||
        (!tryPath.isEmpty() && !outPath.isEmpty()) || pruneKept < prunePerDay || prunePerDay < 10 ||
        streamEveryMs < 1)
        fail(QStringLiteral("usage: orvane-collector-bench [--records N] [--runs M] [--grown M2 "
                            "(> M)] [--per-day D (<= M)] [--out FILE | --try SQL-FILE] "
                            "[--keep-cluster] [--stream-every-ms N]\n"
                            "       orvane-collector-bench --prune-only [--prune-kept M] "
                            "[--prune-per-day D] [--prune-before SCHEMA-FILE] [--out FILE] "
                            "[--keep-cluster] [--stream-every-ms N]"));

    const QString pg = QDir(QCoreApplication::applicationDirPath()).filePath("bench-pg");
    if (!cluster(QStringLiteral("start"), pg))
        fail(QStringLiteral("the PostgreSQL cluster did not start"));
    // --keep-cluster: left running at the end, for a look by hand (pg-cluster.sh stop DIR ends it).
    const bool keepCluster = args.contains(QLatin1String("--keep-cluster"));
    // Runs on each return from here on, the one of --prune-only included. Connections declared
    // later are destroyed before the guard, as locals go in reverse order, so they are closed when
    // the cluster is stopped.
    const auto stop = qScopeGuard([&] {
        if (!keepCluster)
            cluster(QStringLiteral("stop"), pg);
    });
    // Comes before the first Sql object, since the connection strings below give no address of the
    // server.
    useCluster(pg);
    const QString machine =
        QStringLiteral("%1, %2 cores, %3, PostgreSQL %4")
            .arg(cpuModel())
            .arg(QThread::idealThreadCount())
            .arg(QSysInfo::prettyProductName(), Sql(QStringLiteral("dbname=postgres"))
                                                    .value(QStringLiteral("SHOW server_version")));

    if (pruneOnly)
        return prunesOnly(machine, pruneKept, prunePerDay, pruneBefore, streamEveryMs, outPath);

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
    // Repeated before each timed load, so that none pays for pages left dirty by the step before
    // it.
    owner.rows(QStringLiteral("CHECKPOINT"));
    say(QStringLiteral("Loading them with the service..."));
    const QString loadLoad = loadAverage();
    const double serveSeconds = serveLoad(drop, records, QStringLiteral("orvane_load"), log);
    checkLoaded(owner, records);
    say(QStringLiteral("  %1 s").arg(serveSeconds));

    // Taken now because the tables still hold the rows as the service wrote them; the next step
    // truncates them and fills them by COPY.
    const std::vector<TableSize> sizes = tableSizes(owner);
    const QPair<qint64, qint64> filesBytes = loadedBytes(drop);

    // The same rows by bare COPY into the emptied tables; the whole time, and the COPY's alone.
    const auto copyAfresh = [&](const QString& what, double* copyOnly) {
        say(what);
        // The four tables go in one statement: PostgreSQL refuses to truncate a table that another
        // one refers to by a foreign key unless both are named together.
        owner.rows(QStringLiteral("TRUNCATE runs, tests, run_records, run_ids"));
        owner.rows(QStringLiteral("CHECKPOINT"));
        // Connects as the service's role for the COPY, while the truncating and checking are done
        // as the owner. It reads the files in loaded/, so a load by the service has to come before
        // it.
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
    // The query returns finished ALTER TABLE statements, with the constraint names quoted by %I.
    // Just the parent tables' own constraints are listed: dropping one there drops it on the
    // partitions as well, where an inherited one can't be dropped alone.
    for (const QString& constraint : owner.rows(QStringLiteral(
             "SELECT format('ALTER TABLE %s DROP CONSTRAINT %I', conrelid::regclass, conname)"
             "  FROM pg_constraint WHERE contype IN ('f', 'c') AND conparentid = 0"
             "   AND conrelid IN ('runs'::regclass, 'tests'::regclass, 'run_records'::regclass)")))
        owner.rows(constraint);
    owner.rows(QStringLiteral("TRUNCATE runs, tests, run_records, run_ids"));
    // The bare COPY left the files in loaded/. Back in their station folders they are new to the
    // service, whose tables have just been emptied.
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
    // The same QProcess can be used again because its first run was waited for.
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
    // The days the larger history needs, rounded up: 5,000,000 runs at 70,000 a day are 71.4, so
    // 72 days before the current month. Moving the start back to the first of that month can only
    // make the history end earlier.
    const QDate before = thisMonth.addDays(-int((grown + perDay - 1) / perDay));
    const QDate first(before.year(), before.month(), 1);
    // The distance in months from the first one to the current one. If the history starts three
    // months back, keep is 3: the current month and the two before it stay, and the first falls
    // out.
    const int keep = (thisMonth.year() - first.year()) * 12 + thisMonth.month() - first.month();
    for (const QDate& month : {thisMonth, thisMonth.addMonths(1)}) // as the service makes them
        sql.rows(QStringLiteral("SELECT make_month('%1')").arg(month.toString(Qt::ISODate)));

    say(QStringLiteral("Making %1 runs...").arg(small));
    makeHistory(sql, 0, small, first, perDay);
    // 1,000,000 / 70,000 gives 14 whole days, half of that is 7, so the 8th of the first month. It
    // lies in the month pruned later, which lets the same day be asked again from the roll-ups.
    const QDate day = first.addDays(int(small / perDay / 2));
    const QString d = day.toString(Qt::ISODate);
    const QString station = QStringLiteral("ST17");
    // Fewer distinct stations than runs means that the unit was tested twice at one of them. The
    // ordering makes the choice the same at each asking of the same data.
    const QString serial = sql.value(
        QStringLiteral("SELECT serial FROM runs WHERE day = '%1' GROUP BY serial"
                       " HAVING count(DISTINCT station) < count(*) ORDER BY serial LIMIT 1")
            .arg(d));
    // Finds the distinct serials of a day first, then calls unit_history_of() for each. The second
    // marker takes either nothing or the condition on the station.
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

    // Scales the present size by the runs to add and puts 30% on top: 5 GB at 1,000,000 runs and
    // 4,000,000 more make 5 * 4 * 1.3 = 26 GB. Checked now, since making the history takes long
    // and a full disk would end it halfway.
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
    // Goes on at run number small, where the first call stopped, with the same first day and rate,
    // so the new runs extend the history and the day asked about is left as it was.
    makeHistory(sql, small, grown, first, perDay);
    const QString grownLoad = loadAverage();
    const QString grownSize =
        sql.value(QStringLiteral("SELECT pg_size_pretty(pg_database_size(current_database()))"));
    for (Question& q : questions) {
        q.grown = sql.medianMs(q.sql);
        // After the timing, because EXPLAIN ANALYZE runs the query once more, and with the cost of
        // its own counting.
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
    // Read before the prune and compared line by line after it, which is why both queries have an
    // ORDER BY: without one, equal rows could come in another order.
    const QStringList firstPassBefore = sql.rows(firstPassSql);
    const QStringList failuresBefore = sql.rows(failuresSql);
    say(QStringLiteral("Pruning %1 while the line works...")
            .arg(first.toString(QStringLiteral("yyyy-MM"))));
    const UnderLoad pruning = pruneUnderLoad(
        QStringLiteral("orvane_history"), keep, false, work.path(),
        first.addDays(int((grown - 1) / perDay)).toString(Qt::ISODate), streamEveryMs);
    // Tied to the end of the text, so it matches just when a single month with its count of runs
    // follows "kept: ". A list of several months doesn't fit, and the check below then ends the
    // measurement as failed.
    static const QRegularExpression prunedMonths(QStringLiteral(R"(kept: (\S+) \((\d+) runs\)$)"));
    const QRegularExpressionMatch prunedMatch = prunedMonths.match(pruning.said);
    if (!pruning.finished || !prunedMatch.hasMatch() ||
        prunedMatch.captured(1) != first.toString(QStringLiteral("yyyy-MM")))
        fail(QStringLiteral("the prune of the months older than %1 said %2, not %3 alone")
                 .arg(keep)
                 .arg(pruning.said, first.toString(QStringLiteral("yyyy-MM"))));
    const QString prunedRuns = prunedMatch.captured(2);
    const double firstPassAfter = sql.medianMs(firstPassSql);
    const double failuresAfter = sql.medianMs(failuresSql);
    // The rows themselves are compared, not their number: the views have to give the same answer
    // from the roll-ups as they gave from the runs.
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
    // The heading is also what writeSection() is given below to name the section, so the two texts
    // have to stay equal.
    s << "## The line's database\n\n"
      << "Measured by `make bench` (`bench/bench_collector.cpp`, Release) on "
      << QDate::currentDate().toString(Qt::ISODate) << ", schema version "
      << Collector::Database::kSchemaVersion
      << ", against a private cluster of Debian's PostgreSQL with its default "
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
    // Sizes are in units of a million bytes, and the last column divides by the number of records,
    // so the four rows add up to dbPerRun but for rounding.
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
    // The two limits are judged apart: 80 ms growing to 100 ms is a ratio of 1.25 and within 1.3,
    // yet not under 100 ms, since that test is a strict one.
    for (const Question& q : questions)
        s << "| " << q.what << " | " << fixed(q.small) << " ms | " << fixed(q.grown) << " ms | "
          << fixed(q.grown / q.small, 2) << " | " << yesNo(q.grown < 100) << " | "
          << yesNo(q.grown <= q.small * 1.3) << " | " << q.plan << " |\n";
    s << "\n### Pruning a month\n\n"
      << "In the database of " << grown << " runs, `orvane-collector prune --keep-months " << keep
      << "` (as `orvane_loader`) rolled up and dropped "
      << first.toString(QStringLiteral("yyyy-MM")) << " alone, " << prunedRuns
      << " runs with their tests, while the service loaded a steady stream of records and two "
         "sessions asked the board's kind of questions ("
      << streamText(streamEveryMs) << "). Load average: " << pruning.load << ".\n\n"
      << "| Measure | Result | Same rows as before the prune | Plan |\n|---|---|---|---|\n"
      << "| The prune | " << fixed(pruning.pruneSeconds) << " s | | |\n"
      << "| A record's longest wait while it ran (median) | " << fixed(pruning.waitMax, 0)
      << " ms (" << fixed(pruning.waitMedian, 0)
      << " ms); before it: " << fixed(pruning.quietWaitMax, 0) << " ms ("
      << fixed(pruning.quietWaitMedian, 0) << " ms) | | |\n"
      << "| ... from its claim by the service | " << fixed(pruning.heldMax, 0)
      << " ms; before it: " << fixed(pruning.quietHeldMax, 0) << " ms | | |\n"
      << "| The board's longest answer while it ran | " << fixed(pruning.answerMax, 0) << " ms ("
      << pruning.answerMaxWhat << "; " << pruning.answersFailed << " of " << pruning.answers
      << " failed); before it: " << fixed(pruning.quietAnswerMax, 0) << " ms | | |\n"
      << "| Records written, loaded once, none refused | " << pruning.written << ", "
      << pruning.loadedOnce << ", " << yesNo(pruning.noneRejected && pruning.allLoaded)
      << " | | |\n"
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
