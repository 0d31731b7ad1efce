/*
 * Turns a station's status into the JSON of its heartbeat file. toJson makes the lasting part,
 * passing its free texts through one length limit and setting to null the parts that do not apply.
 * heartbeatBytes then adds what changes between writes, and heartbeatFileName reads the name back
 * out of the same object, so both need an object that toJson built.
 */
#include "records/stationstatus.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace Records {

namespace {

// At most 256 bytes of UTF-8, as the line's database keeps them, cut between characters.
QString text(const QString& value) {
    // UTF-8 takes at least one byte for each UTF-16 unit, so nothing that fits is lost here, and
    // the loop below starts from a bounded length. 300 Chinese characters become 256 (768 bytes),
    // then 85 (255 bytes).
    QString cut = value.left(256);
    while (cut.toUtf8().size() > 256)
        cut.chop(cut.size() > 1 && cut.at(cut.size() - 1).isLowSurrogate() ? 2 : 1);
    return cut;
}

QString stateName(StationStatus::State state) {
    switch (state) {
    case StationStatus::State::Running:
        return QStringLiteral("running");
    case StationStatus::State::Resetting:
        return QStringLiteral("resetting");
    case StationStatus::State::Idle:
        break;
    }
    return QStringLiteral("idle");
}

} // namespace

QJsonObject toJson(const StationStatus& status) {
    const bool busy = status.state != StationStatus::State::Idle;
    // A test name still set while the station is idle is not sent.
    const bool testing = busy && !status.testName.isEmpty();
    const bool ran = status.lastVerdict != Verdict::Open;
    return QJsonObject{
        {"format", QStringLiteral("orvane-station-status")},
        {"version", 1},
        {"station", QJsonObject{{"name", text(status.name)}, {"line", text(status.line)}}},
        {"computer", text(status.computer)},
        {"tool",
         QJsonObject{{"version", text(status.toolVersion)}, {"commit", text(status.toolCommit)}}},
        {"plan", QJsonObject{{"sha256", text(status.planSha256)}}},
        {"state", stateName(status.state)},
        {"unit", busy ? QJsonValue(QJsonObject{{"serial", text(status.serial)}}) : QJsonValue()},
        {"test", testing ? QJsonValue(QJsonObject{{"name", text(status.testName)},
                                                  {"position", status.testPosition}})
                         : QJsonValue()},
        {"lastRun", ran ? QJsonValue(QJsonObject{{"verdict", verdictName(status.lastVerdict)},
                                                 {"end", isoTime(status.lastEnd)}})
                        : QJsonValue()},
    };
}

// The status is taken by value, so the insertions leave the caller's object as it was, ready for
// the next heartbeat.
QByteArray heartbeatBytes(QJsonObject status, int recordsWaiting, const QDateTime& written) {
    status.insert(QStringLiteral("recordsWaiting"), recordsWaiting);
    status.insert(QStringLiteral("written"), isoTime(written));
    return QJsonDocument(status).toJson(QJsonDocument::Compact);
}

QString heartbeatFileName(const QJsonObject& status) {
    return fileSafeSerial(
               status.value(QStringLiteral("station")).toObject().value("name").toString()) +
           QStringLiteral(".status.json");
}

} // namespace Records
