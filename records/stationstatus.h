#pragma once

#include "records/runrecord.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

// The station's heartbeat: a small file STATION.status.json in the line's drop folder that says
// what the station is doing, so that the line's board can show it between records. The window
// builds the status (toJson) at each change of what it does and hands it to the forwarding
// process, which adds what still waits to be sent and the time, and writes the file
// (heartbeatBytes) on each change and at least once a minute.
namespace Records {

struct StationStatus {
    enum class State { Idle, Running, Resetting };

    QString name;     // the station's name on the line (the computer's name when not set)
    QString line;     // may be empty
    QString computer; // the computer's host name
    QString toolVersion;
    QString toolCommit;
    QString planSha256; // of the plan as it stands, as the records hash it; empty without one
    State state = State::Idle;
    QString serial;                      // the unit under test or being reset; empty when idle
    QString testName;                    // the test under way; empty between tests
    int testPosition = 0;                // that test's row in the plan, counted from 1
    Verdict lastVerdict = Verdict::Open; // of the last run that left a record; Open: none yet
    QDateTime lastEnd;                   // when that run ended
};

// The status as the station sends it on:
//   {"format": "orvane-station-status", "version": 1, "station": {"name", "line"}, "computer",
//    "tool": {"version", "commit"}, "plan": {"sha256"}, "state": "idle|running|resetting",
//    "unit": {"serial"} | null, "test": {"name", "position"} | null,
//    "lastRun": {"verdict", "end"} | null}
// "unit" is null when idle, "test" when no test is under way, "lastRun" before the first run
// that left a record. Every text is cut to at most 256 bytes of UTF-8 (between characters), as
// the line's database keeps them: a unit's serial, whatever adb lists, cannot make the file large
// nor the heartbeat one the collector refuses.
QJsonObject toJson(const StationStatus& status);

// The heartbeat file's bytes: the status with "recordsWaiting" (finished records not yet
// forwarded) and "written" (isoTime()'s form) added, compact UTF-8 JSON.
QByteArray heartbeatBytes(QJsonObject status, int recordsWaiting, const QDateTime& written);

// "STATION.status.json", the station's name made safe for a file name as the records' names in
// the drop folder make it (fileSafeSerial); the name comes from the status's "station".
QString heartbeatFileName(const QJsonObject& status);

} // namespace Records
