#include "device/devicepoller.h"

DevicePoller::DevicePoller(QObject* parent) : QObject(parent) {}

// A poll under way ends with its command, its adb killed.
DevicePoller::~DevicePoller() = default;

bool DevicePoller::start(const QString& adbPath, int timeoutMs, int maxBytes) {
    if (m_command)
        return false;
    // The long form, for the transport id that tells one connection of a unit from the next.
    m_command =
        new AdbCommand(adbPath, {QStringLiteral("devices"), QStringLiteral("-l")}, timeoutMs, this);
    m_answer = std::make_unique<AnswerLines>(maxBytes);
    connect(m_command, &AdbCommand::ended, this, [this](AdbResult result) {
        m_answer->finish(result);
        m_command->deleteLater();
        m_command = nullptr;
        emit polled(result);
    });
    m_command->start(m_answer->handler());
    return true;
}
