/*
 * Drives a child process over a protocol of tab-separated lines: settings, status and final
 * records go to its standard input, and the reports it prints come back as signals. A record told
 * from another thread passes through m_told, under its mutex, to the forwarder's own thread, where
 * the rest of the state is used. It then stays in m_unconfirmed until a report settles it, so
 * startProcess can tell it again to a new process. One timer bounds the silence while work is
 * under way, the other delays the restart after the process ends.
 */
#include "records/forwarder.h"

#include "base/childprocess.h"
#include "records/forwarding.h"

#include <QDir>
#include <QJsonDocument>
#include <QThread>
#include <QTimer>

RecordForwarder::RecordForwarder(const Process& process, const QString& recordsFolder,
                                 const QString& dropFolder, int retryIntervalMs, QObject* parent)
    : QObject(parent), m_process(process), m_recordsFolder(QDir(recordsFolder).absolutePath()),
      m_dropFolder(QDir(dropFolder).absolutePath()), m_retryIntervalMs(retryIntervalMs),
      m_stall(new QTimer(this)), m_restart(new QTimer(this)) {
    m_stall->setSingleShot(true);
    m_stall->setInterval(30000);
    connect(m_stall, &QTimer::timeout, this, &RecordForwarder::stalled);
    m_restart->setSingleShot(true);
    connect(m_restart, &QTimer::timeout, this, &RecordForwarder::startProcess);
    // Queued by name, so that takeTold runs from the event loop of the forwarder's thread
    // whichever thread emits the signal.
    connect(this, &RecordForwarder::toldElsewhere, this, &RecordForwarder::takeTold,
            Qt::QueuedConnection);
    startProcess();
}

RecordForwarder::~RecordForwarder() {
    if (!m_child)
        return;
    // Queued calls no longer arrive once this object is going, so what still lies in m_told is
    // handed over here.
    takeTold();
    // Done before any wait: a finished signal during waitForFinished would otherwise report a
    // failure and arm the restart from an object being destroyed.
    m_child->disconnect(this);
    if (m_child->state() == QProcess::NotRunning)
        return;
    // The end of its input tells the process to send what waits and end.
    m_child->closeWriteChannel();
    if (m_ready && m_child->waitForFinished(1000))
        return;
    m_child->kill();
    // A process held inside the kernel by a hung share cannot end before the share answers, and
    // ChildProcess would wait for it when deleted: such a one is left to the system, which takes
    // it when it ends (it dies with the station).
    if (!m_child->waitForFinished(100)) {
        m_child->setParent(nullptr);
        m_child = nullptr;
    }
}

QString RecordForwarder::ledgerName() {
    return Forwarding::Ledger::fileName();
}

void RecordForwarder::setStallBound(int ms) {
    m_stall->setInterval(ms);
}

void RecordForwarder::setStatus(const QJsonObject& status) {
    // Compact JSON has no line breaks and escapes tabs inside strings, so a status fits in one
    // protocol line. The copy kept here is what startProcess gives to a new process.
    m_status = QJsonDocument(status).toJson(QJsonDocument::Compact);
    send("status\t" + m_status + '\n');
}

void RecordForwarder::setHeartbeatInterval(int ms) {
    m_heartbeatMs = ms;
    send("heartbeat\t" + QByteArray::number(ms) + '\n');
}

void RecordForwarder::takeTold() {
    QStringList told;
    {
        std::lock_guard<std::mutex> lock(m_toldMutex);
        // Swapped out under the lock and handled after it, so a thread telling a record waits for
        // no more than the swap.
        told.swap(m_told);
    }
    for (const QString& path : qAsConst(told))
        recordFinal(path);
}

void RecordForwarder::recordFinal(const QString& path) {
    if (QThread::currentThread() != thread()) {
        // Kept here, not in the queued call, so that a record told as the forwarder goes (by the
        // writer's last writes at the window's close) is still sent.
        {
            std::lock_guard<std::mutex> lock(m_toldMutex);
            m_told.append(path);
        }
        emit toldElsewhere();
        return;
    }
    // The process reports a record by this absolute path, and report() finds it in m_unconfirmed
    // by equal text: with the folder /r, both "2026-12/x.json" and "/r/2026-12/x.json" become the
    // latter.
    const QString absolute = QDir::cleanPath(QDir(m_recordsFolder).absoluteFilePath(path));
    m_unconfirmed.append(absolute);
    // A bound already running is left alone: records told in quick succession would otherwise keep
    // putting off the word about a copy that hangs.
    if (!m_stall->isActive())
        m_stall->start();
    if (m_ready)
        send("final\t" + absolute.toUtf8() + '\n');
}

