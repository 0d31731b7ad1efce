#include "collector/recordparse.h"

#include <QDate>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <openssl/sha.h>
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

// `value`'s text, checked: a string of at most `maxBytes` bytes of UTF-8 (no limit: 0), or with
// `optional` also none (a null string) when it is absent or null.
QString textOf(const Json* value, const char* key, const QString& where, bool optional,
               int maxBytes) {
    if (!value || value->IsNull()) {
        if (optional)
            return QString();
        if (!value)
            refuse(QStringLiteral("missing key %1%2 (a string)").arg(where, QLatin1String(key)));
    }
    if (!value->IsString())
        refuse(QStringLiteral("%1%2 is not a string%3: %4")
                   .arg(where, QLatin1String(key),
                        optional ? QLatin1String(" or null") : QLatin1String(""), shown(*value)));
    if (maxBytes > 0 && value->GetStringLength() > rapidjson::SizeType(maxBytes))
        refuse(QStringLiteral("%1%2 is %3 bytes, more than %4")
                   .arg(where, QLatin1String(key))
                   .arg(value->GetStringLength())
                   .arg(maxBytes));
    return text(*value);
}

QString stringAt(const Json& parent, const char* key, const QString& where, int maxBytes = 0) {
    return textOf(member(parent, key), key, where, false, maxBytes);
}

// A text the record may leave out: none (a null string) when the key is absent or null.
QString optionalString(const Json& parent, const char* key, const QString& where,
                       int maxBytes = 0) {
    return textOf(member(parent, key), key, where, true, maxBytes);
}

// The enumerations, in the order enumerations() lists them.
enum EnumeratedField { kKind, kVerdict, kOutcome, kReason, kJudgement };

// A text that must be one of `field`'s values (or absent or null, where it may be).
QString enumeratedAt(const Json& parent, const char* key, const QString& where,
                     EnumeratedField field) {
    const Enumeration& enumeration = enumerations()[field];
    const Json* value = member(parent, key);
    const QString result = textOf(value, key, where, enumeration.nullable, 0);
    if ((enumeration.nullable && (!value || value->IsNull())) ||
        enumeration.values.contains(result))
        return result;
    refuse(QStringLiteral("%1%2 is %3, not one of %4%5")
               .arg(where, QLatin1String(key), shown(*value),
                    enumeration.values.join(QLatin1String(", ")),
                    enumeration.nullable ? QLatin1String(" or null") : QLatin1String("")));
}

// A key's length and three of its bytes: keys that differ in these differ. Cheaper to compare
// than the keys, which rapidjson keeps in one of two forms.
quint64 keySignature(const Json& key) {
    const char* bytes = key.GetString();
    const quint64 size = key.GetStringLength();
    if (size == 0)
        return 0;
    return size | quint64(quint8(bytes[0])) << 32 | quint64(quint8(bytes[size / 2])) << 40 |
           quint64(quint8(bytes[size - 1])) << 48;
}

bool sameKey(const Json& a, const Json& b) {
    return a.GetStringLength() == b.GetStringLength() &&
           std::memcmp(a.GetString(), b.GetString(), a.GetStringLength()) == 0;
}

// A key `object` holds twice, or null. `scratch`: room for a large object's keys.
const Json* duplicateKey(const Json& object, std::vector<const Json*>* scratch) {
    const rapidjson::SizeType size = object.MemberCount();
    const auto members = object.MemberBegin();
    // Every pair of keys by their signatures: for the objects a record has (a test's has 14
    // keys) cheaper than sorting them.
    constexpr rapidjson::SizeType kSmall = 16;
    if (size <= kSmall) {
        quint64 signatures[kSmall];
        for (rapidjson::SizeType i = 0; i < size; ++i) {
            signatures[i] = keySignature(members[i].name);
            for (rapidjson::SizeType j = 0; j < i; ++j)
                if (signatures[i] == signatures[j] && sameKey(members[i].name, members[j].name))
                    return &members[i].name;
        }
        return nullptr;
    }
    scratch->clear();
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
        scratch->push_back(&it->name);
    std::sort(scratch->begin(), scratch->end(), [](const Json* a, const Json* b) {
        if (a->GetStringLength() != b->GetStringLength())
            return a->GetStringLength() < b->GetStringLength();
        return std::memcmp(a->GetString(), b->GetString(), a->GetStringLength()) < 0;
    });
    const auto twice =
        std::adjacent_find(scratch->begin(), scratch->end(),
                           [](const Json* a, const Json* b) { return sameKey(*a, *b); });
    return twice == scratch->end() ? nullptr : *twice;
}

