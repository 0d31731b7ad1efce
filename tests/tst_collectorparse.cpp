// The collector's reading of a record file, without a database: what it accepts, what it refuses
// and why, and the ids of records that carry none.

#include "collector/recordparse.h"
#include "samplerecords.h"

#include <QCryptographicHash>
#include <QTest>
#include <optional>

// Feeds JSON records, as bytes, to parseRecord() and checks either the fields it fills in or the
// reason it gives for refusing. Table rows mostly start from one record that loads and change a
// piece of its text, so that a row differs from a loading record in the point it tests. A slot
// ending in _data fills the table, and Qt Test then runs the slot of the same name once for each
// row. The server's date is passed in as a constant, which keeps the date limits the same on any
// day. The optional types are declared as metatypes because the tables use them as columns.
Q_DECLARE_METATYPE(std::optional<int>)
Q_DECLARE_METATYPE(std::optional<qint64>)

using namespace Collector;

namespace {

// The server's date in these tests: records of 2026-12 are of today, wherever the tests run.
const QDate kToday(2026, 12, 17);

// The record the tables change: two tests, the second failed.
QByteArray goodRecord() {
    // The run id is fixed rather than random so that a row can find it in the text and replace it.
    // The wifi test spells out its outcome and reason, while the version test leaves both to the
    // sample's defaults, "passed" and null. That difference lets a row reach one test alone:
    // "ng-line" stands only in tests[1].
    return SampleRecords::record(
        QUuid(QStringLiteral("11111111-2222-3333-4444-555555555555")), QStringLiteral("SPK1"),
        QStringLiteral("failed"), QStringLiteral("2026-12-16T10:00:00.000+08:00"),
        {{QStringLiteral("version")},
         {QStringLiteral("wifi"), QStringLiteral("failed"), QStringLiteral("ng-line")}});
}

// Written out by hand because this older layout has no runId and no station object: the computer's
// name stands directly in run.station. Its single test also leaves out keys such as mode and
// reason, so loading it shows that a test may lack them.
QByteArray version1Record() {
    return R"({"format": "orvane-test-record", "version": 1,
        "unit": {"serial": "SPK0", "state": "device"},
        "run": {"kind": "full", "station": "PC7", "toolVersion": "0.2.2",
                "start": "2026-12-16T07:05:44.296+00:00", "end": null,
                "verdict": "aborted", "notices": []},
        "tests": [{"row": 0, "name": "version", "outcome": "not-run", "start": null,
                   "end": null}]})";
}

// `bytes` with every `from` replaced by `to`; null when `from` is not in it, so that a row whose
// change misses the record fails instead of testing the record unchanged.
QByteArray changed(QByteArray bytes, const QByteArray& from, const QByteArray& to) {
    // Every occurrence is replaced, so `from` must carry enough context, such as its key or its
    // quotes, to hit only what is meant. Calls can be chained: a null result contains no non-empty
    // `from`, so one missed change makes the whole chain null.
    return bytes.contains(from) ? bytes.replace(from, to) : QByteArray();
}

// Adds the quotes only and escapes nothing, so the text must hold no quote, backslash or control
// character.
QByteArray quoted(const QByteArray& text) {
    return '"' + text + '"';
}

// A text of `size` bytes of UTF-8, mostly of three-byte characters: a limit in bytes is not one
// in characters.
QByteArray utf8Text(int size) {
    // The character takes three bytes in UTF-8 and the remainder is filled with 'x'. For 256 that
    // is 85 characters (255 bytes) and one 'x', 86 characters in all; for 513 it is 171 characters
    // and no 'x'.
    return QString(size / 3, QChar(0x5E8F)).toUtf8() + QByteArray(size % 3, 'x');
}

// Nested `depth` arrays deep around `inner`.
QByteArray nested(int depth, const QByteArray& inner) {
    // With depth 2 and inner {"a": 1} this gives [[{"a": 1}]].
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

// Keys k0 to k19 and `more`, for an object: more keys than are compared pair by pair.
QByteArray manyKeys(const QByteArray& more) {
    // Each member ends in a comma and a space, and `more` must too, because callers put the result
    // in front of the keys an object already has.
    QByteArray members;
    for (int k = 0; k < 20; ++k)
        members += "\"k" + QByteArray::number(k) + "\": 0, ";
    return members + more;
}

} // namespace

