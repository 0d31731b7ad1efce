// The test records: a run's JSON document, its file name, the daily CSV's summary line, and the
// writer that puts them on disk off the run's thread (this test links records/ and what lies
// below it, nothing more).

#include "records/dailycsv.h"
#include "records/openruns.h"
#include "records/recordwriter.h"
#include "records/runrecord.h"
#include "records/stationstatus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    wifi.reason = FailReason::NgLine;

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

QString verdictIn(const QString& path) {
    return parsed(contents(path)).value("run").toObject().value("verdict").toString();
}

// A file system of its own, a few pages in size, mounted for the test (Linux, as root): a full
// disk for real. Unmounted when it goes.
class SmallDisk {
public:
    SmallDisk() {
#if defined(Q_OS_LINUX)
        if (::geteuid() != 0) {
            m_why = QStringLiteral("mounting a small file system needs root");
            return;
        }
        QProcess mount;
        mount.start(QStringLiteral("mount"),
                    {"-t", "tmpfs", "-o", "size=256k,mode=0755", "tmpfs", m_mountPoint.path()});
        if (!mount.waitForFinished() || mount.exitCode() != 0) {
            m_why = QStringLiteral("cannot mount a tmpfs: ") + mount.readAllStandardError();
            return;
        }
        m_mounted = true;
#else
        m_why = QStringLiteral("a real full disk is made on Linux only");
#endif
    }
    ~SmallDisk() {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {m_mountPoint.path()});
    }
    bool mounted() const {
        return m_mounted;
    }
    QString why() const {
        return m_why;
    }
    QString path() const {
        return m_mountPoint.path();
    }

    // Fills what is left with one file; returns its path.
    QString fill() {
        const QString path = QDir(m_mountPoint.path()).filePath("filler");
        QFile filler(path);
        if (filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            while (filler.write(QByteArray(4096, 'x')) == 4096) {
            }
        return path;
    }

private:
    QTemporaryDir m_mountPoint;
    bool m_mounted = false;
    QString m_why;
};

