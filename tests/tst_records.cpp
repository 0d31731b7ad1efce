// The test records: a run's JSON document, its file name, the daily CSV's summary line, and the
// writer that puts them on disk off the run's thread (this test links records/ and what lies
// below it, nothing more).

#include "records/recordwriter.h"
#include "records/runrecord.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

using namespace Records;

namespace {

QDateTime at(const QString& iso) {
    const QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
    Q_ASSERT(time.isValid());
    return time;
}

TestRecord test(const QString& name, TestOutcome outcome, const QStringList& lines = {}) {
    TestRecord test;
    test.name = name;
    test.mode = QStringLiteral("自动测试");
    test.command = QStringLiteral("fa ") + name;
    test.judgeMethod = QStringLiteral("关键字[NG]");
    test.outcome = outcome;
    for (const QString& line : lines)
        test.output.append(line);
    return test;
}

// A full run of unit SPK0 that started 2026-12-16 14:31:22.123 at +08:00, still under way.
RunRecord openRun() {
    RunRecord run;
    run.kind = RunKind::Full;
    run.serial = QStringLiteral("SPK0");
    run.deviceState = QStringLiteral("device");
    run.station = QStringLiteral("LINE3-PC2");
    run.toolVersion = QStringLiteral("1.4.0");
    run.runId = QUuid(QStringLiteral("6f1c2b9e-1d2a-4c3b-8e4f-5a6b7c8d9e0f"));
    run.stationName = QStringLiteral("ST3");
    run.stationLine = QStringLiteral("LINE3");
    run.planSha256 = QString(64, QLatin1Char('e'));
    run.toolCommit = QStringLiteral("0123abcd");
    run.start = at(QStringLiteral("2026-12-16T14:31:22.123+08:00"));
    return run;
}

// The same run, ended: a passed, a failed, a manual and a not-run test.
RunRecord finishedRun() {
    RunRecord run = openRun();
    run.end = at(QStringLiteral("2026-12-16T14:31:40.000+08:00"));
    run.verdict = Verdict::Failed;
    run.notices = {
        {at(QStringLiteral("2026-12-16T14:31:22.200+08:00")), QStringLiteral("开始测试 version"),
         false},
        {at(QStringLiteral("2026-12-16T14:31:30.500+08:00")), QStringLiteral("wifi 测试失败"),
         true},
    };

    TestRecord version = test(QStringLiteral("version"), TestOutcome::Passed, {"b'v1.2'", "b'OK'"});
    version.row = 0;
    version.start = at(QStringLiteral("2026-12-16T14:31:22.300+08:00"));
    version.end = at(QStringLiteral("2026-12-16T14:31:23.800+08:00"));

    TestRecord wifi = test(QStringLiteral("wifi"), TestOutcome::Failed,
                           {"b'scan'", "b'[NG] no ap'", "b'[NG] again'", "b'done'"});
    wifi.row = 1;
    wifi.start = at(QStringLiteral("2026-12-16T14:31:24.000+08:00"));
    wifi.end = at(QStringLiteral("2026-12-16T14:31:30.250+08:00"));
    wifi.failingLine = QStringLiteral("b'[NG] no ap'");

    TestRecord keys = test(QStringLiteral("keys"), TestOutcome::LeftForManual);
    keys.row = 2;
    keys.mode = QStringLiteral("手动测试");
    keys.start = at(QStringLiteral("2026-12-16T14:31:30.300+08:00"));
    keys.end = keys.start;

    TestRecord led = test(QStringLiteral("led"), TestOutcome::NotRun);
    led.row = 3;

    run.tests = {version, wifi, keys, led};
    return run;
}

QJsonObject parsed(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        qWarning("not a JSON object: %s", qPrintable(error.errorString()));
    return document.object();
}

QByteArray contents(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QStringList strings(const QJsonValue& array) {
    QStringList list;
    for (const QJsonValue& value : array.toArray())
        list.append(value.toString());
    return list;
}

// Lines prefix + i + suffix for i in [from, to).
QStringList numbered(const QString& prefix, qint64 from, qint64 to, const QString& suffix = {}) {
    QStringList lines;
    for (qint64 i = from; i < to; ++i)
        lines.append(prefix + QString::number(i) + suffix);
    return lines;
}

// A CSV file read as RFC 4180 says: records end in CR LF (the last one too), fields are separated
// by commas, a field in quotes may hold commas, CR, LF and doubled quotes. Anything else (a bare
// CR or LF, a quote inside an unquoted field, text after a closing quote) is an error.
struct Csv {
    bool ok = false;
    QString error;
    QList<QStringList> rows;
};

Csv readCsv(const QString& text) {
    Csv csv;
    QStringList row;
    QString field;
    int i = 0;
    const int n = text.size();
    const auto fail = [&](const QString& why) {
        csv.error = QStringLiteral("%1 at %2").arg(why).arg(i);
        return csv;
    };
    while (i < n) {
        if (text.at(i) == QLatin1Char('"')) {
            for (++i;; ++i) {
                if (i >= n)
                    return fail(QStringLiteral("unterminated quoted field"));
                if (text.at(i) == QLatin1Char('"')) {
                    if (i + 1 < n && text.at(i + 1) == QLatin1Char('"')) {
                        field += QLatin1Char('"');
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text.at(i);
            }
        } else {
            while (i < n && text.at(i) != QLatin1Char(',') && text.at(i) != QLatin1Char('\r') &&
                   text.at(i) != QLatin1Char('\n')) {
                if (text.at(i) == QLatin1Char('"'))
                    return fail(QStringLiteral("quote inside an unquoted field"));
                field += text.at(i++);
            }
        }
        row.append(field);
        field.clear();
        if (i < n && text.at(i) == QLatin1Char(',')) {
            ++i;
            if (i == n)
                return fail(QStringLiteral("field missing after the last comma"));
        } else if (text.midRef(i, 2) == QLatin1String("\r\n")) {
            i += 2;
            csv.rows.append(row);
            row.clear();
        } else {
            return fail(i == n ? QStringLiteral("last record without CR LF")
                               : QStringLiteral("bare CR or LF, or text after a quoted field"));
        }
    }
    csv.ok = true;
    return csv;
}

const QByteArray bom("\xEF\xBB\xBF");
const QStringList header = {"时间", "序列号", "测试类型", "结论", "失败项目"};

// The day's CSV of `folder`: it opens with the byte order mark, and holds it once; read as a CSV
// reader would.
Csv dailyCsv(const QString& folder, const QString& day) {
    const QByteArray bytes = contents(QDir(folder).filePath(day + QStringLiteral(".csv")));
    if (!bytes.startsWith(bom) || bytes.count(bom) != 1) {
        Csv csv;
        csv.error = QStringLiteral("no single byte order mark at the start");
        return csv;
    }
    return readCsv(QString::fromUtf8(bytes.mid(bom.size())));
}

QStringList jsonFiles(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
}

} // namespace

class RecordsTest : public QObject {
    Q_OBJECT
private slots:
    void jsonOfARun();
    void isoTimes_data();
    void isoTimes();
    void outputLinesAreBounded_data();
    void outputLinesAreBounded();
    void floodStaysSmall();
    void fileNames_data();
    void fileNames();
    void csvLines_data();
    void csvLines();
    void writerSnapshotsAndDailyCsv();
    void writerReportsOncePerRunAndCarriesOn();
    void sameSecondGetsItsOwnFile();
    void readerNeverSeesHalfARecord();
    void readerHoldingTheRecord();
};

void RecordsTest::jsonOfARun() {
    const QJsonObject root = parsed(toJson(finishedRun()));
    QCOMPARE(root.value("format").toString(), QStringLiteral("orvane-test-record"));
    QCOMPARE(root.value("version").toInt(), 2);
    QCOMPARE(root.value("runId").toString(),
             QStringLiteral("6f1c2b9e-1d2a-4c3b-8e4f-5a6b7c8d9e0f"));
    QCOMPARE(root.value("station").toObject(), QJsonObject({{"name", "ST3"}, {"line", "LINE3"}}));
    QCOMPARE(root.value("plan").toObject(), QJsonObject({{"sha256", QString(64, 'e')}}));
    QCOMPARE(root.value("tool").toObject(),
             QJsonObject({{"version", "1.4.0"}, {"commit", "0123abcd"}}));
    QCOMPARE(root.value("unit").toObject(), QJsonObject({{"serial", "SPK0"}, {"state", "device"}}));

    const QJsonObject run = root.value("run").toObject();
    QCOMPARE(run.value("kind").toString(), QStringLiteral("full"));
    QCOMPARE(run.value("station").toString(), QStringLiteral("LINE3-PC2"));
    QCOMPARE(run.value("toolVersion").toString(), QStringLiteral("1.4.0"));
    QCOMPARE(run.value("start").toString(), QStringLiteral("2026-12-16T14:31:22.123+08:00"));
    QCOMPARE(run.value("end").toString(), QStringLiteral("2026-12-16T14:31:40.000+08:00"));
    QCOMPARE(run.value("verdict").toString(), QStringLiteral("failed"));
    QCOMPARE(run.value("notices").toArray(),
             QJsonArray({QJsonObject{{"time", "2026-12-16T14:31:22.200+08:00"},
                                     {"text", "开始测试 version"},
                                     {"failure", false}},
                         QJsonObject{{"time", "2026-12-16T14:31:30.500+08:00"},
                                     {"text", "wifi 测试失败"},
                                     {"failure", true}}}));

    const QJsonArray tests = root.value("tests").toArray();
    QCOMPARE(tests.size(), 4);
    const QJsonObject version = tests.at(0).toObject();
    QCOMPARE(version, (QJsonObject{
                          {"row", 0},
                          {"name", "version"},
                          {"mode", "自动测试"},
                          {"command", "fa version"},
                          {"judgeMethod", "关键字[NG]"},
                          {"outcome", "passed"},
                          {"start", "2026-12-16T14:31:22.300+08:00"},
                          {"end", "2026-12-16T14:31:23.800+08:00"},
                          {"durationMs", 1500},
                          {"failingLine", QJsonValue::Null},
                          {"lineCount", 2},
                          {"output", QJsonObject{{"first", QJsonArray{"b'v1.2'", "b'OK'"}},
                                                 {"last", QJsonArray()},
                                                 {"omitted", 0}}},
                      }));

    const QJsonObject wifi = tests.at(1).toObject();
    QCOMPARE(wifi.value("outcome").toString(), QStringLiteral("failed"));
    QCOMPARE(wifi.value("failingLine").toString(), QStringLiteral("b'[NG] no ap'"));
    QCOMPARE(wifi.value("durationMs").toInt(), 6250);
    QCOMPARE(wifi.value("lineCount").toInt(), 4);
    QCOMPARE(strings(wifi.value("output").toObject().value("first")),
             QStringList({"b'scan'", "b'[NG] no ap'", "b'[NG] again'", "b'done'"}));

    const QJsonObject keys = tests.at(2).toObject();
    QCOMPARE(keys.value("outcome").toString(), QStringLiteral("left-for-manual"));
    QCOMPARE(keys.value("mode").toString(), QStringLiteral("手动测试"));
    QCOMPARE(keys.value("durationMs").toInt(-1), 0);
    QVERIFY(keys.value("failingLine").isNull());

    const QJsonObject led = tests.at(3).toObject();
    QCOMPARE(led.value("outcome").toString(), QStringLiteral("not-run"));
    QCOMPARE(led.value("row").toInt(), 3);
    for (const char* key : {"start", "end", "durationMs", "failingLine"})
        QVERIFY2(led.value(key).isNull(), key);
    QCOMPARE(led.value("lineCount").toInt(-1), 0);

    // While the run is under way it has no end and its verdict is open.
    const QJsonObject open = parsed(toJson(openRun())).value("run").toObject();
    QVERIFY(open.value("end").isNull());
    QCOMPARE(open.value("verdict").toString(), QStringLiteral("open"));
    QCOMPARE(parsed(toJson(openRun())).value("tests").toArray().size(), 0);
}

void RecordsTest::isoTimes_data() {
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("iso");
    const QDate day(2026, 12, 16);
    const QTime time(14, 31, 22, 123);
    QTest::newRow("+08:00") << QDateTime(day, time, Qt::OffsetFromUTC, 8 * 3600)
                            << "2026-12-16T14:31:22.123+08:00";
    QTest::newRow("UTC") << QDateTime(day, time, Qt::UTC) << "2026-12-16T14:31:22.123+00:00";
    QTest::newRow("west, half an hour")
        << QDateTime(day, QTime(9, 5, 1, 7), Qt::OffsetFromUTC, -(3 * 3600 + 1800))
        << "2026-12-16T09:05:01.007-03:30";
    QTest::newRow("invalid") << QDateTime() << QString();
}

void RecordsTest::isoTimes() {
    QFETCH(QDateTime, time);
    QFETCH(QString, iso);
    QCOMPARE(isoTime(time), iso);
    QCOMPARE(isoTime(time).isNull(), iso.isNull());
}

// Lines "0", "1", ... through an OutputLines that keeps `kept` at each end.
void RecordsTest::outputLinesAreBounded_data() {
    QTest::addColumn<int>("kept");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("first");
    QTest::addColumn<QStringList>("last");
    QTest::addColumn<int>("omitted");
    QTest::newRow("no line") << 100 << 0 << QStringList() << QStringList() << 0;
    QTest::newRow("one line") << 100 << 1 << QStringList{"0"} << QStringList() << 0;
    QTest::newRow("2 x kept: all in first")
        << 100 << 200 << numbered("", 0, 200) << QStringList() << 0;
    QTest::newRow("one more than 2 x kept")
        << 100 << 201 << numbered("", 0, 100) << numbered("", 101, 201) << 1;
    QTest::newRow("many") << 100 << 5000 << numbered("", 0, 100) << numbered("", 4900, 5000)
                          << 4800;
    QTest::newRow("kept 1") << 1 << 3 << QStringList{"0"} << QStringList{"2"} << 1;
    QTest::newRow("kept 0") << 0 << 3 << QStringList() << QStringList() << 3;
}

void RecordsTest::outputLinesAreBounded() {
    QFETCH(int, kept);
    QFETCH(int, count);
    QFETCH(QStringList, first);
    QFETCH(QStringList, last);
    QFETCH(int, omitted);
    OutputLines lines(kept);
    for (int i = 0; i < count; ++i)
        lines.append(QString::number(i));
    QCOMPARE(lines.count(), qint64(count));
    QCOMPARE(lines.first(), first);
    QCOMPARE(lines.last(), last);
    QCOMPARE(lines.omitted(), qint64(omitted));
}

void RecordsTest::floodStaysSmall() {
    RunRecord run = finishedRun();
    TestRecord& flood = run.tests[1];
    flood.output = OutputLines();
    const qint64 total = 1000000;
    for (qint64 i = 0; i < total; ++i)
        flood.output.append(QStringLiteral("b'flood line %1'").arg(i));

    const QByteArray json = toJson(run);
    QVERIFY2(json.size() < 32 * 1024, QByteArray::number(json.size()));
    const QJsonObject wifi = parsed(json).value("tests").toArray().at(1).toObject();
    QCOMPARE(wifi.value("lineCount").toDouble(), double(total));
    const QJsonObject output = wifi.value("output").toObject();
    QCOMPARE(output.value("omitted").toDouble(), 999800.0);
    QCOMPARE(strings(output.value("first")), numbered("b'flood line ", 0, 100, "'"));
    QCOMPARE(strings(output.value("last")), numbered("b'flood line ", total - 100, total, "'"));
}

void RecordsTest::fileNames_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "SPK0"
                           << "20261216_SPK0_143122.json";
    QTest::newRow("empty") << ""
                           << "20261216_unknown_143122.json";
    QTest::newRow("up and out") << "../x"
                                << "20261216_.._x_143122.json";
    QTest::newRow("separators and a drive") << "a/b\\c:d"
                                            << "20261216_a_b_c_d_143122.json";
    QTest::newRow("adb over TCP") << "127.0.0.1:5037"
                                  << "20261216_127.0.0.1_5037_143122.json";
    QTest::newRow("blanks, Chinese, control") << "音箱 1\t\n*?"
                                              << "20261216_"
                                                 "___1____"
                                                 "_143122.json";
    QTest::newRow("long") << QString(200, QLatin1Char('S'))
                          << "20261216_" + QString(64, QLatin1Char('S')) + "_143122.json";
}

void RecordsTest::fileNames() {
    QFETCH(QString, serial);
    QFETCH(QString, name);
    RunRecord run = openRun();
    run.serial = serial;
    QCOMPARE(fileName(run), name);

    // Joined to a folder it names a file directly in that folder, on every platform.
    QTemporaryDir folder;
    const QFileInfo file(QDir(folder.path()).filePath(fileName(run)));
    QCOMPARE(file.absolutePath(), QDir(folder.path()).absolutePath());
    QCOMPARE(file.fileName(), name);
}

void RecordsTest::csvLines_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QStringList>("failedTests");
    QTest::addColumn<QByteArray>("line");

    const auto k = [](RunKind kind) { return int(kind); };
    const auto v = [](Verdict verdict) { return int(verdict); };
    QTest::newRow("full, failed") << k(RunKind::Full) << v(Verdict::Failed) << "SPK0"
                                  << QStringList{"mic", "wifi"}
                                  << QByteArray("2026-12-16 14:31:22,SPK0,测试所有,不通过,"
                                                "mic; wifi\r\n");
    QTest::newRow("selected, passed")
        << k(RunKind::Selected) << v(Verdict::Passed) << "SPK0" << QStringList()
        << QByteArray("2026-12-16 14:31:22,SPK0,测试选中,通过,\r\n");
    QTest::newRow("full, manual tests to do")
        << k(RunKind::Full) << v(Verdict::ManualPending) << "SPK0" << QStringList()
        << QByteArray("2026-12-16 14:31:22,SPK0,测试所有,待手动测试,\r\n");
    QTest::newRow("manual, aborted")
        << k(RunKind::Manual) << v(Verdict::Aborted) << "" << QStringList()
        << QByteArray("2026-12-16 14:31:22,,手动测试,中止,\r\n");
    QTest::newRow("quoted fields")
        << k(RunKind::Full) << v(Verdict::Failed) << "a,b\r\nc" << QStringList{"say \"hi\"", "x"}
        << QByteArray("2026-12-16 14:31:22,\"a,b\r\nc\",测试所有,不通过,\"say \"\"hi\"\"; x\"\r\n");
    QTest::newRow("under way: no line")
        << k(RunKind::Full) << v(Verdict::Open) << "SPK0" << QStringList() << QByteArray();
}

void RecordsTest::csvLines() {
    QFETCH(int, kind);
    QFETCH(int, verdict);
    QFETCH(QString, serial);
    QFETCH(QStringList, failedTests);
    QFETCH(QByteArray, line);
    RunRecord run = openRun();
    run.kind = RunKind(kind);
    run.verdict = Verdict(verdict);
    run.serial = serial;
    // A passed test before each failed one: only the failed tests are named.
    for (const QString& name : failedTests)
        run.tests << test(QStringLiteral("ok"), TestOutcome::Passed)
                  << test(name, TestOutcome::Failed);
    run.tests << test(QStringLiteral("later"), TestOutcome::NotRun);
    QCOMPARE(csvLine(run), line);

    QCOMPARE(csvHeader(), QByteArray("时间,序列号,测试类型,结论,失败项目\r\n"));
    QCOMPARE(csvFileName(QDate(2026, 12, 16)), QStringLiteral("2026-12-16.csv"));
}

void RecordsTest::writerSnapshotsAndDailyCsv() {
    QTemporaryDir temporary;
    // Made with its parents on the first write.
    const QString folder = QDir(temporary.path()).filePath("records/line3");
    const QString name = QStringLiteral("20261216_SPK0_143122.json");
    const QString path = QDir(folder).filePath(name);

    RunRecord first = openRun();
    RunRecord second = openRun();
    second.kind = RunKind::Selected;
    second.serial = QStringLiteral("SPK1");
    second.start = at(QStringLiteral("2026-12-16T15:02:09.000+08:00"));
    second.verdict = Verdict::Failed;
    second.end = second.start.addSecs(30);
    second.tests = {test(QStringLiteral("tone, \"loud\""), TestOutcome::Failed),
                    test(QStringLiteral("mic"), TestOutcome::Failed)};
    RunRecord nextDay = openRun();
    nextDay.start = at(QStringLiteral("2026-12-17T08:00:00.000+08:00"));
    nextDay.verdict = Verdict::Passed;

    {
        RecordWriter writer;
        QSignalSpy failures(&writer, &RecordWriter::failed);

        writer.save(1, folder, first);
        QVERIFY(writer.flush());
        QCOMPARE(jsonFiles(folder), QStringList{name});
        QCOMPARE(parsed(contents(path)).value("run").toObject().value("verdict").toString(),
                 QStringLiteral("open"));
        QVERIFY2(!QFile::exists(QDir(folder).filePath("2026-12-16.csv")),
                 "a run under way has no summary line");

        // Snapshots after each test, then the final one.
        first.tests.append(test(QStringLiteral("version"), TestOutcome::Passed));
        writer.save(1, folder, first);
        first.tests.append(test(QStringLiteral("wifi"), TestOutcome::Failed));
        writer.save(1, folder, first);
        first.verdict = Verdict::Failed;
        first.end = first.start.addSecs(18);
        writer.save(1, folder, first);
        QVERIFY(writer.flush());
        const QJsonObject written = parsed(contents(path));
        QCOMPARE(written.value("run").toObject().value("verdict").toString(),
                 QStringLiteral("failed"));
        QCOMPARE(written.value("tests").toArray().size(), 2);

        // A second final snapshot of the same run rewrites its record, not its summary line.
        first.verdict = Verdict::Aborted;
        writer.save(1, folder, first);
        QVERIFY(writer.flush());
        QCOMPARE(parsed(contents(path)).value("run").toObject().value("verdict").toString(),
                 QStringLiteral("aborted"));
        QCOMPARE(dailyCsv(folder, "2026-12-16").rows.size(), 2);
        QCOMPARE(failures.count(), 0);

        // Handed over, then the writer goes: it writes them before it stops.
        writer.save(2, folder, second);
        writer.save(3, folder, nextDay);
    }

    QCOMPARE(jsonFiles(folder),
             QStringList({name, "20261216_SPK1_150209.json", "20261217_SPK0_080000.json"}));
    const Csv day = dailyCsv(folder, "2026-12-16");
    QVERIFY2(day.ok, qPrintable(day.error));
    QCOMPARE(day.rows,
             QList<QStringList>(
                 {header,
                  {"2026-12-16 14:31:22", "SPK0", "测试所有", "不通过", "wifi"},
                  {"2026-12-16 15:02:09", "SPK1", "测试选中", "不通过", "tone, \"loud\"; mic"}}));
    const Csv nextCsv = dailyCsv(folder, "2026-12-17");
    QVERIFY2(nextCsv.ok, qPrintable(nextCsv.error));
    QCOMPARE(nextCsv.rows,
             QList<QStringList>({header, {"2026-12-17 08:00:00", "SPK0", "测试所有", "通过", ""}}));
}

void RecordsTest::writerReportsOncePerRunAndCarriesOn() {
    QTemporaryDir temporary;
    const QDir base(temporary.path());
    // A regular file where the record folder should be.
    const QString blocked = base.filePath("records");
    QFile blocker(blocked);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A folder where the day's CSV should be: the JSON is written, the summary line is not.
    const QString noCsv = base.filePath("nocsv");
    QVERIFY(QDir(noCsv).mkpath("2026-12-16.csv"));
    const QString good = base.filePath("good");

    RecordWriter writer;
    QSignalSpy failures(&writer, &RecordWriter::failed);
    RunRecord run = openRun();
    for (const Verdict verdict : {Verdict::Open, Verdict::Open, Verdict::Failed}) {
        run.verdict = verdict;
        writer.save(7, blocked, run);
        QVERIFY(writer.flush());
    }
    QCOMPARE(failures.count(), 1);
    QCOMPARE(failures.at(0).at(0).value<quint64>(), quint64(7));
    QVERIFY2(failures.at(0).at(1).toString().contains(QDir::toNativeSeparators(blocked)),
             qPrintable(failures.at(0).at(1).toString()));

    run.verdict = Verdict::Passed;
    writer.save(8, good, run);
    writer.save(9, noCsv, run);
    QVERIFY(writer.flush());
    QCOMPARE(jsonFiles(good).size(), 1);
    QCOMPARE(dailyCsv(good, "2026-12-16").rows.size(), 2);
    QCOMPARE(jsonFiles(noCsv).size(), 1);
    QCOMPARE(failures.count(), 2);
    QCOMPARE(failures.at(1).at(0).value<quint64>(), quint64(9));
    QVERIFY2(failures.at(1).at(1).toString().contains("2026-12-16.csv"),
             qPrintable(failures.at(1).at(1).toString()));

    // Once the CSV file can be opened again, the line that waited goes in before the next one.
    QVERIFY(QDir(noCsv).rmdir("2026-12-16.csv"));
    RunRecord later = run;
    later.serial = QStringLiteral("SPK1");
    writer.save(10, noCsv, later);
    QVERIFY(writer.flush());
    const Csv csv = dailyCsv(noCsv, "2026-12-16");
    QVERIFY2(csv.ok, qPrintable(csv.error));
    QCOMPARE(csv.rows,
             QList<QStringList>({header,
                                 {"2026-12-16 14:31:22", "SPK0", "测试所有", "通过", ""},
                                 {"2026-12-16 14:31:22", "SPK1", "测试所有", "通过", ""}}));
    QCOMPARE(failures.count(), 2);
}

void RecordsTest::sameSecondGetsItsOwnFile() {
    QTemporaryDir folder;
    RecordWriter writer;
    // Three runs of the same unit, started in the same second.
    for (quint64 runId : {1, 2, 3}) {
        RunRecord run = openRun();
        run.station = QStringLiteral("run %1").arg(runId);
        writer.save(runId, folder.path(), run);
        QVERIFY(writer.flush());
    }
    QCOMPARE(jsonFiles(folder.path()),
             QStringList({"20261216_SPK0_143122.json", "20261216_SPK0_143122_2.json",
                          "20261216_SPK0_143122_3.json"}));

    // Each run goes on writing its own file.
    RunRecord first = openRun();
    first.station = QStringLiteral("run 1");
    first.verdict = Verdict::Passed;
    writer.save(1, folder.path(), first);
    QVERIFY(writer.flush());
    const QStringList stations = {"run 1", "run 2", "run 3"};
    const QStringList verdicts = {"passed", "open", "open"};
    const QStringList files = jsonFiles(folder.path());
    QCOMPARE(files.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const QJsonObject run =
            parsed(contents(QDir(folder.path()).filePath(files.at(i)))).value("run").toObject();
        QCOMPARE(run.value("station").toString(), stations.at(i));
        QCOMPARE(run.value("verdict").toString(), verdicts.at(i));
    }
}

void RecordsTest::readerNeverSeesHalfARecord() {
    QTemporaryDir folder;
    RecordWriter writer;
    QSignalSpy failures(&writer, &RecordWriter::failed);
    RunRecord run = openRun();
    writer.save(1, folder.path(), run);
    QVERIFY(writer.flush());
    const QString path = QDir(folder.path()).filePath(jsonFiles(folder.path()).value(0));

    std::atomic_bool stop{false};
    std::atomic_int reads{0}, missing{0}, invalid{0}; // missing: the open failed
    // Reads the record over and over until the snapshots are done (or the test fails).
    std::thread reader([&] {
        while (!stop) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) {
                ++missing;
                continue;
            }
            QJsonParseError error;
            QJsonDocument::fromJson(file.readAll(), &error);
            if (error.error != QJsonParseError::NoError)
                ++invalid;
            ++reads;
        }
    });
    const auto stopReader = qScopeGuard([&] {
        stop = true;
        if (reader.joinable())
            reader.join();
    });

    // A growing record, one snapshot after each test, each one written before the next. On
    // Windows, where a reader that never stops holds most replaces back until the writer gives up
    // trying (over a second each), fewer.
