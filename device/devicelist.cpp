#include "device/devicelist.h"

namespace {

QByteArray withoutTrailingBlanks(QByteArray line) {
    int end = line.size();
    while (end > 0) {
        const char c = line.at(end - 1);
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
            break;
        --end;
    }
    line.truncate(end);
    return line;
}

} // namespace

QList<ListedDevice> listedDevices(const QList<QByteArray>& rawLines) {
    QList<ListedDevice> devices;
    for (const QByteArray& raw : rawLines) {
        const QByteArray line = withoutTrailingBlanks(raw);
        if (line.isEmpty() || line == "List of devices attached")
            continue;
        // adb's own notices ("* daemon not running; starting now ...", "adb server version (..)
        // doesn't match this client ...") reach standard output on some versions.
        if (line.startsWith("* ") || line.startsWith("adb server"))
            continue;
        const int tab = line.indexOf('\t');
        ListedDevice device;
        device.serial = QString::fromUtf8(tab < 0 ? line : line.left(tab));
        if (tab >= 0)
            device.state = QString::fromUtf8(line.mid(tab + 1)).trimmed();
        devices.append(device);
    }
    return devices;
}

int countListedDevices(const QList<QByteArray>& rawLines) {
    return listedDevices(rawLines).size();
}
