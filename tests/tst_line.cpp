// The whole line in one process: the real station window, against the fake adb, forwards its
// finished records to a drop folder, and the collector loads that folder into the private
// PostgreSQL cluster the test fixture started (PGHOST and the rest point at it). Three runs of
// one unit: one that fails, a retest that passes, and a third whose drop folder is missing when
// it ends and appears later.

#include "collector/collector.h"
#include "records/forwarder.h"
#include "records/recordwriter.h"
#include "samplerecords.h"
#include "sql.h"
#include "station.h"

#include <QDate>
#include <QSignalSpy>

namespace {

const QByteArray catalogue = catalogueOf({"喇叭测试, 自动测试, spk_test, 关键字[NG]",
                                          "WIFI测试, 自动测试, wifi_test, 关键字[NG]",
                                          "蓝牙测试, 自动测试, bt_test, 关键字[NG]"}) +
                             planOf({"喇叭测试", "WIFI测试", "蓝牙测试"});

QByteArray speaker(bool wifiFails) {
    return FakeAdb::prints("shell spk_test", {"speaker 1kHz", "level 82dB [OK]"}) +
           FakeAdb::prints("shell wifi_test",
                           {"scan", wifiFails ? "rssi -90 [NG]" : "rssi -40 [OK]"}) +
           FakeAdb::prints("shell bt_test", {"scan", "paired"});
}

// The rows of `query` on the test's database, each as its columns joined by '|'.
QStringList rows(const char* query) {
    return Sql("dbname=tst_line").rows(query);
}

void run(MainWindow& window) {
    ui(window).testAllBtn->click();
    finishRun(window);
}

} // namespace

class LineTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        PGconn* admin = PQconnectdb("dbname=postgres");
        QVERIFY2(PQstatus(admin) == CONNECTION_OK, PQerrorMessage(admin));
        PQsetNoticeProcessor(
            admin, [](void*, const char*) {}, nullptr);
        PQclear(PQexec(admin, "DROP DATABASE IF EXISTS tst_line"));
        PGresult* created = PQexec(admin, "CREATE DATABASE tst_line");
        QCOMPARE(PQresultStatus(created), PGRES_COMMAND_OK);
        PQclear(created);
        PQfinish(admin);
        Collector::Database owner(QStringLiteral("dbname=tst_line"));
        QVERIFY2(owner.migrate(), qPrintable(owner.lastError()));
    }

    void failRetestAndALateShare() {
        QTemporaryDir share;
        const QString drop = share.filePath("line3");
        const QString away = share.filePath("unmounted");
        QVERIFY(QDir().mkpath(drop));
        Station station;
        station.writeConfig(
            catalogue + "[Station]\nName=ST1\nLine=L3\n[Upload]\nFolder=" + drop.toUtf8() + "\n");
        station.script(speaker(true));
        auto window = openAttached(station);
        QVERIFY(window);
        ui(*window).popupNoticeCB->setChecked(false);
        auto* writer = window->findChild<RecordWriter*>();
        auto* forwarder = window->findChild<RecordForwarder*>();
        QVERIFY(forwarder);
        const auto dropped = [&] { return dropRecords(drop).size(); };

        run(*window); // the WIFI test fails
        QTRY_COMPARE(dropped(), 1);
        station.script(speaker(false));
        run(*window); // the retest passes
        QTRY_COMPARE(dropped(), 2);

        // The share goes away; the third run's record waits for it.
        QVERIFY(QDir().rename(drop, away));
        run(*window);
        QVERIFY(writer->flush());
        QTRY_VERIFY(logTexts(*window).contains(QStringLiteral("测试记录上传失败，稍后重试")));
        QVERIFY(QDir().rename(away, drop));
        forwarder->recordFinal(QString()); // the minute's retry, brought forward
        QTRY_VERIFY(logTexts(*window).contains(QStringLiteral("测试记录已全部上传")));
        QCOMPARE(dropped(), 3);
        QCOMPARE(logTexts(*window).count(QStringLiteral("测试记录上传失败，稍后重试")), 1);
        QCOMPARE(logTexts(*window).count(QStringLiteral("测试记录已全部上传")), 1);
        window.reset();

        Collector::Database database(QStringLiteral("dbname=tst_line"));
        Collector::Collector collector(drop, database);
        const Collector::Collector::Pass pass = collector.runOnce();
        QVERIFY2(!pass.unreachable, qPrintable(database.lastError()));
        QCOMPARE(pass.loaded, 3);
        QCOMPARE(pass.rejected, 0);

        const QStringList history =
            rows("SELECT serial, attempt, station, line, kind, verdict, "
                 "coalesce(failed_tests, '') FROM unit_history ORDER BY serial, attempt");
        const QStringList yield = rows("SELECT station, line, day, units_tested, "
                                       "units_passed_first, yield FROM first_pass_yield");
        const QStringList failures =
            rows("SELECT day, test_name, reason, failures, share FROM test_failures");
        for (const QStringList& view : {history, yield, failures})
            qInfo().noquote() << view.join(QLatin1Char('\n'));
        QCOMPARE(history,
                 (QStringList{"SPK0|1|ST1|L3|full|failed|WIFI测试", "SPK0|2|ST1|L3|full|passed|",
                              "SPK0|3|ST1|L3|full|passed|"}));
        const QString today = QDate::currentDate().toString(Qt::ISODate);
        QCOMPARE(yield, QStringList{"ST1|L3|" + today + "|1|0|0.0000"});
        QCOMPARE(failures, QStringList{today + "|WIFI测试|ng-line|1|1.0000"});
        QCOMPARE(rows("SELECT failing_line FROM tests WHERE outcome = 'failed'"),
                 QStringList{"b'rssi -90 [NG]'"});
        // The station's heartbeat came the same way, and stays in the drop folder.
        QCOMPARE(rows("SELECT station, line, state, last_verdict, file FROM station_status"),
                 QStringList{"ST1|L3|idle|passed|ST1.status.json"});
        QVERIFY(QFile::exists(drop + QStringLiteral("/ST1.status.json")));
    }

    // Stations named so that a plain copy's name would be hidden from the collector or open a
    // Windows device: their records reach the drop folder through the station's forwarding
    // process, the collector loads every one, and the database holds each station's own name.
    void stationsOfEveryNameReachTheDatabase() {
        const QStringList names{".hidden", ".", "..", "../x", "CON", "NUL.1", "com1.x"};
        QTemporaryDir records, drop;
        QList<QUuid> runs;
        for (int i = 0; i < names.size(); ++i) {
            runs.append(QUuid::createUuid());
            Station::writeFile(records.filePath(QStringLiteral("r%1.json").arg(i)),
                               SampleRecords::record(runs.last(), QStringLiteral("SPK-N%1").arg(i),
                                                     "passed", "2026-12-16T09:00:00.000+08:00",
                                                     {{"喇叭测试"}}, names.at(i), "L9"));
        }
        {
            RecordForwarder forwarder({builtProgram(QStringLiteral(ORVANE_EXE)), {"--forward"}},
                                      records.path(), drop.path(), 60000);
            QSignalSpy settled(&forwarder, &RecordForwarder::settled);
            QVERIFY(settled.wait());
        }
        const QStringList copies = QDir(drop.path()).entryList({"*.json"}, QDir::Files);
        QCOMPARE(copies.size(), names.size());

        Collector::Database database(QStringLiteral("dbname=tst_line"));
        Collector::Collector collector(drop.path(), database);
        const Collector::Collector::Pass pass = collector.runOnce();
        QVERIFY2(!pass.unreachable, qPrintable(database.lastError()));
        QCOMPARE(pass.loaded, names.size());
        QStringList expected;
        for (int i = 0; i < names.size(); ++i)
            expected << QStringLiteral("SPK-N%1|").arg(i) + names.at(i);
        QCOMPARE(rows("SELECT serial, station FROM runs WHERE line = 'L9' ORDER BY serial"),
                 expected);
    }
};

QTEST_MAIN(LineTest)
#include "tst_line.moc"