// Refuses a document that has a key twice in one of its objects, anywhere: rapidjson keeps
// both, and which one counts would be up to whoever reads the record. Without recursion, like
// the parser, however deeply the document nests.
void refuseDuplicateKeys(const Json& root) {
    // The containers from the root down to the one being walked; `next`: its next child.
    struct Frame {
        const Json* container;
        rapidjson::SizeType next;
    };
    std::vector<Frame> path;
    path.reserve(8);
    std::vector<const Json*> scratch;
    const auto enter = [&](const Json& container) {
        if (container.IsObject()) {
            if (const Json* key = duplicateKey(container, &scratch)) {
                // Where: the keys and indices down to the object, e.g. "tests[3].output".
                QString place;
                for (const Frame& frame : path) {
                    if (place.size() > 200) {
                        place += QLatin1String("...");
                        break;
                    }
                    const rapidjson::SizeType at = frame.next - 1;
                    if (frame.container->IsArray()) {
                        place += QStringLiteral("[%1]").arg(at);
                        continue;
                    }
                    if (!place.isEmpty())
                        place += QLatin1Char('.');
                    const Json& name = frame.container->MemberBegin()[at].name;
                    place += QString::fromUtf8(name.GetString(),
                                               int(std::min<size_t>(name.GetStringLength(), 64)));
                }
                refuse(QStringLiteral("duplicate key %1 %2")
                           .arg(shown(*key), place.isEmpty() ? QStringLiteral("at the top level")
                                                             : QStringLiteral("in ") + place));
            }
        }
        path.push_back({&container, 0});
    };
    enter(root);
    while (!path.empty()) {
        Frame& frame = path.back();
        const Json& container = *frame.container;
        const bool isObject = container.IsObject();
        const rapidjson::SizeType size = isObject ? container.MemberCount() : container.Size();
        const Json* child = nullptr;
        while (!child && frame.next < size) {
            const Json& value =
                isObject ? container.MemberBegin()[frame.next].value : container[frame.next];
            ++frame.next;
            if (value.IsObject() || value.IsArray())
                child = &value;
        }
        if (child)
            enter(*child); // `frame` may move with the push
        else
            path.pop_back();
    }
}

// Whether `text` is a time as the records write it: ISO 8601, "yyyy-MM-ddTHH:mm:ss", then
// optionally a fraction of a second, then optionally "Z" or an offset "+HH:mm". Checked by hand:
// QDateTime's parser costs more than the rest of a record together, and the database checks the
// value once more when it stores it. `zoned`: the "Z" or the offset is required.
bool isRecordTime(const QString& text, bool zoned = false) {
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
    return at == size && !zoned;
}

// A whole number, or none when the key is absent or not a number. `rounded`: a fraction is
// rounded (a duration, a count); otherwise it refuses the record, as a number outside
// [`least`, `most`] does.
std::optional<qint64> numberAt(const Json& parent, const char* key, const QString& where,
                               double least, double most, bool rounded) {
    const Json* value = member(parent, key);
    if (!value || value->IsNull())
        return std::nullopt;
    if (!value->IsNumber())
        refuse(QStringLiteral("%1%2 is not a number or null: %3")
                   .arg(where, QLatin1String(key), shown(*value)));
    const double number = value->IsInt64() ? double(value->GetInt64())
                          : rounded        ? std::round(value->GetDouble())
                                           : value->GetDouble();
    if (!(number >= least && number <= most) || number != std::floor(number))
        refuse(QStringLiteral("%1%2 is not a whole number in range: %3")
                   .arg(where, QLatin1String(key), shown(*value)));
    return value->IsInt64() ? value->GetInt64() : qint64(number);
}

// A time as the record writes it: ISO 8601 with milliseconds and the zone offset (`zoned`: the
// offset is required).
QString timeAt(const Json& parent, const char* key, const QString& where, bool required,
               bool zoned = false) {
    const Json* value = member(parent, key);
    if (!value || value->IsNull()) {
        if (required)
            refuse(QStringLiteral("missing key %1%2 (a time)").arg(where, QLatin1String(key)));
        return QString();
    }
    const QString time = value->IsString() ? text(*value) : QString();
    if (!value->IsString() || !isRecordTime(time, zoned))
        refuse(QStringLiteral("%1%2 is not a time%3: %4")
                   .arg(where, QLatin1String(key),
                        zoned ? QLatin1String(" with its offset") : QLatin1String(""),
                        shown(*value)));
    return time;
}

// The file's JSON object, checked as UTF-8, with no key twice in any object, and read without
// recursion however deeply a file nests.
const Json& parseObject(const QByteArray& bytes, rapidjson::Document& document) {
    document.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
        bytes.constData(), size_t(bytes.size()));
    if (document.HasParseError())
        refuse(QStringLiteral("not JSON: %1 at byte %2")
                   .arg(QString::fromUtf8(rapidjson::GetParseError_En(document.GetParseError())))
                   .arg(document.GetErrorOffset()));
    if (!document.IsObject())
        refuse(QStringLiteral("not a JSON object"));
    refuseDuplicateKeys(document);
    return document;
}

