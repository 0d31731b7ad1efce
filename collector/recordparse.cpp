#include "collector/recordparse.h"

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Collector {

namespace {

// Thrown inside the parser with the reason a record is refused.
struct Refusal {
    QString why;
};

[[noreturn]] void refuse(const QString& why) {
    throw Refusal{why};
}

QJsonObject objectAt(const QJsonObject& parent, const QString& key, const QString& where) {
    const QJsonValue value = parent.value(key);
    if (!value.isObject())
        refuse(QStringLiteral("missing key %1%2 (an object)").arg(where, key));
    return value.toObject();
}

QString stringAt(const QJsonObject& parent, const QString& key, const QString& where) {
    const QJsonValue value = parent.value(key);
    if (!value.isString())
        refuse(QStringLiteral("missing key %1%2 (a string)").arg(where, key));
    return value.toString();
}

// A string, or empty when the key is absent or null.
QString optionalString(const QJsonObject& parent, const QString& key) {
    return parent.value(key).isString() ? parent.value(key).toString() : QString();
}

// A time as the record writes it: ISO 8601 with milliseconds and the zone offset.
QString timeAt(const QJsonObject& parent, const QString& key, const QString& where, bool required) {
    const QJsonValue value = parent.value(key);
    if (value.isNull() || value.isUndefined()) {
        if (required)
            refuse(QStringLiteral("missing key %1%2 (a time)").arg(where, key));
        return QString();
    }
    const QString text = value.toString();
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!value.isString() || !time.isValid() || text.size() < 19)
        refuse(QStringLiteral("%1%2 is not a time: %3")
                   .arg(where, key,
                        QString::fromUtf8(
                            QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))));
    return text;
}

