#include "collector/recordparse.h"

#include <QDate>
#include <algorithm>
#include <climits>
#include <cmath>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace Collector {

namespace {

// Thrown inside the parser with the reason a record is refused.
struct Refusal {
    QString why;
};

[[noreturn]] void refuse(const QString& why) {
    throw Refusal{why};
}

using Json = rapidjson::Value;

// `parent`'s value for `key`, or null when it has none (or is no object).
const Json* member(const Json& parent, const char* key) {
    if (!parent.IsObject())
        return nullptr;
    const auto it = parent.FindMember(key);
    return it == parent.MemberEnd() ? nullptr : &it->value;
}

QString text(const Json& value) {
    return QString::fromUtf8(value.GetString(), int(value.GetStringLength()));
}

// A value as JSON, for a reason: at most 64 bytes of it.
QString shown(const Json& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return QString::fromUtf8(buffer.GetString(), int(std::min<size_t>(buffer.GetSize(), 64)));
}

const Json& objectAt(const Json& parent, const char* key, const QString& where) {
    const Json* value = member(parent, key);
    if (!value || !value->IsObject())
        refuse(QStringLiteral("missing key %1%2 (an object)").arg(where, QLatin1String(key)));
    return *value;
}

QString stringAt(const Json& parent, const char* key, const QString& where) {
    const Json* value = member(parent, key);
    if (!value || !value->IsString())
        refuse(QStringLiteral("missing key %1%2 (a string)").arg(where, QLatin1String(key)));
    return text(*value);
}

// A string, or empty when the key is absent or not a string.
QString optionalString(const Json& parent, const char* key) {
    const Json* value = member(parent, key);
    return value && value->IsString() ? text(*value) : QString();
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
std::optional<qint64> numberAt(const Json& parent, const char* key, const QString& where,
                               double least, double most, bool rounded) {
    const Json* value = member(parent, key);
    if (!value || !value->IsNumber())
        return std::nullopt;
    const double number = value->IsInt64() ? double(value->GetInt64())
                          : rounded        ? std::round(value->GetDouble())
                                           : value->GetDouble();
    if (!(number >= least && number <= most) || number != std::floor(number))
        refuse(QStringLiteral("%1%2 is not a whole number in range: %3")
                   .arg(where, QLatin1String(key), shown(*value)));
    return value->IsInt64() ? value->GetInt64() : qint64(number);
}

// A time as the record writes it: ISO 8601 with milliseconds and the zone offset.
QString timeAt(const Json& parent, const char* key, const QString& where, bool required) {
    const Json* value = member(parent, key);
    if (!value || value->IsNull()) {
        if (required)
            refuse(QStringLiteral("missing key %1%2 (a time)").arg(where, QLatin1String(key)));
        return QString();
    }
    const QString time = value->IsString() ? text(*value) : QString();
    if (!value->IsString() || !isRecordTime(time))
        refuse(
            QStringLiteral("%1%2 is not a time: %3").arg(where, QLatin1String(key), shown(*value)));
    return time;
}

void parse(const QByteArray& bytes, ParsedRecord* out) {
    // Checked as UTF-8, and without recursion however deeply a file nests.
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
        bytes.constData(), size_t(bytes.size()));
    if (document.HasParseError())
        refuse(QStringLiteral("not JSON: %1 at byte %2")
                   .arg(QString::fromUtf8(rapidjson::GetParseError_En(document.GetParseError())))
                   .arg(document.GetErrorOffset()));
    if (!document.IsObject())
        refuse(QStringLiteral("not a JSON object"));
    const Json& root = document;

    const Json* format = member(root, "format");
    if (!format || !format->IsString() || text(*format) != QLatin1String("orvane-test-record"))
        refuse(QStringLiteral("unknown format (expected \"orvane-test-record\")"));
    const Json* version = member(root, "version");
    if (!version || !version->IsNumber() ||
        (version->GetDouble() != 1 && version->GetDouble() != 2))
        refuse(QStringLiteral("unknown version %1 (known: 1, 2)")
                   .arg(version && version->IsNumber() ? QString::number(version->GetDouble())
                                                       : QStringLiteral("(none)")));
    out->version = int(version->GetDouble());

    const Json& unit = objectAt(root, "unit", QString());
    const Json& run = objectAt(root, "run", QString());
    const QString inUnit = QStringLiteral("unit.");
    const QString inRun = QStringLiteral("run.");
    out->serial = stringAt(unit, "serial", inUnit);
    out->unitState = optionalString(unit, "state");
    out->kind = stringAt(run, "kind", inRun);
    out->verdict = stringAt(run, "verdict", inRun);
    if (out->verdict == QLatin1String("open"))
        refuse(QStringLiteral("the run is still open: only final records are loaded"));
    out->computer = stringAt(run, "station", inRun);
    out->toolVersion = optionalString(run, "toolVersion");
    out->start = timeAt(run, "start", inRun, true);
    out->end = timeAt(run, "end", inRun, false);
    out->day = out->start.left(10);

    if (out->version >= 2) {
        const QString id = stringAt(root, "runId", QString());
        out->runId = QUuid::fromString(id);
        if (out->runId.isNull())
            refuse(QStringLiteral("runId is not a UUID: %1").arg(id.left(64)));
        const Json& station = objectAt(root, "station", QString());
        out->station = stringAt(station, "name", QStringLiteral("station."));
        out->line = optionalString(station, "line");
        const Json& plan = objectAt(root, "plan", QString());
        out->planSha256 = stringAt(plan, "sha256", QStringLiteral("plan."));
        const Json& tool = objectAt(root, "tool", QString());
        out->toolVersion = stringAt(tool, "version", QStringLiteral("tool."));
        out->toolCommit = stringAt(tool, "commit", QStringLiteral("tool."));
    } else {
        out->runId = contentId(bytes);
        out->idFromContent = true;
        out->station = out->computer;
    }

    const Json* tests = member(root, "tests");
    if (!tests || !tests->IsArray())
        refuse(QStringLiteral("missing key tests (an array)"));
    out->tests.reserve(tests->Size());
    for (rapidjson::SizeType i = 0; i < tests->Size(); ++i) {
        const Json& test = (*tests)[i];
        if (!test.IsObject())
            refuse(QStringLiteral("tests[%1] is not an object").arg(i));
        const QString where = QStringLiteral("tests[%1].").arg(i);
        TestRow row;
        const std::optional<qint64> index =
            numberAt(test, "row", where, double(INT_MIN), double(INT_MAX), false);
        if (index)
            row.row = int(*index);
        row.name = stringAt(test, "name", where);
        row.mode = optionalString(test, "mode");
        row.command = optionalString(test, "command");
        row.judgeMethod = optionalString(test, "judgeMethod");
        row.outcome = stringAt(test, "outcome", where);
        row.reason = optionalString(test, "reason");
        row.operatorJudgement = optionalString(test, "operatorJudgement");
        row.start = timeAt(test, "start", where, false);
        row.end = timeAt(test, "end", where, false);
        // Beyond 2^63 a number is no whole number of a bigint any more.
        row.durationMs = numberAt(test, "durationMs", where, -9.2e18, 9.2e18, true);
        row.failingLine = optionalString(test, "failingLine");
        row.lineCount = numberAt(test, "lineCount", where, -9.2e18, 9.2e18, true);
        out->tests.push_back(std::move(row));
    }

    const Json* notices = member(run, "notices");
    if (notices && !notices->IsArray() && !notices->IsNull())
        refuse(QStringLiteral("run.notices is not an array"));
    if (notices && notices->IsArray()) {
        out->notices.reserve(notices->Size());
        for (rapidjson::SizeType i = 0; i < notices->Size(); ++i) {
            const Json& notice = (*notices)[i];
            if (!notice.IsObject())
                refuse(QStringLiteral("run.notices[%1] is not an object").arg(i));
            const QString where = QStringLiteral("run.notices[%1].").arg(i);
            NoticeRow row;
            row.time = timeAt(notice, "time", where, false);
            row.text = stringAt(notice, "text", where);
            const Json* failure = member(notice, "failure");
            row.failure = failure && failure->IsTrue();
            out->notices.push_back(std::move(row));
        }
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
