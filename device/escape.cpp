#include "device/escape.h"

namespace {

// How many characters a byte takes in the escaped form.
int escapedWidth(unsigned char byte, char quote) {
    if (byte == '\\' || byte == static_cast<unsigned char>(quote) || byte == '\t' || byte == '\n' ||
        byte == '\r')
        return 2;
    if (byte < 0x20 || byte >= 0x7f)
        return 4;
    return 1;
}

QString escaped(const char* bytes, int size) {
    // A Windows adb client ends every line of the speaker in CR CR LF. That ending is dropped
    // from the escaped form; a line that ends in a lone CR LF keeps it, as "\r\n".
    if (size >= 3 && bytes[size - 3] == '\r' && bytes[size - 2] == '\r' && bytes[size - 1] == '\n')
        size -= 3;

    bool hasSingle = false;
    bool hasDouble = false;
    for (int i = 0; i < size; ++i) {
        hasSingle = hasSingle || bytes[i] == '\'';
        hasDouble = hasDouble || bytes[i] == '"';
    }
    const char quote = (hasSingle && !hasDouble) ? '"' : '\'';

    // Device output can flood: the line is measured first and written in one allocation.
    int width = 3;
    for (int i = 0; i < size; ++i)
        width += escapedWidth(static_cast<unsigned char>(bytes[i]), quote);
    QString out(width, Qt::Uninitialized);
    QChar* to = out.data();
    auto put = [&to](char c) { *to++ = QLatin1Char(c); };
    static const char hexDigits[] = "0123456789abcdef";

    put('b');
    put(quote);
    for (int i = 0; i < size; ++i) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        switch (escapedWidth(byte, quote)) {
        case 1:
            put(c);
            break;
        case 2:
            put('\\');
            put(c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : c);
            break;
        default:
            put('\\');
            put('x');
            put(hexDigits[byte >> 4]);
            put(hexDigits[byte & 0x0f]);
            break;
        }
    }
    put(quote);
    return out;
}

QString shown(const char* bytes, int kept, qint64 size) {
    QString text = escaped(bytes, kept);
    if (size > kept)
        text += QStringLiteral("…（后续 %1 字节未显示）").arg(size - kept);
    return text;
}

} // namespace

QString escapeDeviceLine(const QByteArray& rawLine) {
    return escaped(rawLine.constData(), rawLine.size());
}

bool lineFailsTest(const QString& escapedLine) {
    return escapedLine.contains(QLatin1String("[NG]"));
}

QString displayDeviceLine(const RawLine& line) {
    return shown(line.bytes.constData(), line.bytes.size(), line.size);
}

QString displayDeviceLine(const RawLines::View& line) {
    return shown(line.bytes, line.kept, line.size);
}
