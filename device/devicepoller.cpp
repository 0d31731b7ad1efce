#include "device/devicepoller.h"

#include "device/adbprocess.h"
#include "device/platform.h"

#include <QProcess>
#include <QTimer>

DevicePoller::DevicePoller(QObject* parent) : QObject(parent), m_bound(new QTimer(this)) {
    m_bound->setSingleShot(true);
    connect(m_bound, &QTimer::timeout, this, [this] {
        if (m_child) {
            m_timedOut = true;
            m_child->kill(); // finish() hears of its end
        }
    });
}

DevicePoller::~DevicePoller() {
    if (m_child) {
        m_child->disconnect(this);
        m_child->kill();
        m_child->waitForFinished(3000);
    }
}

bool DevicePoller::start(const QString& adbPath, int timeoutMs) {
    if (m_child)
        return false;
    m_timedOut = false;
    auto* child = new Platform::ChildProcess(this);
    m_child = child;
    Platform::prepareChild(*child);
    connect(child, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this] { finish(); });
    connect(child, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            finish();
    });
    m_bound->start(timeoutMs);
    child->start(adbPath, {QStringLiteral("devices")}, QIODevice::ReadWrite);
    return true;
}

void DevicePoller::finish() {
    if (!m_child)
        return;
    QProcess* child = m_child;
    m_child = nullptr;
    m_bound->stop();
    child->disconnect(this);
    child->deleteLater();

    if (m_timedOut) {
        emit failed(QStringLiteral("adb devices did not end within its time and was killed"));
        return;
    }
    if (child->error() == QProcess::FailedToStart) {
        emit failed(QStringLiteral("adb devices could not be started (%1): %2")
                        .arg(child->program(), child->errorString()));
        return;
    }
    LineSplitter splitter;
    QList<QByteArray> lines = splitter.feed(child->readAllStandardOutput());
    const QByteArray last = splitter.finish();
    if (!last.isEmpty())
        lines.append(last);
    emit listed(lines);
}