#if defined(Q_OS_WIN)
    const int snapshots = 20;
#else
    const int snapshots = 300;
#endif
    for (int i = 0; i < snapshots; ++i) {
        run.tests.append(test(QStringLiteral("t%1").arg(i), TestOutcome::Passed,
                              numbered(QStringLiteral("b'line "), 0, 20)));
        writer.save(1, folder.path(), run);
        QVERIFY(writer.flush());
    }
    stop = true;
    reader.join();

    QVERIFY(reads > 0);
    QCOMPARE(invalid.load(), 0);
#if !defined(Q_OS_WIN)
    // The rename replaces the name in one step, whoever has the file open: a reader always finds
    // a record there, and no snapshot fails.
    QCOMPARE(missing.load(), 0);
    QCOMPARE(failures.count(), 0);
#else
    // Windows refuses an open for the instant the name is being replaced, and a replace while
    // the file is open: a reader that never stops reading can hold a snapshot back longer than
    // the writer tries again (see readerHoldingTheRecord), and the writer reports it. Either way
    // the reader saw whole records only.
#endif
    // With the reader gone, the next snapshot is written whatever happened before.
    run.verdict = Verdict::Passed;
    writer.save(1, folder.path(), run);
    QVERIFY(writer.flush());
    const QJsonObject last = parsed(contents(path));
    QCOMPARE(last.value("tests").toArray().size(), snapshots);
    QCOMPARE(last.value("run").toObject().value("verdict").toString(), QStringLiteral("passed"));
}