// The slots share no state: each builds its own record and result, so any of them can be run alone
// or in another order.
class TestCollectorParse : public QObject {
    Q_OBJECT

private slots:
    void acceptsVersion2() {
        const QUuid id = QUuid::createUuid();
        // The sample is given its own station and line here, so that the checks below can't pass
        // on its defaults. The computer's name follows from the station's: ST3 gives PC-ST3.
        const QByteArray bytes = SampleRecords::record(
            id, QStringLiteral("SPK1"), QStringLiteral("failed"),
            QStringLiteral("2026-12-16T23:59:58.000+08:00"),
            {{QStringLiteral("wifi"), QStringLiteral("failed"), QStringLiteral("ng-line")}},
            QStringLiteral("ST3"), QStringLiteral("L2"));
        ParsedRecord record;
        QString why;
        QVERIFY2(parseRecord(bytes, &record, &why, kToday), qPrintable(why));
        QCOMPARE(record.runId, id);
        QVERIFY(!record.idFromContent);
        QCOMPARE(record.station, QStringLiteral("ST3"));
        QCOMPARE(record.line, QStringLiteral("L2"));
        QCOMPARE(record.computer, QStringLiteral("PC-ST3"));
        // The day is the station's, not the collector's or UTC's.
        QCOMPARE(record.day, QStringLiteral("2026-12-16"));
        // The record is kept byte for byte, not written anew from the parsed JSON, and the hash is
        // taken over those same bytes. Spacing and key order therefore count.
        QCOMPARE(record.recordJson, bytes);
        QCOMPARE(record.sha256, QCryptographicHash::hash(bytes, QCryptographicHash::Sha256));
        // The raw digest of 32 bytes, not its 64 hexadecimal digits.
        QCOMPARE(record.sha256.size(), 32);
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
        // The sample writes one and the same time for the run, its tests and its notices, which is
        // also why the duration is 0.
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

    // A test's numbers: whole ones as they are, a duration's or count's fraction rounded, null
    // none.
    void readsTestNumbers_data() {
        // A value's type must be exactly its column's, so the rows wrap texts in QByteArray and
        // numbers in std::optional. A bare literal would arrive as a QString and a bare 0 as an
        // int, and Qt Test stops on such a mismatch.
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<std::optional<int>>("row");
        QTest::addColumn<std::optional<qint64>>("durationMs");
        // An empty `from` marks the row that leaves the record as it is.
        QTest::newRow("as written")
            << QByteArray() << QByteArray() << std::optional<int>(0) << std::optional<qint64>(0);
        // None must stay apart from 0: a parser that turned null into 0 would give this test the
        // number of a real first row.
        QTest::newRow("a null row") << QByteArray("\"row\": 0") << QByteArray("\"row\": null")
                                    << std::optional<int>() << std::optional<qint64>(0);
        // A half is rounded up: 1500.5 becomes 1501, where cutting off the fraction would give
        // 1500.
        QTest::newRow("a fraction of a millisecond")
            << QByteArray("\"durationMs\": 0") << QByteArray("\"durationMs\": 1500.5")
            << std::optional<int>(0) << std::optional<qint64>(1501);
        // 86400000000 ms are 1000 days, far beyond the 2147483647 a 32-bit integer holds, so this
        // fails if the value passes through an int on its way.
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
            // If the text were not found, the record would go in unchanged and the row would no
            // longer test its own change.
            QVERIFY(bytes.contains(from));
            bytes.replace(from, to);
        }
        ParsedRecord record;
        QString why;
        QVERIFY2(parseRecord(bytes, &record, &why, kToday), qPrintable(why));
        QCOMPARE(record.tests[0].row, row);
        QCOMPARE(record.tests[0].durationMs, durationMs);
    }

