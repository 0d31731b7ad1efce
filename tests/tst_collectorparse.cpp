// The collector's reading of a record file, without a database: what it accepts, what it refuses
// and why, and the ids of records that carry none.

#include "collector/recordparse.h"
#include "samplerecords.h"

#include <QTest>
#include <optional>

Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<qint64>)

using namespace Collector;

class TestCollectorParse : public QObject {
    Q_OBJECT

private slots:
    void acceptsVersion2() {
        const QUuid id = QUuid::createUuid();
        const QByteArray bytes = SampleRecords::record(
            id, QStringLiteral("SPK1"), QStringLiteral("failed"),
            QStringLiteral("2026-12-16T23:59:58.000+08:00"),
            {{QStringLiteral("wifi"), QStringLiteral("failed"), QStringLiteral("ng-line")}},
            QStringLiteral("ST3"), QStringLiteral("L2"));
        ParsedRecord record;
        QString why;
        QVERIFY2(parseRecord(bytes, &record, &why), qPrintable(why));
        QCOMPARE(record.runId, id);
        QVERIFY(!record.idFromContent);
        QCOMPARE(record.station, QStringLiteral("ST3"));
        QCOMPARE(record.line, QStringLiteral("L2"));
        QCOMPARE(record.computer, QStringLiteral("PC-ST3"));
        // The day is the station's, not the collector's or UTC's.
        QCOMPARE(record.day, QStringLiteral("2026-12-16"));
        QCOMPARE(record.recordJson, bytes);
        // The rows of its tests and notices, as the record has them; nulls stay empty.
        QCOMPARE(record.tests.size(), size_t(1));
        const TestRow& test = record.tests[0];
        QCOMPARE(test.row, std::optional<int>(0));
        QCOMPARE(test.name, QStringLiteral("wifi"));
        QCOMPARE(test.mode, QStringLiteral("自动测试"));
        QCOMPARE(test.command, QStringLiteral("fa wifi"));
        QCOMPARE(test.judgeMethod, QStringLiteral("关键字[NG]"));
        QCOMPARE(test.outcome, QStringLiteral("failed"));
        QCOMPARE(test.reason, QStringLiteral("ng-line"));
        QVERIFY(test.operatorJudgement.isEmpty());
        QCOMPARE(test.start, record.start);
        QCOMPARE(test.end, record.start);
        QCOMPARE(test.durationMs, std::optional<qint64>(0));
        QCOMPARE(test.failingLine, QStringLiteral("b'[NG]'"));
        QCOMPARE(test.lineCount, std::optional<qint64>(2));
        QCOMPARE(record.notices.size(), size_t(1));
        QCOMPARE(record.notices[0].time, record.start);
        QCOMPARE(record.notices[0].text, QStringLiteral("开始测试"));
        QVERIFY(!record.notices[0].failure);
    }

    // A test's numbers: whole ones as they are, a duration's or count's fraction rounded, and
    // anything but a number none.
    void readsTestNumbers_data() {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<std::optional<int>>("row");
        QTest::addColumn<std::optional<qint64>>("durationMs");
        QTest::newRow("as written")
            << QByteArray() << QByteArray() << std::optional<int>(0) << std::optional<qint64>(0);
        QTest::newRow("a row as a text") << QByteArray("\"row\": 0") << QByteArray("\"row\": \"0\"")
                                         << std::optional<int>() << std::optional<qint64>(0);
        QTest::newRow("a null row") << QByteArray("\"row\": 0") << QByteArray("\"row\": null")
                                    << std::optional<int>() << std::optional<qint64>(0);
        QTest::newRow("a fraction of a millisecond")
            << QByteArray("\"durationMs\": 0") << QByteArray("\"durationMs\": 1500.5")
            << std::optional<int>(0) << std::optional<qint64>(1501);
        QTest::newRow("a long duration")
            << QByteArray("\"durationMs\": 0") << QByteArray("\"durationMs\": 86400000000")
            << std::optional<int>(0) << std::optional<qint64>(86400000000);
    }
    void readsTestNumbers() {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(std::optional<int>, row);
        QFETCH(std::optional<qint64>, durationMs);
        QByteArray bytes = SampleRecords::record(
            QUuid::createUuid(), QStringLiteral("SPK1"), QStringLiteral("passed"),
            QStringLiteral("2026-12-16T10:00:00.000+08:00"), {{"version"}});
        if (!from.isEmpty()) {
            QVERIFY(bytes.contains(from));
            bytes.replace(from, to);
        }
        ParsedRecord record;
        QString why;
        QVERIFY2(parseRecord(bytes, &record, &why), qPrintable(why));
        QCOMPARE(record.tests[0].row, row);
        QCOMPARE(record.tests[0].durationMs, durationMs);
    }

