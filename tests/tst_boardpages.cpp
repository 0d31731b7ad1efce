// The board's pages in a real browser (Debian's chromium, headless, driven over its DevTools
// pipe), served by the board on the known day of the board's fixture (records the collector
// loaded, heartbeats, the collectors' rows): the numbers each page shows are the records', each
// chart has drawn them, hostile data stays text, the pages follow the database without a
// reload, and no page logs a script error or breaks its Content-Security-Policy.

#include "boardfixture.h"
#include "chromium.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

using namespace BoardFixture;

namespace {

// `text` as a JavaScript string literal.
QString js(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

bool cluster(const QString& command) {
    return QProcess::execute(qEnvironmentVariable("ORVANE_PG_SCRIPT"),
                             {command, qEnvironmentVariable("ORVANE_PG_CLUSTER")}) == 0;
}

} // namespace

class TestBoardPages : public QObject {
    Q_OBJECT

    QTemporaryDir m_folder;
    Data m_data;
    BoardProcess m_board;
    Chromium m_browser;

    // Opens `path` of the board and waits for the page's first render; its time (from the
    // navigation's start, by the page's clock) is logged.
    void open(const QString& path) {
        QVERIFY2(m_browser.navigate(m_board.url(path)), qPrintable(m_browser.error()));
        QTRY_VERIFY2_WITH_TIMEOUT(m_browser.isTrue("document.readyState === 'complete' && "
                                                   "document.body.dataset.loaded === '1'"),
                                  qPrintable(m_browser.problems().join('\n')), 15000);
        const double ms = m_browser
                              .evaluate("performance.getEntriesByName('board-loaded').length ? "
                                        "performance.getEntriesByName('board-loaded')[0]"
                                        ".startTime : -1")
                              .toDouble();
        qInfo("%s: first full render %.0f ms after the navigation started", qPrintable(path), ms);
    }

    QString text(const QString& selector) {
        return m_browser
            .evaluate(
                QStringLiteral("(document.querySelector(%1) || {}).textContent").arg(js(selector)))
            .toString();
    }
    QString value(const QString& selector) {
        return m_browser
            .evaluate(QStringLiteral("(document.querySelector(%1) || {dataset: {}}).dataset.value")
                          .arg(js(selector)))
            .toString();
    }
    int count(const QString& selector) {
        return m_browser
            .evaluate(QStringLiteral("document.querySelectorAll(%1).length").arg(js(selector)))
            .toInt();
    }

    // The data of each dataset of the chart on canvas `id`, once it has drawn them: the canvas
    // is painted where the first bar or point of each dataset is. Empty when there is no chart
    // or a dataset is not painted.
    QVariantList chartData(const QString& id) {
        return m_browser
            .evaluate(QStringLiteral(R"js((() => {
                const canvas = document.getElementById(%1);
                const chart = canvas && Chart.getChart(canvas);
                if (!chart || canvas.width === 0 || canvas.clientWidth === 0) return [];
                const context = canvas.getContext('2d');
                const scale = canvas.width / canvas.clientWidth;
                for (let i = 0; i < chart.data.datasets.length; ++i) {
                    const meta = chart.getDatasetMeta(i);
                    const element = meta.data[0];
                    if (!element) return [];
                    const y = meta.type === 'bar' ? (element.y + element.base) / 2 : element.y;
                    const pixel = context.getImageData(Math.round(element.x * scale),
                                                       Math.round(y * scale), 1, 1).data;
                    if (pixel[3] === 0) return [];
                }
                return chart.data.datasets.map((d) => d.data);
            })())js")
                          .arg(js(id)))
            .toList();
    }

    // A real mouse click at (x, y) of the page.
    void click(double x, double y) {
        for (const char* type : {"mousePressed", "mouseReleased"})
            QVERIFY2(!m_browser
                          .call("Input.dispatchMouseEvent", {{"type", type},
                                                             {"x", x},
                                                             {"y", y},
                                                             {"button", "left"},
                                                             {"clickCount", 1}})
                          .isEmpty(),
                     qPrintable(m_browser.error()));
    }

