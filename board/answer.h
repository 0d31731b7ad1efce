#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

namespace Board {

// What the board answers to one request, before HTTP.
struct Answer {
    int status = 200;
    QByteArray contentType;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers; // beyond the ones every answer has
    // A 503 of a database too busy to answer in time, not one that cannot be reached.
    bool overloaded = false;
};

Answer jsonAnswer(const QJsonObject& object, int status = 200);
// {"error": error} (and "parameter" when given) with `status`.
Answer errorAnswer(int status, const QString& error, const QString& parameter = QString());
Answer csvAnswer(const QByteArray& csv);

} // namespace Board