    // A version 1 record has no runId: its id comes from its bytes, the same every time.
    void version1GetsAnIdFromItsContent() {
        QByteArray v1 = R"({"format": "orvane-test-record", "version": 1,
            "unit": {"serial": "SPK0", "state": "device"},
            "run": {"kind": "full", "station": "PC7", "toolVersion": "0.2.2",
                    "start": "2026-12-16T07:05:44.296+00:00", "end": null,
                    "verdict": "aborted", "notices": []},
            "tests": [{"row": 0, "name": "version", "outcome": "not-run", "start": null,
                       "end": null}]})";
        ParsedRecord first, again, other;
        QString why;
        QVERIFY2(parseRecord(v1, &first, &why), qPrintable(why));
        QVERIFY(parseRecord(v1, &again, &why));
        QVERIFY(parseRecord(QByteArray(v1).replace("SPK0", "SPK9"), &other, &why));
        QVERIFY(first.idFromContent);
        QCOMPARE(first.runId, again.runId);
        QVERIFY(first.runId != other.runId);
        QCOMPARE(first.station, QStringLiteral("PC7"));
        QVERIFY(first.line.isEmpty());
        QVERIFY(first.end.isEmpty());
    }

    // The forms of a time the records may carry.
    void acceptsTimes_data() {
        QTest::addColumn<QString>("start");
        QTest::newRow("offset") << "2026-12-16T10:00:00.000+08:00";
        QTest::newRow("west of UTC") << "2026-12-16T10:00:00.5-05:30";
        QTest::newRow("UTC") << "2026-12-16T02:00:00Z";
        QTest::newRow("local") << "2026-12-16T10:00:00";
        QTest::newRow("leap day") << "2028-02-29T23:59:59.999+08:00";
    }
    void acceptsTimes() {
        QFETCH(QString, start);
        const QByteArray bytes =
            SampleRecords::record(QUuid::createUuid(), QStringLiteral("SPK1"),
                                  QStringLiteral("passed"), start, {{QStringLiteral("version")}});
        ParsedRecord record;
        QString why;
        QVERIFY2(parseRecord(bytes, &record, &why), qPrintable(why));
        QCOMPARE(record.start, start);
        QCOMPARE(record.day, start.left(10));
    }

    void refuses_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        const QByteArray good = SampleRecords::record(
            QUuid(QStringLiteral("11111111-2222-3333-4444-555555555555")), QStringLiteral("SPK1"),
            QStringLiteral("passed"), QStringLiteral("2026-12-16T10:00:00.000+08:00"),
            {{QStringLiteral("version")}});
        QTest::newRow("truncated") << good.left(good.size() / 2) << "not JSON";
        QTest::newRow("not an object") << QByteArray("[1, 2]") << "not a JSON object";
        QTest::newRow("other format")
            << QByteArray(good).replace("orvane-test-record", "other") << "unknown format";
        QTest::newRow("version 99") << QByteArray(good).replace("\"version\": 2", "\"version\": 99")
                                    << "unknown version 99";
        QTest::newRow("no serial")
            << QByteArray(good).replace("\"serial\"", "\"serialx\"") << "unit.serial";
        QTest::newRow("no runId") << QByteArray(good).replace("\"runId\"", "\"runid\"")
                                  << "missing key runId";
        QTest::newRow("runId no UUID")
            << QByteArray(good).replace("11111111-2222-3333-4444-555555555555", "not-a-uuid")
            << "runId is not a UUID";
        QTest::newRow("no station")
            << QByteArray(good).replace("\"station\": {", "\"site\": {") << "station";
        QTest::newRow("bad start")
            << QByteArray(good).replace("2026-12-16T10:00:00.000+08:00", "yesterday")
            << "run.start is not a time";
        QTest::newRow("start without offset minutes")
            << QByteArray(good).replace("2026-12-16T10:00:00.000+08:00", "2026-12-16T10:00:00+08")
            << "run.start is not a time";
        QTest::newRow("start on no day")
            << QByteArray(good).replace("2026-12-16T10:00:00.000+08:00",
                                        "2026-02-30T10:00:00.000+08:00")
            << "run.start is not a time";
        QTest::newRow("test without name")
            << QByteArray(good).replace("\"name\": \"version\"", "\"title\": \"version\"")
            << "tests[0].name";
        QTest::newRow("row with a fraction")
            << QByteArray(good).replace("\"row\": 0", "\"row\": 0.5")
            << "tests[0].row is not a whole number";
        QTest::newRow("row beyond an integer")
            << QByteArray(good).replace("\"row\": 0", "\"row\": 3000000000")
            << "tests[0].row is not a whole number";
        QTest::newRow("duration beyond a bigint")
            << QByteArray(good).replace("\"durationMs\": 0", "\"durationMs\": 1e30")
            << "tests[0].durationMs is not a whole number";
        QTest::newRow("still open")
            << QByteArray(good).replace("\"verdict\": \"passed\"", "\"verdict\": \"open\"")
            << "still open";
    }
    void refuses() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        ParsedRecord record;
        QString why;
        QVERIFY(!parseRecord(bytes, &record, &why));
        QVERIFY2(why.contains(reason), qPrintable(why));
    }
};

QTEST_GUILESS_MAIN(TestCollectorParse)
#include "tst_collectorparse.moc"