private slots:
    void initTestCase() {
        QVERIFY(m_folder.isValid());
        load(QStringLiteral("tst_boardpages"), &m_data);
        if (QTest::currentTestFailed())
            return;
        // One more station, resetting on the hostile serial (line L2, no runs).
        Sql owner(conninfo(m_data.database));
        QCOMPARE(
            owner.rows(
                QStringLiteral("INSERT INTO station_status (station, line, computer, plan_sha256, "
                               "state, serial, records_waiting, written_at, seen_at, file) VALUES "
                               "('ST5', 'L2', 'PC5', '%1', 'resetting', $q$%2$q$, 1, now(), now(), "
                               "'ST5.status.json')")
                    .arg(kPlan, kHostile)
                    .toUtf8()
                    .constData()),
            QStringList());
        m_board.start(m_data.database, m_folder.path());
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(m_browser.start(), qPrintable(m_browser.error() + '\n' + m_browser.log()));
    }

    void init() {
        Sql owner(conninfo(m_data.database));
        owner.rows("UPDATE collector_status SET seen_at = now() "
                   "WHERE host = 'plant1' AND drop_folder = '/drop/fresh'");
        m_browser.clearProblems();
    }

    // Whatever the test, no page logged a script error or a CSP violation, and no dialog opened.
    void cleanup() {
        QVERIFY2(m_browser.problems().isEmpty(), qPrintable(m_browser.problems().join('\n')));
        m_browser.navigate("about:blank");
    }

    // The line now: a tile a station in its line's group with its state, today's numbers and its
    // marks; the collector's panel, the refused file's reason on a click.
    void lineNow() {
        open("/");
        QCOMPARE(count("[data-line='L1'] .tile[data-station]"), 3);
        QCOMPARE(count("[data-line='L2'] .tile[data-station]"), 2);
        const QList<QPair<QString, QString>> states{{"ST1", "running"},
                                                    {"ST2", "silent"},
                                                    {"ST3", "silent"},
                                                    {"ST4", "idle"},
                                                    {"ST5", "resetting"}};
        for (const auto& [station, state] : states)
            QCOMPARE(value(QStringLiteral("[data-station='%1'] [data-field='state']").arg(station)),
                     state);
        QCOMPARE(text("[data-station='ST1'] [data-field='state']"), QStringLiteral("运行中"));
        QCOMPARE(text("[data-station='ST4'] [data-field='state']"), QStringLiteral("空闲"));
        QCOMPARE(text("[data-station='ST5'] [data-field='state']"), QStringLiteral("复位中"));
        QCOMPARE(text("[data-station='ST3'] [data-field='state']"), QStringLiteral("无心跳"));
        // Today's numbers from the records: ST1 U1..U3, U1 passed first; ST2 U1, HOSTILE and
        // QUOTED, two passed first; its line six units.
        QCOMPARE(value("[data-station='ST1'] [data-field='units_tested']"), QStringLiteral("3"));
        QCOMPARE(text("[data-station='ST1'] [data-field='first_pass_yield']"),
                 QStringLiteral("33.3%"));
        QCOMPARE(value("[data-station='ST2'] [data-field='units_tested']"), QStringLiteral("3"));
        QCOMPARE(value("[data-station='ST2'] [data-field='first_pass_yield']").toDouble() * 3, 2.0);
        QCOMPARE(text("[data-station='ST3'] [data-field='records_waiting']"), QStringLiteral("2"));
        QCOMPARE(text("section[data-line='L1'] > .line-head [data-field='units_tested']"),
                 QStringLiteral("6"));
        QCOMPARE(text("section[data-line='L1'] > .line-head [data-field='first_pass_yield']"),
                 QStringLiteral("50.0%"));
        QCOMPARE(text("[data-station='ST1'] [data-field='serial']"), QStringLiteral("U3"));
        QCOMPARE(text("[data-station='ST1'] [data-field='test']"), QStringLiteral("Wifi"));
        // The hostile serial of the resetting station is its text, nothing else.
        QCOMPARE(text("[data-station='ST5'] [data-field='serial']"), kHostile);
        QCOMPARE(count("img"), 0);
        // Marks: ST4's plan is not its line's, and its name is heard from two computers; ST3
        // and ST2 say why they are silent.
        QCOMPARE(count("[data-station='ST4'] [data-mark='plan_differs']"), 1);
        QCOMPARE(text("[data-station='ST4'] [data-mark='name_clash']"),
                 QStringLiteral("工位名重复：PC4、PC4B（今日数量为合计）"));
        QCOMPARE(count("[data-station='ST1'] [data-mark]"), 0);
        QVERIFY(text("[data-station='ST3'] [data-mark='silent']").contains("10 分钟前"));
        QVERIFY(text("[data-station='ST2'] [data-mark='silent']").contains("从未收到心跳"));

        // The data's age, a primary's: of now, no lag.
        QCOMPARE(text("#collector [data-field='lag_seconds']"), QStringLiteral("无（主服务器）"));
        QVERIFY(!text("#collector [data-field='data_as_of']").startsWith(QStringLiteral("—")));
        QCOMPARE(count("#lag-status"), 0);
        // The collectors: the fresh one and the stale ones (the same folder of another host
        // among them); the refused file's reason shown once its line is opened.
        QCOMPARE(count("#collector .folder[data-folder='/drop/fresh'][data-host='plant2']"
                       "[data-state='stale']"),
                 1);
        QCOMPARE(count("#collector .folder[data-folder='/drop/fresh'][data-state='ok']"), 1);
        QCOMPARE(count("#collector .folder[data-folder='/drop/stale'][data-state='stale']"), 1);
        QVERIFY(text("#collector .folder.stale .state").startsWith(QStringLiteral("采集器无响应")));
        QCOMPARE(
            value("#collector .folder[data-folder='/drop/fresh'] [data-field='files_waiting']"),
            QStringLiteral("3"));
        QCOMPARE(value("#collector [data-field='rejected_today']"), QStringLiteral("1"));
        QCOMPARE(value("#collector [data-field='conflicts_today']"), QStringLiteral("0"));
        QVERIFY(text("#collector .refused .file").startsWith(QStringLiteral("broken.json")));
        const QString why = "document.querySelector(\"#collector [data-field='why']\")";
        QVERIFY(!m_browser.isTrue(why + ".checkVisibility()"));
        QVERIFY(m_browser.isTrue("document.querySelector(\"#collector "
                                 "[data-field='rejected_today'] > summary\").click(); "
                                 "document.querySelector(\"#collector .why > summary\").click(); "
                                 "true"));
        QVERIFY(m_browser.isTrue(why + ".checkVisibility()"));
        const QString reason = text("#collector [data-field='why']");
        QVERIFY2(!reason.isEmpty() &&
                     reason ==
                         Sql(conninfo(m_data.database)).value("SELECT why FROM refused_files"),
                 qPrintable(reason));
        // What is open stays open across the next updates.
        const QString updated = m_browser.evaluate("document.body.dataset.updated").toString();
        QTRY_VERIFY_WITH_TIMEOUT(
            m_browser.evaluate("document.body.dataset.updated").toString() != updated, 10000);
        QVERIFY(m_browser.isTrue(why + ".checkVisibility()"));

        // The page's CSP is in force, and a breach of it would be seen: an inline style
        // attribute is refused and reported.
        QVERIFY(m_browser.problems().isEmpty());
        m_browser.evaluate("document.body.setAttribute('style', 'color: red'); true");
        QTRY_VERIFY_WITH_TIMEOUT(
            m_browser.problems().join('\n').contains(QStringLiteral("Content Security Policy")),
            5000);
        QVERIFY(m_browser.evaluate("getComputedStyle(document.body).color").toString() !=
                QStringLiteral("rgb(255, 0, 0)"));
        m_browser.clearProblems();
    }

    // Yield of today by hour: every station's and line's totals; the chart and its table for a
    // station; a range by day.
    void yieldByHourAndDay() {
        open("/yield.html");
        const QString st1 = "#summary-table tr[data-station='ST1'] ";
        QCOMPARE(value(st1 + "[data-field='units_tested']"), QStringLiteral("3"));
        QCOMPARE(value(st1 + "[data-field='units_passed_first']"), QStringLiteral("1"));
        QCOMPARE(value(st1 + "[data-field='units_passed']"), QStringLiteral("2"));
        QCOMPARE(text(st1 + "[data-field='final_yield']"), QStringLiteral("66.7%"));
        QCOMPARE(value("#summary-table tr[data-line='L1'] [data-field='units_passed']"),
                 QStringLiteral("4"));
        QCOMPARE(text("#summary-table tr[data-scope='total'] [data-field='first_pass_yield']"),
                 QStringLiteral("50.0%"));
        // The day asked is the database's today, which the page shows.
        QCOMPARE(
            m_browser.evaluate("document.getElementById('period').elements.day.value").toString(),
            today());

        // ST1 alone: hour 08 has U1 and U2 (U1 passed first, both at last), hour 09 U3 (failed).
        QVERIFY(m_browser.isTrue("{ const f = document.getElementById('period'); "
                                 "f.elements.station.value = 'ST1'; "
                                 "f.dispatchEvent(new Event('change')); true }"));
        QTRY_COMPARE_WITH_TIMEOUT(count("#periods-table tbody tr"), 2, 10000);
        QCOMPARE(value("#periods-table tr[data-period='08'] [data-field='units_tested']"),
                 QStringLiteral("2"));
        QCOMPARE(value("#periods-table tr[data-period='08'] [data-field='units_passed']"),
                 QStringLiteral("2"));
        QCOMPARE(text("#periods-table tr[data-period='09'] [data-field='final_yield']"),
                 QStringLiteral("0.0%"));
        QTRY_COMPARE_WITH_TIMEOUT(chartData("yield-chart"),
                                  (QVariantList{QVariantList{0.5, 0.0}, QVariantList{1.0, 0.0}}),
                                  10000);
        // Updated in place, it still neither animates nor keeps an aspect ratio of its own (the
        // board redraws every few seconds, in a box of fixed height).
        QVERIFY(m_browser.isTrue("{ const o = Chart.getChart(document.getElementById("
                                 "'yield-chart')).options; "
                                 "o.animation === false && o.maintainAspectRatio === false }"));
        QVERIFY(m_browser.evaluate("location.search").toString().contains("station=ST1"));
        QCOMPARE(
            m_browser.evaluate("document.getElementById('csv').getAttribute('href')").toString(),
            QStringLiteral("/api/v1/yield?day=%1&station=ST1&format=csv").arg(today()));

        // A range, by day: a point a day, each day's numbers (U1 yesterday at ST1).
        open(QStringLiteral("/yield.html?from=%1&to=%2&station=ST1").arg(yesterday(), today()));
        QCOMPARE(value(QStringLiteral("#periods-table tr[data-period='%1'] "
                                      "[data-field='units_tested']")
                           .arg(yesterday())),
                 QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(chartData("yield-chart").size(), 2, 10000);
        const QVariantList days = chartData("yield-chart");
        QCOMPARE(days.at(0).toList().at(0).toDouble(), 1.0);
        QCOMPARE(days.at(0).toList().at(1).toDouble() * 3, 1.0);
        QCOMPARE(days.at(1).toList().at(1).toDouble() * 3, 2.0);
    }

    // Failures: the Pareto's bars and cumulative line; a click on a bar lists its failing runs,
    // each leading to its unit; a row's link does the same.
    void failuresPareto() {
        open("/failures.html");
        QCOMPARE(value("#total"), QStringLiteral("3"));
        QCOMPARE(count("#items-table tbody tr"), 2);
        const QString first = "#items-table tbody tr:nth-child(1) ";
        const QString second = "#items-table tbody tr:nth-child(2) ";
        QCOMPARE(value(first + "[data-field='test']"), QStringLiteral("Wifi"));
        QCOMPARE(value(first + "[data-field='reason']"), QStringLiteral("ng-line"));
        QCOMPARE(value(first + "[data-field='failures']"), QStringLiteral("2"));
        QCOMPARE(text(first + "[data-field='share']"), QStringLiteral("66.7%"));
        // The test named like a formula is its text.
        QCOMPARE(text(second + "[data-field='test']"), kFormulaTest);
        QCOMPARE(text(second + "[data-field='reason']"), QStringLiteral("测试超时"));
        QCOMPARE(text(second + "[data-field='cumulative_share']"), QStringLiteral("100.0%"));
        // The cumulative share on the right axis, the failures on the left.
        QTRY_COMPARE_WITH_TIMEOUT(chartData("pareto-chart").size(), 2, 10000);
        const QVariantList data = chartData("pareto-chart");
        QCOMPARE(data.at(0).toList().at(1).toDouble(), 1.0);
        QCOMPARE(data.at(1).toList(), (QVariantList{2, 1}));
        QCOMPARE(
            m_browser
                .evaluate("{ const c = Chart.getChart(document.getElementById('pareto-chart'));"
                          " c.data.datasets.map((d) => d.type + ':' + d.yAxisID).join(' ') }")
                .toString(),
            QStringLiteral("line:share bar:y"));

        // A click on the first bar, where the browser shows it.
        QVERIFY(!m_browser.isTrue("document.getElementById('runs').checkVisibility()"));
        const QVariantList at =
            m_browser
                .evaluate("{ const c = Chart.getChart(document.getElementById('pareto-chart')); "
                          "const bar = c.getDatasetMeta(1).data[0]; "
                          "const box = c.canvas.getBoundingClientRect(); "
                          "[box.left + bar.x, box.top + (bar.y + bar.base) / 2] }")
                .toList();
        QCOMPARE(at.size(), 2);
        click(at[0].toDouble(), at[1].toDouble());
        QTRY_COMPARE_WITH_TIMEOUT(count("#failing-runs tbody tr"), 2, 10000);
        QVERIFY(m_browser.isTrue("document.getElementById('runs').checkVisibility()"));
        // Newest first: U3, then U2.
        QCOMPARE(m_browser
                     .evaluate("Array.from(document.querySelectorAll('#failing-runs "
                               "[data-field=serial]')).map((a) => a.textContent).join(' ')")
                     .toString(),
                 QStringLiteral("U3 U2"));
        QCOMPARE(m_browser
                     .evaluate("document.querySelector('#failing-runs [data-field=serial]')"
                               ".getAttribute('href')")
                     .toString(),
                 QStringLiteral("/unit.html?serial=U3"));
        QCOMPARE(text("#failing-runs tbody tr:nth-child(1) [data-field='failing_line']"),
                 QStringLiteral("b'[NG]'"));
        QVERIFY(
            m_browser.evaluate("location.search").toString().contains("test=Wifi&reason=ng-line"));

        // The second row's link: the hostile serial's timeout, its link leading back to it.
        QVERIFY(m_browser.isTrue("document.querySelector('#items-table tbody tr:nth-child(2) "
                                 "a.show-runs').click(); true"));
        QTRY_COMPARE_WITH_TIMEOUT(text("#failing-runs [data-field='serial']"), kHostile, 10000);
        QCOMPARE(count("#failing-runs tbody tr"), 1);
        QVERIFY(m_browser.isTrue("new URL(document.querySelector('#failing-runs "
                                 "[data-field=serial]').href).searchParams.get('serial') === " +
                                 js(kHostile)));
        QCOMPARE(count("img"), 0);
    }

    // A unit: its runs in order across stations and days with each test's outcome; its records
    // as stored. The hostile serial is text on its page, and runs nothing.
    void unitHistory() {
        open("/unit.html?serial=U1");
        QCOMPARE(m_browser
                     .evaluate("Array.from(document.querySelectorAll('section.run')).map((s) => "
                               "s.dataset.attempt + s.querySelector('[data-field=station]')"
                               ".textContent + s.dataset.verdict).join(' ')")
                     .toString(),
                 QStringLiteral("1ST1passed 2ST1passed 3ST2passed"));
        open("/unit.html?serial=U2");
        QCOMPARE(count("section.run"), 2);
        const QString failed = "section.run[data-attempt='1'] tr[data-test='Wifi'] ";
        QCOMPARE(value(failed + "[data-field='outcome']"), QStringLiteral("failed"));
        QCOMPARE(text(failed + "[data-field='outcome']"), QStringLiteral("失败"));
        QCOMPARE(value(failed + "[data-field='reason']"), QStringLiteral("ng-line"));
        QCOMPARE(text(failed + "[data-field='failing_line']"), QStringLiteral("b'[NG]'"));
        QCOMPARE(value("section.run[data-attempt='2'] tr[data-test='Wifi'] "
                       "[data-field='outcome']"),
                 QStringLiteral("passed"));
        // The first run's record, through its link, is the file the station wrote.
        const Run* run = m_data.find("U2", "08:20");
        QVERIFY(run);
        const QString link = "document.querySelector(\"section.run[data-attempt='1'] a.download\")";
        QCOMPARE(
            m_browser.evaluate(link + ".getAttribute('href')").toString(),
            QStringLiteral("/api/v1/runs/%1/record").arg(run->id.toString(QUuid::WithoutBraces)));
        QCOMPARE(m_browser.evaluate("fetch(" + link + ".href).then((r) => r.text())")
                     .toString()
                     .toUtf8(),
                 run->record);

        open("/unit.html?serial=" + QUrl::toPercentEncoding(kHostile));
        QCOMPARE(text("#serial"), kHostile);
        QCOMPARE(count("section.run"), 1);
        QCOMPARE(text("section.run tr[data-outcome='failed'] td:nth-child(2)"), kFormulaTest);
        QCOMPARE(count("img"), 0);
        QVERIFY(m_browser.dialogs().isEmpty());

        // A serial with no runs says so, with no banner: the database answered.
        open("/unit.html?serial=NOPE");
        QVERIFY(m_browser.isTrue("document.getElementById('message').checkVisibility()"));
        QCOMPARE(count("#db-status"), 0);
        // The browser logs the 404 itself; nothing else.
        QCOMPARE(m_browser.problems().size(), 1);
        QVERIFY2(m_browser.problems().constFirst().contains("404"),
                 qPrintable(m_browser.problems().constFirst()));
        m_browser.clearProblems();
    }

    // A station: its days (chart and table) and its last runs, newest first.
    void stationDays() {
        open("/station.html?name=ST1");
        QCOMPARE(text("#line"), QStringLiteral("L1"));
        const QString row = QStringLiteral("#days-numbers tr[data-day='%1'] ").arg(today());
        QCOMPARE(value(row + "[data-field='units_tested']"), QStringLiteral("3"));
        QCOMPARE(value(row + "[data-field='units_passed_first']"), QStringLiteral("1"));
        QCOMPARE(text(row + "[data-field='final_yield']"), QStringLiteral("66.7%"));
        QCOMPARE(value(QStringLiteral("#days-numbers tr[data-day='%1'] [data-field='units_passed']")
                           .arg(yesterday())),
                 QStringLiteral("1"));
        QTRY_COMPARE_WITH_TIMEOUT(chartData("station-chart").size(), 2, 10000);
        const QVariantList data = chartData("station-chart");
        QCOMPARE(data.at(0).toList().size(), 2);
        QCOMPARE(data.at(0).toList().at(0).toDouble(), 1.0); // yesterday, then today
        QCOMPARE(data.at(0).toList().at(1).toDouble() * 3, 1.0);
        QCOMPARE(m_browser
                     .evaluate("Array.from(document.querySelectorAll('#runs-table tbody tr')).map("
                               "(tr) => tr.querySelector('[data-field=serial]').textContent + "
                               "tr.querySelector('[data-field=verdict]').dataset.value).join(' ')")
                     .toString(),
                 QStringLiteral("U3failed U2passed U2failed U1passed U1passed"));
    }

    // The open page follows the database without a reload: a record the collector loads, a
    // station gone silent, a collector gone stale.
    void livePage() {
        open("/");
        m_browser.evaluate("window.sameDocument = true");
        QCOMPARE(value("[data-station='ST4'] [data-field='units_tested']"), QStringLiteral("0"));
        const QString start = today() + QStringLiteral("T11:00:00.000+00:00");
        QTemporaryDir drop;
        QFile file(drop.filePath(QStringLiteral("live.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(SampleRecords::record(QUuid::createUuid(), "U9", "passed", start,
                                         {SampleRecords::Test("Version")}, "ST4", "L1"));
        file.close();
        Collector::Database database(QString::fromUtf8(conninfo(m_data.database)));
        Collector::Collector collector(drop.path(), database);
        QCOMPARE(collector.runOnce().loaded, 1);
        Sql owner(conninfo(m_data.database));
        QCOMPARE(owner.rows("UPDATE station_status SET seen_at = now() - interval '4 minutes' "
                            "WHERE station = 'ST1'"),
                 QStringList());
        QCOMPARE(owner.rows("UPDATE collector_status SET seen_at = now() - interval '2 minutes' "
                            "WHERE host = 'plant1' AND drop_folder = '/drop/fresh'"),
                 QStringList());
        QElapsedTimer shown;
        shown.start();
        QTRY_COMPARE_WITH_TIMEOUT(value("[data-station='ST4'] [data-field='units_tested']"),
                                  QStringLiteral("1"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(value("[data-station='ST1'] [data-field='state']"),
                                  QStringLiteral("silent"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(
            m_browser.evaluate("document.getElementById('collector').dataset.state").toString(),
            QStringLiteral("stale"), 10000);
        QCOMPARE(count("#collector .folder[data-state='stale']"), 3);
        qInfo("the new record, the silent station and the stale collector shown after %lld ms",
              shown.elapsed());
        QCOMPARE(text("[data-station='ST1'] [data-field='state']"), QStringLiteral("无心跳"));
        QVERIFY(m_browser.isTrue("window.sameDocument === true"));
        // Put back for the tests after this one.
        QCOMPARE(owner.rows("UPDATE station_status SET seen_at = now() WHERE station = 'ST1'"),
                 QStringList());
    }

    // A standby's answer that lags (as the API gives it on a standby whose replay lags, which
    // tst_board shows on a real one; here the page's fetch of it is given one): a banner says
    // how late the data is, the collector's panel too; gone once the data is current again.
    void lagBanner() {
        open("/");
        QCOMPARE(count("#lag-status"), 0);
        QVERIFY(m_browser.isTrue(R"js((() => {
            window.realFetch = window.fetch;
            window.fetch = async (url, options) => {
                const response = await window.realFetch(url, options);
                if (!String(url).endsWith("/api/v1/stations")) return response;
                const answer = await response.json();
                answer.standby = true;
                answer.lag_seconds = 45.2;
                answer.lagging = true;
                answer.data_as_of =
                    new Date(new Date(answer.generated_at).getTime() - 45200).toISOString();
                return new Response(JSON.stringify(answer),
                                    {status: 200, headers: {"Content-Type": "application/json"}});
            };
            return true;
        })())js"));
        QTRY_COMPARE_WITH_TIMEOUT(text("#lag-status"),
                                  QStringLiteral("数据延迟 45 秒（备用服务器）"), 10000);
        QCOMPARE(text("#collector [data-field='lag_seconds']"),
                 QStringLiteral("45 秒（备用服务器）"));
        QCOMPARE(count("#collector .data-age.lagging"), 1);
        // The database's banner is another: both may show, neither hides the other.
        QCOMPARE(count("#db-status"), 0);
        QVERIFY(m_browser.isTrue("window.fetch = window.realFetch; true"));
        QTRY_COMPARE_WITH_TIMEOUT(count("#lag-status"), 0, 10000);
        QCOMPARE(count("#collector .data-age.lagging"), 0);
    }

    // The banner while the database is away, gone when it is back; the page keeps polling.
    void databaseBanner() {
        open("/");
        QCOMPARE(count("#db-status"), 0);
        QVERIFY(cluster("pause"));
        // Started again whatever happens below.
        struct Resume {
            bool paused = true;
            ~Resume() {
                if (paused)
                    cluster("resume");
            }
        } resume;
        QElapsedTimer timer;
        timer.start();
        QTRY_VERIFY_WITH_TIMEOUT(m_browser.isTrue("!!document.getElementById('db-status')"), 30000);
        qInfo("banner after %lld ms without the database", timer.elapsed());
        QVERIFY(text("#db-status").startsWith(QStringLiteral("数据库无法连接")));
        // The last answer's tiles stay.
        QCOMPARE(count(".tile[data-station]"), 5);
        resume.paused = false;
        QVERIFY(cluster("resume"));
        timer.restart();
        QTRY_VERIFY_WITH_TIMEOUT(m_browser.isTrue("!document.getElementById('db-status')"), 60000);
        qInfo("banner gone %lld ms after the database came back", timer.elapsed());
        // What the browser logged meanwhile is the API's refusals (503), nothing else.
        for (const QString& problem : m_browser.problems())
            QVERIFY2(problem.contains(QStringLiteral("status of 503")), qPrintable(problem));
        m_browser.clearProblems();
    }
};

QTEST_GUILESS_MAIN(TestBoardPages)
#include "tst_boardpages.moc"
