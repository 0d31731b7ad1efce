/*
 * Claims the station folder through a lock file and, when that fails, works out who holds it and
 * tells the operator. admitStation drives it: take() tries the hold once and leaves its findings
 * in the holder, reason and diagnostic members, from which the log line and the box's text are
 * then made. Those members describe the latest take() only, so they are read after it and before
 * another. The box needs a running QApplication.
 */
#include "app/stationlock.h"

#include "app/stationlog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QSysInfo>
#include <QThread>

namespace {

// How long a start that finds the lock held but not yet written looks again for its holder.
constexpr int holderWriteWaitMs = 2000;

} // namespace

StationLock::StationLock(const QString& programFolder)
    : m_path(Platform::stationPath(programFolder, QStringLiteral("orvane.lock"))) {}

QString StationLock::thisComputer() {
    return QSysInfo::machineHostName();
}

// An empty name means the holder's computer is unknown, and that counts as not being another
// computer.
bool StationLock::heldFromAnotherComputer() const {
    return !m_holderHost.isEmpty() && m_holderHost != thisComputer();
}

StationLock::Outcome StationLock::take() {
    // Cleared first, so that a second attempt can't report the holder or reason found by an
    // earlier one.
    m_holderPid = 0;
    m_holderHost.clear();
    m_diagnostic.clear();
    m_why.clear();
    // "process id, program, computer", a line each.
    const QByteArray content = QByteArray::number(QCoreApplication::applicationPid()) + '\n' +
                               QByteArrayLiteral("orvane\n") + thisComputer().toUtf8() + '\n';
    switch (m_file.take(m_path, content)) {
    case Platform::FileHold::Outcome::Taken:
        return Outcome::Taken;
    case Platform::FileHold::Outcome::Failed:
        return unavailable(m_file.why());
    case Platform::FileHold::Outcome::Held:
        break;
    }
    // The holder is on this computer and its process id comes from the hold itself, so the file
    // isn't read.
    if (m_file.heldHere()) {
        m_holderPid = m_file.holderPid();
        m_holderHost = thisComputer();
        return held();
    }
    // The holder writes the file right after taking it: a start at the same moment may find it
    // empty. It looks again for a moment; after that it has what the system says of the holder,
    // if anything (Windows says nothing).
    QList<QByteArray> lines;
    bool named = false;
    qint64 pid = 0;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QFile file(m_path);
        lines = file.open(QIODevice::ReadOnly) ? file.read(4096).split('\n') : QList<QByteArray>();
        // An unopened or empty file gives an empty first line, which fails to parse and leaves
        // named false. From "4711\norvane\nhost1\n", entry 0 gives 4711 and entry 2, read below,
        // gives host1.
        pid = lines.value(0).trimmed().toLongLong(&named);
        // Tested after the read, so the file is looked at at least once; with 20 ms sleeps that
        // makes about 100 looks at most, blocking the calling thread meanwhile.
        if (named || waited.elapsed() >= holderWriteWaitMs)
            break;
        QThread::msleep(20);
    }
    m_holderPid = named ? pid : m_file.holderPid();
    m_holderHost = QString::fromUtf8(lines.value(2).trimmed());
    return held();
}

// Builds its text from the holder's process id and computer, so take() sets both before calling
// it.
StationLock::Outcome StationLock::held() {
    const QString where =
        heldFromAnotherComputer() ? QStringLiteral(" on computer %1").arg(m_holderHost) : QString();
    m_diagnostic = QStringLiteral("orvane: the station folder is in use by another Orvane%1 "
                                  "(process %2, lock file %3); this one does not start")
                       .arg(where)
                       .arg(m_holderPid)
                       .arg(m_path);
    if (heldFromAnotherComputer())
        m_diagnostic += QStringLiteral("; once that Orvane is known to be gone, delete the lock "
                                       "file to start");
    return Outcome::HeldElsewhere;
}

StationLock::Outcome StationLock::unavailable(const QString& why) {
    m_why = why;
    m_diagnostic = QStringLiteral("orvane: the station folder lock %1 cannot be taken (%2); "
                                  "this one does not start, as a station never runs unlocked")
                       .arg(m_path, why);
    return Outcome::Unavailable;
}

// Unavailable is handled first because no holder is known then. Any other outcome is worded as
// held.
QString admissionRefusal(const StationLock& lock, StationLock::Outcome outcome) {
    if (outcome == StationLock::Outcome::Unavailable)
        return QStringLiteral(
                   "无法锁定该工作站文件夹（%1：%2），不能启动。请检查该文件夹是否存在且可写")
            .arg(lock.path(), lock.why());
    if (lock.heldFromAnotherComputer())
        return QStringLiteral("该工作站文件夹正被计算机%1上的Orvane（进程%2）使用，不能重复启动。"
                              "如确认该Orvane已关闭，请删除%3后重新启动")
            .arg(lock.holderHost())
            .arg(lock.holderPid())
            .arg(lock.path());
    return QStringLiteral("该工作站文件夹中已有一个Orvane正在运行，不能重复启动");
}

bool admitStation(StationLock& lock) {
    const StationLock::Outcome outcome = lock.take();
    if (outcome == StationLock::Outcome::Taken)
        return true;
    // Logged before the box, which blocks until it is dismissed.
    qCWarning(lcStation).noquote() << lock.diagnostic();
    QMessageBox::information(nullptr, QStringLiteral("提示"), admissionRefusal(lock, outcome));
    return false;
}
