#include "collector/recordparse.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <climits>
#include <cmath>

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
    const QJsonValue value = parent.value(key);
    return value.isString() ? value.toString() : QString();
}

// Whether `text` is a time as the records write it: ISO 8601, "yyyy-MM-ddTHH:mm:ss", then
// optionally a fraction of a second, then optionally "Z" or an offset "+HH:mm". Checked by hand:
// QDateTime's parser costs more than the rest of a record together, and the database checks the
// value once more when it stores it.
bool isRecordTime(const QString& text) {
    const int size = text.size();
    const auto digits = [&](int at, int count, int* value) {
        if (at + count > size)
            return false;
        *value = 0;
        for (int i = at; i < at + count; ++i) {
            const ushort c = text.at(i).unicode();
            if (c < '0' || c > '9')
                return false;
            *value = *value * 10 + (c - '0');
        }
        return true;
    };
    const auto is = [&](int at, char c) { return at < size && text.at(at) == QLatin1Char(c); };
    int year, month, day, hour, minute, second;
    if (!digits(0, 4, &year) || !is(4, '-') || !digits(5, 2, &month) || !is(7, '-') ||
        !digits(8, 2, &day) || !is(10, 'T') || !digits(11, 2, &hour) || !is(13, ':') ||
        !digits(14, 2, &minute) || !is(16, ':') || !digits(17, 2, &second))
        return false;
    if (!QDate::isValid(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return false;
    int at = 19;
    if (is(at, '.')) {
        const int first = ++at;
        int digit;
        while (at < size && digits(at, 1, &digit))
            ++at;
        if (at == first)
            return false;
    }
    if (is(at, 'Z'))
        return at + 1 == size;
    if (is(at, '+') || is(at, '-')) {
        int offsetHours, offsetMinutes;
        return digits(at + 1, 2, &offsetHours) && is(at + 3, ':') &&
               digits(at + 4, 2, &offsetMinutes) && offsetHours <= 14 && offsetMinutes <= 59 &&
               at + 6 == size;
    }
    return at == size;
}

// A whole number, or none when the key is absent or not a number. `rounded`: a fraction is
// rounded (a duration, a count); otherwise it refuses the record, as a number outside
// [`least`, `most`] does.
std::optional<qint64> numberAt(const QJsonObject& parent, const QString& key, const QString& where,
                               double least, double most, bool rounded) {
    const QJsonValue value = parent.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = rounded ? std::round(value.toDouble()) : value.toDouble();
    if (!(number >= least && number <= most) || number != std::floor(number))
        refuse(QStringLiteral("%1%2 is not a whole number in range: %3")
                   .arg(where, key, QString::number(value.toDouble())));
    return qint64(number);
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
    if (!value.isString() || !isRecordTime(text))
        refuse(QStringLiteral("%1%2 is not a time: %3")
                   .arg(where, key,
                        QString::fromUtf8(
                            QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact))));
    return text;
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
    const QJsonArray tests = testsValue.toArray();
    for (int i = 0; i < tests.size(); ++i) {
        if (!tests.at(i).isObject())
            refuse(QStringLiteral("tests[%1] is not an object").arg(i));
        const QJsonObject test = tests.at(i).toObject();
        const QString where = QStringLiteral("tests[%1].").arg(i);
        TestRow row;
        const std::optional<qint64> index =
            numberAt(test, QStringLiteral("row"), where, double(INT_MIN), double(INT_MAX), false);
        if (index)
            row.row = int(*index);
        row.name = stringAt(test, QStringLiteral("name"), where);
        row.mode = optionalString(test, QStringLiteral("mode"));
        row.command = optionalString(test, QStringLiteral("command"));
        row.judgeMethod = optionalString(test, QStringLiteral("judgeMethod"));
        row.outcome = stringAt(test, QStringLiteral("outcome"), where);
        row.reason = optionalString(test, QStringLiteral("reason"));
        row.operatorJudgement = optionalString(test, QStringLiteral("operatorJudgement"));
        row.start = timeAt(test, QStringLiteral("start"), where, false);
        row.end = timeAt(test, QStringLiteral("end"), where, false);
        // Beyond 2^63 a double is no whole number of a bigint any more.
        row.durationMs = numberAt(test, QStringLiteral("durationMs"), where, -9.2e18, 9.2e18, true);
        row.failingLine = optionalString(test, QStringLiteral("failingLine"));
        row.lineCount = numberAt(test, QStringLiteral("lineCount"), where, -9.2e18, 9.2e18, true);
        out->tests.push_back(std::move(row));
    }

    const QJsonValue noticesValue = run.value(QStringLiteral("notices"));
    if (!noticesValue.isArray() && !noticesValue.isUndefined() && !noticesValue.isNull())
        refuse(QStringLiteral("run.notices is not an array"));
    const QJsonArray notices = noticesValue.toArray();
    for (int i = 0; i < notices.size(); ++i) {
        if (!notices.at(i).isObject())
            refuse(QStringLiteral("run.notices[%1] is not an object").arg(i));
        const QJsonObject notice = notices.at(i).toObject();
        const QString where = QStringLiteral("run.notices[%1].").arg(i);
        NoticeRow row;
        row.time = timeAt(notice, QStringLiteral("time"), where, false);
        row.text = stringAt(notice, QStringLiteral("text"), where);
        row.failure = notice.value(QStringLiteral("failure")).toBool(false);
        out->notices.push_back(std::move(row));
    }

    // The bytes themselves: they are JSON (parsed above), and the database stores them as such.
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
