#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One line of an adb device listing. "adb devices" prints SERIAL, a tab, STATE: the state can be
// several words ("no permissions (...)") and a serial can hold blanks, so such a line is split at
// its first tab. "adb devices -l" prints the serial padded with blanks, the state, then
// key:value fields, among them "transport_id:N" where the client has transport ids: the id of
// this connection of the unit, never given again, so a unit that dropped off and came back has
// a new one.
struct ListedDevice {
    QString serial;
    QString state;          // device, offline, unauthorized, ...; empty when the line has no state
    qint64 transportId = 0; // 0 where the listing gives none (an older adb, or no -l)
};

// The devices a listing names, in either form. Every line that is not the header, an empty line
// or a notice of adb itself is one device, whatever its state (device, unauthorized, offline,
// ...): a speaker that is attached but not usable is still attached.
QList<ListedDevice> listedDevices(const QList<QByteArray>& rawLines);

int countListedDevices(const QList<QByteArray>& rawLines);

// The state in which a speaker can be tested.
inline QString readyState() {
    return QStringLiteral("device");
}
