#pragma once

#include <QByteArray>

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
