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

// The states adb gives a device line; "no permissions (...)" is the one of several words.
bool isKnownState(const QByteArray& word) {
    static const char* const states[] = {"device",     "offline",    "unauthorized", "authorizing",
                                         "connecting", "bootloader", "recovery",     "rescue",
                                         "sideload",   "host",       "detached",     "unknown"};
    for (const char* state : states)
        if (word == state)
            return true;
    return false;
}

// A key:value field of "adb devices -l" (product:x, model:y, device:z, usb:1-1, transport_id:3).
bool isField(const QByteArray& word) {
    const int colon = word.indexOf(':');
    if (colon <= 0)
        return false;
    for (int i = 0; i < colon; ++i) {
        const char c = word.at(i);
        if (!((c >= 'a' && c <= 'z') || c == '_'))
            return false;
    }
    return true;
}

// "SERIAL<blanks> STATE key:value ...": the fields are taken off the end, then the state, known by
// its name; what is before it is the serial, blanks and all.
ListedDevice longFormLine(const QByteArray& line) {
    QList<QByteArray> words = line.split(' ');
    ListedDevice device;
    while (!words.isEmpty() && (words.last().isEmpty() || isField(words.last()))) {
        const QByteArray word = words.takeLast();
        if (word.startsWith("transport_id:"))
            device.transportId = word.mid(int(sizeof "transport_id:") - 1).toLongLong();
    }
    const QByteArray rest = words.join(' ');
    const int noPermissions = rest.indexOf(" no permissions");
    int stateAt = -1;
    if (noPermissions > 0) {
        stateAt = noPermissions + 1;
    } else if (words.size() > 1 && isKnownState(words.last())) {
        stateAt = rest.size() - words.last().size();
    }
    if (stateAt < 0) {
        device.serial = QString::fromUtf8(rest).trimmed();
        return device;
    }
    device.serial = QString::fromUtf8(rest.left(stateAt)).trimmed();
    device.state = QString::fromUtf8(rest.mid(stateAt)).trimmed();
    return device;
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
        if (tab < 0 && line.contains(' ')) {
            devices.append(longFormLine(line));
            continue;
        }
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
