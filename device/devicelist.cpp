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

int countListedDevices(const QList<QByteArray>& rawLines) {
    int count = 0;
    for (const QByteArray& raw : rawLines) {
        const QByteArray line = withoutTrailingBlanks(raw);
        if (line.isEmpty() || line == "List of devices attached")
            continue;
        // adb's own notices ("* daemon not running; starting now ...", "adb server version (..)
        // doesn't match this client ...") reach standard output on some versions.
        if (line.startsWith("* ") || line.startsWith("adb server"))
            continue;
        ++count;
    }
    return count;
}