// Every entry of the folder, hidden ones too.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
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
    void fullDiskKeepsTheRecordAndRetries();
    void runUnderWayIsWrittenAtMostOnceASecond();
    void twoWritersNeverTakeTheSameName();
    void closingDoesNotWaitForAHungFolder();
    void startClosesOrphanedRecords();
    void csvLinesWaitForTheNextStart();
    void stationStatus();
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
    QCOMPARE(root.value("unit").toObject(),
             QJsonObject({{"serial", "SPK0"}, {"state", "device"}, {"transportId", QJsonValue()}}));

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
                          {"reason", QJsonValue::Null},
                          {"operatorJudgement", QJsonValue::Null},
                          {"lineCount", 2},
                          {"output", QJsonObject{{"first", QJsonArray{"b'v1.2'", "b'OK'"}},
                                                 {"last", QJsonArray()},
                                                 {"omitted", 0}}},
                      }));

    const QJsonObject wifi = tests.at(1).toObject();
    QCOMPARE(wifi.value("outcome").toString(), QStringLiteral("failed"));
    QCOMPARE(wifi.value("failingLine").toString(), QStringLiteral("b'[NG] no ap'"));
    QCOMPARE(wifi.value("reason").toString(), QStringLiteral("ng-line"));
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
    for (const char* key :
         {"start", "end", "durationMs", "failingLine", "reason", "operatorJudgement"})
        QVERIFY2(led.value(key).isNull(), key);

    // A test the operator judged, and the unit's transport id where adb listed one.
    RunRecord judged = finishedRun();
    judged.transportId = 7;
    judged.tests[3].outcome = TestOutcome::Failed;
    judged.tests[3].reason = FailReason::OperatorRejected;
    judged.tests[3].judgement = Judgement::Rejected;
    const QJsonObject judgedRoot = parsed(toJson(judged));
    QCOMPARE(judgedRoot.value("unit")["transportId"].toInt(), 7);
    const QJsonObject digits = judgedRoot.value("tests").toArray().at(3).toObject();
    QCOMPARE(digits.value("reason").toString(), QStringLiteral("operator-rejected"));
    QCOMPARE(digits.value("operatorJudgement").toString(), QStringLiteral("rejected"));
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

    // The same lines in batches end the same, and a batch builds only the lines that are kept.
    for (const int batch : {1, 7, 150, qMax(1, count)}) {
        OutputLines batched(kept);
        int built = 0;
        for (int from = 0; from < count; from += batch) {
            const int size = qMin(batch, count - from);
            batched.append(size, [&](int index) {
                ++built;
                return QString::number(from + index);
            });
        }
        QCOMPARE(batched.count(), qint64(count));
        QCOMPARE(batched.first(), first);
        QCOMPARE(batched.last(), last);
        QCOMPARE(batched.omitted(), qint64(omitted));
        if (batch >= count)
            QVERIFY(built <= 2 * kept);
    }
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
                                << "20261216__._x_143122.json";
    QTest::newRow("a Windows device") << "NUL.1"
                                      << "20261216__NUL.1_143122.json";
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
    // A field that a spreadsheet would take for a formula starts with an apostrophe.
    QTest::newRow("formula serial")
        << k(RunKind::Full) << v(Verdict::Passed) << "=HYPERLINK(\"http://x\",\"y\")"
        << QStringList()
        << QByteArray("2026-12-16 14:31:22,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",测试所有,"
                      "通过,\r\n");
    QTest::newRow("formula test names")
        << k(RunKind::Full) << v(Verdict::Failed) << "+1+2" << QStringList{"-2+3", "x"}
        << QByteArray("2026-12-16 14:31:22,'+1+2,测试所有,不通过,'-2+3; x\r\n");
    QTest::newRow("@, tab and CR")
        << k(RunKind::Full) << v(Verdict::Failed) << "@SUM(1;2)" << QStringList{"\tA", "\rB"}
        << QByteArray("2026-12-16 14:31:22,'@SUM(1;2),测试所有,不通过,\"'\tA; \rB\"\r\n");
    QTest::newRow("formula signs inside are left alone")
        << k(RunKind::Full) << v(Verdict::Failed) << "SPK-1+2" << QStringList{"a=b", "c@d"}
        << QByteArray("2026-12-16 14:31:22,SPK-1+2,测试所有,不通过,a=b; c@d\r\n");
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
    // The record keeps the serial as it is.
    QCOMPARE(parsed(toJson(run)).value("unit").toObject().value("serial").toString(), serial);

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