void parse(const QByteArray& bytes, const QDate& today, ParsedRecord* out) {
    rapidjson::Document document;
    const Json& root = parseObject(bytes, document);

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
    out->serial = stringAt(unit, "serial", inUnit, kMaxKeyTextBytes);
    out->unitState = optionalString(unit, "state", inUnit);
    out->kind = enumeratedAt(run, "kind", inRun, kKind);
    if (stringAt(run, "verdict", inRun) == QLatin1String("open"))
        refuse(QStringLiteral("the run is still open: only final records are loaded"));
    out->verdict = enumeratedAt(run, "verdict", inRun, kVerdict);
    out->computer = stringAt(run, "station", inRun, kMaxKeyTextBytes);
    // Checked in either version; version 2 takes the tool's version from tool.version below.
    out->toolVersion = optionalString(run, "toolVersion", inRun);
    // With their offset, as every station has written them: a time without one would be read
    // in the database session's zone, hours off.
    out->start = timeAt(run, "start", inRun, true, true);
    out->end = timeAt(run, "end", inRun, false, true);
    out->day = out->start.left(10);
    // The day as the station's clock had it: a day far from the server's is a station's clock
    // set wrong, not a run to count in the day's figures.
    const QDate day(out->day.leftRef(4).toInt(), out->day.midRef(5, 2).toInt(),
                    out->day.midRef(8, 2).toInt());
    if (day < QDate(2000, 1, 1))
        refuse(QStringLiteral("run.start %1 lies before 2000-01-01").arg(out->day));
    if (day > today.addYears(1))
        refuse(QStringLiteral("run.start %1 lies more than a year after the server's date %2")
                   .arg(out->day, today.toString(Qt::ISODate)));

    if (out->version >= 2) {
        const QString id = stringAt(root, "runId", QString());
        out->runId = QUuid::fromString(id);
        if (out->runId.isNull())
            refuse(QStringLiteral("runId is not a UUID: %1").arg(id.left(64)));
        const Json& station = objectAt(root, "station", QString());
        out->station = stringAt(station, "name", QStringLiteral("station."), kMaxKeyTextBytes);
        out->line = optionalString(station, "line", QStringLiteral("station."), kMaxKeyTextBytes);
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
        row.name = stringAt(test, "name", where, kMaxTestNameBytes);
        row.mode = optionalString(test, "mode", where);
        row.command = optionalString(test, "command", where);
        row.judgeMethod = optionalString(test, "judgeMethod", where);
        row.outcome = enumeratedAt(test, "outcome", where, kOutcome);
        row.reason = enumeratedAt(test, "reason", where, kReason);
        row.operatorJudgement = enumeratedAt(test, "operatorJudgement", where, kJudgement);
        row.start = timeAt(test, "start", where, false, true);
        row.end = timeAt(test, "end", where, false, true);
        // Beyond 2^63 a number is no whole number of a bigint any more.
        row.durationMs = numberAt(test, "durationMs", where, -9.2e18, 9.2e18, true);
        row.failingLine = optionalString(test, "failingLine", where);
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
            if (failure && !failure->IsBool() && !failure->IsNull())
                refuse(QStringLiteral("%1failure is not a boolean or null: %2")
                           .arg(where, shown(*failure)));
            row.failure = failure && failure->IsTrue();
            out->notices.push_back(std::move(row));
        }
    }

    // The bytes themselves: they are JSON (parsed above), and the database stores them as such.
    out->recordJson = bytes;
    // OpenSSL's digest uses the processor's SHA instructions: a tenth of what Qt's costs.
    out->sha256.resize(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()),
           reinterpret_cast<unsigned char*>(out->sha256.data()));
}

// An object, or null when the key is absent or null.
const Json* optionalObjectAt(const Json& parent, const char* key, const QString& where) {
    const Json* value = member(parent, key);
    if (!value || value->IsNull())
        return nullptr;
    if (!value->IsObject())
        refuse(QStringLiteral("%1%2 is not an object or null: %3")
                   .arg(where, QLatin1String(key), shown(*value)));
    return value;
}

