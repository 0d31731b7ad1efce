#include "records/dailycsv.h"

#include "base/durablefile.h"
#include "records/runrecord.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace DailyCsv {

QString pendingPath(const QString& csvPath) {
    return csvPath + QStringLiteral(".pending");
}

namespace {

QString shown(const QString& path) {
    return QDir::toNativeSeparators(path);
}

} // namespace

Outcome add(const QString& csvPath, const QByteArray& lines) {
    Outcome outcome;
    const QString pending = pendingPath(csvPath);
    QByteArray waiting;
    if (QFileInfo::exists(pending)) {
        QFile file(pending);
        if (!file.open(QIODevice::ReadOnly)) {
            outcome.why = QStringLiteral("cannot read the waiting summary lines %1: %2")
                              .arg(shown(pending), file.errorString());
        } else {
            waiting = file.readAll();
        }
    }
    if (lines.isEmpty() && waiting.isEmpty()) {
        outcome.added = outcome.why.isEmpty();
        return outcome;
    }

    const QString folder = QFileInfo(csvPath).absolutePath();
    if (outcome.why.isEmpty()) {
        if (!QDir().mkpath(folder)) {
            outcome.why = QStringLiteral("cannot make the folder %1").arg(shown(folder));
        } else {
            const QFileInfo csv(csvPath);
            const QByteArray bytes = (csv.exists() && csv.size() > 0
                                          ? QByteArray()
                                          : Records::csvByteOrderMark() + Records::csvHeader()) +
                                     waiting + lines;
            const DurableFile::Outcome appended = DurableFile::append(csvPath, bytes);
            if (appended) {
                outcome.added = true;
                // Should the pending file stay (it cannot be removed), its lines would be added
                // twice: emptying it is the next best.
                if (QFileInfo::exists(pending) && !QFile::remove(pending))
                    DurableFile::replace(pending, QByteArray());
                return outcome;
            }
            outcome.why = QStringLiteral("cannot add the summary line: %1").arg(appended.why);
        }
    }
    // Not added: the new lines wait beside the file (those that waited already are there).
    if (lines.isEmpty())
        return outcome;
    if (QDir().mkpath(folder) && DurableFile::append(pending, lines))
        outcome.kept = true;
    else if (QFileInfo(pending).size() == 0)
        QFile::remove(pending); // made by the failed append, and empty
    return outcome;
}

} // namespace DailyCsv