    // A version 1 record has no runId: its id comes from its bytes, the same every time.
    void version1GetsAnIdFromItsContent() {
        const QByteArray v1 = version1Record();
        ParsedRecord first, again, other;
        QString why;
        QVERIFY2(parseRecord(v1, &first, &why, kToday), qPrintable(why));
        QVERIFY(parseRecord(v1, &again, &why, kToday));
        // The copy is needed because replace() works in place and v1 is const. One byte of the
        // serial differs, which must be enough for another id.
        QVERIFY(parseRecord(QByteArray(v1).replace("SPK0", "SPK9"), &other, &why, kToday));
        QVERIFY(first.idFromContent);
        QCOMPARE(first.runId, again.runId);
        QVERIFY(first.runId != other.runId);
        QCOMPARE(first.station, QStringLiteral("PC7"));
        QVERIFY(first.line.isEmpty());
        // The record's end is null, which is read as an empty text and is no reason to refuse an
        // aborted run.
        QVERIFY(first.end.isEmpty());
    }

    // The forms of a time the records may carry.
    void acceptsTimes_data() {
        QTest::addColumn<QString>("start");
        QTest::newRow("offset") << "2026-12-16T10:00:00.000+08:00";
        // Covers a negative offset, an offset that is not a whole hour and a fraction of a single
        // digit, all in one time.
        QTest::newRow("west of UTC") << "2026-12-16T10:00:00.5-05:30";
        QTest::newRow("UTC") << "2026-12-16T02:00:00Z";
        // 2024 is a leap year, so this day exists; refuses_data() has 2026-02-30, which does not.
        QTest::newRow("leap day") << "2024-02-29T23:59:59.999+08:00";
    }
    void acceptsTimes() {
        QFETCH(QString, start);
        const QByteArray bytes =
            SampleRecords::record(QUuid::createUuid(), QStringLiteral("SPK1"),
                                  QStringLiteral("passed"), start, {{QStringLiteral("version")}});
        ParsedRecord record;
        QString why;
        QVERIFY2(parseRecord(bytes, &record, &why, kToday), qPrintable(why));
        // The time is kept as written, neither converted to UTC nor given a uniform number of
        // decimals. Its first ten characters, such as 2026-12-16, are the day in the station's own
        // offset.
        QCOMPARE(record.start, start);
        QCOMPARE(record.day, start.left(10));
    }