void parseStatus(const QByteArray& bytes, StationStatus* out) {
    rapidjson::Document document;
    const Json& root = parseObject(bytes, document);

    const Json* format = member(root, "format");
    if (!format || !format->IsString() || text(*format) != QLatin1String("orvane-station-status"))
        refuse(QStringLiteral("unknown format (expected \"orvane-station-status\")"));
    const Json* version = member(root, "version");
    if (!version || !version->IsNumber() || version->GetDouble() != 1)
        refuse(QStringLiteral("unknown version %1 (known: 1)")
                   .arg(version && version->IsNumber() ? QString::number(version->GetDouble())
                                                       : QStringLiteral("(none)")));

    const QString inStation = QStringLiteral("station.");
    const Json& station = objectAt(root, "station", QString());
    out->station = stringAt(station, "name", inStation, kMaxKeyTextBytes);
    if (out->station.isEmpty())
        refuse(QStringLiteral("station.name is empty"));
    out->line = optionalString(station, "line", inStation, kMaxKeyTextBytes);
    out->computer = stringAt(root, "computer", QString(), kMaxKeyTextBytes);
    const Json& tool = objectAt(root, "tool", QString());
    out->toolVersion = stringAt(tool, "version", QStringLiteral("tool."), kMaxKeyTextBytes);
    out->toolCommit = stringAt(tool, "commit", QStringLiteral("tool."), kMaxKeyTextBytes);
    const Json& plan = objectAt(root, "plan", QString());
    out->planSha256 = stringAt(plan, "sha256", QStringLiteral("plan."));
    const bool hex = std::all_of(out->planSha256.cbegin(), out->planSha256.cend(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
    });
    if (!out->planSha256.isEmpty() && (out->planSha256.size() != 64 || !hex))
        refuse(QStringLiteral("plan.sha256 is neither empty nor 64 hexadecimal digits: %1")
                   .arg(out->planSha256.left(80)));

    out->state = stringAt(root, "state", QString());
    const QStringList states{QStringLiteral("idle"), QStringLiteral("running"),
                             QStringLiteral("resetting")};
    if (!states.contains(out->state))
        refuse(QStringLiteral("state is %1, not one of %2")
                   .arg(shown(*member(root, "state")), states.join(QLatin1String(", "))));

    if (const Json* unit = optionalObjectAt(root, "unit", QString()))
        out->serial = stringAt(*unit, "serial", QStringLiteral("unit."), kMaxKeyTextBytes);
    if (const Json* test = optionalObjectAt(root, "test", QString())) {
        out->test = stringAt(*test, "name", QStringLiteral("test."), kMaxTestNameBytes);
        numberAt(*test, "position", QStringLiteral("test."), 0, double(INT_MAX), false);
    }
    if (const Json* last = optionalObjectAt(root, "lastRun", QString())) {
        const QString inLast = QStringLiteral("lastRun.");
        out->lastVerdict = enumeratedAt(*last, "verdict", inLast, kVerdict);
        out->lastEnd = timeAt(*last, "end", inLast, false, true);
    }
    const std::optional<qint64> waiting =
        numberAt(root, "recordsWaiting", QString(), 0, double(INT_MAX), false);
    if (!waiting)
        refuse(QStringLiteral("missing key recordsWaiting (a whole number from 0)"));
    out->recordsWaiting = *waiting;
    out->written = timeAt(root, "written", QString(), true, true);
}

} // namespace

const std::vector<Enumeration>& enumerations() {
    // The values of the record format; the order is EnumeratedField's.
    static const std::vector<Enumeration> table{
        {"run.kind", "runs", "kind", {"full", "selected", "manual"}, false},
        {"run.verdict",
         "runs",
         "verdict",
         {"passed", "failed", "manual-pending", "aborted"},
         false},
        {"tests[].outcome",
         "tests",
         "outcome",
         {"passed", "failed", "left-for-manual", "not-run", "interrupted"},
         false},
        {"tests[].reason",
         "tests",
         "reason",
         {"ng-line", "timeout", "disconnected", "adb-error", "push-failed", "agent-failed",
          "unknown-mode", "operator-rejected"},
         true},
        {"tests[].operatorJudgement", "tests", "operator_judgement", {"ok", "rejected"}, true},
    };
    return table;
}

QUuid contentId(const QByteArray& bytes) {
    // A namespace of the collector's own, so that these ids never meet another program's.
    static const QUuid space(QStringLiteral("{5b7c3f0e-2d1a-4e8b-9c61-0f4a7d2e8b13}"));
    return QUuid::createUuidV5(space, bytes);
}

bool parseRecord(const QByteArray& bytes, ParsedRecord* out, QString* why, const QDate& today) {
    try {
        ParsedRecord parsed;
        parse(bytes, today, &parsed);
        *out = std::move(parsed);
        return true;
    } catch (const Refusal& refusal) {
        if (why)
            *why = refusal.why;
        return false;
    }
}

bool parseStationStatus(const QByteArray& bytes, StationStatus* out, QString* why) {
    try {
        StationStatus parsed;
        parseStatus(bytes, &parsed);
        *out = std::move(parsed);
        return true;
    } catch (const Refusal& refusal) {
        if (why)
            *why = refusal.why;
        return false;
    }
}

} // namespace Collector
