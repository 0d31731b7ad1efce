#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QProcess;
class QTimer;

// Asks "adb devices" without holding the GUI thread: the child runs while the window goes on
// serving events, and its answer comes back by signal. One poll at a time; a poll that does not
// end within its bound is killed and counts as failed.
class DevicePoller : public QObject {
    Q_OBJECT
public:
    explicit DevicePoller(QObject* parent = nullptr);
    ~DevicePoller() override;

    // Starts a poll unless one is still under way; returns whether it started one.
    bool start(const QString& adbPath, int timeoutMs);
    bool isPolling() const { return m_child != nullptr; }

signals:
    void listed(const QList<QByteArray>& rawLines);
    void failed(const QString& why);

private:
    void finish();

    QProcess* m_child = nullptr;
    QTimer* m_bound;
    bool m_timedOut = false;
};
