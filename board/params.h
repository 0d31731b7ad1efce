#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <initializer_list>
#include <optional>
#include <stdexcept>

// The API's parameters as the request gave them, checked before any of them reaches the
// database: unknown or repeated names, bad dates and ranges, texts too long or not UTF-8, paging
// out of bounds. A bad one is a 400 naming it.
namespace Board {

class BadParameter : public std::runtime_error {
public:
    BadParameter(const QString& parameter, const QString& why)
        : std::runtime_error(why.toStdString()), m_parameter(parameter), m_why(why) {}
    QString parameter() const { return m_parameter; }
    QString why() const { return m_why; }

private:
    QString m_parameter;
    QString m_why;
};

// The most a text parameter may hold, in bytes.
constexpr int kMaxTextBytes = 512;
// The longest range of days, from and to included.
constexpr int kMaxRangeDays = 366;
constexpr int kMaxPageSize = 500;
constexpr int kDefaultPageSize = 100;

// A percent-encoded text (a path segment, or a query's name or value with '+' for a space)
// decoded; throws BadParameter naming `parameter` when it is not UTF-8 or holds a NUL.
QString decodeText(const QByteArray& encoded, const QString& parameter, bool plusIsSpace);

class Params {
public:
    // The query string after '?' (without it). Throws BadParameter for a name given twice or a
    // name or value that is not UTF-8.
    static Params parse(const QByteArray& query);

    // Throws BadParameter for the first name not among `known`.
    void allow(std::initializer_list<const char*> known) const;
    bool has(const char* name) const;
    // The value given, if any; throws when over kMaxTextBytes.
    std::optional<QString> text(const char* name) const;
    // A date YYYY-MM-DD, if given; throws when it is no such date.
    std::optional<QString> date(const char* name) const;
    // "json" (the default) or "csv".
    bool csv(bool table) const;

    // The parameters sorted by name and encoded again: the same question asked in another
    // order or spelling has the same key.
    QByteArray normalised() const;

private:
    QList<QPair<QString, QString>> m_items;
};

// The days asked for: `day` (one day) or `from` and `to`; both none when neither was given
// (the answer's default). oneDay: `day` was given, or nothing.
struct Range {
    std::optional<QString> from, to;
    bool oneDay = true;
};
// acceptDay: `day` is allowed (else only from and to).
Range range(const Params& params, bool acceptDay);

struct Paging {
    int page = 1;
    int pageSize = kDefaultPageSize;
    qint64 offset() const { return qint64(page - 1) * pageSize; }
};
Paging paging(const Params& params);

} // namespace Board
