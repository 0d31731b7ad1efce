#include "app/stationlock.h"

#include "base/platform.h"

#include <QMessageBox>
#include <cstdio>

StationLock::StationLock(const QString& programFolder)
    : m_path(Platform::stationPath(programFolder, QStringLiteral("orvane.lock"))), m_file(m_path) {
    m_file.setStaleLockTime(0);
}

StationLock::Outcome StationLock::take() {
    m_holderPid = 0;
    m_diagnostic.clear();
    if (m_file.tryLock(0))
        return Outcome::Taken;
    qint64 pid = 0;
    if (m_file.error() != QLockFile::LockFailedError)
        return unavailable(m_file.error() == QLockFile::PermissionError
                               ? QStringLiteral("permission denied")
                               : QStringLiteral("the file cannot be made"));
    if (m_file.getLockInfo(&pid, nullptr, nullptr))
        return held(pid);
    // A lock file that names no process: what a power cut can leave of a station's lock (the file
    // kept, its contents lost). As it never goes stale by age, it would block every later start.
    // Removing it fails while a station holds the file open and locked, as one does from the
    // moment it makes the file until it ends.
    m_file.removeStaleLockFile();
    if (m_file.tryLock(0))
        return Outcome::Taken;
    if (m_file.error() == QLockFile::LockFailedError && m_file.getLockInfo(&pid, nullptr, nullptr))
        return held(pid); // a station that was starting at the same moment
    return unavailable(QStringLiteral("it names no station and cannot be removed"));
}

StationLock::Outcome StationLock::held(qint64 pid) {
    m_holderPid = pid;
    m_diagnostic = QStringLiteral("orvane: the station folder is in use by another Orvane "
                                  "(process %1, lock file %2); this one does not start")
                       .arg(pid)
                       .arg(m_path);
    return Outcome::HeldElsewhere;
}

StationLock::Outcome StationLock::unavailable(const QString& why) {
    m_diagnostic = QStringLiteral("orvane: the station folder lock %1 cannot be taken (%2); "
                                  "starting without it, so a second Orvane on this folder would "
                                  "not be stopped")
                       .arg(m_path, why);
    return Outcome::Unavailable;
}

bool admitStation(StationLock& lock) {
    const StationLock::Outcome outcome = lock.take();
    if (outcome == StationLock::Outcome::Taken)
        return true;
    const QByteArray line = (lock.diagnostic() + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    if (outcome == StationLock::Outcome::Unavailable)
        return true;
    QMessageBox::information(
        nullptr, QStringLiteral("提示"),
        QStringLiteral("该工作站文件夹中已有一个Orvane正在运行，不能重复启动"));
    return false;
}
