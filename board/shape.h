#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

// The API's answers shaped from what the database returned (as JSON), with no database and no
// HTTP: the yields, the line's grouping and its outliers, the Pareto's shares, and the columns
// each table has as CSV.
namespace Board {

// A heartbeat is silent after this long; a collector's folder is stale after kStaleSeconds. Both
// are judged against the time the data is of (a standby's lags).
constexpr int kSilentSeconds = 180;
constexpr int kStaleSeconds = 60;
// The computers heard under a station's name within this long of the data's time are its
// computers (two or more: a name clash). A day covers every heartbeat of today, whose runs the
// day's counts sum, and a computer that runs only on one shift; a computer replaced drops off a
// day after its last heartbeat.
constexpr int kNameClashSeconds = 24 * 3600;
// A standby whose data is older than this is lagging (the line-now page says so). Streaming
// replication keeps a standby well under a second behind, a few seconds under load; half a
// minute is past any of that and before a collector could seem stale (60 s).
constexpr int kLaggingSeconds = 30;
// low_yield needs at least this many units tested at the station.
constexpr int kLowYieldMinUnits = 20;

// part / whole, or null when whole is 0.
QJsonValue fraction(double part, double whole);

// Whether a station's first-pass yield (passed of tested) is below the rest of its line's by a
// one-sided two-proportion z-test at p < 0.01 (z < -2.33), with at least kLowYieldMinUnits
// tested at the station. False when the rest of the line tested nothing or the pooled yield is
// 0 or 1 (no spread to test against).
bool lowYield(double tested, double passedFirst, double restTested, double restPassedFirst);
// The z statistic itself (0 when it cannot be computed).
double twoProportionZ(double tested, double passedFirst, double restTested, double restPassedFirst);

// The line now, from the database's {generated_at, day, data_as_of, standby, lag_seconds,
// stations, folders, last_load_at, rejected_today, conflicts_today, refused}: stations grouped by
// line with their yields, the line's usual plan, plan_differs and low_yield; whether a standby is
// lagging.
QJsonObject stationsAnswer(const QJsonObject& db);
// One row per station, for CSV.
QStringList stationsColumns();
QJsonArray stationsRows(const QJsonObject& answer);

// The yield by hour or by day, from the database's {generated_at, from, to, rows: [{station,
// line, period, units_tested, units_passed_first, units_passed}]}.
QJsonObject yieldAnswer(const QJsonObject& db, bool byHour);
QStringList yieldColumns();
QJsonArray yieldRows(const QJsonObject& answer);

// Each item's share of all failures and the cumulative share down the list, in the order given;
// `total` the failures of all items.
QJsonArray pareto(const QJsonArray& items, double* total);

// The five numbers of some units: tested, passed first, passed, and the two yields.
void putYields(QJsonObject& object, double tested, double passedFirst, double passed);

} // namespace Board
