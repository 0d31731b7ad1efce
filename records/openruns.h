#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

// The runs of a station whose records are still open. While a run is under way, an empty file
// named like its record stands in ".open-runs/<station>/" in the records folder; it goes once
// the run's final record is written and its summary line is safe. Whatever stands there when the
// station starts was left by a tool that ended during its run (killed, a power cut): the station
// closes those records then. The station's name keeps stations that share a records folder apart:
// each closes only its own. The markers stand in the folder of the record they mark: a month's
// folder, or the records folder itself for a record from before records went by month.
namespace OpenRuns {

// The marker of the record at recordPath, written by the station named `station`.
QString markerPath(const QString& recordPath, const QString& station);

// The notice a record closed so gets.
QString endedDuringRunNotice();

struct Repair {
    int closed = 0;          // open records closed as aborted, their summary lines added or kept
    QStringList closedPaths; // those records, final now
    QStringList failures;    // what could not be done; those markers stay for the next start
};

// Closes the records of `station` in `folder` (the records folder, and each month's folder in it)
// that a tool left open: each becomes "aborted", ends
// at the time of its last write and gets endedDuringRunNotice() (at `now`); then its summary line
// goes to its day's CSV. Lines waiting for a CSV file of the folder are added too. Every other
// field of the record stays as it was.
Repair closeOrphans(const QString& folder, const QString& station, const QDateTime& now);

} // namespace OpenRuns
