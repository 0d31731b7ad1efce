#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

// What the collector takes from one record file before it touches the database: the record
// checked and reduced to the rows it becomes. Pure: no files, no database.
namespace Collector {

struct ParsedRecord {
    QUuid runId;
    bool idFromContent = false; // a version 1 record: the id is derived from its bytes
    int version = 0;
    QString station, line, computer;
    QString serial, unitState, kind, verdict;
    QString start, end; // as the record has them (ISO 8601 with offset); end may be empty
    QString day;        // the start's date on the station's clock, yyyy-MM-dd
    QString toolVersion, toolCommit, planSha256;
    QByteArray recordJson; // the record itself, as the file holds it (its tests and notices
                           // become rows in the database)
};

// Files larger than this are refused unread.
constexpr qint64 kMaxRecordBytes = 16 * 1024 * 1024;

// Checks `bytes` as a test record of a known format and version with the keys the rows need.
// On success fills `out` and returns true; otherwise returns false with the reason in `why`.
bool parseRecord(const QByteArray& bytes, ParsedRecord* out, QString* why);

// The id of a record without one: a name-based UUID over its bytes, the same for the same bytes
// wherever it is loaded.
QUuid contentId(const QByteArray& bytes);

} // namespace Collector
