/*
 * Closes the records that a tool left open when it ended during a run, guided by the marker files
 * standing near them. closeOrphans visits the records folder and its month folders; for each
 * marker, closeIn has closeOne rewrite the record and add its CSV line, then removes the marker
 * last. A step that fails leaves its marker standing, so the next start takes the work up again.
 */
#include "records/openruns.h"

#include "base/durablefile.h"
#include "records/dailycsv.h"
#include "records/runrecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace OpenRuns {

namespace {

// markerPath and closeIn both build on this name: markers already on disk under another name would
// not be found, and their records would stay open.
const QString markerFolder = QStringLiteral(".open-runs");

QString shown(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// What the summary line needs of a record read back: its kind, unit, start, verdict and the
// names of its failed tests.
Records::RunRecord summaryOf(const QJsonObject& root) {
    const QJsonObject run = root.value(QStringLiteral("run")).toObject();
    Records::RunRecord record;
    const QString kind = run.value(QStringLiteral("kind")).toString();
    // A missing or unknown kind counts as a full run.
    record.kind = kind == QLatin1String("selected") ? Records::RunKind::Selected
                  : kind == QLatin1String("manual") ? Records::RunKind::Manual
                                                    : Records::RunKind::Full;
    record.serial = root.value(QStringLiteral("unit")).toObject().value("serial").toString();
    record.start =
        QDateTime::fromString(run.value(QStringLiteral("start")).toString(), Qt::ISODateWithMs);
    const QString verdict = run.value(QStringLiteral("verdict")).toString();
    // An unknown or missing verdict counts as aborted.
    record.verdict = verdict == QLatin1String("passed")           ? Records::Verdict::Passed
                     : verdict == QLatin1String("failed")         ? Records::Verdict::Failed
                     : verdict == QLatin1String("manual-pending") ? Records::Verdict::ManualPending
                     : verdict == QLatin1String("open")           ? Records::Verdict::Open
                                                                  : Records::Verdict::Aborted;
    for (const QJsonValue& value : root.value(QStringLiteral("tests")).toArray()) {
        Records::TestRecord test;
        test.name = value.toObject().value(QStringLiteral("name")).toString();
        // Only a failure is carried over; every other outcome leaves the field at its default.
        if (value.toObject().value(QStringLiteral("outcome")).toString() == QLatin1String("failed"))
            test.outcome = Records::TestOutcome::Failed;
        record.tests.append(test);
    }
    return record;
}

// Closes the record at path if it is open, and adds its summary line; returns what failed, empty
// when the marker may go.
QString closeOne(const QString& path, const QDateTime& now, bool& closed) {
    QFile file(path);
    if (!file.exists())
        return QString(); // never written, or removed since: nothing to close
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the open record %1: %2")
            .arg(shown(path), file.errorString());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // Closed before the replace below, as Windows can refuse to replace a file that is still held
    // open.
    file.close();
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("the open record %1 cannot be read back: %2")
            .arg(shown(path), error.errorString());

    QJsonObject root = document.object();
    QJsonObject run = root.value(QStringLiteral("run")).toObject();
    if (run.value(QStringLiteral("verdict")).toString() == QLatin1String("open")) {
        run.insert(QStringLiteral("verdict"), QStringLiteral("aborted"));
        // Read before the replace, which would itself become the last write: a record last written
        // at 14:05 and repaired the next morning ends at 14:05.
        run.insert(QStringLiteral("end"), Records::isoTime(QFileInfo(path).lastModified()));
        QJsonArray notices = run.value(QStringLiteral("notices")).toArray();
        notices.append(QJsonObject{
            {"time", Records::isoTime(now)}, {"text", endedDuringRunNotice()}, {"failure", true}});
        // The JSON values taken out above are copies: notices must go back into run, and run into
        // root, or the changes are lost.
        run.insert(QStringLiteral("notices"), notices);
        root.insert(QStringLiteral("run"), run);
        // The record is rewritten before its line is added: if the line then fails, the next start
        // finds "aborted", leaves the record as it is and tries only the line again.
        const DurableFile::Outcome written =
            DurableFile::replace(path, QJsonDocument(root).toJson(QJsonDocument::Indented));
        if (!written)
            return QStringLiteral("cannot close the open record: %1").arg(written.why);
        closed = true;
    }
    // Closed now, or closed before the tool ended without its summary line: the line goes in.
    const Records::RunRecord summary = summaryOf(root);
    // The day is that of the run's start, not of the repair: a run started at 23:50 and closed the
    // next morning goes to the earlier day's file.
    const QString csv =
        QFileInfo(path).absoluteDir().filePath(Records::csvFileName(summary.start.date()));
    const DailyCsv::Outcome added = DailyCsv::add(csv, Records::csvLine(summary));
    // A line kept beside the CSV file is enough to let the marker go; closeIn's second loop adds
    // it later.
    return added.safe() ? QString() : added.why;
}

} // namespace

QString markerPath(const QString& recordPath, const QString& station) {
    const QFileInfo record(recordPath);
    // With station "S1", "R/x.json" gets the marker "R/.open-runs/S1/x.json". The station's name
    // must be made safe just as closeIn does it.
    return record.absoluteDir().filePath(markerFolder + QLatin1Char('/') +
                                         Records::fileSafeSerial(station) + QLatin1Char('/') +
                                         record.fileName());
}

QString endedDuringRunNotice() {
    return QStringLiteral("测试工具在测试过程中结束，测试中止");
}

namespace {

void closeIn(const QDir& records, const QString& station, const QDateTime& now, Repair& repair) {
    const QDir markers(
        records.filePath(markerFolder + QLatin1Char('/') + Records::fileSafeSerial(station)));
    // The names are listed before the loop starts, so removing markers does not disturb it;
    // without a marker folder the list is empty.
    for (const QString& name : markers.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        bool closed = false;
        const QString failure = closeOne(records.filePath(name), now, closed);
        if (!failure.isEmpty()) {
            repair.failures.append(failure);
            continue;
        }
        if (closed) {
            ++repair.closed;
            repair.closedPaths.append(records.filePath(name));
        }
        if (!QFile::remove(markers.filePath(name)))
            repair.failures.append(
                QStringLiteral("cannot remove %1").arg(shown(markers.filePath(name))));
    }
    // Lines that waited for a CSV file another program held.
    for (const QString& name : records.entryList({QStringLiteral("*.csv.pending")}, QDir::Files)) {
        // "a.csv.pending" gives "a.csv". These files are not kept apart by station.
        const QString csv = records.filePath(name.chopped(int(strlen(".pending"))));
        // The empty line adds nothing new; the call is only for what already waits.
        const DailyCsv::Outcome added = DailyCsv::add(csv, QByteArray());
        if (!added.added)
            repair.failures.append(added.why);
    }
}

} // namespace

Repair closeOrphans(const QString& folder, const QString& station, const QDateTime& now) {
    Repair repair;
    const QDir records(folder);
    // The records folder itself holds the records of a station from before records went by
    // month; each month's folder holds its own markers and summary files.
    closeIn(records, station, now, repair);
    // A failure in one folder does not keep the later ones from being repaired.
    for (const QString& month : records.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (Records::isMonthFolderName(month))
            closeIn(QDir(records.filePath(month)), station, now, repair);
    return repair;
}

} // namespace OpenRuns
