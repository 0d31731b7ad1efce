/*
 * Turns an array of JSON objects into the bytes of a CSV table. csvTable looks up each header name
 * in a row's object, csvText makes plain text of the value, and csvCell escapes that text for the
 * file.
 */
#include "board/csv.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace Board {

QByteArray csvCell(const QString& text) {
    QString cell = text;
    // The apostrophe goes on before the quoting, so it lands inside the quotes: =A1,B1 becomes
    // "'=A1,B1".
    if (!cell.isEmpty() && QStringLiteral("=+-@").contains(cell.at(0)))
        cell.prepend(QLatin1Char('\''));
    if (cell.contains(QLatin1Char(',')) || cell.contains(QLatin1Char('"')) ||
        cell.contains(QLatin1Char('\n')) || cell.contains(QLatin1Char('\r'))) {
        // Inner quotes are doubled before the outer pair goes on, or that pair would be doubled
        // too.
        cell.replace(QLatin1String("\""), QLatin1String("\"\""));
        cell = QLatin1Char('"') + cell + QLatin1Char('"');
    }
    return cell.toUtf8();
}

QString csvText(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return QString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        // As JSON writes the number: whole numbers without a fraction.
        const QByteArray json = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        // Cuts off the array's brackets, there only because QJsonDocument holds no bare number:
        // [12.5] gives 12.5.
        return QString::fromUtf8(json.mid(1, json.size() - 2));
    }
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    }
    return QString();
}

QByteArray csvTable(const QStringList& header, const QJsonArray& rows) {
    QByteArray out("\xEF\xBB\xBF");
    const auto writeRow = [&](const QStringList& cells) {
        for (int i = 0; i < cells.size(); ++i) {
            if (i)
                out += ',';
            out += csvCell(cells.at(i));
        }
        out += "\r\n";
    };
    writeRow(header);
    for (const QJsonValue& row : rows) {
        const QJsonObject object = row.toObject();
        QStringList cells;
        // A name the object lacks gives an empty cell, so later cells stay under their headers.
        for (const QString& name : header)
            cells.append(csvText(object.value(name)));
        writeRow(cells);
    }
    return out;
}

} // namespace Board
