#include "device/devicepoller.h"

#include "base/platform.h"

#include <QProcess>
#include <QTimer>

DevicePoller::DevicePoller(QObject* parent) : QObject(parent), m_bound(new QTimer(this)) {
    m_bound->setSingleShot(true);
    connect(m_bound, &QTimer::timeout, this, [this] { stop(AdbResult::TimedOut); });
}

DevicePoller::~DevicePoller() {
    if (m_child) {
        m_child->disconnect(this);
        m_child->kill();
        m_child->waitForFinished(3000);
    }
}

bool DevicePoller::start(const QString& adbPath, int timeoutMs, int maxBytes) {
    if (m_child)
        return false;
    m_result = AdbResult();
    // The long form, for the transport id that tells one connection of a unit from the next.
    m_result.arguments = QStringList{QStringLiteral("devices"), QStringLiteral("-l")};
    m_result.timeoutMs = timeoutMs;
    m_maxBytes = maxBytes;
    m_outputBytes = 0;
    m_splitter = LineSplitter(maxBytes);
    m_lines.clear();
    m_errors = ErrorCapture();

    auto* child = new Platform::ChildProcess(this);
    m_child = child;
    Platform::prepareChild(*child);
    connect(child, &QProcess::readyReadStandardOutput, this, &DevicePoller::readOutput);
    connect(child, &QProcess::readyReadStandardError, this,
            [this, child] { m_errors.feed(child->readAllStandardError()); });
    connect(child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this] { finish(); });
    connect(child, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish();
    });
    m_bound->start(timeoutMs);
    child->start(adbPath, m_result.arguments, QIODevice::ReadWrite);
    return true;
}

void DevicePoller::readOutput() {
    if (!m_child)
        return;
    // Read as it comes, so that an answer beyond any listing never piles up in memory.
    const QByteArray chunk = m_child->readAllStandardOutput();
    if (m_result.outcome != AdbResult::Finished)
        return;
    m_outputBytes += chunk.size();
    if (m_outputBytes > m_maxBytes) {
        stop(AdbResult::OutputTooLarge);
        return;
    }
    for (RawLine& line : m_splitter.feed(chunk))
        m_lines.append(std::move(line.bytes));
}

void DevicePoller::stop(AdbResult::Outcome why) {
    if (!m_child || m_result.outcome != AdbResult::Finished)
        return;
    m_result.outcome = why;
    m_child->kill(); // finish() hears of its end
}

void DevicePoller::finish() {
    if (!m_child)
        return;
    QProcess* child = m_child;
    readOutput();
    m_child = nullptr;
    m_bound->stop();
    child->disconnect(this);
    child->deleteLater();

    if (child->error() == QProcess::FailedToStart) {
        m_result.outcome = AdbResult::FailedToStart;
        m_result.startError = child->errorString();
    } else if (m_result.outcome == AdbResult::Finished) {
        if (child->exitStatus() == QProcess::CrashExit)
            m_result.outcome = AdbResult::Crashed;
        else
            m_result.exitCode = child->exitCode();
        RawLine last = m_splitter.finish();
        if (last.size > 0)
            m_lines.append(std::move(last.bytes));
        m_result.output = std::move(m_lines);
    }
    m_errors.feed(child->readAllStandardError());
    m_result.errorLine = m_errors.firstLine();
    m_lines.clear();
    emit polled(m_result);
}
