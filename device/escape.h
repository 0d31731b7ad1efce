#pragma once

#include "device/rawline.h"

#include <QByteArray>
#include <QString>

// The escaped line form of one raw line of device output: the bytes between b'...' with every
// byte that is not printable ASCII written as an escape. Device output is never decoded as text;
// this is the only form in which it is shown.
QString escapeDeviceLine(const QByteArray& rawLine);

// A line as the received-data pane shows it: the escaped form of what was kept of it, and for a
// line cut to its first bytes, a mark of how many bytes were left out.
QString displayDeviceLine(const RawLine& line);
QString displayDeviceLine(const RawLines::View& line);

// A test fails on an escaped line that holds "[NG]", case-sensitive.
bool lineFailsTest(const QString& escapedLine);