// How a full disk shows: on Linux a write into a full file system fails with ENOSPC (tmpfs and
// local disks at the write; a network share may first say so at the sync or the close). Every
// one of those steps is checked before the old record is given up.
void RecordsTest::fullDiskKeepsTheRecordAndRetries() {
    SmallDisk disk;
    if (!disk.mounted())
        QSKIP(qPrintable(disk.why()));
    const QString folder = QDir(disk.path()).filePath("records");
    RecordWriter::Timing timing;
    timing.retryMs = 100;
    RecordWriter writer(timing);
    QSignalSpy failures(&writer, &RecordWriter::failed);

    RunRecord run = openRun();
    writer.save(1, folder, run);
    QVERIFY(writer.flush());
    const QString path = QDir(folder).filePath("20261216_SPK0_143122.json");
    const QByteArray before = contents(path);
    QVERIFY(!before.isEmpty());
    const QStringList filesBefore = entries(folder);

    const QString filler = disk.fill();
    // A grown record, then the final one: neither fits.
    run.tests.append(test(QStringLiteral("version"), TestOutcome::Passed,
                          numbered(QStringLiteral("b'line "), 0, 150)));
    writer.save(1, folder, run);
    QVERIFY(writer.flush());
    run.verdict = Verdict::Passed;
    run.end = run.start.addSecs(5);
    writer.save(1, folder, run);
    QVERIFY(writer.flush());

    QCOMPARE(contents(path), before);       // byte for byte
    QCOMPARE(entries(folder), filesBefore); // no temporary file left, no CSV
    QCOMPARE(failures.count(), 1);
    QVERIFY2(failures.at(0).at(1).toString().contains(QStringLiteral("No space left")),
             qPrintable(failures.at(0).at(1).toString()));

    // Once there is room, the kept record is written, and only then its summary line added.
    QVERIFY(QFile::remove(filler));
    QTRY_COMPARE(verdictIn(path), QStringLiteral("passed"));
    QCOMPARE(parsed(contents(path)).value("tests").toArray().size(), 1);
    QTRY_COMPARE(dailyCsv(folder, "2026-12-16").rows.size(), 2);
    QCOMPARE(failures.count(), 1);

    // A day's CSV on a full disk keeps its lines whole: the line waits beside it, and goes in
    // (after the one already there) as soon as there is room.
    const QString csvPath = QDir(folder).filePath("2026-12-16.csv");
    const QByteArray csvBefore = contents(csvPath);
    disk.fill();
    RunRecord second = openRun();
    second.serial = QStringLiteral("SPK1");
    second.verdict = Verdict::Failed;
    // Longer than the room left in the file's last page, which a full disk still has.
    second.tests = {test(QString(6000, QLatin1Char('x')), TestOutcome::Failed)};
    const DailyCsv::Outcome full = DailyCsv::add(csvPath, csvLine(second));
    QVERIFY(!full.added);
    QCOMPARE(contents(csvPath), csvBefore);
    QVERIFY(QFile::remove(filler));
    if (!full.kept) // not even the waiting file had room: the caller keeps the line
        QVERIFY(DailyCsv::add(csvPath, csvLine(second)).added);
    else
        QVERIFY(DailyCsv::add(csvPath, QByteArray()).added);
    const Csv csv = dailyCsv(folder, "2026-12-16");
    QVERIFY2(csv.ok, qPrintable(csv.error));
    QCOMPARE(csv.rows.size(), 3);
    QCOMPARE(csv.rows.at(2).value(1), QStringLiteral("SPK1"));
    QVERIFY(!QFile::exists(DailyCsv::pendingPath(csvPath)));
}

void RecordsTest::runUnderWayIsWrittenAtMostOnceASecond() {
    QTemporaryDir folder;
    const QString path = QDir(folder.path()).filePath("20261216_SPK0_143122.json");
    RunRecord run = openRun();
    RunRecord other = openRun();
    other.serial = QStringLiteral("SPK1");
    other.verdict = Verdict::Passed;
    {
        RecordWriter::Timing timing;
        timing.throttleMs = 60 * 1000;
        RecordWriter writer(timing);
        // The run's first snapshot is written at once.
        writer.save(1, folder.path(), run);
        QTRY_VERIFY(QFile::exists(path));
        // One after each test: held back while the throttle runs, newer ones replacing it...
        for (int i = 0; i < 50; ++i) {
            run.tests.append(test(QStringLiteral("t%1").arg(i), TestOutcome::Passed));
            writer.save(1, folder.path(), run);
        }
        // ... while a final record, handed over after them, is written at once.
        writer.save(2, folder.path(), other);
        QTRY_COMPARE(jsonFiles(folder.path()).size(), 2);
        QCOMPARE(parsed(contents(path)).value("tests").toArray().size(), 0);
    }
    // The writer ends: what was held back is written.
    QCOMPARE(parsed(contents(path)).value("tests").toArray().size(), 50);

    // With a short throttle the held-back snapshot follows on its own.
    RecordWriter::Timing timing;
    timing.throttleMs = 200;
    RecordWriter writer(timing);
    RunRecord next = openRun();
    next.serial = QStringLiteral("SPK2");
    writer.save(3, folder.path(), next);
    const QString nextPath = QDir(folder.path()).filePath("20261216_SPK2_143122.json");
    QTRY_VERIFY(QFile::exists(nextPath));
    next.tests.append(test(QStringLiteral("t"), TestOutcome::Passed));
    writer.save(3, folder.path(), next);
    QTRY_COMPARE(parsed(contents(nextPath)).value("tests").toArray().size(), 1);
}