QJsonValue orNull(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QJsonValue numberOrNull(const QJsonValue& value) {
    return value.isDouble() ? value : QJsonValue(QJsonValue::Null);
}

void parse(const QByteArray& bytes, ParsedRecord* out) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        refuse(
            QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        refuse(QStringLiteral("not a JSON object"));
    const QJsonObject root = document.object();

    if (root.value(QStringLiteral("format")).toString() != QLatin1String("orvane-test-record"))
        refuse(QStringLiteral("unknown format (expected \"orvane-test-record\")"));
    const QJsonValue version = root.value(QStringLiteral("version"));
    if (!version.isDouble() || (version.toDouble() != 1 && version.toDouble() != 2))
        refuse(QStringLiteral("unknown version %1 (known: 1, 2)")
                   .arg(version.isDouble() ? QString::number(version.toDouble())
                                           : QStringLiteral("(none)")));
    out->version = version.toInt();

    const QJsonObject unit = objectAt(root, QStringLiteral("unit"), QString());
    const QJsonObject run = objectAt(root, QStringLiteral("run"), QString());
    out->serial = stringAt(unit, QStringLiteral("serial"), QStringLiteral("unit."));
    out->unitState = optionalString(unit, QStringLiteral("state"));
    out->kind = stringAt(run, QStringLiteral("kind"), QStringLiteral("run."));
    out->verdict = stringAt(run, QStringLiteral("verdict"), QStringLiteral("run."));
    if (out->verdict == QLatin1String("open"))
        refuse(QStringLiteral("the run is still open: only final records are loaded"));
    out->computer = stringAt(run, QStringLiteral("station"), QStringLiteral("run."));
    out->toolVersion = optionalString(run, QStringLiteral("toolVersion"));
    out->start = timeAt(run, QStringLiteral("start"), QStringLiteral("run."), true);
    out->end = timeAt(run, QStringLiteral("end"), QStringLiteral("run."), false);
    out->day = out->start.left(10);
    if (!QDate::fromString(out->day, Qt::ISODate).isValid())
        refuse(QStringLiteral("run.start has no date"));

    if (out->version >= 2) {
        const QString id = stringAt(root, QStringLiteral("runId"), QString());
        out->runId = QUuid::fromString(id);
        if (out->runId.isNull())
            refuse(QStringLiteral("runId is not a UUID: %1").arg(id.left(64)));
        const QJsonObject station = objectAt(root, QStringLiteral("station"), QString());
        out->station = stringAt(station, QStringLiteral("name"), QStringLiteral("station."));
        out->line = optionalString(station, QStringLiteral("line"));
        const QJsonObject plan = objectAt(root, QStringLiteral("plan"), QString());
        out->planSha256 = stringAt(plan, QStringLiteral("sha256"), QStringLiteral("plan."));
        const QJsonObject tool = objectAt(root, QStringLiteral("tool"), QString());
        out->toolVersion = stringAt(tool, QStringLiteral("version"), QStringLiteral("tool."));
        out->toolCommit = stringAt(tool, QStringLiteral("commit"), QStringLiteral("tool."));
    } else {
        out->runId = contentId(bytes);
        out->idFromContent = true;
        out->station = out->computer;
    }

    const QJsonValue testsValue = root.value(QStringLiteral("tests"));
    if (!testsValue.isArray())
        refuse(QStringLiteral("missing key tests (an array)"));
    QJsonArray tests;
    const QJsonArray recordTests = testsValue.toArray();
    for (int i = 0; i < recordTests.size(); ++i) {
        if (!recordTests.at(i).isObject())
            refuse(QStringLiteral("tests[%1] is not an object").arg(i));
        const QJsonObject test = recordTests.at(i).toObject();
        const QString where = QStringLiteral("tests[%1].").arg(i);
        tests.append(QJsonObject{
            {"position", i},
            {"row_index", numberOrNull(test.value(QStringLiteral("row")))},
            {"name", stringAt(test, QStringLiteral("name"), where)},
            {"mode", orNull(optionalString(test, QStringLiteral("mode")))},
            {"command", orNull(optionalString(test, QStringLiteral("command")))},
            {"judge_method", orNull(optionalString(test, QStringLiteral("judgeMethod")))},
            {"outcome", stringAt(test, QStringLiteral("outcome"), where)},
            {"reason", orNull(optionalString(test, QStringLiteral("reason")))},
            {"operator_judgement",
             orNull(optionalString(test, QStringLiteral("operatorJudgement")))},
            {"started_at", orNull(timeAt(test, QStringLiteral("start"), where, false))},
            {"ended_at", orNull(timeAt(test, QStringLiteral("end"), where, false))},
            {"duration_ms", numberOrNull(test.value(QStringLiteral("durationMs")))},
            {"failing_line", orNull(optionalString(test, QStringLiteral("failingLine")))},
            {"line_count", numberOrNull(test.value(QStringLiteral("lineCount")))},
        });
    }

    QJsonArray notices;
    const QJsonArray recordNotices = run.value(QStringLiteral("notices")).toArray();
    for (int i = 0; i < recordNotices.size(); ++i) {
        const QJsonObject notice = recordNotices.at(i).toObject();
        const QString where = QStringLiteral("run.notices[%1].").arg(i);
        notices.append(QJsonObject{
            {"position", i},
            {"at", orNull(timeAt(notice, QStringLiteral("time"), where, false))},
            {"text", stringAt(notice, QStringLiteral("text"), where)},
            {"failure", notice.value(QStringLiteral("failure")).toBool()},
        });
    }

    out->testsJson = QJsonDocument(tests).toJson(QJsonDocument::Compact);
    out->noticesJson = QJsonDocument(notices).toJson(QJsonDocument::Compact);
    // The bytes themselves: they are JSON (parsed above), and the database parses them anyway.
    out->recordJson = bytes;
}

} // namespace

QUuid contentId(const QByteArray& bytes) {
    // A namespace of the collector's own, so that these ids never meet another program's.
    static const QUuid space(QStringLiteral("{5b7c3f0e-2d1a-4e8b-9c61-0f4a7d2e8b13}"));
    return QUuid::createUuidV5(space, bytes);
}

bool parseRecord(const QByteArray& bytes, ParsedRecord* out, QString* why) {
    try {
        ParsedRecord parsed;
        parse(bytes, &parsed);
        *out = std::move(parsed);
        return true;
    } catch (const Refusal& refusal) {
        if (why)
            *why = refusal.why;
        return false;
    }
}

} // namespace Collector
