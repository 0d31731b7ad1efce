/*
 * Turns the JSON the database returned into the API's answers, and flattens those answers into
 * rows for CSV. stationsAnswer() and yieldAnswer() group the database's rows and sum their counts,
 * and yields are divided only from such sums. stationsRows() and yieldRows() take the finished
 * answer, not the database's JSON, so the keys and the column names must change together. Nothing
 * is kept between calls.
 */
#include "board/shape.h"

#include <QHash>
#include <QMap>
#include <cmath>

namespace Board {

namespace {

// A missing field counts as 0, and so does one that is not a JSON number, such as the text "12".
double number(const QJsonObject& object, const char* name) {
    return object.value(QLatin1String(name)).toDouble();
}

// Sums counts, not yields, so that a group's yield is weighted by units: 9 of 10 and 30 of 40 make
// 39 of 50, or 0.78, where the mean of the two yields would be 0.825.
struct Counts {
    double tested = 0, passedFirst = 0, passed = 0;
    void add(const QJsonObject& row) {
        tested += number(row, "units_tested");
        passedFirst += number(row, "units_passed_first");
        passed += number(row, "units_passed");
    }
    void put(QJsonObject& object) const { putYields(object, tested, passedFirst, passed); }
};

} // namespace

// Null keeps nothing tested apart from nothing passed: 0 of 0 gives null, 0 of 5 gives 0.
QJsonValue fraction(double part, double whole) {
    return whole > 0 ? QJsonValue(part / whole) : QJsonValue(QJsonValue::Null);
}

void putYields(QJsonObject& object, double tested, double passedFirst, double passed) {
    object.insert(QStringLiteral("units_tested"), tested);
    object.insert(QStringLiteral("units_passed_first"), passedFirst);
    object.insert(QStringLiteral("units_passed"), passed);
    object.insert(QStringLiteral("first_pass_yield"), fraction(passedFirst, tested));
    object.insert(QStringLiteral("final_yield"), fraction(passed, tested));
}

double twoProportionZ(double tested, double passedFirst, double restTested,
                      double restPassedFirst) {
    if (tested <= 0 || restTested <= 0)
        return 0;
    // The yield if both groups were one, as the test supposes. For 80 of 100 against 285 of 300 it
    // is 365 / 400 = 0.9125, the spread is about 0.0326, and z is (0.8 - 0.95) / 0.0326, about
    // -4.6.
    const double pooled = (passedFirst + restPassedFirst) / (tested + restTested);
    const double spread = std::sqrt(pooled * (1 - pooled) * (1 / tested + 1 / restTested));
    // Written as a negation so that NaN returns 0 too: counts with more passed than tested can
    // bring pooled above 1 and make the root's argument negative.
    if (!(spread > 0))
        return 0;
    return (passedFirst / tested - restPassedFirst / restTested) / spread;
}

bool lowYield(double tested, double passedFirst, double restTested, double restPassedFirst) {
    // Only the low side counts, so a station far better than its line is not flagged. With 19
    // units the result is false whatever the yield.
    return tested >= kLowYieldMinUnits &&
           twoProportionZ(tested, passedFirst, restTested, restPassedFirst) < -2.33;
}

// Goes over each line's stations twice: the first pass sums the counts and finds the most common
// plan, the second judges each station against both, so the passes cannot be merged.
QJsonObject stationsAnswer(const QJsonObject& db) {
    // The stations of each line, in the order the database gave them (by name).
    QMap<QString, QJsonArray> byLine;
    for (const QJsonValue& value : db.value(QLatin1String("stations")).toArray()) {
        const QJsonObject station = value.toObject();
        byLine[station.value(QLatin1String("line")).toString()].append(station);
    }
    QJsonArray lines;
    for (auto line = byLine.cbegin(); line != byLine.cend(); ++line) {
        Counts total;
        QMap<QString, int> plans;
        for (const QJsonValue& value : line.value()) {
            const QJsonObject station = value.toObject();
            total.add(station);
            const QJsonValue plan = station.value(QLatin1String("plan_sha256"));
            // Each station has one vote, however many units it tested; one without a plan has
            // none.
            if (plan.isString() && !plan.toString().isEmpty())
                ++plans[plan.toString()];
        }
        // The most common plan; of equally common ones the first by name, so that the answer
        // does not change between two polls.
        QString common;
        int most = 0;
        // Keys come sorted and only a larger count replaces the choice: with a7 and b3 on two
        // stations each and c1 on one, a7 is kept.
        for (auto plan = plans.cbegin(); plan != plans.cend(); ++plan)
            if (plan.value() > most) {
                most = plan.value();
                common = plan.key();
            }
        QJsonArray stations;
        for (const QJsonValue& value : line.value()) {
            QJsonObject station = value.toObject();
            Counts own;
            own.add(station);
            station.insert(QStringLiteral("first_pass_yield"),
                           fraction(own.passedFirst, own.tested));
            const QJsonValue plan = station.value(QLatin1String("plan_sha256"));
            // A station that names no plan is not said to differ.
            station.insert(QStringLiteral("plan_differs"), !common.isEmpty() && plan.isString() &&
                                                               !plan.toString().isEmpty() &&
                                                               plan.toString() != common);
            // The station is taken out of the line's sums, or it would be tested partly against
            // itself: 80 of 100 in a line with 365 of 400 is held against 285 of 300. A line's
            // only station has a rest of 0 and is not flagged.
            station.insert(QStringLiteral("low_yield"),
                           lowYield(own.tested, own.passedFirst, total.tested - own.tested,
                                    total.passedFirst - own.passedFirst));
            stations.append(station);
        }
        QJsonObject entry{
            {QStringLiteral("line"), line.key()},
            {QStringLiteral("units_tested"), total.tested},
            {QStringLiteral("units_passed_first"), total.passedFirst},
            {QStringLiteral("first_pass_yield"), fraction(total.passedFirst, total.tested)},
            {QStringLiteral("plan_sha256"),
             common.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(common)},
            {QStringLiteral("stations"), stations}};
        lines.append(entry);
    }
    // A field the database left out is undefined, and QJsonObject does not insert an undefined
    // value: the key is then missing from the answer, not null.
    QJsonObject collector{
        {QStringLiteral("folders"), db.value(QLatin1String("folders"))},
        {QStringLiteral("last_load_at"), db.value(QLatin1String("last_load_at"))},
        {QStringLiteral("rejected_today"), db.value(QLatin1String("rejected_today"))},
        {QStringLiteral("conflicts_today"), db.value(QLatin1String("conflicts_today"))},
        {QStringLiteral("refused"), db.value(QLatin1String("refused"))},
    };
    const QJsonValue lag = db.value(QLatin1String("lag_seconds"));
    // Off a standby, lag_seconds is null and lagging false, whatever lag the database sent. On a
    // standby 30 seconds is not yet lagging and 31 is; a lag that is not a number reads as 0.
    const bool standby = db.value(QLatin1String("standby")).toBool();
    return QJsonObject{
        {QStringLiteral("generated_at"), db.value(QLatin1String("generated_at"))},
        {QStringLiteral("day"), db.value(QLatin1String("day"))},
        {QStringLiteral("data_as_of"), db.value(QLatin1String("data_as_of"))},
        {QStringLiteral("standby"), standby},
        {QStringLiteral("lag_seconds"), standby && lag.isDouble() ? lag : QJsonValue()},
        {QStringLiteral("lagging"), standby && lag.toDouble() > kLaggingSeconds},
        {QStringLiteral("lagging_after_seconds"), kLaggingSeconds},
        {QStringLiteral("silent_after_seconds"), kSilentSeconds},
        {QStringLiteral("lines"), lines},
        {QStringLiteral("collector"), collector}};
}

QStringList stationsColumns() {
    return {QStringLiteral("line"),
            QStringLiteral("station"),
            QStringLiteral("state"),
            QStringLiteral("computer"),
            QStringLiteral("serial"),
            QStringLiteral("test"),
            QStringLiteral("last_verdict"),
            QStringLiteral("last_ended_at"),
            QStringLiteral("runs"),
            QStringLiteral("units_tested"),
            QStringLiteral("units_passed_first"),
            QStringLiteral("units_passed"),
            QStringLiteral("first_pass_yield"),
            QStringLiteral("low_yield"),
            QStringLiteral("plan_sha256"),
            QStringLiteral("plan_differs"),
            QStringLiteral("tool_version"),
            QStringLiteral("tool_commit"),
            QStringLiteral("records_waiting"),
            QStringLiteral("written_at"),
            QStringLiteral("seen_at"),
            QStringLiteral("computers"),
            QStringLiteral("name_clash")};
}

QJsonArray stationsRows(const QJsonObject& answer) {
    QJsonArray rows;
    for (const QJsonValue& line : answer.value(QLatin1String("lines")).toArray())
        for (const QJsonValue& station : line.toObject().value(QLatin1String("stations")).toArray())
            rows.append(station);
    return rows;
}

// Adds every row to five sums in one pass: the station's whole and period, the line's whole and
// period, and the total. byHour only sets the answer's `by`; the rows already carry their periods.
QJsonObject yieldAnswer(const QJsonObject& db, bool byHour) {
    // Per station (and line), and per line: the counts of each period and of all of them.
    struct Scope {
        QString station, line;
        Counts all;
        QMap<QString, Counts> periods;
    };
    // Keyed by station and line together, so one station name on two lines stays two entries.
    QMap<QPair<QString, QString>, Scope> stations;
    QMap<QString, Scope> lines;
    Counts total;
    for (const QJsonValue& value : db.value(QLatin1String("rows")).toArray()) {
        const QJsonObject row = value.toObject();
        const QString station = row.value(QLatin1String("station")).toString();
        const QString line = row.value(QLatin1String("line")).toString();
        const QString period = row.value(QLatin1String("period")).toString();
        Scope& s = stations[{station, line}];
        s.station = station;
        s.line = line;
        s.all.add(row);
        s.periods[period].add(row);
        Scope& l = lines[line];
        l.line = line;
        l.all.add(row);
        l.periods[period].add(row);
        total.add(row);
    }
    const auto scopeObject = [](const Scope& scope, bool withStation) {
        QJsonObject object;
        if (withStation)
            object.insert(QStringLiteral("station"), scope.station);
        object.insert(QStringLiteral("line"), scope.line);
        scope.all.put(object);
        QJsonArray periods;
        // Periods come in the order of their text, which is that of time only if the text sorts so
        // (09 before 10, but 10 before 9). A period without rows is left out, not filled with
        // zeros.
        for (auto period = scope.periods.cbegin(); period != scope.periods.cend(); ++period) {
            QJsonObject entry{{QStringLiteral("period"), period.key()}};
            period.value().put(entry);
            periods.append(entry);
        }
        object.insert(QStringLiteral("periods"), periods);
        return object;
    };
    QJsonArray stationArray, lineArray;
    for (const Scope& scope : qAsConst(stations))
        stationArray.append(scopeObject(scope, true));
    for (const Scope& scope : qAsConst(lines))
        lineArray.append(scopeObject(scope, false));
    QJsonObject totalObject;
    total.put(totalObject);
    return QJsonObject{
        {QStringLiteral("generated_at"), db.value(QLatin1String("generated_at"))},
        {QStringLiteral("by"), byHour ? QStringLiteral("hour") : QStringLiteral("day")},
        {QStringLiteral("from"), db.value(QLatin1String("from"))},
        {QStringLiteral("to"), db.value(QLatin1String("to"))},
        {QStringLiteral("stations"), stationArray},
        {QStringLiteral("lines"), lineArray},
        {QStringLiteral("total"), totalObject}};
}

QStringList yieldColumns() {
    return {QStringLiteral("scope"),        QStringLiteral("station"),
            QStringLiteral("line"),         QStringLiteral("period"),
            QStringLiteral("units_tested"), QStringLiteral("units_passed_first"),
            QStringLiteral("units_passed"), QStringLiteral("first_pass_yield"),
            QStringLiteral("final_yield")};
}

QJsonArray yieldRows(const QJsonObject& answer) {
    // Each scope's periods, then its whole (period empty); the total last.
    QJsonArray rows;
    // The total has no periods and gives a single row, so one station on one line with two periods
    // makes 3 + 3 + 1 = 7 rows. A sum over the whole table is five times the total.
    const auto add = [&](const char* scope, const QJsonObject& object) {
        for (const QJsonValue& period : object.value(QLatin1String("periods")).toArray()) {
            QJsonObject row = period.toObject();
            row.insert(QStringLiteral("scope"), QLatin1String(scope));
            // A line's object has no station; the undefined value is not inserted, and the row
            // lacks the key.
            row.insert(QStringLiteral("station"), object.value(QLatin1String("station")));
            row.insert(QStringLiteral("line"), object.value(QLatin1String("line")));
            rows.append(row);
        }
        QJsonObject whole = object;
        whole.insert(QStringLiteral("scope"), QLatin1String(scope));
        whole.insert(QStringLiteral("period"), QString());
        rows.append(whole);
    };
    for (const QJsonValue& station : answer.value(QLatin1String("stations")).toArray())
        add("station", station.toObject());
    for (const QJsonValue& line : answer.value(QLatin1String("lines")).toArray())
        add("line", line.toObject());
    add("total", answer.value(QLatin1String("total")).toObject());
    return rows;
}

QJsonArray pareto(const QJsonArray& items, double* total) {
    double sum = 0;
    for (const QJsonValue& item : items)
        sum += number(item.toObject(), "failures");
    QJsonArray out;
    double cumulative = 0;
    for (const QJsonValue& item : items) {
        QJsonObject object = item.toObject();
        const double failures = number(object, "failures");
        // Failures are added up here, not shares, and in the same order as for sum, so the last
        // cumulative share is exactly 1.
        cumulative += failures;
        object.insert(QStringLiteral("share"), fraction(failures, sum));
        object.insert(QStringLiteral("cumulative_share"), fraction(cumulative, sum));
        out.append(object);
    }
    if (total)
        *total = sum;
    return out;
}

} // namespace Board
