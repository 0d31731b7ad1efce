// The board's pieces that need neither database nor HTTP: the low-yield test, the Pareto's
// shares, CSV cells, the parameters' checks, the answers it keeps, and the files it serves from a
// folder.

#include "board/cache.h"
#include "board/csv.h"
#include "board/params.h"
#include "board/shape.h"
#include "board/statics.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

using namespace Board;

class TestBoardUnits : public QObject {
    Q_OBJECT

private slots:
    // One-sided two-proportion z-test, z < -2.33, at least 20 units at the station.
    void lowYield_data() {
        QTest::addColumn<double>("tested");
        QTest::addColumn<double>("passed");
        QTest::addColumn<double>("restTested");
        QTest::addColumn<double>("restPassed");
        QTest::addColumn<bool>("low");
        // 30/40 against 190/200: z = -4.3.
        QTest::newRow("clearly low") << 40.0 << 30.0 << 200.0 << 190.0 << true;
        // 17/20 against 95/100: z = -1.56, not enough.
        QTest::newRow("low but not significant") << 20.0 << 17.0 << 100.0 << 95.0 << false;
        QTest::newRow("19 units") << 19.0 << 0.0 << 1000.0 << 1000.0 << false;
        QTest::newRow("20 units") << 20.0 << 0.0 << 1000.0 << 1000.0 << true;
        QTest::newRow("higher") << 40.0 << 40.0 << 200.0 << 150.0 << false;
        QTest::newRow("alone on its line") << 40.0 << 0.0 << 0.0 << 0.0 << false;
        QTest::newRow("all failed everywhere") << 40.0 << 0.0 << 100.0 << 0.0 << false;
    }
    void lowYield() {
        QFETCH(double, tested);
        QFETCH(double, passed);
        QFETCH(double, restTested);
        QFETCH(double, restPassed);
        QFETCH(bool, low);
        QCOMPARE(Board::lowYield(tested, passed, restTested, restPassed), low);
    }

    void zValue() {
        // p1 = 0.75, p2 = 0.95, pooled 220/240.
        const double pooled = 220.0 / 240;
        const double expected =
            (0.75 - 0.95) / std::sqrt(pooled * (1 - pooled) * (1.0 / 40 + 1.0 / 200));
        QCOMPARE(twoProportionZ(40, 30, 200, 190), expected);
    }

    // The line groups its stations and names its usual plan, ties broken by name.
    void stationsOfLines() {
        const auto station = [](const char* name, const char* line, const char* plan, int tested,
                                int passed) {
            return QJsonObject{{"station", name},
                               {"line", line},
                               {"plan_sha256", plan ? QJsonValue(plan) : QJsonValue()},
                               {"units_tested", tested},
                               {"units_passed_first", passed},
                               {"units_passed", passed}};
        };
        const QJsonObject db{
            {"stations",
             QJsonArray{station("A", "L1", "p2", 40, 30), station("B", "L1", "p1", 200, 190),
                        station("C", "L1", nullptr, 0, 0), station("D", "L2", "p9", 0, 0)}}};
        const QJsonArray lines = stationsAnswer(db).value("lines").toArray();
        QCOMPARE(lines.size(), 2);
        const QJsonObject l1 = lines.at(0).toObject();
        QCOMPARE(l1.value("plan_sha256").toString(), QStringLiteral("p1"));
        QCOMPARE(l1.value("units_tested").toInt(), 240);
        const QJsonArray stations = l1.value("stations").toArray();
        QCOMPARE(stations.at(0).toObject().value("plan_differs").toBool(), true);
        QCOMPARE(stations.at(0).toObject().value("low_yield").toBool(), true);
        QCOMPARE(stations.at(1).toObject().value("plan_differs").toBool(), false);
        QCOMPARE(stations.at(2).toObject().value("plan_differs").toBool(), false); // none known
        QVERIFY(stations.at(2).toObject().value("first_pass_yield").isNull());
    }

    // A standby lags past 30 s; a primary never does, and has no lag to tell.
    void lagging_data() {
        QTest::addColumn<bool>("standby");
        QTest::addColumn<QJsonValue>("lag");
        QTest::addColumn<bool>("lagging");
        QTest::addColumn<QJsonValue>("shown");
        QTest::newRow("primary") << false << QJsonValue() << false << QJsonValue();
        QTest::newRow("standby caught up") << true << QJsonValue(0.0) << false << QJsonValue(0.0);
        QTest::newRow("standby 30 s") << true << QJsonValue(30.0) << false << QJsonValue(30.0);
        QTest::newRow("standby 30.5 s") << true << QJsonValue(30.5) << true << QJsonValue(30.5);
    }
    void lagging() {
        QFETCH(bool, standby);
        QFETCH(QJsonValue, lag);
        QFETCH(bool, lagging);
        QFETCH(QJsonValue, shown);
        const QJsonObject answer =
            stationsAnswer(QJsonObject{{"standby", standby}, {"lag_seconds", lag}});
        QCOMPARE(answer.value("lagging").toBool(), lagging);
        QCOMPARE(answer.value("lag_seconds"), shown);
        QCOMPARE(answer.value("lagging_after_seconds").toInt(), 30);
    }