// A reader that has the record open while a snapshot comes; on Windows the file cannot be replaced
// until it is closed.
void RecordsTest::readerHoldingTheRecord() {
    QTemporaryDir folder;
    RecordWriter writer;
    QSignalSpy failures(&writer, &RecordWriter::failed);
    RunRecord run = openRun();
    writer.save(1, folder.path(), run);
    QVERIFY(writer.flush());
    const QString path = QDir(folder.path()).filePath(jsonFiles(folder.path()).value(0));

    QFile held(path);
    QVERIFY(held.open(QIODevice::ReadOnly));
    run.tests.append(test(QStringLiteral("version"), TestOutcome::Passed));
    writer.save(1, folder.path(), run);
#if defined(Q_OS_WIN)
    // Windows refuses the replace while the file is open: the writer tries again for a while.
    QVERIFY(!writer.flush(100));
#else
    // The new record takes the name; the open file is the old one.
    QVERIFY(writer.flush());
#endif
    // The final snapshot comes while the reader still has the file.
    run.verdict = Verdict::Passed;
    run.end = run.start.addSecs(10);
    writer.save(1, folder.path(), run);
    // The reader reads the whole record it opened.
    const QJsonObject read = parsed(held.readAll());
    QCOMPARE(read.value("run").toObject().value("verdict").toString(), QStringLiteral("open"));
    QCOMPARE(read.value("tests").toArray().size(), 0);
    held.close();

    QVERIFY(writer.flush());
    const QJsonObject written = parsed(contents(path));
    QCOMPARE(written.value("run").toObject().value("verdict").toString(), QStringLiteral("passed"));
    QCOMPARE(written.value("tests").toArray().size(), 1);
    QCOMPARE(dailyCsv(folder.path(), "2026-12-16").rows.size(), 2);
    QCOMPARE(failures.count(), 0);
}

QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
