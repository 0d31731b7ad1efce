/*
 * Reads the test catalogue, the current plan and the station's settings from an INI file, and
 * saves the plan back. The readers work on a QSettings store that open() has given its codec.
 * Saving goes round QSettings: writePlanNames reads the file's bytes under a lock, has the plan's
 * group replaced in them and puts the whole file in place at once. A count that is no number
 * throws Failure, which readCatalogue turns into an unclean catalogue and readPlanNames passes on
 * to its caller.
 */
#include "plan/configfile.h"

#include "base/catchall.h"
#include "base/durablefile.h"
#include "base/platform.h"
#include "plan/initext.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSysInfo>

namespace ConfigFile {

namespace {

const char planGroup[] = "CurrentTestItem";

// A group's count. Absent or empty, the group has no entries.
int readCount(QSettings& store, const QString& key) {
    const QString text = store.value(key).toString();
    if (text.isEmpty())
        return 0;
    bool ok = false;
    // Blanks around the number are accepted, while "12a" or a value too large for an int throws. A
    // negative count passes, and the callers' loops then run no times.
    const int count = text.trimmed().toInt(&ok, 10);
    if (!ok)
        throw Failure(QStringLiteral("%1 is not a whole number: \"%2\"").arg(key, text));
    return count;
}

} // namespace

QString path(const QString& programFolder) {
    return Platform::stationPath(programFolder, QStringLiteral("config.ini"));
}

std::unique_ptr<QSettings> open(const QString& filePath) {
    auto store = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
    // Without a codec Qt 5 reads the file's bytes as Latin-1, and Chinese names would come back
    // garbled.
    store->setIniCodec("UTF-8"); // before the first read or write
    return store;
}

TestItem readCatalogueEntry(QSettings& store, int index) {
    const QString key = QStringLiteral("AllTestItem/Item%1").arg(index);
    const QVariant value = store.value(key);
    const QStringList texts = value.toStringList();
    // "Item3=" with nothing after it reads as a list of one empty text, so it is refused just like
    // a missing key.
    if (!value.isValid() || texts.isEmpty() || (texts.size() == 1 && texts.first().isEmpty()))
        throw Failure(QStringLiteral("catalogue entry %1 is absent or empty").arg(key));
    return TestItem(texts);
}

Catalogue readCatalogue(QSettings& store) {
    Catalogue catalogue;
    const QString key = QStringLiteral("AllTestItem/TestItemNumber");
    // Kept as text before it is parsed, so the caller still has what the file said when the count
    // is no number.
    catalogue.countText = store.value(key).toString();
    int count = 0;
    try {
        count = readCount(store, key);
    } catch (const Failure&) {
        catalogue.clean = false;
        return catalogue;
    }
    // Entries are looked for up to the last one the group holds, however large the count.
    int held = 0;
    store.beginGroup(QStringLiteral("AllTestItem"));
    for (const QString& name : store.childKeys()) {
        bool isIndex = false;
        const int index = name.startsWith(QLatin1String("Item"), Platform::iniNameCase())
                              ? name.mid(4).toInt(&isIndex, 10)
                              : -1;
        // With a count of 1000 and only Item0, Item1 and Item4 present, held becomes 5 and the
        // loop below makes 5 lookups, not 1000. An index at or beyond the count is ignored.
        if (isIndex && index >= 0 && index < count)
            held = qMax(held, index + 1);
    }
    // The group must be closed before the entries are read: readCatalogueEntry uses full keys,
    // which would otherwise be looked up below AllTestItem a second time.
    store.endGroup();
    if (held < count)
        catalogue.clean = false;
    for (int k = 0; k < held; ++k) {
        try {
            catalogue.entries.append(readCatalogueEntry(store, k));
        } catch (const Failure&) {
            // A bad entry is skipped and the later ones move up: with Item2 and Item3 missing,
            // Item4 stands at position 2 of entries, so a position is not always the index in the
            // file.
            catalogue.clean = false;
        }
    }
    return catalogue;
}

QStringList readPlanNames(QSettings& store) {
    const int count = readCount(store, QStringLiteral("CurrentTestItem/ItemNumber"));
    QStringList names;
    // A missing entry gives an empty name instead of being skipped, so names holds as many texts
    // as the count says and each keeps its index.
    for (int i = 0; i < count; ++i)
        names.append(store.value(QStringLiteral("CurrentTestItem/Item%1").arg(i)).toString());
    return names;
}

bool mayBeWritten(const QString& filePath) {
    QFile file(filePath);
    // A file that exists but cannot be opened also answers true; writePlanNames meets that failure
    // itself and returns the reason.
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return true;
    return IniText::isUtf8Text(file.readAll());
}

// The names A and B give the group line, ItemNumber=2, Item0=A and Item1=B: the keys and the
// numbering from 0 that readPlanNames expects.
QByteArray planSection(const QStringList& names, const QByteArray& lineEnd) {
    QByteArray section = "[" + QByteArray(planGroup) + "]" + lineEnd;
    section += "ItemNumber=" + QByteArray::number(names.size()) + lineEnd;
    for (int i = 0; i < names.size(); ++i)
        section +=
            "Item" + QByteArray::number(i) + "=" + IniText::escapedValue(names.at(i)) + lineEnd;
    return section;
}

SaveResult writePlanNames(const QString& filePath, const QStringList& names, int lockTimeoutMs) {
    // A lock left by a process that has ended is taken over; one held by a live process, or a
    // lock path that cannot be made a lock (a folder of that name), is given up on in time.
    QLockFile lock(filePath + QStringLiteral(".lock"));
    // Held until the function returns, over both the read and the replacement, so that two
    // stations saving at once cannot each start from the same old bytes and lose the other's
    // change.
    if (!lock.tryLock(lockTimeoutMs))
        return {SaveResult::Failed,
                QStringLiteral("%1.lock could not be taken within %2 ms (lock error %3)")
                    .arg(filePath)
                    .arg(lockTimeoutMs)
                    .arg(int(lock.error()))};

    QByteArray bytes;
    QFile current(filePath);
    // A file that does not exist is no failure: bytes stays empty and goes through the same steps.
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly))
            return {
                SaveResult::Failed,
                QStringLiteral("%1 could not be read: %2").arg(filePath, current.errorString())};
        bytes = current.readAll();
        // readAll cannot report an error and returns what it got so far; without this check a file
        // read in part would be written back cut short.
        if (current.error() != QFileDevice::NoError)
            return {
                SaveResult::Failed,
                QStringLiteral("%1 could not be read: %2").arg(filePath, current.errorString())};
        // Closed before the replacement, because Windows can refuse to replace a file that is
        // still open.
        current.close();
    }
    if (!IniText::isUtf8Text(bytes))
        return {SaveResult::NotUtf8, QStringLiteral("%1 is not UTF-8 text").arg(filePath)};

    const QByteArray lineEnd = IniText::lineEndOf(bytes, Platform::textLineEnd());
    const QByteArray updated =
        IniText::replaceGroup(bytes, QLatin1String(planGroup), planSection(names, lineEnd), lineEnd,
                              Platform::iniNameCase());
    // Replaced only once the new bytes are whole and synced: a full disk leaves the old file.
    const DurableFile::Outcome written = DurableFile::replace(filePath, updated);
    if (!written)
        return {SaveResult::Failed, QStringLiteral("could not be written: %1").arg(written.why)};
    return {};
}

