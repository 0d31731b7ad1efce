/*
 * Turns the outcome of one poll into the next Connection, and a Connection's count into the status
 * line.
 */
#include "device/connection.h"

#include "device/devicelist.h"

QString Connection::label() const {
    if (count == 0)
        return QStringLiteral("无设备连接");
    if (count == 1)
        return QStringLiteral("ADB设备已连接");
    return QStringLiteral("多台ADB设备已连接");
}

Connection afterPoll(const Connection& last, const AdbResult& poll) {
    switch (poll.outcome) {
    case AdbResult::Finished: {
        const QList<ListedDevice> devices = listedDevices(poll.output);
        Connection now;
        now.count = devices.size();
        // With two devices listed, count is 2 and the serial stays empty, so neither is taken for
        // the one speaker.
        if (devices.size() == 1) {
            now.serial = devices.first().serial;
            now.state = devices.first().state;
            now.transportId = devices.first().transportId;
        }
        return now;
    }
    case AdbResult::FailedToStart:
        // A default Connection has count 0, so the label reads as no device connected.
        return Connection();
    case AdbResult::Crashed:
    case AdbResult::TimedOut:
    case AdbResult::Cancelled:
    case AdbResult::OutputTooLarge:
        break;
    }
    return last;
}
