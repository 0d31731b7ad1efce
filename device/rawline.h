#pragma once

#include <QByteArray>
#include <vector>

// One line of a child's standard output. A line can be of any length (a device may print
// without end and never send LF): only its first bytes are kept, with the length of the whole
// line and whether "[NG]" stands anywhere in it, also across the points where it arrived in
// pieces. Memory stays bounded whatever the device prints.
struct RawLine {
    QByteArray bytes;       // the line's first bytes, its LF included when the line is whole
    qint64 size = 0;        // the length of the whole line in bytes
    bool failsTest = false; // "[NG]" in the whole line, case-sensitive
    bool isCut() const { return size > bytes.size(); }
};

// The lines that one read of a child's output completed, for a reader that keeps up with a
// flood: nothing is copied, each line is a view of the bytes that the read (or, for a line that
// arrived in pieces, the splitter) holds. The views are valid only while the batch is handed
// out; a line that is kept longer is copied with rawLine().
class RawLines {
public:
    struct View {
        const char* bytes = nullptr; // the line's first bytes, as RawLine::bytes
        qint64 size = 0;
        int kept = 0;
        bool failsTest = false;
        bool isCut() const { return size > kept; }
    };

    int size() const { return int(m_lines.size()); }
    bool isEmpty() const { return m_lines.empty(); }
    const View& at(int index) const { return m_lines[size_t(index)]; }
    RawLine rawLine(int index) const {
        const View& view = at(index);
        return RawLine{QByteArray(view.bytes, view.kept), view.size, view.failsTest};
    }

    void clear() { m_lines.clear(); }
    void append(const View& view) { m_lines.push_back(view); }

private:
    std::vector<View> m_lines;
};
