/*
 * Splits a query string into decoded name and value pairs and answers typed questions about them.
 * Params::parse fills m_items, which the other methods only read: text finds a value and checks
 * its length, date and csv build on text, and range and paging build on those. A value's length
 * and form are checked when it is asked for, so a name the caller never asks for goes unnoticed
 * unless allow refuses it. What is refused leaves as a BadParameter.
 */
#include "board/params.h"

#include <QDate>
#include <QRegularExpression>
#include <QTextCodec>
#include <QUrl>
#include <algorithm>

namespace Board {

namespace {

// A whole number in 1..max, or 0.
int boundedNumber(const QString& text, int max) {
    // At most nine digits, so toInt cannot overflow: 999999999 is below an int's 2147483647. A
    // sign or a tenth digit gives 0, which callers take as refusal.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return 0;
    const int value = text.toInt();
    return value >= 1 && value <= max ? value : 0;
}

} // namespace

QString decodeText(const QByteArray& encoded, const QString& parameter, bool plusIsSpace) {
    QByteArray bytes = encoded;
    // Plus signs are replaced before the percent decoding, so that an encoded plus survives:
    // a%2Bb+c becomes a+b c.
    if (plusIsSpace)
        bytes.replace('+', ' ');
    bytes = QByteArray::fromPercentEncoding(bytes);
    if (bytes.contains('\0'))
        throw BadParameter(parameter, QStringLiteral("%1 holds a NUL byte").arg(parameter));
    // toUnicode does not fail on bad bytes but counts them in the state; remainingChars catches a
    // sequence cut off at the end, such as a lone %C3.
    QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
    const QString text =
        QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0)
        throw BadParameter(parameter, QStringLiteral("%1 is not UTF-8").arg(parameter));
    return text;
}

Params Params::parse(const QByteArray& query) {
    Params params;
    for (const QByteArray& item : query.split('&')) {
        if (item.isEmpty())
            continue;
        // Only the first = divides, so a=b=c gives a the value b=c; an item without one is a name
        // with an empty value.
        const int equals = item.indexOf('=');
        const QByteArray rawName = equals < 0 ? item : item.left(equals);
        // Names are the API's own words: a name that does not decode is unknown anyway.
        const QString name = decodeText(rawName, QStringLiteral("?"), true);
        const QString value = equals < 0 ? QString() : decodeText(item.mid(equals + 1), name, true);
        for (const auto& known : qAsConst(params.m_items))
            if (known.first == name)
                throw BadParameter(name, QStringLiteral("%1 is given more than once").arg(name));
        params.m_items.append({name, value});
    }
    return params;
}

void Params::allow(std::initializer_list<const char*> known) const {
    for (const auto& item : m_items)
        if (std::none_of(known.begin(), known.end(),
                         [&](const char* name) { return item.first == QLatin1String(name); }))
            throw BadParameter(item.first, QStringLiteral("unknown parameter %1").arg(item.first));
}

bool Params::has(const char* name) const {
    return std::any_of(m_items.begin(), m_items.end(),
                       [&](const auto& item) { return item.first == QLatin1String(name); });
}

std::optional<QString> Params::text(const char* name) const {
    for (const auto& item : m_items)
        if (item.first == QLatin1String(name)) {
            // The bound counts UTF-8 bytes, not characters: 300 letters of two bytes each make 600
            // and are refused.
            if (item.second.toUtf8().size() > kMaxTextBytes)
                throw BadParameter(QString::fromLatin1(name),
                                   QStringLiteral("%1 is longer than %2 bytes")
                                       .arg(QLatin1String(name))
                                       .arg(kMaxTextBytes));
            return item.second;
        }
    return std::nullopt;
}

std::optional<QString> Params::date(const char* name) const {
    const std::optional<QString> value = text(name);
    if (!value)
        return value;
    static const QRegularExpression shape(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    const QDate day = QDate::fromString(*value, QStringLiteral("yyyy-MM-dd"));
    // Both checks have to pass: 2023-02-30 has the right shape but is no day of the calendar.
    if (!shape.match(*value).hasMatch() || !day.isValid() || day.year() < 1)
        throw BadParameter(QString::fromLatin1(name),
                           QStringLiteral("%1 is not a date YYYY-MM-DD").arg(QLatin1String(name)));
    return value;
}

// `table` says whether the answer can be given as a table; where it cannot, csv is refused rather
// than answered with JSON.
bool Params::csv(bool table) const {
    const std::optional<QString> format = text("format");
    if (!format || *format == QLatin1String("json"))
        return false;
    if (*format == QLatin1String("csv") && table)
        return true;
    throw BadParameter(QStringLiteral("format"), table
                                                     ? QStringLiteral("format is json or csv")
                                                     : QStringLiteral("this answer is JSON only"));
}

QByteArray Params::normalised() const {
    QList<QPair<QString, QString>> items = m_items;
    // parse lets no name in twice, so sorting the pairs orders them by name alone. The encoding
    // below keeps an & or = inside a value from passing for a separator, so different parameters
    // cannot share a key.
    std::sort(items.begin(), items.end());
    QByteArray out;
    for (const auto& item : items) {
        if (!out.isEmpty())
            out += '&';
        out += QUrl::toPercentEncoding(item.first) + '=' + QUrl::toPercentEncoding(item.second);
    }
    return out;
}

Range range(const Params& params, bool acceptDay) {
    Range range;
    const std::optional<QString> day = acceptDay ? params.date("day") : std::nullopt;
    const std::optional<QString> from = params.date("from");
    const std::optional<QString> to = params.date("to");
    if (day) {
        if (from || to)
            throw BadParameter(from ? QStringLiteral("from") : QStringLiteral("to"),
                               QStringLiteral("give either day or from and to"));
        range.from = range.to = day;
        return range;
    }
    if (!from && !to)
        return range;
    if (!from)
        throw BadParameter(QStringLiteral("from"), QStringLiteral("to needs from"));
    if (!to)
        throw BadParameter(QStringLiteral("to"), QStringLiteral("from needs to"));
    const QDate first = QDate::fromString(*from, QStringLiteral("yyyy-MM-dd"));
    const QDate last = QDate::fromString(*to, QStringLiteral("yyyy-MM-dd"));
    if (first > last)
        throw BadParameter(QStringLiteral("to"), QStringLiteral("to is before from"));
    // Both ends count, hence the + 1: 2024-01-01 and 2024-12-31 are 365 days apart, which makes
    // 366 days, just allowed.
    if (first.daysTo(last) + 1 > kMaxRangeDays)
        throw BadParameter(QStringLiteral("to"),
                           QStringLiteral("a range is at most %1 days").arg(kMaxRangeDays));
    range.from = from;
    range.to = to;
    // False even when from and to are the same day.
    range.oneDay = false;
    return range;
}

Paging paging(const Params& params) {
    Paging paging;
    // boundedNumber's 0 means a refused text, so the assignment doubles as the check; without the
    // parameter, the default in Paging stays.
    if (const std::optional<QString> page = params.text("page")) {
        // Far pages are cheap to refuse and dear to count to.
        if (!(paging.page = boundedNumber(*page, 1000000)))
            throw BadParameter(QStringLiteral("page"),
                               QStringLiteral("page is a whole number from 1"));
    }
    if (const std::optional<QString> size = params.text("page_size")) {
        if (!(paging.pageSize = boundedNumber(*size, kMaxPageSize)))
            throw BadParameter(
                QStringLiteral("page_size"),
                QStringLiteral("page_size is a whole number from 1 to %1").arg(kMaxPageSize));
    }
    return paging;
}

} // namespace Board