// Two items with the texts a, b and c give "[['a', 'b'], ['c']]", and an empty plan gives "[]".
// Quotes inside a text are not escaped, so the listing is for reading, not for parsing back.
QString planListing(const TestItemList& plan) {
    QStringList entries;
    for (const TestItem& item : plan) {
        QStringList quoted;
        for (const QString& text : item.texts())
            quoted.append(QLatin1Char('\'') + text + QLatin1Char('\''));
        entries.append(QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']'));
    }
    return QLatin1Char('[') + entries.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QString readStationName(QSettings& store) {
    const QString name = store.value(QStringLiteral("Station/Name")).toString().trimmed();
    // The name is trimmed first, so one of blanks only also falls back to the host name.
    return name.isEmpty() ? QSysInfo::machineHostName() : name;
}

QString readStationLine(QSettings& store) {
    return store.value(QStringLiteral("Station/Line")).toString().trimmed();
}

QString readUploadFolder(QSettings& store, const QString& programFolder) {
    const QString folder = store.value(QStringLiteral("Upload/Folder")).toString().trimmed();
    // Must come before the path is resolved: an empty folder would otherwise resolve to the
    // program folder, and the caller could not tell that none is set.
    if (folder.isEmpty())
        return QString();
    return QDir::toNativeSeparators(QDir::cleanPath(QDir(programFolder).absoluteFilePath(folder)));
}

QString readRecordsFolder(QSettings& store, const QString& programFolder) {
    const QString folder = store.value(QStringLiteral("Records/Folder")).toString().trimmed();
    // An absolute folder stands as it is and a relative one starts at the program folder: "../rec"
    // under "/opt/st" gives "/opt/rec". Unlike the upload folder this is never empty, since a
    // missing setting means "records".
    return QDir::toNativeSeparators(QDir::cleanPath(
        QDir(programFolder)
            .absoluteFilePath(folder.isEmpty() ? QStringLiteral("records") : folder)));
}

} // namespace ConfigFile