// Two writers (two stations on one share) with runs of the same unit in the same second: each
// run claims a name of its own, and no record overwrites another.
void RecordsTest::twoWritersNeverTakeTheSameName() {
    QTemporaryDir folder;
    const int runs = 25;
    {
        RecordWriter a, b;
        for (int i = 0; i < runs; ++i) {
            for (RecordWriter* writer : {&a, &b}) {
                RunRecord run = openRun();
                run.station = QStringLiteral("%1-%2").arg(writer == &a ? "a" : "b").arg(i);
                run.verdict = Verdict::Passed;
                writer->save(quint64(i + 1), folder.path(), run);
            }
        }
        QVERIFY(a.flush());
        QVERIFY(b.flush());
    }
    QSet<QString> stations;
    for (const QString& name : jsonFiles(folder.path()))
        stations.insert(parsed(contents(QDir(folder.path()).filePath(name)))
                            .value("run")
                            .toObject()
                            .value("station")
                            .toString());
    QCOMPARE(jsonFiles(folder.path()).size(), 2 * runs);
    QCOMPARE(stations.size(), 2 * runs);
}

// A records folder that stops answering: the day's CSV is a pipe nobody reads, so adding the
// summary line blocks in the system the way a share that hangs does.
void RecordsTest::closingDoesNotWaitForAHungFolder() {
#if !defined(Q_OS_UNIX)
    QSKIP("a file that blocks its writer is made with a named pipe, on Unix");
#else
    QTemporaryDir folder;
    const QString csvPath = QDir(folder.path()).filePath("2026-12-16.csv");
    QCOMPARE(::mkfifo(QFile::encodeName(csvPath).constData(), 0600), 0);
    RunRecord run = openRun();
    run.verdict = Verdict::Passed;
    const QString path = QDir(folder.path()).filePath("20261216_SPK0_143122.json");

    QElapsedTimer closing;
    {
        auto writer = std::make_unique<RecordWriter>();
        writer->save(1, folder.path(), run);
        QTRY_VERIFY(QFile::exists(path)); // the record is on disk; its CSV line hangs
        QVERIFY(!writer->flush(200));
        closing.start();
    }
    const qint64 closedAfterMs = closing.elapsed();
    qInfo("closed after %lld ms with the folder hanging", closedAfterMs);
    QVERIFY2(closedAfterMs >= RecordWriter::Timing().closeWaitMs - 100 &&
                 closedAfterMs < RecordWriter::Timing().closeWaitMs + 5000,
             QByteArray::number(closedAfterMs));
    QCOMPARE(verdictIn(path), QStringLiteral("passed"));

    // The folder answers again: the abandoned thread ends its write on its own.
    const int reader = ::open(QFile::encodeName(csvPath).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    QByteArray received;
    QTRY_VERIFY([&] {
        char buffer[4096];
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0)
            received.append(buffer, int(n));
        return received.contains("SPK0");
    }());
    ::close(reader);
#endif
}

