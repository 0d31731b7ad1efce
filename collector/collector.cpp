#include "collector/collector.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <thread>

namespace Collector {

Collector::Collector(const QString& dropFolder, Database& database,
                     std::function<void(const QString&)> log)
    : m_folder(dropFolder), m_database(database), m_log(std::move(log)) {
    if (!m_log)
        m_log = [](const QString&) {};
}

Collector::Pass Collector::runOnce(int limit) {
    Pass pass;
    if (!m_database.open()) {
        if (!m_reportedDown)
            m_log(QStringLiteral("database unreachable, records wait: %1")
                      .arg(m_database.lastError()));
        m_reportedDown = true;
        pass.unreachable = true;
        return pass;
    }
    if (m_reportedDown)
        m_log(QStringLiteral("database reachable again"));
    m_reportedDown = false;

    // What this process took earlier and could not load goes first.
    QStringList claimed = m_folder.claimed();
    QStringList waiting = m_folder.waiting(limit);
    while (!claimed.isEmpty() || !waiting.isEmpty()) {
        QStringList batch;
        while (batch.size() < kBatch && !claimed.isEmpty())
            batch.append(claimed.takeFirst());
        while (batch.size() < kBatch && !waiting.isEmpty()) {
            const QString taken = m_folder.claim(waiting.takeFirst());
            if (!taken.isEmpty()) // else another collector took it
                batch.append(taken);
        }
        if (!processBatch(batch, pass))
            return pass;
    }
    return pass;
}

QString Collector::read(const QString& claimedPath, ParsedRecord* record) {
    const QFileInfo info(claimedPath);
    if (info.isSymLink())
        return QStringLiteral("a symbolic link, not a record file");
    if (info.size() > kMaxRecordBytes)
        return QStringLiteral("%1 bytes, more than a record may have (%2)")
            .arg(info.size())
            .arg(kMaxRecordBytes);
    QFile file(claimedPath);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot be read: %1").arg(file.errorString());
    const QByteArray bytes = file.read(kMaxRecordBytes + 1);
    if (bytes.size() > kMaxRecordBytes)
        return QStringLiteral("more than %1 bytes").arg(kMaxRecordBytes);
    QString why;
    parseRecord(bytes, record, &why);
    return why;
}

void Collector::reject(const QString& claimedPath, const QString& why, Pass& pass) {
    ++pass.rejected;
    m_folder.markRejected(claimedPath, why);
    m_log(QStringLiteral("rejected %1: %2").arg(QFileInfo(claimedPath).fileName(), why));
}

bool Collector::processBatch(const QStringList& claimedPaths, Pass& pass) {
    QList<QString> paths;
    std::vector<ParsedRecord> records;
    records.reserve(size_t(claimedPaths.size()));
    for (const QString& path : claimedPaths) {
        ParsedRecord record;
        const QString why = read(path, &record);
        if (!why.isEmpty()) {
            reject(path, why, pass);
            continue;
        }
        paths.append(path);
        records.push_back(std::move(record));
    }
    if (records.empty())
        return true;
    QList<const ParsedRecord*> pointers;
    for (const ParsedRecord& record : records)
        pointers.append(&record);
    QList<Database::Load> outcomes;
    QStringList refusals;
    if (!m_database.load(pointers, &outcomes, &refusals)) {
        m_log(QStringLiteral("database unreachable, records wait: %1").arg(m_database.lastError()));
        m_reportedDown = true;
        pass.unreachable = true;
        return false;
    }
    const QDate today = QDate::currentDate();
    for (int i = 0; i < paths.size(); ++i) {
        const QString name = QFileInfo(paths.at(i)).fileName();
        const QString run = records[size_t(i)].runId.toString(QUuid::WithoutBraces);
        switch (outcomes.at(i)) {
        case Database::Load::Loaded:
            ++pass.loaded;
            m_folder.markLoaded(paths.at(i), today);
            m_log(QStringLiteral("loaded %1 (run %2)").arg(name, run));
            break;
        case Database::Load::AlreadyThere:
            ++pass.duplicates;
            m_folder.markLoaded(paths.at(i), today);
            m_log(QStringLiteral("already loaded %1 (run %2)").arg(name, run));
            break;
        case Database::Load::Refused:
        case Database::Load::Unreachable:
            reject(paths.at(i), QStringLiteral("refused by the database: %1").arg(refusals.at(i)),
                   pass);
            break;
        }
    }
    return true;
}

void Collector::serve(const std::function<bool()>& stop) {
    using namespace std::chrono;
    m_log(QStringLiteral("collecting from %1").arg(m_folder.root()));
    const int returned = m_folder.returnStaleClaims();
    if (returned > 0)
        m_log(
            QStringLiteral("%1 files taken back from collectors no longer running").arg(returned));
    milliseconds backoff(1000);
    while (!stop()) {
        const Pass pass = runOnce();
        milliseconds pause(1000);
        if (pass.unreachable) {
            pause = backoff;
            backoff = std::min(backoff * 2, milliseconds(60000));
        } else {
            backoff = milliseconds(1000);
            if (pass.loaded + pass.duplicates + pass.rejected > 0)
                pause = milliseconds(0);
        }
        for (auto slept = milliseconds(0); slept < pause && !stop(); slept += milliseconds(100))
            std::this_thread::sleep_for(milliseconds(100));
    }
    m_log(QStringLiteral("stopped"));
}

} // namespace Collector
