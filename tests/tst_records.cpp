// The test records: a run's JSON document, its file name and the daily CSV's summary line (this
// test links runs/ and what lies below it, nothing more).

#include "runs/runrecord.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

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
};

void RecordsTest::jsonOfARun() {
    const QJsonObject root = parsed(toJson(finishedRun()));
    QCOMPARE(root.value("format").toString(), QStringLiteral("orvane-test-record"));
    QCOMPARE(root.value("version").toInt(), 1);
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
    QTest::newRow("no test: no line")
        << k(RunKind::Selected) << v(Verdict::NoTest) << "SPK0" << QStringList() << QByteArray();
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

QTEST_GUILESS_MAIN(RecordsTest)
#include "tst_records.moc"
