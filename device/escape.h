#pragma once

#include <QByteArray>
#include <QString>

// The escaped line form of one raw line of device output: the bytes between b'...' with every
// byte that is not printable ASCII written as an escape. Device output is never decoded as text;
// this is the only form in which it is shown and searched for "[NG]".
QString escapeDeviceLine(const QByteArray& rawLine);

// A test fails on an escaped line that holds "[NG]", case-sensitive.
bool lineFailsTest(const QString& escapedLine);
