/*
 * Builds the JSON bytes of one finished run from a handful of arguments, filling every other field
 * with constants. A caller lists its tests as Test values and passes them to record(), which turns
 * each into an entry of "tests" and wraps them with the station, unit and run details. Nothing is
 * checked or derived across arguments: the verdict is written as given, even if it disagrees with
 * the outcomes. Equal arguments give equal bytes, as no clock or random value is used.
 */
#pragma once

// Run records as the stations write them (format version 2), made up for the collector's tests
// and its benchmark.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QUuid>

namespace SampleRecords {

// The constructor is not explicit and its last two arguments have defaults, so a bare QString
// converts to a passed test without a reason.
struct Test {
    Test(const QString& name, const QString& outcome = QStringLiteral("passed"),
         const QString& reason = QString())
        : name(name), outcome(outcome), reason(reason) {}
    QString name;
    QString outcome;
    QString reason; // empty: null
};

// A final record of one run of `serial` at `station` on `line`, started at `start` (ISO 8601 with
// offset), with `tests`.
inline QByteArray record(const QUuid& runId, const QString& serial, const QString& verdict,
                         const QString& start, const QList<Test>& tests,
                         const QString& station = QStringLiteral("ST1"),
                         const QString& line = QStringLiteral("L1")) {
    QJsonArray testArray;
    // Rows count from 0 in the order of `tests`.
    int row = 0;
    for (const Test& test : tests) {
        // Only the outcome "failed" gets a failing line; any other leaves it null. Test("mic",
        // "failed"), second in the list, gives row 1, command "fa mic", failing line "b'[NG]'" and
        // a null reason.
        testArray.append(QJsonObject{
            {"row", row++},
            {"name", test.name},
            {"mode", QStringLiteral("自动测试")},
            {"command", QStringLiteral("fa ") + test.name},
            {"judgeMethod", QStringLiteral("关键字[NG]")},
            {"outcome", test.outcome},
            {"reason", test.reason.isEmpty() ? QJsonValue() : QJsonValue(test.reason)},
            {"operatorJudgement", QJsonValue()},
            {"start", start},
            {"end", start},
            {"durationMs", 0},
            {"failingLine",
             test.outcome == QLatin1String("failed") ? QJsonValue("b'[NG]'") : QJsonValue()},
            {"lineCount", 2},
            {"output", QJsonObject{{"first", QJsonArray{"b'x'", "b'[NG]'"}},
                                   {"last", QJsonArray()},
                                   {"omitted", 0}}},
        });
    }
    // `start` serves as every time in the record, so the run and its tests last no time. The
    // station name appears twice: "ST1" under "station" and "PC-ST1" under "run".
    const QJsonObject root{
        {"format", QStringLiteral("orvane-test-record")},
        {"version", 2},
        {"runId", runId.toString(QUuid::WithoutBraces)},
        {"station", QJsonObject{{"name", station}, {"line", line}}},
        {"plan", QJsonObject{{"sha256", QString(64, QLatin1Char('a'))}}},
        {"tool",
         QJsonObject{{"version", QStringLiteral("0.3.0")}, {"commit", QStringLiteral("unknown")}}},
        {"unit", QJsonObject{{"serial", serial}, {"state", QStringLiteral("device")}}},
        {"run", QJsonObject{{"kind", QStringLiteral("full")},
                            {"station", QStringLiteral("PC-") + station},
                            {"toolVersion", QStringLiteral("0.3.0")},
                            {"start", start},
                            {"end", start},
                            {"verdict", verdict},
                            {"notices", QJsonArray{QJsonObject{{"time", start},
                                                               {"text", QStringLiteral("开始测试")},
                                                               {"failure", false}}}}}},
        {"tests", testArray},
    };
    // QJsonObject keeps its keys sorted, so the text shows them alphabetically and not in the
    // order written above.
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

} // namespace SampleRecords
