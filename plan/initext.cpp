#include "plan/initext.h"

#include <QVector>

namespace IniText {

namespace {

const QByteArray byteOrderMark = QByteArrayLiteral("\xef\xbb\xbf");

bool isHexDigit(char16_t ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

bool isLineEnd(char ch) {
    return ch == '\n' || ch == '\r';
}

bool isBlank(char ch) {
    return ch == ' ' || ch == '\t';
}

// A line of the file as the store's reader takes it, by its bytes.
struct Line {
    int start = 0;
    int end = 0; // one past its last byte
};

// The next line from pos on, as the store's reader cuts it: it begins after the blanks and empty
// lines before it, skips whole comment lines, runs on over line ends inside quotes or after a
// backslash, and ends at a line end or at a ';' outside quotes (the rest of that line is a
// comment). Returns false at the end of the bytes.
bool nextLine(const QByteArray& bytes, int& pos, Line& line) {
    const int size = bytes.size();
    int start = pos;
    while (start < size && (isBlank(bytes.at(start)) || isLineEnd(bytes.at(start))))
        ++start;
    bool inQuotes = false;
    int i = start;
    while (i < size) {
        const char ch = bytes.at(i++);
        if (isLineEnd(ch)) {
            if (i == start + 1) {
                ++start; // the end of a comment line skipped just before
            } else if (!inQuotes) {
                --i;
                break;
            }
        } else if (ch == '\\') {
            if (i < size) {
                const char escaped = bytes.at(i++);
                // A backslash before a line end continues the line; CR LF and LF CR are one end.
                if (i < size && isLineEnd(escaped) && isLineEnd(bytes.at(i)) &&
                    bytes.at(i) != escaped)
                    ++i;
            }
        } else if (ch == '"') {
            inQuotes = !inQuotes;
        } else if (ch == ';') {
            if (i == start + 1) {
                while (i < size && !isLineEnd(bytes.at(i)))
                    ++i;
                start = i;
            } else if (!inQuotes) {
                --i;
                break;
            }
        }
    }
    pos = i;
    line.start = start;
    line.end = i;
    return line.end > line.start;
}

// The group a header line opens, as the store names it; empty when the line is no header.
QString headerName(const QByteArray& bytes, const Line& line) {
    if (bytes.at(line.start) != '[')
        return {};
    int close = bytes.indexOf(']', line.start);
    if (close < 0 || close >= line.end)
        close = line.end;
    return QString::fromUtf8(bytes.mid(line.start + 1, close - line.start - 1).trimmed());
}

// From the start of the physical line the given line begins on.
int physicalLineStart(const QByteArray& bytes, int from, int floor) {
    while (from > floor && isBlank(bytes.at(from - 1)))
        --from;
    return from;
}

// To one past the line end of the physical line that holds the given position.
int physicalLineEnd(const QByteArray& bytes, int from) {
    const int size = bytes.size();
    while (from < size && !isLineEnd(bytes.at(from)))
        ++from;
    if (from < size && bytes.at(from) == '\r' && from + 1 < size && bytes.at(from + 1) == '\n')
        return from + 2;
    return from < size ? from + 1 : from;
}

bool endsWithLineEnd(const QByteArray& bytes) {
    return !bytes.isEmpty() && isLineEnd(bytes.back());
}

// Whether the last line of bytes that end with a line end is an empty one.
bool endsWithEmptyLine(const QByteArray& bytes, int floor) {
    int end = bytes.size();
    if (end - floor >= 2 && bytes.at(end - 2) == '\r' && bytes.at(end - 1) == '\n')
        end -= 2;
    else
        end -= 1;
    return end <= floor || isLineEnd(bytes.at(end - 1));
}

} // namespace

bool isUtf8Text(const QByteArray& bytes) {
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const int size = bytes.size();
    for (int i = 0; i < size;) {
        const uchar lead = data[i];
        if (lead == 0)
            return false;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        int following = 0;
        uint code = 0;
        uint least = 0;
        if ((lead & 0xE0) == 0xC0) {
            following = 1;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            following = 2;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            following = 3;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        if (size - i <= following)
            return false;
        for (int k = 1; k <= following; ++k) {
            if ((data[i + k] & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (data[i + k] & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += following + 1;
    }
    return true;
}

QByteArray escapedValue(const QString& text) {
    QString value = text;
    if (value.contains(QChar::Null))
        value = QStringLiteral("@String(") + value + QLatin1Char(')');
    else if (value.startsWith(QLatin1Char('@')))
        value.prepend(QLatin1Char('@'));

    QByteArray result;
    result.reserve(value.size() * 3 / 2);
    bool needsQuotes = false;
    bool escapeNextIfHex = false;
    for (int i = 0; i < value.size(); ++i) {
        const char16_t ch = value.at(i).unicode();
        if (ch == ';' || ch == ',' || ch == '=')
            needsQuotes = true;
        // "\x1f" followed by "a" would read back as one escape "\x1fa".
        if (escapeNextIfHex && isHexDigit(ch)) {
            result += "\\x" + QByteArray::number(uint(ch), 16);
            continue;
        }
        escapeNextIfHex = false;
        switch (ch) {
        case '\0':
            result += "\\0";
            escapeNextIfHex = true;
            break;
        case '\a':
            result += "\\a";
            break;
        case '\b':
            result += "\\b";
            break;
        case '\f':
            result += "\\f";
            break;
        case '\n':
            result += "\\n";
            break;
        case '\r':
            result += "\\r";
            break;
        case '\t':
            result += "\\t";
            break;
        case '\v':
            result += "\\v";
            break;
        case '"':
        case '\\':
            result += '\\';
            result += char(ch);
            break;
        default:
            if (ch <= 0x1F) {
                result += "\\x" + QByteArray::number(uint(ch), 16);
                escapeNextIfHex = true;
            } else if (ch < 0x80) {
                result += char(ch);
            } else if (QChar::isHighSurrogate(ch) && i + 1 < value.size() &&
                       value.at(i + 1).isLowSurrogate()) {
                result += value.midRef(i, 2).toUtf8();
                ++i;
            } else if (!QChar::isSurrogate(ch)) {
                result += value.midRef(i, 1).toUtf8();
            }
        }
    }
    if (needsQuotes || (!result.isEmpty() && (result.front() == ' ' || result.back() == ' '))) {
        result.prepend('"');
        result += '"';
    }
    return result;
}

QByteArray lineEndOf(const QByteArray& bytes, const QByteArray& fallback) {
    const int lf = bytes.indexOf('\n');
    if (lf < 0)
        return fallback;
    return lf > 0 && bytes.at(lf - 1) == '\r' ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

QByteArray replaceGroup(const QByteArray& bytes, const QString& name, const QByteArray& section,
                        const QByteArray& lineEnd, Qt::CaseSensitivity nameCase) {
    const int bodyStart = bytes.startsWith(byteOrderMark) ? byteOrderMark.size() : 0;

    // Each copy of the group, from the start of its header line to the end of its last line.
    struct Span {
        int start;
        int end;
    };
    QVector<Span> copies;
    bool inGroup = false;
    int pos = bodyStart;
    Line line;
    while (nextLine(bytes, pos, line)) {
        if (bytes.at(line.start) == '[') {
            inGroup = headerName(bytes, line).compare(name, nameCase) == 0;
            if (inGroup)
                copies.append({physicalLineStart(bytes, line.start, bodyStart), 0});
        }
        if (inGroup)
            copies.last().end = physicalLineEnd(bytes, line.end);
    }

    if (copies.isEmpty()) {
        QByteArray result = bytes;
        if (result.size() > bodyStart) {
            if (!endsWithLineEnd(result))
                result += lineEnd;
            if (!endsWithEmptyLine(result, bodyStart))
                result += lineEnd;
        }
        return result + section;
    }

    QByteArray result = bytes.left(copies.first().start) + section;
    for (int k = 0; k < copies.size(); ++k) {
        const int next = k + 1 < copies.size() ? copies.at(k + 1).start : bytes.size();
        result += bytes.mid(copies.at(k).end, next - copies.at(k).end);
    }
    return result;
}

} // namespace IniText
