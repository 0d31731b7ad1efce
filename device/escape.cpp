#include "device/escape.h"

QString escapeDeviceLine(const QByteArray& rawLine) {
    // A Windows adb client ends every line of the speaker in CR CR LF. That ending is dropped
    // from the escaped form; a line that ends in a lone CR LF keeps it, as "\r\n".
    static const QByteArray speakerEnding("\r\r\n");
    QByteArray raw = rawLine;
    if (raw.endsWith(speakerEnding))
        raw.chop(speakerEnding.size());

    const bool hasSingle = raw.contains('\'');
    const bool hasDouble = raw.contains('"');
    const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    static const char hexDigits[] = "0123456789abcdef";

    QByteArray out;
    out.reserve(raw.size() + 3);
    out += 'b';
    out += quote;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += "\\x";
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0x0f];
        } else {
            out += c;
        }
    }
    out += quote;
    return QString::fromLatin1(out);
}

bool lineFailsTest(const QString& escapedLine) {
    return escapedLine.contains(QLatin1String("[NG]"));
}
