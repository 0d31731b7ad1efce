#pragma once

#include "device/adbprocess.h"
#include "device/adbresult.h"

#include <QObject>
#include <QString>
#include <memory>

// Asks "adb devices -l" without holding the GUI thread: the command (an AdbCommand, started)
// runs while the window goes on serving events, and its answer comes back by signal. One poll at
// a time; a poll that does not end within its bound, or answers with more than any listing
// holds, is killed.
class DevicePoller : public QObject {
    Q_OBJECT
public:
    explicit DevicePoller(QObject* parent = nullptr);
    ~DevicePoller() override;

    // Starts a poll unless one is still under way; returns whether it started one.
    bool start(const QString& adbPath, int timeoutMs, int maxBytes = Adb::defaultAnswerBytes);
    bool isPolling() const { return m_command != nullptr; }

signals:
    // Every poll ends here, whatever became of it; the listing's lines are in the result's
    // output when adb ended by itself.
    void polled(const AdbResult& result);

private:
    AdbCommand* m_command = nullptr;
    std::unique_ptr<AnswerLines> m_answer;
};