// What a tool that ended during its runs leaves: records still open, with their markers, and a
// final record whose summary line never came. The next start closes this station's and leaves
// another station's alone.
void RecordsTest::startClosesOrphanedRecords() {
    QTemporaryDir folder;
    const QString here = QSysInfo::machineHostName();
    RunRecord open = openRun();
    open.station = here;
    open.tests = finishedRun().tests;
    RunRecord otherStation = openRun();
    otherStation.serial = QStringLiteral("SPK9");
    otherStation.station = QStringLiteral("OTHER-PC");
    {
        RecordWriter writer;
        writer.save(1, folder.path(), open);
        writer.save(2, folder.path(), otherStation);
        QVERIFY(writer.flush());
    }
    const QString openPath = QDir(folder.path()).filePath("20261216_SPK0_143122.json");
    const QString otherPath = QDir(folder.path()).filePath("20261216_SPK9_143122.json");
    const QJsonObject left = parsed(contents(openPath));
    QCOMPARE(verdictIn(openPath), QStringLiteral("open"));
    QVERIFY(QFile::exists(OpenRuns::markerPath(openPath, here)));

    // A final record written, its summary line not: its marker still stands.
    RunRecord ended = openRun();
    ended.serial = QStringLiteral("SPK3");
    ended.verdict = Verdict::Passed;
    const QString endedPath = QDir(folder.path()).filePath(fileName(ended));
    QFile file(endedPath);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(toJson(ended));
    file.close();
    QFile marker(OpenRuns::markerPath(endedPath, here));
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();

    for (int start = 0; start < 2; ++start) { // a second start finds nothing more to do
        RecordWriter writer;
        QSignalSpy failures(&writer, &RecordWriter::failed);
        writer.repairOrphans(folder.path());
        // Waited for by the markers, which go once their records are closed, not by reading the
        // record over and over: on Windows a read at the wrong moment holds back its replace.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(OpenRuns::markerPath(openPath, here)), 90000);
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(marker.fileName()), 90000);
        QCOMPARE(verdictIn(openPath), QStringLiteral("aborted"));
        QCOMPARE(failures.count(), 0);
    }

    const QJsonObject closed = parsed(contents(openPath));
    const QJsonObject run = closed.value("run").toObject();
    QVERIFY(!run.value("end").toString().isEmpty());
    const QJsonArray notices = run.value("notices").toArray();
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices.at(0)["text"].toString(), OpenRuns::endedDuringRunNotice());
    QCOMPARE(notices.at(0)["failure"].toBool(), true);
    // Everything else as the tool left it.
    QCOMPARE(closed.value("tests"), left.value("tests"));
    QCOMPARE(closed.value("unit"), left.value("unit"));
    QCOMPARE(run.value("start"), left.value("run").toObject().value("start"));

    QCOMPARE(verdictIn(otherPath), QStringLiteral("open"));
    const Csv csv = dailyCsv(folder.path(), "2026-12-16");
    QVERIFY2(csv.ok, qPrintable(csv.error));
    QCOMPARE(csv.rows,
             QList<QStringList>({header,
                                 {"2026-12-16 14:31:22", "SPK0", "测试所有", "中止", "wifi"},
                                 {"2026-12-16 14:31:22", "SPK3", "测试所有", "通过", ""}}));
}

// The day's CSV unusable until the window closed (Excel held it): the line is kept and goes in
// at the next start.
void RecordsTest::csvLinesWaitForTheNextStart() {
    QTemporaryDir folder;
    const QString csvPath = QDir(folder.path()).filePath("2026-12-16.csv");
    QVERIFY(QDir(csvPath).mkpath(".")); // held: it cannot be opened as a file
    RunRecord run = openRun();
    run.verdict = Verdict::Failed;
    run.tests = finishedRun().tests;
    {
        RecordWriter writer;
        QSignalSpy failures(&writer, &RecordWriter::failed);
        writer.save(1, folder.path(), run);
        QVERIFY(writer.flush());
        QCOMPARE(failures.count(), 1);
    }
    QCOMPARE(jsonFiles(folder.path()).size(), 1);
    QVERIFY(QFile::exists(DailyCsv::pendingPath(csvPath)));

    QVERIFY(QDir(csvPath).removeRecursively());
    RecordWriter writer;
    writer.repairOrphans(folder.path());
    QTRY_VERIFY(!QFile::exists(DailyCsv::pendingPath(csvPath)));
    const Csv csv = dailyCsv(folder.path(), "2026-12-16");
    QVERIFY2(csv.ok, qPrintable(csv.error));
    QCOMPARE(csv.rows,
             QList<QStringList>(
                 {header, {"2026-12-16 14:31:22", "SPK0", "测试所有", "不通过", "wifi"}}));
}