void RecordForwarder::startProcess() {
    if (m_child) {
        m_child->disconnect(this);
        m_child->deleteLater();
    }
    m_ready = false;
    // Half a line from the process before must not be joined to the first report of the new one.
    m_reports.clear();
    auto* child = new Platform::ChildProcess(this);
    m_child = child;
    // The order matters: processMain takes settings up to "start" and ignores a "final" line
    // before it. m_ready is set first because send() drops what comes while it is false.
    connect(child, &Platform::ChildProcess::started, this, [this] {
        m_ready = true;
        QByteArray settings = "records\t" + m_recordsFolder.toUtf8() + "\ndrop\t" +
                              m_dropFolder.toUtf8() + "\nretry\t" +
                              QByteArray::number(m_retryIntervalMs) + "\nheartbeat\t" +
                              QByteArray::number(m_heartbeatMs) + "\n";
        if (!m_status.isEmpty())
            settings += "status\t" + m_status + '\n';
        settings += "start\n";
        for (const QString& path : qAsConst(m_unconfirmed))
            settings += "final\t" + path.toUtf8() + '\n';
        send(settings);
    });
    connect(child, &Platform::ChildProcess::readyReadStandardOutput, this,
            &RecordForwarder::readReports);
    connect(child, &Platform::ChildProcess::readyReadStandardError, this, [this, child] {
        for (const QByteArray& line : child->readAllStandardError().split('\n'))
            if (!line.trimmed().isEmpty())
                emit diagnostic(QString::fromUtf8(line.trimmed()));
    });
    // The process ended (it crashed, or could not start): the failure is told, and it starts
    // again after the retry interval; what it had not confirmed is told again then.
    const auto ended = [this, child](const QString& why) {
        // Ignores a child that has been replaced, and a second signal for an end already handled,
        // so one end gives one restart.
        if (child != m_child || m_restart->isActive())
            return;
        m_ready = false;
        m_stall->stop();
        fail(why);
        m_restart->start(m_retryIntervalMs);
    };
    connect(child, &Platform::ChildProcess::finished, this,
            [ended](int status, QProcess::ExitStatus how) {
                ended(QStringLiteral("the forwarding process ended (%1 %2)")
                          .arg(how == QProcess::CrashExit ? QStringLiteral("crashed, signal")
                                                          : QStringLiteral("status"))
                          .arg(status));
            });
    connect(child, &Platform::ChildProcess::errorOccurred, this,
            [ended, child](QProcess::ProcessError error) {
                // Of the errors, only a failed start is taken here, since QProcess sends no
                // finished() for it; a crash arrives through finished().
                if (error == QProcess::FailedToStart)
                    ended(QStringLiteral("the forwarding process could not start: %1")
                              .arg(child->errorString()));
            });
    // Started before the process, so that one which starts but reports nothing is noticed too.
    m_stall->start();
    child->start(m_process.program, m_process.arguments, QIODevice::ReadWrite);
}

// Dropping a line before the process is ready loses nothing: records, status and interval are kept
// in members and go out with the settings.
void RecordForwarder::send(const QByteArray& line) {
    if (m_child && m_ready)
        m_child->write(line);
}

void RecordForwarder::readReports() {
    m_reports += m_child->readAllStandardOutput();
    int end;
    // Output comes in arbitrary pieces: "idle\nsen" gives the report "idle" and leaves "sen" for
    // the next read.
    while ((end = m_reports.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(m_reports.left(end));
        m_reports.remove(0, end + 1);
        report(line);
    }
}

void RecordForwarder::report(const QString& line) {
    const QStringList fields = line.split(QLatin1Char('\t'));
    const QString& kind = fields.first();
    const QString path = fields.value(1);
    if (kind == QLatin1String("copying")) {
        m_copying = path;
        // The bound starts afresh here, so it measures one copy and not the whole queue.
        m_stall->start();
    } else if (kind == QLatin1String("sent") || kind == QLatin1String("not-final")) {
        m_unconfirmed.removeAll(path);
        m_copying.clear();
        m_stall->start();
        if (kind == QLatin1String("sent"))
            emit sent(QDir(m_recordsFolder).relativeFilePath(path), fields.value(2));
    } else if (kind == QLatin1String("failing")) {
        m_copying.clear();
        // The process is now waiting for its next try, and that silence is no stall.
        m_stall->stop();
        fail(fields.value(1));
    } else if (kind == QLatin1String("idle")) {
        m_copying.clear();
        // The engine skips a record its list already holds without reporting it, so this is where
        // such a path, told again after a restart, leaves the list.
        m_unconfirmed.clear();
        m_stall->stop();
        if (m_failing) {
            m_failing = false;
            emit drained();
        }
        emit settled();
    } else if (kind == QLatin1String("ledger-failing")) {
        if (!m_ledgerFailing) {
            m_ledgerFailing = true;
            emit ledgerFailing(fields.value(1));
        }
    } else if (kind == QLatin1String("ledger-written")) {
        if (m_ledgerFailing) {
            m_ledgerFailing = false;
            emit ledgerWritten();
        }
    } else if (kind == QLatin1String("status-written")) {
        m_statusFailing = false;
        emit statusWritten(path);
    } else if (kind == QLatin1String("status-failing")) {
        if (!m_statusFailing) {
            m_statusFailing = true;
            // Field 1 holds the reason here, not a path.
            emit statusFailing(path);
        }
    }
}

void RecordForwarder::stalled() {
    // The process is left running: if the copy ends after all, "idle" clears the failure. An
    // interval of 1500 ms is shown as 1.5 s.
    fail(m_copying.isEmpty()
             ? QStringLiteral("the forwarding has not answered within %1 s")
                   .arg(m_stall->interval() / 1000.0)
             : QStringLiteral("copying %1 to %2 has not finished within %3 s")
                   .arg(QDir::toNativeSeparators(m_copying), QDir::toNativeSeparators(m_dropFolder))
                   .arg(m_stall->interval() / 1000.0));
}

void RecordForwarder::fail(const QString& why) {
    // Later failures stay silent until "idle" resets the flag, whatever their reason.
    if (m_failing)
        return;
    m_failing = true;
    emit failing(why);
}
