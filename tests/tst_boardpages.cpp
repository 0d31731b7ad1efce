// The board's pages in a real browser (Debian's chromium, headless, driven over its DevTools
// pipe), served by the board on the private cluster's database, with records the collector
// loaded and heartbeats of known stations: the numbers each page shows are the records', each
// chart has drawn, hostile data stays text, the pages follow the database without a reload, and
// no page logs a script error or breaks its Content-Security-Policy.

#include "chromium.h"
#include "collector/collector.h"
#include "samplerecords.h"
#include "sql.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace {

const char* const kDatabase = "tst_boardpages";
const QString kHostile = QStringLiteral("<img src=x onerror=alert(1)>");

QByteArray conninfo(const char* role = nullptr) {
    QByteArray info = QByteArray("dbname=") + kDatabase;
    if (role)
        info += QByteArray(" user=") + role;
    return info;
}

// `text` as a JavaScript string literal.
QString js(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

bool cluster(const QString& command) {
    return QProcess::execute(qEnvironmentVariable("ORVANE_PG_SCRIPT"),
                             {command, qEnvironmentVariable("ORVANE_PG_CLUSTER")}) == 0;
}

// One run as the stations write it: at `minutes` after 00:01 today (local time, the database's
// day too), its tests passing unless one is named failing.
struct Run {
    Run(const QString& station, const QString& line, const QString& serial, int minutes,
        const QString& failing = QString(), const QString& reason = QString())
        : station(station), line(line), serial(serial), minutes(minutes), failing(failing),
          reason(reason) {}
    QString station;
    QString line;
    QString serial;
    int minutes;
    QString failing; // test name, or empty
    QString reason;  // its reason
    QUuid id = QUuid::createUuid();
    QByteArray bytes; // the record as written

    QString verdict() const {
        return failing.isEmpty() ? QStringLiteral("passed") : QStringLiteral("failed");
    }
};

QString startOf(int minutes) {
    const QDateTime local(QDate::currentDate(), QTime(0, 1).addSecs(minutes * 60));
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QByteArray recordOf(Run& run) {
    QList<SampleRecords::Test> tests;
    for (const QString& name : {QStringLiteral("Wifi"), QStringLiteral("BT")})
        tests.append(name == run.failing
                         ? SampleRecords::Test(name, QStringLiteral("failed"), run.reason)
                         : SampleRecords::Test(name));
    run.bytes = SampleRecords::record(run.id, run.serial, run.verdict(), startOf(run.minutes),
                                      tests, run.station, run.line);
    return run.bytes;
}

bool write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestBoardPages : public QObject {
    Q_OBJECT

    QTemporaryDir m_drop;
    QProcess m_board;
    QString m_base; // http://127.0.0.1:PORT
    Chromium m_browser;
    QList<Run> m_runs;

    // The collector's one pass over the drop folder, as its own role.
    void collect() {
        QProcess collector;
        collector.start(COLLECTOR_EXE, {"serve", "--once", "--drop", m_drop.path(),
                                        "--conninfo-file", m_drop.filePath("conninfo")});
        QVERIFY(collector.waitForFinished(60000));
        QVERIFY2(collector.exitCode() == 0, collector.readAllStandardError().constData());
    }

    // Opens `path` of the board and waits for the page's first render; its time (from the
    // navigation's start, by the page's clock) is logged.
    void open(const QString& path) {
        QVERIFY2(m_browser.navigate(m_base + path), qPrintable(m_browser.error()));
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

    // The data of each dataset of the chart on canvas `id`, once it has drawn something: its
    // canvas has painted pixels. Empty when there is no chart or nothing was painted.
    QVariantList chartData(const QString& id) {
        return m_browser
            .evaluate(QStringLiteral(R"js((() => {
                const canvas = document.getElementById(%1);
                const chart = canvas && Chart.getChart(canvas);
                if (!chart || canvas.width === 0 || canvas.height === 0) return [];
                const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
                let painted = 0;
                for (let i = 3; i < pixels.length; i += 4) if (pixels[i] !== 0) ++painted;
                return painted > 500 ? chart.data.datasets.map((d) => d.data) : [];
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
        QVERIFY(m_drop.isValid());
        Sql admin("dbname=postgres");
        QVERIFY2(admin.ok(), qPrintable(admin.error()));
        admin.rows(QByteArray("DROP DATABASE IF EXISTS ") + kDatabase);
        QCOMPARE(admin.rows(QByteArray("CREATE DATABASE ") + kDatabase), QStringList());
        // The roles may be there already (the cluster is the suites' own, shared in turns).
        admin.rows("CREATE ROLE orvane_loader LOGIN");
        admin.rows("CREATE ROLE orvane_board LOGIN");
        Collector::Database database(QString::fromUtf8(conninfo()));
        QVERIFY2(database.migrate(), qPrintable(database.lastError()));

        // Line L1: ST1 tests ten units, two of them again after a Wifi failure, one failing BT
        // for good; ST2 three, the hostile serial among them. Hour 00 at ST1: SN-0..SN-7; hour
        // 01: SN-8 and SN-9.
        for (int i = 0; i < 10; ++i) {
            const QString serial = QStringLiteral("SN-%1").arg(i);
            Run run(QStringLiteral("ST1"), QStringLiteral("L1"), serial, i * 8);
            if (i == 7 || i == 8)
                run.failing = QStringLiteral("Wifi"), run.reason = QStringLiteral("ng-line");
            if (i == 9)
                run.failing = QStringLiteral("BT"), run.reason = QStringLiteral("timeout");
            m_runs.append(run);
        }
        m_runs.append(Run{"ST1", "L1", "SN-7", 79});
        m_runs.append(Run{"ST1", "L1", "SN-8", 89});
        m_runs.append(Run{"ST2", "L1", kHostile, 120});
        m_runs.append(Run{"ST2", "L1", "SN-0", 121});
        m_runs.append(Run{"ST2", "L1", "SN-7", 122, "Wifi", "ng-line"});
        for (Run& run : m_runs)
            QVERIFY(write(m_drop.filePath(run.id.toString(QUuid::WithoutBraces) + ".json"),
                          recordOf(run)));
        // And one the collector refuses.
        Run refused(QStringLiteral("ST1"), QStringLiteral("L1"), QStringLiteral("SN-X"), 130);
        QVERIFY(write(m_drop.filePath("refused.json"),
                      recordOf(refused).replace("\"kind\": \"full\"", "\"kind\": \"fast\"")));
        QVERIFY(write(m_drop.filePath("conninfo"), conninfo("orvane_loader")));
        collect();
        Sql sql(conninfo());
        QCOMPARE(sql.value("SELECT count(*) FROM runs"), QString::number(m_runs.size()));
        QCOMPARE(sql.value("SELECT count(*) FROM refused_files"), QStringLiteral("1"));

        // The stations' heartbeats: running (ST1, ST2 on the hostile serial), idle on a plan of
        // its own (ST3), resetting (ST4, line L2), silent for ten minutes (ST5, L2); the
        // collector's own row.
        const QString a(64, 'a'), b(64, 'b');
        const auto literal = [](const QString& text) {
            return text.isNull() ? QStringLiteral("NULL") : "$q$" + text + "$q$";
        };
        const auto heartbeat = [&](const QString& station, const QString& line,
                                   const QString& state, const QString& serial, const QString& test,
                                   const QString& plan, int waiting, const QString& seen) {
            const QString query =
                QStringLiteral("INSERT INTO station_status (station, line, computer, plan_sha256, "
                               "state, serial, test, last_verdict, records_waiting, written_at, "
                               "seen_at, file) VALUES (%1, %2, 'PC', %3, %4, %5, %6, 'passed', "
                               "%7, now(), %8, 'x.status.json')")
                    .arg(literal(station), literal(line), literal(plan), literal(state),
                         literal(serial), literal(test))
                    .arg(waiting)
                    .arg(seen);
            QCOMPARE(sql.rows(query.toUtf8().constData()), QStringList());
        };
        heartbeat("ST1", "L1", "running", "SN-10", "Wifi", a, 0, "now()");
        heartbeat("ST2", "L1", "running", kHostile, "BT", a, 2, "now()");
        heartbeat("ST3", "L1", "idle", QString(), QString(), b, 0, "now()");
        heartbeat("ST4", "L2", "resetting", "SN-20", QString(), a, 0, "now()");
        heartbeat("ST5", "L2", "idle", QString(), QString(), a, 5, "now() - interval '10 minutes'");
        QCOMPARE(sql.rows("INSERT INTO collector_status (drop_folder, host, files_waiting, "
                          "last_load_at) VALUES ('/srv/orvane-drop', 'plant1', 3, now())"),
                 QStringList());

        // The board, as its read-only role, on any free port.
        QVERIFY(write(m_drop.filePath("board-conninfo"), conninfo("orvane_board")));
        m_board.setProcessChannelMode(QProcess::SeparateChannels);
        m_board.start(BOARD_EXE, {"--listen", "127.0.0.1:0", "--conninfo-file",
                                  m_drop.filePath("board-conninfo")});
        QVERIFY(m_board.waitForStarted());
        QByteArray log;
        static const QRegularExpression serving(
            QStringLiteral("serving on 127\\.0\\.0\\.1:(\\d+)"));
        QTRY_VERIFY_WITH_TIMEOUT((log += m_board.readAllStandardError(),
                                  serving.match(QString::fromUtf8(log)).hasMatch()),
                                 15000);
        m_base =
            QStringLiteral("http://127.0.0.1:") + serving.match(QString::fromUtf8(log)).captured(1);

        QVERIFY2(m_browser.start(), qPrintable(m_browser.error() + '\n' + m_browser.log()));
    }

    void cleanupTestCase() {
        m_board.terminate();
        m_board.waitForFinished(10000);
    }

    void init() {
        // The collector looks in every few seconds: it is not stale unless a test says so.
        Sql sql(conninfo());
        sql.rows("UPDATE collector_status SET seen_at = now()");
        m_browser.clearProblems();
    }

    // Whatever the test, no page logged a script error or a CSP violation, and no dialog opened.
    void cleanup() {
        QVERIFY2(m_browser.problems().isEmpty(), qPrintable(m_browser.problems().join('\n')));
        m_browser.navigate("about:blank");
    }

    // The line now: a tile a station in its line's group with its state, today's numbers and its
    // marks; the collector's panel with the refused file's reason on a click.
    void lineNow() {
        open("/");
        QCOMPARE(count("[data-line='L1'] .tile[data-station]"), 3);
        QCOMPARE(count("[data-line='L2'] .tile[data-station]"), 2);
        const QList<QPair<QString, QString>> states{{"ST1", "running"},
                                                    {"ST2", "running"},
                                                    {"ST3", "idle"},
                                                    {"ST4", "resetting"},
                                                    {"ST5", "silent"}};
        for (const auto& [station, state] : states)
            QCOMPARE(value(QStringLiteral("[data-station='%1'] [data-field='state']").arg(station)),
                     state);
        QCOMPARE(text("[data-station='ST1'] [data-field='state']"), QStringLiteral("运行中"));
        QCOMPARE(text("[data-station='ST3'] [data-field='state']"), QStringLiteral("空闲"));
        QCOMPARE(text("[data-station='ST4'] [data-field='state']"), QStringLiteral("复位中"));
        QCOMPARE(text("[data-station='ST5'] [data-field='state']"), QStringLiteral("无心跳"));
        // Today's numbers from the records: ST1 10 units, 7 passed first; ST2 3 and 2.
        QCOMPARE(value("[data-station='ST1'] [data-field='units_tested']"), QStringLiteral("10"));
        QCOMPARE(value("[data-station='ST1'] [data-field='first_pass_yield']").toDouble(), 0.7);
        QCOMPARE(text("[data-station='ST1'] [data-field='first_pass_yield']"),
                 QStringLiteral("70.0%"));
        QCOMPARE(value("[data-station='ST2'] [data-field='units_tested']"), QStringLiteral("3"));
        QCOMPARE(text("[data-station='ST2'] [data-field='first_pass_yield']"),
                 QStringLiteral("66.7%"));
        QCOMPARE(text("[data-station='ST2'] [data-field='records_waiting']"), QStringLiteral("2"));
        QCOMPARE(text("section[data-line='L1'] > .line-head [data-field='units_tested']"),
                 QStringLiteral("13"));
        QCOMPARE(text("[data-station='ST1'] [data-field='serial']"), QStringLiteral("SN-10"));
        QCOMPARE(text("[data-station='ST1'] [data-field='test']"), QStringLiteral("Wifi"));
        // The hostile serial of a running station is its text, nothing else.
        QCOMPARE(text("[data-station='ST2'] [data-field='serial']"), kHostile);
        QCOMPARE(count("img"), 0);
        // Marks: ST3's plan is not its line's; ST5 says since when it is silent.
        QCOMPARE(count("[data-station='ST3'] [data-mark='plan_differs']"), 1);
        QCOMPARE(count("[data-station='ST1'] [data-mark]"), 0);
        QVERIFY(
            text("[data-station='ST5'] [data-mark='silent']").contains(QStringLiteral("无心跳")));

        // The collector: its folder, the refused file's reason shown once its line is opened.
        QCOMPARE(count("#collector .folder[data-folder='/srv/orvane-drop'][data-state='ok']"), 1);
        QCOMPARE(
            m_browser.evaluate("document.querySelector('#collector').dataset.state").toString(),
            QStringLiteral("ok"));
        QCOMPARE(value("#collector [data-field='files_waiting']"), QStringLiteral("3"));
        QCOMPARE(value("#collector [data-field='rejected_today']"), QStringLiteral("1"));
        QCOMPARE(value("#collector [data-field='conflicts_today']"), QStringLiteral("0"));
        QVERIFY(text("#collector .refused .file").startsWith(QStringLiteral("refused.json")));
        const QString why = "document.querySelector(\"#collector [data-field='why']\")";
        QVERIFY(!m_browser.isTrue(why + ".checkVisibility()"));
        QVERIFY(m_browser
                    .evaluate("document.querySelector(\"#collector [data-field='rejected_today'] "
                              "> summary\").click(); document.querySelector(\"#collector "
                              ".why > summary\").click(); true")
                    .toBool());
        QVERIFY(m_browser.isTrue(why + ".checkVisibility()"));
        QVERIFY2(text("#collector [data-field='why']").contains(QStringLiteral("run.kind")),
                 qPrintable(text("#collector [data-field='why']")));
        // What is opened stays open across the next updates.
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

    // Yield of today by hour: the chart and its table for a station, every station's and line's
    // totals; a range by day.
    void yieldByHourAndDay() {
        open("/yield.html");
        QCOMPARE(value("#summary-table tr[data-station='ST1'] [data-field='units_tested']"),
                 QStringLiteral("10"));
        QCOMPARE(value("#summary-table tr[data-station='ST1'] [data-field='units_passed_first']"),
                 QStringLiteral("7"));
        QCOMPARE(value("#summary-table tr[data-station='ST1'] [data-field='units_passed']"),
                 QStringLiteral("9"));
        QCOMPARE(text("#summary-table tr[data-station='ST1'] [data-field='final_yield']"),
                 QStringLiteral("90.0%"));
        QCOMPARE(value("#summary-table tr[data-line='L1'] [data-field='units_tested']"),
                 QStringLiteral("13"));
        QCOMPARE(text("#summary-table tr[data-line='L1'] [data-field='first_pass_yield']"),
                 QStringLiteral("69.2%"));

        // ST1 alone: hour 00 has SN-0..SN-7 (7 passed first, all 8 at last), hour 01 SN-8 and
        // SN-9 (none first, SN-8 at last); the chart shows the table's yields.
        QVERIFY(m_browser
                    .evaluate("{ const f = document.getElementById('period'); "
                              "f.elements.station.value = 'ST1'; "
                              "f.dispatchEvent(new Event('change')); true }")
                    .toBool());
        QTRY_COMPARE_WITH_TIMEOUT(count("#periods-table tbody tr"), 2, 10000);
        QCOMPARE(value("#periods-table tr[data-period='00'] [data-field='units_tested']"),
                 QStringLiteral("8"));
        QCOMPARE(value("#periods-table tr[data-period='00'] [data-field='units_passed_first']"),
                 QStringLiteral("7"));
        QCOMPARE(text("#periods-table tr[data-period='01'] [data-field='final_yield']"),
                 QStringLiteral("50.0%"));
        QTRY_COMPARE_WITH_TIMEOUT(chartData("yield-chart"),
                                  (QVariantList{QVariantList{0.875, 0.0}, QVariantList{1.0, 0.5}}),
                                  10000);
        QVERIFY(m_browser.evaluate("location.search").toString().contains("station=ST1"));
        QCOMPARE(
            m_browser.evaluate("document.getElementById('csv').getAttribute('href')").toString(),
            QStringLiteral("/api/v1/yield?day=%1&station=ST1&format=csv")
                .arg(QDate::currentDate().toString(Qt::ISODate)));

        // A range, by day: one point a day, the whole day's numbers.
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        open(QStringLiteral("/yield.html?from=%1&to=%1&station=ST1").arg(today));
        QCOMPARE(value(QStringLiteral("#periods-table tr[data-period='%1'] "
                                      "[data-field='units_passed']")
                           .arg(today)),
                 QStringLiteral("9"));
        QTRY_COMPARE_WITH_TIMEOUT(chartData("yield-chart"),
                                  (QVariantList{QVariantList{0.7}, QVariantList{0.9}}), 10000);
    }

    // Failures: the Pareto's bars and cumulative line; a click on a bar lists its failing runs,
    // each leading to its unit; a row's link does the same.
    void failuresPareto() {
        open("/failures.html");
        QCOMPARE(value("#total"), QStringLiteral("4"));
        QCOMPARE(count("#items-table tbody tr"), 2);
        QCOMPARE(value("#items-table tbody tr:nth-child(1) [data-field='test']"),
                 QStringLiteral("Wifi"));
        QCOMPARE(value("#items-table tbody tr:nth-child(1) [data-field='failures']"),
                 QStringLiteral("3"));
        QCOMPARE(text("#items-table tbody tr:nth-child(1) [data-field='share']"),
                 QStringLiteral("75.0%"));
        QCOMPARE(value("#items-table tbody tr:nth-child(2) [data-field='reason']"),
                 QStringLiteral("timeout"));
        QCOMPARE(text("#items-table tbody tr:nth-child(2) [data-field='cumulative_share']"),
                 QStringLiteral("100.0%"));
        // The cumulative share (right axis) and the failures (left axis).
        QTRY_COMPARE_WITH_TIMEOUT(chartData("pareto-chart"),
                                  (QVariantList{QVariantList{0.75, 1.0}, QVariantList{3, 1}}),
                                  10000);
        QCOMPARE(
            m_browser
                .evaluate("{ const c = Chart.getChart(document.getElementById('pareto-chart')); "
                          "c.data.datasets.map((d) => d.type + ':' + d.yAxisID).join(' ') }")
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
        QTRY_COMPARE_WITH_TIMEOUT(count("#failing-runs tbody tr"), 3, 10000);
        QVERIFY(m_browser.isTrue("document.getElementById('runs').checkVisibility()"));
        QCOMPARE(m_browser
                     .evaluate("Array.from(document.querySelectorAll('#failing-runs "
                               "[data-field=serial]')).map((a) => a.textContent).join(' ')")
                     .toString(),
                 QStringLiteral("SN-7 SN-8 SN-7"));
        QCOMPARE(m_browser
                     .evaluate("document.querySelector('#failing-runs [data-field=serial]')"
                               ".getAttribute('href')")
                     .toString(),
                 QStringLiteral("/unit.html?serial=SN-7"));
        QCOMPARE(text("#failing-runs tbody tr:nth-child(1) [data-field='failing_line']"),
                 QStringLiteral("b'[NG]'"));
        QVERIFY(
            m_browser.evaluate("location.search").toString().contains("test=Wifi&reason=ng-line"));

        // The second row's link: SN-9's BT timeout.
        QVERIFY(m_browser
                    .evaluate("document.querySelector('#items-table tbody tr:nth-child(2) "
                              "a.show-runs').click(); true")
                    .toBool());
        QTRY_COMPARE_WITH_TIMEOUT(text("#failing-runs [data-field='serial']"),
                                  QStringLiteral("SN-9"), 10000);
        QCOMPARE(count("#failing-runs tbody tr"), 1);
    }

    // A unit: its runs in order across stations with each test's outcome; its records as
    // stored. The hostile serial is text on its page, and runs nothing.
    void unitHistory() {
        open("/unit.html?serial=SN-7");
        QCOMPARE(count("section.run"), 3);
        QCOMPARE(m_browser
                     .evaluate("Array.from(document.querySelectorAll('section.run')).map((s) => "
                               "s.dataset.attempt + s.querySelector('[data-field=station]')"
                               ".textContent + s.dataset.verdict).join(' ')")
                     .toString(),
                 QStringLiteral("1ST1failed 2ST1passed 3ST2failed"));
        const QString first = "section.run[data-attempt='1'] tr[data-test='Wifi'] ";
        QCOMPARE(value(first + "[data-field='outcome']"), QStringLiteral("failed"));
        QCOMPARE(text(first + "[data-field='outcome']"), QStringLiteral("失败"));
        QCOMPARE(value(first + "[data-field='reason']"), QStringLiteral("ng-line"));
        QCOMPARE(text(first + "[data-field='failing_line']"), QStringLiteral("b'[NG]'"));
        QCOMPARE(value("section.run[data-attempt='1'] tr[data-test='BT'] [data-field='outcome']"),
                 QStringLiteral("passed"));
        // The first run's record, through its link, is the file the station wrote.
        const Run& run = m_runs.at(7);
        QCOMPARE(run.serial, QStringLiteral("SN-7"));
        const QString id = run.id.toString(QUuid::WithoutBraces);
        QCOMPARE(m_browser
                     .evaluate("document.querySelector(\"section.run[data-attempt='1'] "
                               "a.download\").getAttribute('href')")
                     .toString(),
                 QStringLiteral("/api/v1/runs/%1/record").arg(id));
        QCOMPARE(m_browser
                     .evaluate("fetch(document.querySelector(\"section.run[data-attempt='1'] "
                               "a.download\").href).then((r) => r.text())")
                     .toString()
                     .toUtf8(),
                 run.bytes);

        open("/unit.html?serial=" + QUrl::toPercentEncoding(kHostile));
        QCOMPARE(text("#serial"), kHostile);
        QCOMPARE(count("section.run"), 1);
        QCOMPARE(count("img"), 0);
        QVERIFY(m_browser.dialogs().isEmpty());
        // Its link from the station's page leads back to it.
        open("/station.html?name=ST2");
        QCOMPARE(m_browser
                     .evaluate("Array.from(document.querySelectorAll('#runs-table "
                               "[data-field=serial]')).filter((a) => new URL(a.href).searchParams"
                               ".get('serial') === a.textContent).length")
                     .toInt(),
                 3);
        QVERIFY(m_browser.isTrue("Array.from(document.querySelectorAll('#runs-table "
                                 "[data-field=serial]')).some((a) => a.textContent === " +
                                 js(kHostile) + ")"));
        QCOMPARE(count("img"), 0);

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
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        const QString row = QStringLiteral("#days-numbers tr[data-day='%1'] ").arg(today);
        QCOMPARE(value(row + "[data-field='units_tested']"), QStringLiteral("10"));
        QCOMPARE(value(row + "[data-field='units_passed_first']"), QStringLiteral("7"));
        QCOMPARE(text(row + "[data-field='first_pass_yield']"), QStringLiteral("70.0%"));
        QTRY_COMPARE_WITH_TIMEOUT(chartData("station-chart"),
                                  (QVariantList{QVariantList{0.7}, QVariantList{0.9}}), 10000);
        QCOMPARE(count("#runs-table tbody tr"), 12);
        QCOMPARE(text("#runs-table tbody tr:nth-child(1) [data-field='serial']"),
                 QStringLiteral("SN-8"));
        QCOMPARE(value("#runs-table tbody tr:nth-child(1) [data-field='verdict']"),
                 QStringLiteral("passed"));
        QCOMPARE(text("#runs-table tbody tr:nth-child(12) [data-field='serial']"),
                 QStringLiteral("SN-0"));
    }

    // The open page follows the database without a reload: a record the collector loads, a
    // station gone silent, a collector gone stale.
    void livePage() {
        open("/");
        m_browser.evaluate("window.sameDocument = true");
        QCOMPARE(value("[data-station='ST4'] [data-field='units_tested']"), QStringLiteral("0"));
        Run run(QStringLiteral("ST4"), QStringLiteral("L2"), QStringLiteral("SN-20"), 140);
        QVERIFY(write(m_drop.filePath("live.json"), recordOf(run)));
        collect();
        Sql sql(conninfo());
        QCOMPARE(sql.rows("UPDATE station_status SET seen_at = now() - interval '4 minutes' "
                          "WHERE station = 'ST1'"),
                 QStringList());
        QCOMPARE(sql.rows("UPDATE collector_status SET seen_at = now() - interval '2 minutes'"),
                 QStringList());
        QElapsedTimer shown;
        shown.start();
        QTRY_COMPARE_WITH_TIMEOUT(value("[data-station='ST4'] [data-field='units_tested']"),
                                  QStringLiteral("1"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_browser
                                      .evaluate("document.querySelector(\"[data-station='ST1']\")"
                                                ".dataset.state")
                                      .toString(),
                                  QStringLiteral("silent"), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(
            m_browser.evaluate("document.getElementById('collector').dataset.state").toString(),
            QStringLiteral("stale"), 10000);
        qInfo("the new record, the silent station and the stale collector shown after %lld ms",
              shown.elapsed());
        QCOMPARE(text("[data-station='ST1'] [data-field='state']"), QStringLiteral("无心跳"));
        QVERIFY(text("#collector .folder .state").startsWith(QStringLiteral("采集器无响应")));
        QVERIFY(m_browser.isTrue("window.sameDocument === true"));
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