// The station's status as the heartbeat file carries it: the unit only while busy, the test only
// while one runs, the last run once there was one, every text bounded, and the file's name safe.
void RecordsTest::stationStatus() {
    Records::StationStatus status;
    status.name = QStringLiteral("ST1");
    status.line = QStringLiteral("L3");
    status.computer = QStringLiteral("PC7");
    status.toolVersion = QStringLiteral("0.2.2");
    status.toolCommit = QStringLiteral("abc");
    status.planSha256 = QStringLiteral("ff00");
    status.serial = QStringLiteral("SPK0"); // left over: idle shows no unit
    status.testName = QStringLiteral("Wifi");
    const QJsonObject idle{{"format", "orvane-station-status"},
                           {"version", 1},
                           {"station", QJsonObject{{"name", "ST1"}, {"line", "L3"}}},
                           {"computer", "PC7"},
                           {"tool", QJsonObject{{"version", "0.2.2"}, {"commit", "abc"}}},
                           {"plan", QJsonObject{{"sha256", "ff00"}}},
                           {"state", "idle"},
                           {"unit", QJsonValue()},
                           {"test", QJsonValue()},
                           {"lastRun", QJsonValue()}};
    QCOMPARE(Records::toJson(status), idle);

    status.state = Records::StationStatus::State::Running;
    status.testPosition = 3;
    QJsonObject running = idle;
    running["state"] = "running";
    running["unit"] = QJsonObject{{"serial", "SPK0"}};
    running["test"] = QJsonObject{{"name", "Wifi"}, {"position", 3}};
    QCOMPARE(Records::toJson(status), running);
    status.testName.clear(); // between tests
    running["test"] = QJsonValue();
    QCOMPARE(Records::toJson(status), running);
    status.state = Records::StationStatus::State::Resetting;
    running["state"] = "resetting";
    QCOMPARE(Records::toJson(status), running);

    status.state = Records::StationStatus::State::Idle;
    status.lastVerdict = Records::Verdict::ManualPending;
    status.lastEnd =
        QDateTime(QDate(2026, 12, 16), QTime(8, 0, 1, 234), Qt::OffsetFromUTC, 8 * 3600);
    QCOMPARE(
        Records::toJson(status).value("lastRun").toObject(),
        QJsonObject({{"verdict", "manual-pending"}, {"end", "2026-12-16T08:00:01.234+08:00"}}));

    // Whatever adb lists as the serial, the file stays small and compact.
    status.state = Records::StationStatus::State::Running;
    status.serial = QString(100000, QLatin1Char('x'));
    const QByteArray bytes = Records::heartbeatBytes(
        Records::toJson(status), 4,
        QDateTime(QDate(2026, 12, 16), QTime(8, 0, 5), Qt::OffsetFromUTC, -5 * 3600));
    QVERIFY(bytes.size() < 2048);
    QVERIFY(!bytes.contains('\n'));
    const QJsonObject beat = QJsonDocument::fromJson(bytes).object();
    QCOMPARE(beat.value("unit")["serial"].toString(), QString(256, QLatin1Char('x')));
    status.serial = QString(200, QChar(0x6D4B)); // three bytes each
    QCOMPARE(Records::toJson(status).value("unit")["serial"].toString(),
             QString(85, QChar(0x6D4B)));
    QCOMPARE(beat.value("recordsWaiting").toInt(), 4);
    QCOMPARE(beat.value("written").toString(), QStringLiteral("2026-12-16T08:00:05.000-05:00"));

    for (const auto& named :
         {std::make_pair("ST1", "ST1"), std::make_pair("LINE3 ST/7", "LINE3_ST_7"),
          std::make_pair(".hidden", "_hidden"), std::make_pair("CON", "_CON")})
        QCOMPARE(Records::heartbeatFileName(QJsonObject{
                     {"station", QJsonObject{{"name", QString::fromUtf8(named.first)}}}}),
                 QString::fromUtf8(named.second) + ".status.json");
}

QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
