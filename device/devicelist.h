#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One line of an "adb devices" listing: SERIAL, a tab, STATE. The state can be several words
// ("no permissions (...)") and a serial can hold blanks, so the line is split at its first tab.
struct ListedDevice {
    QString serial;
    QString state; // device, offline, unauthorized, ...; empty when the line has no tab
};

// The devices an "adb devices" listing names. Every line that is not the header, an empty line
// or a notice of adb itself is one device, whatever its state (device, unauthorized, offline,
// ...): a speaker that is attached but not usable is still attached.
QList<ListedDevice> listedDevices(const QList<QByteArray>& rawLines);

int countListedDevices(const QList<QByteArray>& rawLines);

// The state in which a speaker can be tested.
inline QString readyState() {
    return QStringLiteral("device");
}
