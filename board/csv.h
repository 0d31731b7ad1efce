#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>

// Tables as CSV for a spreadsheet: UTF-8 with a byte order mark (so that Excel reads it as
// UTF-8), a header row, CRLF line ends, RFC 4180 quoting, and a cell that starts with = + - or @
// given a leading ' so that it is never run as a formula.
namespace Board {

// One cell as written (quoted when it must be).
QByteArray csvCell(const QString& text);
// A JSON value as a cell's text: null empty, numbers as JSON writes them, booleans true/false.
QString csvText(const QJsonValue& value);
// `header` and then one row for each object of `rows`, its values of the header's names in order.
QByteArray csvTable(const QStringList& header, const QJsonArray& rows);

} // namespace Board
