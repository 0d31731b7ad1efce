#include "plan/configfile.h"

#include "app/catchall.h"
#include "device/platform.h"

namespace ConfigFile {

namespace {

// A group's count. Absent or empty, the group has no entries.
int readCount(QSettings& store, const QString& key) {
    const QString text = store.value(key).toString();
    if (text.isEmpty())
        return 0;
    bool ok = false;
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
    store->setIniCodec("UTF-8"); // before the first read or write
    return store;
}

TestItem readCatalogueEntry(QSettings& store, int index) {
    const QString key = QStringLiteral("AllTestItem/Item%1").arg(index);
    const QVariant value = store.value(key);
    const QStringList texts = value.toStringList();
    if (!value.isValid() || texts.isEmpty() || (texts.size() == 1 && texts.first().isEmpty()))
        throw Failure(QStringLiteral("catalogue entry %1 is absent or empty").arg(key));
    return TestItem(texts);
}

void readCatalogue(QSettings& store, const std::function<void(const TestItem&)>& onEntry) {
    const int count = readCount(store, QStringLiteral("AllTestItem/TestItemNumber"));
    for (int k = 0; k < count; ++k)
        onEntry(readCatalogueEntry(store, k));
}

QStringList readPlanNames(QSettings& store) {
    const int count = readCount(store, QStringLiteral("CurrentTestItem/ItemNumber"));
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(store.value(QStringLiteral("CurrentTestItem/Item%1").arg(i)).toString());
    return names;
}

bool writePlanNames(QSettings& store, const QStringList& names) {
    store.remove(QStringLiteral("CurrentTestItem"));
    store.beginGroup(QStringLiteral("CurrentTestItem"));
    store.setValue(QStringLiteral("ItemNumber"), names.size());
    for (int i = 0; i < names.size(); ++i)
        store.setValue(QStringLiteral("Item%1").arg(i), names.at(i));
    store.endGroup();
    store.sync();
    // A format error only tells that the file was read with something the store skipped (a
    // byte order mark, say); the plan was written all the same.
    return store.status() != QSettings::AccessError;
}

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

} // namespace ConfigFile
