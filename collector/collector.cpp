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

    for (const QString& path : m_folder.claimed()) {
        if (!process(path, pass))
            return pass;
    }
    for (const QString& path : m_folder.waiting(limit)) {
        const QString claimed = m_folder.claim(path);
        if (claimed.isEmpty())
            continue; // another collector took it
        if (!process(claimed, pass))
            return pass;
    }
    return pass;
}

bool Collector::process(const QString& claimedPath, Pass& pass) {
    const QString name = QFileInfo(claimedPath).fileName();
    const QFileInfo info(claimedPath);
    QString why;
    ParsedRecord record;
    if (info.isSymLink()) {
        why = QStringLiteral("a symbolic link, not a record file");
    } else if (info.size() > kMaxRecordBytes) {
        why = QStringLiteral("%1 bytes, more than a record may have (%2)")
                  .arg(info.size())
                  .arg(kMaxRecordBytes);
    } else {
        QFile file(claimedPath);
        if (!file.open(QIODevice::ReadOnly)) {
            why = QStringLiteral("cannot be read: %1").arg(file.errorString());
        } else {
            const QByteArray bytes = file.read(kMaxRecordBytes + 1);
            if (bytes.size() > kMaxRecordBytes)
                why = QStringLiteral("more than %1 bytes").arg(kMaxRecordBytes);
            else
                parseRecord(bytes, &record, &why);
        }
    }
    if (why.isEmpty()) {
        switch (m_database.load(record)) {
        case Database::Load::Unreachable:
            m_log(QStringLiteral("database unreachable, records wait: %1")
                      .arg(m_database.lastError()));
            m_reportedDown = true;
            pass.unreachable = true;
            return false;
        case Database::Load::Refused:
            why = QStringLiteral("refused by the database: %1").arg(m_database.lastError());
            break;
        case Database::Load::Loaded:
            ++pass.loaded;
            m_folder.markLoaded(claimedPath, QDate::currentDate());
            m_log(QStringLiteral("loaded %1 (run %2)")
                      .arg(name, record.runId.toString(QUuid::WithoutBraces)));
            return true;
        case Database::Load::AlreadyThere:
            ++pass.duplicates;
            m_folder.markLoaded(claimedPath, QDate::currentDate());
            m_log(QStringLiteral("already loaded %1 (run %2)")
                      .arg(name, record.runId.toString(QUuid::WithoutBraces)));
            return true;
        }
    }
    ++pass.rejected;
    m_folder.markRejected(claimedPath, why);
    m_log(QStringLiteral("rejected %1: %2").arg(name, why));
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
