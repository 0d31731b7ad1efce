#pragma once

#include "device/adbresult.h"

#include <QString>

// What the connection monitor knows of the attached speakers after its last poll.
struct Connection {
    int count = 0;
    // The serial, the state and the transport id (0 where adb lists none) of the one listed
    // speaker; empty unless exactly one is listed.
    QString serial;
    QString state;
    qint64 transportId = 0;

    // The status line: "无设备连接", "ADB设备已连接" or "多台ADB设备已连接".
    QString label() const;
};

// The monitor's decision on one "adb devices -l" poll. A poll that adb answered gives the devices
// it listed; adb that cannot be started at all means no device can be reached; a poll that hung,
// crashed or answered beyond any sane size tells nothing new, and the last connection stands.
Connection afterPoll(const Connection& last, const AdbResult& poll);
