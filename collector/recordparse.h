#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <optional>
#include <vector>

// What the collector takes from one record file before it touches the database: the record
// checked and reduced to the rows it becomes; the same for a station's heartbeat. Pure: no files,
// no database.
namespace Collector {

// A test's row in the database, as the record has it. Texts the record leaves out, has as null or
// as empty are stored as NULL, but for name and outcome, which every test has.
struct TestRow {
    std::optional<int> row; // its row in the station's plan table
    QString name, mode, command, judgeMethod, outcome, reason, operatorJudgement;
    QString start, end; // as the record has them (ISO 8601 with offset); empty: none
    std::optional<qint64> durationMs;
    QString failingLine;
    std::optional<qint64> lineCount;
};

// A notice's row in the database.
struct NoticeRow {
    QString time; // as the record has it; empty: none
    QString text;
    bool failure = false;
};

struct ParsedRecord {
    QUuid runId;
    bool idFromContent = false; // a version 1 record: the id is derived from its bytes
    int version = 0;
    QString station, line, computer;
    QString serial, unitState, kind, verdict;
    QString start, end; // as the record has them (ISO 8601 with offset); end may be empty
    QString day;        // the start's date on the station's clock, yyyy-MM-dd
    QString toolVersion, toolCommit, planSha256;
    std::vector<TestRow> tests;
    std::vector<NoticeRow> notices;
    QByteArray recordJson; // the record itself, as the file holds it
    QByteArray sha256; // of the file's bytes (32 bytes): tells a resend from a conflicting record
};

// Files larger than this are refused unread.
constexpr qint64 kMaxRecordBytes = 16 * 1024 * 1024;

// The longest texts, in bytes of UTF-8, that the database's indexes take: unit.serial,
// station.name, station.line and run.station, and a test's name.
constexpr int kMaxKeyTextBytes = 256;
constexpr int kMaxTestNameBytes = 512;

// A field of the record that holds one of a few values, and the column it is stored in.
struct Enumeration {
    const char* field;  // as the record format names it, e.g. "tests[].outcome"
    const char* table;  // e.g. "tests"
    const char* column; // e.g. "outcome"
    QStringList values;
    bool nullable; // null (or absent) is allowed too, and stored as NULL
};

// Every enumerated field the parser checks, with the values it accepts.
const std::vector<Enumeration>& enumerations();

// Checks `bytes` as a test record of a known format and version with the keys the rows need, of
// the types, values and sizes the database takes, the run's and its tests' times with their zone
// offset, and with no key twice in an object. The run's day must lie from 2000-01-01 to one year
// after `today`. On success fills `out` and returns true;
// otherwise returns false with the reason, which names the field, in `why`.
bool parseRecord(const QByteArray& bytes, ParsedRecord* out, QString* why,
                 const QDate& today = QDate::currentDate());

// A station's heartbeat (STATION.status.json in the drop folder): its row of station_status.
// Texts that are empty are stored as NULL, but for station, line, computer and state.
struct StationStatus {
    QString station, line, computer;
    QString toolVersion, toolCommit, planSha256;
    QString state;       // idle, running or resetting
    QString serial;      // the unit under test; empty: none
    QString test;        // the test running now; empty: none
    QString lastVerdict; // of the station's last run; empty: none
    QString lastEnd;     // when that run ended (ISO 8601 with offset); empty: none
    qint64 recordsWaiting = 0;
    QString written; // ISO 8601 with offset, by the station's clock
};

// A heartbeat larger than this is ignored unread.
constexpr qint64 kMaxStatusBytes = 64 * 1024;

// A heartbeat's file name ends so; the collector never takes such a file for a record.
inline const char* statusSuffix() {
    return ".status.json";
}

// Checks `bytes` as a heartbeat of format "orvane-station-status", version 1: the keys the row
// needs, of the types, values and sizes the database takes, times with their offset, and no key
// twice in an object. On success fills `out` and returns true; otherwise returns false with the
// reason, which names the field, in `why`.
bool parseStationStatus(const QByteArray& bytes, StationStatus* out, QString* why);

// The id of a record without one: a name-based UUID over its bytes, the same for the same bytes
// wherever it is loaded.
QUuid contentId(const QByteArray& bytes);

} // namespace Collector
