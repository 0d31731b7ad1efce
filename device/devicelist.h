#pragma once

#include <QByteArray>
#include <QList>

// How many devices an "adb devices" listing names. Every line that is not the header, an empty
// line or a notice of adb itself counts as one device, whatever its state (device, unauthorized,
// offline, ...): a speaker that is attached but not usable is still attached.
int countListedDevices(const QList<QByteArray>& rawLines);
