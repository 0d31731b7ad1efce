/*
 * Builds the board's answers as plain values: errorAnswer() goes through jsonAnswer(), while
 * csvAnswer() keeps the default status of 200.
 */
#include "board/answer.h"

#include <QJsonDocument>

namespace Board {

Answer jsonAnswer(const QJsonObject& object, int status) {
    Answer answer;
    answer.status = status;
    answer.contentType = "application/json";
    answer.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return answer;
}

Answer errorAnswer(int status, const QString& error, const QString& parameter) {
    QJsonObject object{{QStringLiteral("error"), error}};
    // Without a parameter name the key is left out, not sent as an empty string.
    if (!parameter.isEmpty())
        object.insert(QStringLiteral("parameter"), parameter);
    return jsonAnswer(object, status);
}

Answer csvAnswer(const QByteArray& csv) {
    Answer answer;
    answer.contentType = "text/csv; charset=utf-8";
    answer.body = csv;
    return answer;
}

} // namespace Board