    void paretoShares() {
        double total = 0;
        const QJsonArray items =
            pareto(QJsonArray{QJsonObject{{"failures", 5}}, QJsonObject{{"failures", 3}},
                              QJsonObject{{"failures", 2}}},
                   &total);
        QCOMPARE(total, 10.0);
        QCOMPARE(items.at(0).toObject().value("share").toDouble(), 0.5);
        QCOMPARE(items.at(1).toObject().value("cumulative_share").toDouble(), 0.8);
        QCOMPARE(items.at(2).toObject().value("cumulative_share").toDouble(), 1.0);
        QVERIFY(pareto(QJsonArray(), &total).isEmpty());
    }

    void csvCells_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("cell");
        QTest::newRow("plain") << "ST1" << QByteArray("ST1");
        QTest::newRow("comma") << "a,b" << QByteArray("\"a,b\"");
        QTest::newRow("quote") << "say \"hi\"" << QByteArray("\"say \"\"hi\"\"\"");
        QTest::newRow("line break") << "a\nb" << QByteArray("\"a\nb\"");
        QTest::newRow("formula") << "=1+2" << QByteArray("'=1+2");
        QTest::newRow("plus") << "+1" << QByteArray("'+1");
        QTest::newRow("minus") << "-1" << QByteArray("'-1");
        QTest::newRow("at") << "@SUM(A1)" << QByteArray("'@SUM(A1)");
        QTest::newRow("formula with comma") << "=A1,B1" << QByteArray("\"'=A1,B1\"");
        QTest::newRow("chinese") << "数据库" << QByteArray("数据库");
    }
    void csvCells() {
        QFETCH(QString, text);
        QFETCH(QByteArray, cell);
        QCOMPARE(csvCell(text), cell);
    }

    void csvTableShape() {
        const QByteArray csv = csvTable(
            {"a", "b", "c"}, QJsonArray{QJsonObject{{"a", 1}, {"b", QJsonValue()}, {"c", true}},
                                        QJsonObject{{"a", 0.25}, {"c", "x"}}});
        QCOMPARE(csv, QByteArray("\xEF\xBB\xBF"
                                 "a,b,c\r\n1,,true\r\n0.25,,x\r\n"));
    }

    void params() {
        const Params params = Params::parse("b=2&a=%E6%95%B0+x&c");
        QCOMPARE(*params.text("a"), QStringLiteral("数 x"));
        QCOMPARE(*params.text("c"), QString());
        QVERIFY(!params.text("d"));
        QCOMPARE(params.normalised(), QByteArray("a=%E6%95%B0%20x&b=2&c="));
        QCOMPARE(Params::parse("a=%E6%95%B0%20x&c=&b=2").normalised(), params.normalised());
        QVERIFY_EXCEPTION_THROWN(params.allow({"a", "b"}), BadParameter);
        QVERIFY_EXCEPTION_THROWN(Params::parse("a=%00"), BadParameter);
        // Exactly 366 days is a range; one more is not.
        QVERIFY(!range(Params::parse("from=2024-01-01&to=2024-12-31"), true).oneDay);
        QVERIFY_EXCEPTION_THROWN(range(Params::parse("from=2023-01-01&to=2024-01-02"), true),
                                 BadParameter);
        QCOMPARE(paging(Params::parse("page=3&page_size=500")).offset(), qint64(1000));
    }

    // An answer is made once for concurrent askers and kept; once old, one asker makes it again
    // while the others are given the old one; a 5xx is never kept.
    void cacheOfAnswers() {
        AnswerCache cache(std::chrono::milliseconds(0));
        int made = 0;
        const auto answer = [&](const char* body, int status = 200) {
            ++made;
            Answer a;
            a.status = status;
            a.body = body;
            return a;
        };
        QCOMPARE(cache.get("k", [&] { return answer("first"); }).body, QByteArray("first"));
        // Old at once (kept for 0 ms): the next asker makes it again, held up until released.
        std::promise<void> entered, release;
        std::thread maker([&] {
            cache.get("k", [&] {
                entered.set_value();
                release.get_future().wait();
                return answer("second");
            });
        });
        entered.get_future().wait();
        QCOMPARE(cache.get("k", [&] { return answer("third"); }).body, QByteArray("first"));
        release.set_value();
        maker.join();
        QCOMPARE(made, 2);

        AnswerCache kept(std::chrono::milliseconds(60000));
        made = 0;
        std::promise<void> started, go;
        std::thread first([&] {
            kept.get("k", [&] {
                started.set_value();
                go.get_future().wait();
                return answer("one");
            });
        });
        started.get_future().wait();
        std::thread second([&] {
            QCOMPARE(kept.get("k", [&] { return answer("two"); }).body, QByteArray("one"));
        });
        go.set_value();
        first.join();
        second.join();
        QCOMPARE(made, 1);

        QCOMPARE(kept.get("down", [&] { return answer("x", 503); }).status, 503);
        QCOMPARE(kept.get("down", [&] { return answer("y"); }).body, QByteArray("y"));

        // A refresh that found the database too busy keeps the answer before while it may be
        // given; a database that cannot be reached ends it at once.
        AnswerCache busy(std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                         std::chrono::milliseconds(60000));
        QCOMPARE(busy.get("k", [&] { return answer("good"); }).body, QByteArray("good"));
        const auto overloaded = [&] {
            Answer a = answer("busy", 503);
            a.overloaded = true;
            return a;
        };
        QCOMPARE(busy.get("k", overloaded).body, QByteArray("good"));
        QCOMPARE(busy.get("k", overloaded).body, QByteArray("good"));
        QCOMPARE(busy.get("k", [&] { return answer("gone", 503); }).status, 503);
        QCOMPARE(busy.get("k", overloaded).status, 503);
    }

    // Thousands of distinct answers (a range of days each, 256 KB, 600 MB asked in all) stay
    // within the bound, the newest kept and the oldest made again.
    void cacheBoundedInBytes() {
        AnswerCache cache(std::chrono::milliseconds(60000));
        int made = 0;
        const auto range = [&] {
            ++made;
            Answer a;
            a.body = QByteArray(256 * 1024, 'x');
            return a;
        };
        size_t most = 0;
        for (int i = 0; i < 2400; ++i) {
            cache.get("/api/v1/yield?from=" + QByteArray::number(i), range);
            most = std::max(most, cache.keptBytes());
        }
        QCOMPARE(made, 2400);
        QVERIFY2(most <= AnswerCache::kMaxTotalBytes, qPrintable(QString::number(most)));
        // Filled to the bound, not emptied: within one answer of it.
        QVERIFY(cache.keptBytes() + 256 * 1024 + 1024 > AnswerCache::kMaxTotalBytes);
        cache.get("/api/v1/yield?from=2399", range);
        QCOMPARE(made, 2400);
        cache.get("/api/v1/yield?from=0", range);
        QCOMPARE(made, 2401);
    }

    // Answers that can no longer be given go as soon as new ones come, while those still fresh,
    // or still to be given while the database is too busy, are served and kept.
    void cacheSweptAsAnswersCome() {
        using namespace std::chrono_literals;
        AnswerCache::Clock::time_point now;
        AnswerCache cache(2s, 10s, 60s, AnswerCache::kMaxTotalBytes, [&] { return now; });
        int made = 0;
        const auto answer = [&](const char* body) {
            return [&made, body] {
                ++made;
                Answer a;
                a.body = body;
                return a;
            };
        };
        cache.get("a", answer("a"));
        cache.get("b", answer("b"));
        now += 1s;
        QCOMPARE(cache.get("a", answer("A")).body, QByteArray("a"));
        now += 29s;
        cache.get("c", answer("c"));
        QCOMPARE(cache.keptAnswers(), size_t(3));
        QCOMPARE(made, 3);
        // 63 s on: a and b (made at 0) can no longer be given even to a busy database's asker
        // (2 + 60 s); c (made at 30 s) can. Nothing goes until a new answer comes.
        now += 33s;
        QCOMPARE(cache.keptAnswers(), size_t(3));
        cache.get("d", answer("d"));
        QCOMPARE(cache.keptAnswers(), size_t(2));
        QCOMPARE(cache.keptBytes(), 2 * (AnswerCache::kEntryBytes + 2));
        QCOMPARE(cache.get("d", answer("D")).body, QByteArray("d"));
        QCOMPARE(made, 4);
        // The expired one asked again is made afresh.
        QCOMPARE(cache.get("a", answer("A")).body, QByteArray("A"));
    }

    // Only regular files inside the folder, however its links point.
    void filesOfAFolder() {
        QTemporaryDir outside, folder;
        QFile secret(outside.filePath("secret.js"));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("secret");
        secret.close();
        QFile own(folder.filePath("own.js"));
        QVERIFY(own.open(QIODevice::WriteOnly));
        own.write("own");
        own.close();
        QVERIFY(QDir(folder.path()).mkdir("sub"));
        QVERIFY(QFile::link(secret.fileName(), folder.filePath("out.js")));
        QVERIFY(QFile::link(own.fileName(), folder.filePath("sub/in.js")));
        QVERIFY(QFile::link(outside.path(), folder.filePath("away")));
        QCOMPARE(folderFileAnswer(folder.path(), "own.js").body, QByteArray("own"));
        QCOMPARE(folderFileAnswer(folder.path(), "own.js").contentType,
                 QByteArray("text/javascript; charset=utf-8"));
        QCOMPARE(folderFileAnswer(folder.path(), "sub/in.js").body, QByteArray("own"));
        for (const char* refused : {"out.js", "away/secret.js", "../", "sub", "sub/../own.js",
                                    "%2e%2e/secret.js", ".hidden.js", "own.exe"})
            QVERIFY2(folderFileAnswer(folder.path(), refused).status == 404, refused);
    }
};

QTEST_GUILESS_MAIN(TestBoardUnits)
#include "tst_boardunits.moc"
