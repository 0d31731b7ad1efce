#pragma once

#include <QByteArray>
#include <QString>

// The day's CSV file beside the records, and the lines that wait for it. A line that cannot be
// added (another program holds the file, Excel does while it shows it) is kept in a file of its
// own beside it, "2026-12-16.csv.pending", and goes into the CSV, before any newer line, the next
// time a line is added to that file or the station starts: no line is lost with the window.
namespace DailyCsv {

// The file that keeps the lines waiting for the CSV file at csvPath.
QString pendingPath(const QString& csvPath);

struct Outcome {
    bool added = false; // the lines, and any that waited, are in the CSV file, synced
    bool kept = false;  // not added, but kept in the pending file for later
    QString why;        // what failed, unless added

    // The lines are safe on the disk, in one file or the other.
    bool safe() const { return added || kept; }
};

// Adds lines (whole CSV lines, CR LF at their ends; may be empty, to add only those waiting) to
// the CSV file at csvPath, made with its folder when missing. A new file opens with the byte
// order mark, for Excel, and the header row, written in one piece with the lines. Lines waiting
// in the pending file go first, and the pending file goes once they are in.
Outcome add(const QString& csvPath, const QByteArray& lines);

} // namespace DailyCsv