    // Records that keep to the rules by a hair, or use what the format leaves free.
    void accepts_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray good = goodRecord();
        // The quotes are part of the searched text so that only a whole value matches. In the
        // station's row below, "ST1" with its quotes does not match inside "PC-ST1", which has a
        // limit and a row of its own.
        QTest::newRow("serial of 256 bytes")
            << changed(good, "\"SPK1\"", quoted(utf8Text(kMaxKeyTextBytes)));
        QTest::newRow("station of 256 bytes")
            << changed(good, "\"ST1\"", quoted(utf8Text(kMaxKeyTextBytes)));
        QTest::newRow("line of 256 bytes")
            << changed(good, "\"L1\"", quoted(utf8Text(kMaxKeyTextBytes)));
        QTest::newRow("computer of 256 bytes")
            << changed(good, "\"PC-ST1\"", quoted(utf8Text(kMaxKeyTextBytes)));
        QTest::newRow("test name of 512 bytes")
            << changed(good, "\"wifi\"", quoted(utf8Text(kMaxTestNameBytes)));
        // In UTC this is 1999-12-31T10:00, before the first day allowed. It loads because the day
        // is taken as written, 2000-01-01.
        QTest::newRow("first day")
            << changed(good, "2026-12-16T10:00:00.000+08:00", "2000-01-01T00:00:00.000+14:00");
        // The station's day, far west: a year after the server's date, not in UTC.
        QTest::newRow("a year ahead")
            << changed(good, "2026-12-16T10:00:00.000+08:00", "2027-12-17T23:59:59.999-12:00");
        // Four changes in one record: the unit's state, the station's line, a notice's failure and
        // the mode may each be null.
        QTest::newRow("nulls") << changed(
            changed(changed(changed(good, "\"device\"", "null"), "\"L1\"", "null"),
                    "\"failure\": false", "\"failure\": null"),
            "\"mode\": \"自动测试\"", "\"mode\": null");
        // The comma goes with the key, or the JSON would be broken. A line that is absent must
        // load just like one that is null.
        QTest::newRow("no line") << changed(good, "\"line\": \"L1\",", "");
        // Keys alike in length and in their first, middle and last bytes.
        QTest::newRow("keys alike")
            << changed(good, "\"unit\": {", "\"unit\": {\"aXcd\": 1, \"aYcd\": 2, ");
        // With 22 keys put in front of the unit's own, this takes the other way of finding
        // duplicates, which must not confuse similar keys either.
        QTest::newRow("keys alike among many")
            << changed(good, "\"unit\": {", "\"unit\": {" + manyKeys("\"aXcd\": 1, \"aYcd\": 2, "));
        // Code that called itself once for each level could run out of stack at 100000 levels.
        // Depth alone is no reason to refuse a record.
        QTest::newRow("deeply nested") << changed(
            good, "\"unit\": {", "\"unit\": {\"deep\": " + nested(100000, "{\"a\": 1}") + ", ");
    }
    void accepts() {
        QFETCH(QByteArray, bytes);
        // parseRecord() would refuse a null record too, but its message would hide that the row
        // itself no longer fits the sample.
        QVERIFY2(!bytes.isNull(), "the row's change misses the record");
        ParsedRecord record;
        QString why;
        QVERIFY2(parseRecord(bytes, &record, &why, kToday), qPrintable(why));
    }

    // Each value of each enumerated field loads, as the record has it.
    void acceptsEveryEnumeratedValue_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        // The rows come from the parser's own enumerations, so a value added there is tested
        // without a change here.
        for (const Enumeration& enumeration : enumerations())
            for (const QString& value : enumeration.values)
                QTest::addRow("%s %s", enumeration.field, qPrintable(value))
                    << QString::fromLatin1(enumeration.field) << value;
    }
    void acceptsEveryEnumeratedValue() {
        QFETCH(QString, field);
        QFETCH(QString, value);
        // Where the good record has each field (a test's: in its first test).
        const QHash<QString, QByteArray> key{
            {"run.kind", "\"kind\": "},
            {"run.verdict", "\"verdict\": "},
            {"tests[].outcome", "\"outcome\": "},
            {"tests[].reason", "\"reason\": "},
            {"tests[].operatorJudgement", "\"operatorJudgement\": "},
        };
        const QHash<QString, QByteArray> written{
            {"run.kind", "\"full\""},
            {"run.verdict", "\"failed\""},
            {"tests[].outcome", "\"passed\""},
            {"tests[].reason", "null"},
            {"tests[].operatorJudgement", "null"},
        };
        // A field added to the enumerations stops here until it is entered in the tables of this
        // slot. Without this check the lookups below would quietly give empty texts.
        QVERIFY2(key.contains(field), "a field this test does not know");
        // Key and old value are searched together, since a value alone may stand in several
        // fields. For run.kind and the value selected, "kind": "full" becomes "kind": "selected".
        const QByteArray bytes =
            changed(goodRecord(), key[field] + written[field], key[field] + quoted(value.toUtf8()));
        QVERIFY(!bytes.isNull());
        ParsedRecord record;
        QString why;
        QVERIFY2(parseRecord(bytes, &record, &why, kToday), qPrintable(why));
        // Shows that each value ends up in its own member, not merely that the record loads. The
        // test fields are read from tests[0], which the changes above reach.
        const QHash<QString, QString> read{
            {"run.kind", record.kind},
            {"run.verdict", record.verdict},
            {"tests[].outcome", record.tests[0].outcome},
            {"tests[].reason", record.tests[0].reason},
            {"tests[].operatorJudgement", record.tests[0].operatorJudgement},
        };
        QCOMPARE(read[field], value);
    }

    // Some rows call replace() directly instead of changed(). If such a text were not found, the
    // good record would stay as it is and load, and refuses() would fail, so a missed change shows
    // there as well.
    void refuses_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        const QByteArray good = goodRecord();
        // The reasons are plain literals, which Qt Test turns into QString for this column; each
        // is only a piece of the message expected.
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
        // The brace limits the change to the station object. The key station also stands in run,
        // with the computer's name as a plain string.
        QTest::newRow("no station")
            << QByteArray(good).replace("\"station\": {", "\"site\": {") << "station";
        // This changes the time wherever it occurs, in the tests and notices too, and still
        // expects run.start to be named.
        QTest::newRow("bad start")
            << QByteArray(good).replace("2026-12-16T10:00:00.000+08:00", "yesterday")
            << "run.start is not a time";
        QTest::newRow("start without offset minutes")
            << QByteArray(good).replace("2026-12-16T10:00:00.000+08:00", "2026-12-16T10:00:00+08")
            << "run.start is not a time";
        // A time without its offset would be read in the database session's zone: every station
        // has written the run's and its tests' times with theirs. The run's keys are indented by
        // 8 spaces, the tests' by 12.
        const auto withoutOffset = [&](const char* key, int indent) {
            // The line break ties the match to the exact indent. Without it, 8 spaces would also
            // match the last 8 of the tests' 12, and the rows for the run would change the tests'
            // times as well.
            const QByteArray field = '\n' + QByteArray(indent, ' ') + '"' + key + "\": \"";
            // The new day, 2026-12-18, is well within the year allowed after the server's date, so
            // the lacking offset is the only thing wrong with the time.
            return changed(good, field + "2026-12-16T10:00:00.000+08:00",
                           field + "2026-12-18T10:00:00.000");
        };
        QTest::newRow("start without offset")
            << withoutOffset("start", 8)
            << "run.start is not a time with its offset: \"2026-12-18T10:00:00.000\"";
        QTest::newRow("end without offset")
            << withoutOffset("end", 8) << "run.end is not a time with its offset";
        QTest::newRow("a test's start without offset")
            << withoutOffset("start", 12) << "tests[0].start is not a time with its offset";
        QTest::newRow("a test's end without offset")
            << withoutOffset("end", 12) << "tests[0].end is not a time with its offset";
        QTest::newRow("start on no day")
            << QByteArray(good).replace("2026-12-16T10:00:00.000+08:00",
                                        "2026-02-30T10:00:00.000+08:00")
            << "run.start is not a time";
        QTest::newRow("test without name")
            << QByteArray(good).replace("\"name\": \"version\"", "\"title\": \"version\"")
            << "tests[0].name";
        // Unlike a duration, a row number is never rounded: 0.5 is refused here, while a duration
        // of 1500.5 loads as 1501.
        QTest::newRow("row with a fraction")
            << QByteArray(good).replace("\"row\": 0", "\"row\": 0.5")
            << "tests[0].row is not a whole number";
        // Whole, but above 2147483647, the largest value of the 32-bit int that holds a row.
        QTest::newRow("row beyond an integer")
            << QByteArray(good).replace("\"row\": 0", "\"row\": 3000000000")
            << "tests[0].row is not a whole number";
        // 1e30 is a whole number too, but the largest qint64 is about 9.2e18. The message is the
        // same as for a fraction.
        QTest::newRow("duration beyond a bigint")
            << QByteArray(good).replace("\"durationMs\": 0", "\"durationMs\": 1e30")
            << "tests[0].durationMs is not a whole number";
        // "open" is not among the verdicts listed in the enumeration's message either, yet it gets
        // a reason of its own, which tells an unfinished run from a wrong value.
        QTest::newRow("still open")
            << changed(good, "\"verdict\": \"failed\"", "\"verdict\": \"open\"") << "still open";

        // Types: null or absent for none, else the type the field has.
        QTest::newRow("state a number")
            << changed(good, "\"device\"", "7") << "unit.state is not a string or null: 7";
        QTest::newRow("line a list") << changed(good, "\"L1\"", "[\"L1\"]")
                                     << "station.line is not a string or null: [\"L1\"]";
        QTest::newRow("v1 tool version a number") << changed(version1Record(), "\"0.2.2\"", "2")
                                                  << "run.toolVersion is not a string or null: 2";
        QTest::newRow("mode a number") << changed(good, "\"mode\": \"自动测试\"", "\"mode\": 1")
                                       << "tests[0].mode is not a string or null: 1";
        // Only the second test has this command, so the message must name tests[1].
        QTest::newRow("command true") << changed(good, "\"fa wifi\"", "true")
                                      << "tests[1].command is not a string or null: true";
        QTest::newRow("judge method an object")
            << changed(good, "\"关键字[NG]\"", "{}")
            << "tests[0].judgeMethod is not a string or null: {}";
        QTest::newRow("reason a number") << changed(good, "\"reason\": null", "\"reason\": 42")
                                         << "tests[0].reason is not a string or null: 42";
        // Both tests have a null judgement and both are changed; the message names the first one.
        QTest::newRow("judgement false")
            << changed(good, "\"operatorJudgement\": null", "\"operatorJudgement\": false")
            << "tests[0].operatorJudgement is not a string or null: false";
        QTest::newRow("failing line a list")
            << changed(good, "\"failingLine\": \"b'[NG]'\"", "\"failingLine\": [1]")
            << "tests[1].failingLine is not a string or null: [1]";
        QTest::newRow("row a text") << changed(good, "\"row\": 0", "\"row\": \"0\"")
                                    << "tests[0].row is not a number or null: \"0\"";
        QTest::newRow("duration true") << changed(good, "\"durationMs\": 0", "\"durationMs\": true")
                                       << "tests[0].durationMs is not a number or null: true";
        QTest::newRow("line count a text")
            << changed(good, "\"lineCount\": 2", "\"lineCount\": \"2\"")
            << "tests[0].lineCount is not a number or null: \"2\"";
        // 0 is not taken for false: a number is refused even where its meaning seems plain.
        QTest::newRow("failure a number") << changed(good, "\"failure\": false", "\"failure\": 0")
                                          << "run.notices[0].failure is not a boolean or null: 0";
        // The message lacks "or null" here and for the serial below: these two fields must be
        // present as texts.
        QTest::newRow("notice text a number")
            << changed(good, "\"开始测试\"", "5") << "run.notices[0].text is not a string: 5";
        QTest::newRow("serial null")
            << changed(good, "\"SPK1\"", "null") << "unit.serial is not a string: null";

        // A key twice in one object, the same value or not.
        QTest::newRow("twice at the top")
            << changed(good, "\"version\": 2", "\"version\": 2, \"version\": 2")
            << "duplicate key \"version\" at the top level";
        QTest::newRow("twice in run") << changed(good, "\"verdict\": \"failed\"",
                                                 "\"verdict\": \"passed\", \"verdict\": \"failed\"")
                                      << "duplicate key \"verdict\" in run";
        QTest::newRow("twice in a test") << changed(good, "\"row\": 1", "\"row\": 1, \"row\": 2")
                                         << "duplicate key \"row\" in tests[1]";
        QTest::newRow("twice in an output")
            << changed(good, "\"omitted\": 0", "\"omitted\": 0, \"omitted\": 0")
            << "duplicate key \"omitted\" in tests[0].output";
        QTest::newRow("twice in a notice")
            << changed(good, "\"failure\": false", "\"failure\": false, \"failure\": true")
            << "duplicate key \"failure\" in run.notices[0]";
        // k5 is already among the 20 keys made by manyKeys(), so the repetition has to be found in
        // an object too large for comparing pairs.
        QTest::newRow("twice among many keys")
            << changed(good, "\"unit\": {", "\"unit\": {" + manyKeys("\"k5\": 1, "))
            << "duplicate key \"k5\" in unit";
        // Only the start of the path is checked, as refuses() looks for a piece of the message.
        // The duplicate itself lies 100000 arrays down.
        QTest::newRow("twice deep down")
            << changed(good, "\"unit\": {",
                       "\"unit\": {\"deep\": " + nested(100000, "{\"a\": 1, \"a\": 1}") + ", ")
            << "duplicate key \"a\" in unit.deep[0][0][0]";

        // Enumerations: one of the format's values.
        QTest::newRow("kind") << changed(good, "\"full\"", "\"auto\"")
                              << "run.kind is \"auto\", not one of full, selected, manual";
        QTest::newRow("verdict")
            << changed(good, "\"verdict\": \"failed\"", "\"verdict\": \"ok\"")
            << "run.verdict is \"ok\", not one of passed, failed, manual-pending, aborted";
        QTest::newRow("outcome")
            << changed(good, "\"outcome\": \"failed\"", "\"outcome\": \"ok\"")
            << "tests[1].outcome is \"ok\", not one of passed, failed, left-for-manual, not-run, "
               "interrupted";
        // Values are compared with regard to case, so "PASSED" is not "passed".
        QTest::newRow("outcome in capitals")
            << changed(good, "\"outcome\": \"passed\"", "\"outcome\": \"PASSED\"")
            << "tests[0].outcome is \"PASSED\", not one of";
        QTest::newRow("reason") << changed(good, "\"ng-line\"", "\"ng\"")
                                << "tests[1].reason is \"ng\", not one of ng-line, timeout, "
                                   "disconnected, adb-error, push-failed, agent-failed, "
                                   "unknown-mode, operator-rejected or null";
        // An empty text is not null: a test without a reason must say null, although both would
        // look the same in the parsed record's text.
        QTest::newRow("reason empty") << changed(good, "\"reason\": null", "\"reason\": \"\"")
                                      << "tests[0].reason is \"\", not one of";
        QTest::newRow("judgement")
            << changed(good, "\"operatorJudgement\": null", "\"operatorJudgement\": \"yes\"")
            << "tests[0].operatorJudgement is \"yes\", not one of ok, rejected or null";

        // Texts the database's indexes hold, one byte beyond their limit.
        QTest::newRow("serial of 257 bytes")
            << changed(good, "\"SPK1\"", quoted(utf8Text(kMaxKeyTextBytes + 1)))
            << "unit.serial is 257 bytes, more than 256";
        QTest::newRow("station of 257 bytes")
            << changed(good, "\"ST1\"", quoted(utf8Text(kMaxKeyTextBytes + 1)))
            << "station.name is 257 bytes, more than 256";
        QTest::newRow("line of 257 bytes")
            << changed(good, "\"L1\"", quoted(utf8Text(kMaxKeyTextBytes + 1)))
            << "station.line is 257 bytes, more than 256";
        QTest::newRow("computer of 257 bytes")
            << changed(good, "\"PC-ST1\"", quoted(utf8Text(kMaxKeyTextBytes + 1)))
            << "run.station is 257 bytes, more than 256";
        QTest::newRow("test name of 513 bytes")
            << changed(good, "\"wifi\"", quoted(utf8Text(kMaxTestNameBytes + 1)))
            << "tests[1].name is 513 bytes, more than 512";

        // The run's day, as the station's clock had it.
        const QByteArray start = "2026-12-16T10:00:00.000+08:00";
        QTest::newRow("2099") << changed(good, start, "2099-01-01T10:00:00.000+08:00")
                              << "run.start 2099-01-01 lies more than a year after the server's "
                                 "date 2026-12-17";
        // In UTC this is 2027-12-17T10:00, still within the year. It is refused for the day as
        // written, the counterpart of "a year ahead" in accepts_data().
        QTest::newRow("a year and a day ahead")
            << changed(good, start, "2027-12-18T00:00:00.000+14:00")
            << "run.start 2027-12-18 lies more than a year after the server's date 2026-12-17";
        // This is the zero of Unix time as seen at +08:00, the time a clock shows when it was
        // never set.
        QTest::newRow("1970") << changed(good, start, "1970-01-01T08:00:00.000+08:00")
                              << "run.start 1970-01-01 lies before 2000-01-01";
        // In UTC this is already 2000-01-01T11:59:59.999, but the day as written is one too early.
        QTest::newRow("the day before 2000")
            << changed(good, start, "1999-12-31T23:59:59.999-12:00")
            << "run.start 1999-12-31 lies before 2000-01-01";
    }
    void refuses() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        QVERIFY2(!bytes.isNull(), "the row's change misses the record");
        ParsedRecord record;
        QString why;
        QVERIFY(!parseRecord(bytes, &record, &why, kToday));
        // The reason need only be contained in the message, so a row may give just the part that
        // matters. Checking it at all makes sure the record is refused for the row's own fault and
        // not for another.
        QVERIFY2(why.contains(reason), qPrintable(why));
    }
};

// Runs the tests under a QCoreApplication, without a GUI or a display. The class is declared in a
// .cpp file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestCollectorParse)
#include "tst_collectorparse.moc"
