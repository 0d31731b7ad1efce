#pragma once

#include "device/adbprocess.h"
#include "device/adbresult.h"

#include <QObject>
#include <QString>

class QProcess;
class QTimer;

// Asks "adb devices -l" without holding the GUI thread: the child runs while the window goes on
// serving events, and its answer comes back by signal. One poll at a time; a poll that does not
// end within its bound, or answers with more than any listing holds, is killed.
class DevicePoller : public QObject {
    Q_OBJECT
public:
    explicit DevicePoller(QObject* parent = nullptr);
    ~DevicePoller() override;

    // Starts a poll unless one is still under way; returns whether it started one.
    bool start(const QString& adbPath, int timeoutMs, int maxBytes = Adb::defaultAnswerBytes);
    bool isPolling() const { return m_child != nullptr; }

signals:
    // Every poll ends here, whatever became of it; the listing's lines are in the result's
    // output when adb ended by itself.
    void polled(const AdbResult& result);

private:
    void readOutput();
    void stop(AdbResult::Outcome why);
    void finish();

    QProcess* m_child = nullptr;
    QTimer* m_bound;
    AdbResult m_result;
    int m_maxBytes = 0;
    qint64 m_outputBytes = 0;
    LineSplitter m_splitter{0};
    QList<QByteArray> m_lines;
    ErrorCapture m_errors;
};
