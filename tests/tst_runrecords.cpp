// The records the runs leave on disk, through the real window, runner and writer, and the fake
// adb answering for the speaker: what each run records, a run cut short by closing the window or
// by the process being killed (and closed at the next start), a records folder that cannot be
// written, and the station's heartbeat in the drop folder.

#include "records/forwarder.h"
#include "records/openruns.h"
#include "records/recordwriter.h"
#include "station.h"

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>

namespace {

const QByteArray catalogue =
    catalogueOf({"喇叭测试, 自动测试, spk_test, 人工", "数码管测试, 手动测试, led_test, 目测",
                 "WIFI测试, 自动测试, wifi_test, 信号", "蓝牙测试, 自动测试, bt_test, 信号"}) +
    planOf({"喇叭测试", "数码管测试", "WIFI测试", "蓝牙测试"});

const QByteArray speaker =
    FakeAdb::prints("shell spk_test", {"speaker 1kHz", "level 82dB [OK]"}) +
    FakeAdb::prints("shell led_test", {"segments on"}) +
    FakeAdb::prints("shell wifi_test", {"scan", "rssi -90 [NG]", "retry [NG]"}) +
    FakeAdb::prints("shell bt_test", {"scan", "paired"});

// The run records in the folder, oldest name first.
QStringList recordFiles(const QString& folder) {
    QStringList files = QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (QString& file : files)
        file = QDir(folder).filePath(file);
    return files;
}

QJsonObject readRecord(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

// Each test of a record as "name outcome", in order.
QStringList outcomes(const QJsonObject& record) {
    QStringList list;
    for (const QJsonValue& test : record.value("tests").toArray())
        list << test["name"].toString() + ' ' + test["outcome"].toString();
    return list;
}

RecordWriter* writerOf(MainWindow& window) {
    return window.findChild<RecordWriter*>();
}

// The window with one speaker attached, no boxes and a run's seconds shortened.
std::unique_ptr<MainWindow> openQuiet(Station& station) {
    auto window = openAttached(station);
    if (window)
        ui(*window).popupNoticeCB->setChecked(false);
    return window;
}

// Child mode: the station in the folder given, its speaker attached, "测试所有" clicked; it runs
// until it is killed.
int runStationUntilKilled(const QString& folder) {
    useBuiltForwarding();
    g_exeFileDir = QDir::toNativeSeparators(folder);
    g_adbExePath = Platform::adbExecutable(g_exeFileDir);
    MainWindow window;
    presentMainWindow(window);
    window.runContext().pauseSecondMs = 5;
    ui(window).popupNoticeCB->setChecked(false);
    QTimer launch;
    QObject::connect(&launch, &QTimer::timeout, [&] {
        if (window.AdbDeviceCount() != 1)
            return;
        launch.stop();
        ui(window).testAllBtn->click();
        // From here on the run's own calls are the only adb calls, and once the third test hangs
        // none is being started when the test kills this process. (Under Wine, a process killed
        // while it starts another leaves that one stuck in its start for good, holding the test's
        // output open.)
        pollTimer(window)->stop();
    });
    launch.start(20);
    return QApplication::exec();
}

} // namespace

class RunRecordsTest : public QObject {
    Q_OBJECT
private slots:
    void recordsFolderFromConfig_data();
    void recordsFolderFromConfig();
    void recordOfEachRun_data();
    void recordOfEachRun();
    void stationNameAndLineFromConfig();
    void closingMidRunClosesTheRecordAsAborted();
    void closingWhileTheOperatorIsAskedJudgesNothing();
    void killedMidRunLeavesTheRecordUpToTheLastTest();
    void unwritableFolderChangesNothingButOneNotice();
    void hungCopyIsToldOnce();
    void heartbeatFollowsTheStation();
    void unreachableDropFolderChangesNothingForTheOperator_data();
    void unreachableDropFolderChangesNothingForTheOperator();
};

void RunRecordsTest::recordsFolderFromConfig_data() {
    QTest::addColumn<QByteArray>("group");
    QTest::addColumn<QString>("folder"); // under the station folder; absolute when it starts so
    QTest::newRow("absent") << QByteArray() << "records";
    QTest::newRow("empty") << QByteArray("[Records]\nFolder=\n") << "records";
    QTest::newRow("relative") << QByteArray("[Records]\nFolder=line3/records\n") << "line3/records";
    QTest::newRow("relative, going up")
        << QByteArray("[Records]\nFolder=../shared/records\n") << "../shared/records";
    QTest::newRow("absolute") << QByteArray("[Records]\nFolder=" + QDir::tempPath().toUtf8() +
                                            "/orvane-records\n")
                              << QDir::tempPath() + "/orvane-records";
}

void RunRecordsTest::recordsFolderFromConfig() {
    QFETCH(QByteArray, group);
    QFETCH(QString, folder);
    Station station;
    station.writeConfig(catalogue + group);
    auto window = station.openWindow();
    const QString expected =
        QDir::isAbsolutePath(folder) ? folder : QDir(station.folder()).absoluteFilePath(folder);
    QCOMPARE(window->runContext().recordsFolder,
             QDir::toNativeSeparators(QDir::cleanPath(expected)));
    // The plan beside it is read as before.
    QCOMPARE(window->Plan().size(), 4);
}

void RunRecordsTest::recordOfEachRun_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QList<int>>("selectRows");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QStringList>("tests");
    QTest::addColumn<QString>("csvVerdict");

    QTest::newRow("full run, a test fails")
        << "testAllBtn" << QList<int>{} << "full"
        << "failed"
        << QStringList{"喇叭测试 passed", "数码管测试 left-for-manual", "WIFI测试 failed",
                       "蓝牙测试 passed"}
        << "不通过";
    QTest::newRow("selected rows, manual left")
        << "testSelectedBtn" << QList<int>{3, 1} << "selected"
        << "manual-pending" << QStringList{"蓝牙测试 passed", "数码管测试 left-for-manual"}
        << "待手动测试";
    QTest::newRow("manual test") << "manualTestBtn" << QList<int>{1} << "manual"
                                 << "passed" << QStringList{"数码管测试 passed"} << "通过";
}

void RunRecordsTest::recordOfEachRun() {
    QFETCH(QString, button);
    QFETCH(QList<int>, selectRows);
    QFETCH(QString, kind);
    QFETCH(QString, verdict);
    QFETCH(QStringList, tests);
    QFETCH(QString, csvVerdict);

    Station station;
    station.writeConfig(catalogue);
    station.script(speaker);
    auto window = openQuiet(station);
    QVERIFY(window);
    QTableWidget* table = ui(*window).deviceTestTable;
    for (int row : selectRows)
        table->selectionModel()->select(table->model()->index(row, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const QStringList logBefore = logTexts(*window);
    PopupCloser operatorAnswers(*window); // the digits look right
    window->findChild<QPushButton*>(button)->click();
    finishRun(*window);
    QVERIFY(writerOf(*window)->flush());

    const QString folder = station.monthRecords();
    const QStringList files = recordFiles(folder);
    QCOMPARE(files.size(), 1);
    QVERIFY(QFileInfo(files.first()).fileName().contains("_SPK0_"));
    const QJsonObject record = readRecord(files.first());
    QCOMPARE(record.value("version").toInt(), 2);
    QVERIFY(!QUuid::fromString(record.value("runId").toString()).isNull());
    // No [Station] group: the computer's name, no line.
    QCOMPARE(record.value("station")["name"].toString(), record.value("run")["station"].toString());
    QCOMPARE(record.value("station")["line"].toString(), QString());
    QVERIFY(
        record.value("plan")["sha256"].toString().contains(QRegularExpression("^[0-9a-f]{64}$")));
    QCOMPARE(record.value("tool")["version"].toString(), QStringLiteral("0.2.2"));
    QVERIFY(!record.value("tool")["commit"].toString().isEmpty());
    QCOMPARE(record.value("unit")["serial"].toString(), QStringLiteral("SPK0"));
    QCOMPARE(record.value("unit")["state"].toString(), QStringLiteral("device"));
    const QJsonObject run = record.value("run").toObject();
    QCOMPARE(run["kind"].toString(), kind);
    QCOMPARE(run["verdict"].toString(), verdict);
    QCOMPARE(run["toolVersion"].toString(), QStringLiteral("0.2.2"));
    QVERIFY(!run["station"].toString().isEmpty());
    const QDateTime start = QDateTime::fromString(run["start"].toString(), Qt::ISODateWithMs);
    const QDateTime end = QDateTime::fromString(run["end"].toString(), Qt::ISODateWithMs);
    QVERIFY(start.isValid() && end.isValid() && start <= end);
    QVERIFY(run["start"].toString().contains(QRegularExpression("([+-]\\d\\d:\\d\\d|Z)$")));
    // The run's notices, as the log shows them.
    QStringList notices;
    for (const QJsonValue& notice : run["notices"].toArray())
        notices << notice["text"].toString();
    QCOMPARE(notices, logTexts(*window).mid(logBefore.size()));
    QCOMPARE(outcomes(record), tests);

    for (const QJsonValue& value : record.value("tests").toArray()) {
        const QJsonObject test = value.toObject();
        if (test["name"] == "WIFI测试") {
            QCOMPARE(test["command"].toString(), QStringLiteral("wifi_test"));
            QCOMPARE(test["judgeMethod"].toString(), QStringLiteral("信号"));
            QCOMPARE(test["failingLine"].toString(), QStringLiteral("b'rssi -90 [NG]'"));
            QCOMPARE(test["lineCount"].toInt(), 3);
            QCOMPARE(test["output"]["first"].toArray().size(), 3);
        } else {
            QVERIFY(test["failingLine"].isNull());
        }
        QVERIFY(test["durationMs"].toInt() >= 0);
        QVERIFY(!test["start"].toString().isEmpty());
    }

    // The day's summary, with the byte order mark Excel needs.
    const QStringList csvFiles = QDir(folder).entryList({"*.csv"}, QDir::Files);
    QCOMPARE(csvFiles.size(), 1);
    const QByteArray csv = station.readFile(folder + '/' + csvFiles.first());
    QVERIFY(csv.startsWith("\xef\xbb\xbf"));
    const QList<QByteArray> lines = csv.mid(3).split('\n');
    QCOMPARE(lines.size(), 3); // header, the run, and the end of the last line
    QVERIFY(lines.at(1).contains(",SPK0,"));
    QVERIFY(lines.at(1).contains(csvVerdict.toUtf8()));
}

void RunRecordsTest::stationNameAndLineFromConfig() {
    Station station;
    station.writeConfig(catalogue + "[Station]\nName= LINE3-ST7 \nLine=L3\n");
    station.script(speaker);
    auto window = openQuiet(station);
    QVERIFY(window);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    QVERIFY(writerOf(*window)->flush());
    const QStringList files = recordFiles(station.monthRecords());
    QCOMPARE(files.size(), 1);
    const QJsonObject record = readRecord(files.first());
    QCOMPARE(record.value("station").toObject(),
             QJsonObject({{"name", "LINE3-ST7"}, {"line", "L3"}}));
}

void RunRecordsTest::closingMidRunClosesTheRecordAsAborted() {
    Station station;
    station.writeConfig(catalogue);
    station.script(FakeAdb::hangs("shell wifi_test", {"scanning"}) + speaker);
    auto window = openQuiet(station);
    QVERIFY(window);
    ui(*window).testAllBtn->click();
    QTRY_VERIFY(paneLines(*window).contains("b'scanning'"));
    window->close();
    window.reset(); // the writer puts what it holds on disk as the window goes

    const QStringList files = recordFiles(station.monthRecords());
    QCOMPARE(files.size(), 1);
    const QJsonObject record = readRecord(files.first());
    QCOMPARE(record.value("run")["verdict"].toString(), QStringLiteral("aborted"));
    QVERIFY(!record.value("run")["end"].toString().isEmpty());
    QCOMPARE(outcomes(record), (QStringList{"喇叭测试 passed", "数码管测试 left-for-manual",
                                            "WIFI测试 interrupted", "蓝牙测试 not-run"}));
    // The test under way when the window closed began, and its line is kept.
    const QJsonObject cut = record.value("tests").toArray().at(2).toObject();
    QVERIFY(!cut["start"].toString().isEmpty());
    QVERIFY(!cut["end"].toString().isEmpty());
    QCOMPARE(cut["output"].toObject()["first"].toArray().first().toString(),
             QStringLiteral("b'scanning'"));
}

void RunRecordsTest::closingWhileTheOperatorIsAskedJudgesNothing() {
    Station station;
    station.writeConfig(catalogue);
    station.script(speaker);
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).deviceTestTable->selectRow(1);
    ui(*window).manualTestBtn->click();
    QMessageBox* question = nullptr;
    QTRY_VERIFY((question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())));
    QVERIFY(question->text().endsWith(QStringLiteral("数码管显示是否正确？")));
    QPointer<QMessageBox> box(question);
    window->close();
    QVERIFY(window->findChild<ManualTestThread*>()->isFinished());
    QVERIFY(!window->runContext().inTestProgress);
    // The box goes with the window, and the run it asked for ended without its answer.
    QTRY_VERIFY(!box);
    QCOMPARE(cellText(*window, 1, 2), QString());
    window.reset();

    const QStringList files = recordFiles(station.monthRecords());
    QCOMPARE(files.size(), 1);
    const QJsonObject record = readRecord(files.first());
    QCOMPARE(record.value("run")["verdict"].toString(), QStringLiteral("aborted"));
    QCOMPARE(outcomes(record), QStringList{"数码管测试 interrupted"});
    QVERIFY(record.value("tests").toArray().first()["operatorJudgement"].isNull());
}

void RunRecordsTest::killedMidRunLeavesTheRecordUpToTheLastTest() {
    Station station;
    QTemporaryDir drop;
    station.writeConfig(catalogue + "[Upload]\nFolder=" + drop.path().toUtf8() + "\n");
    station.listDevices(1);
    station.script(FakeAdb::hangs("shell wifi_test", {"scanning"}) + speaker);

    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QStringLiteral("--station-until-killed"), station.folder()});
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start();
    QVERIFY(child.waitForStarted());

    // Once the third test hangs, the two before it are on disk.
    const QString folder = station.monthRecords();
    QJsonObject record;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QStringList files = recordFiles(folder);
            record = files.isEmpty() ? QJsonObject() : readRecord(files.first());
            return outcomes(record).value(1) == QStringLiteral("数码管测试 left-for-manual") &&
                   station.fakeAdbPid() > 0;
        },
        30000));
    child.kill();
    QVERIFY(child.waitForFinished());
    killProcess(station.fakeAdbPid());

    const QStringList files = recordFiles(folder);
    QCOMPARE(files.size(), 1);
    record = readRecord(files.first());
    QVERIFY(!record.isEmpty()); // whole, valid JSON
    QCOMPARE(record.value("run")["verdict"].toString(), QStringLiteral("open"));
    QVERIFY(record.value("run")["end"].isNull());
    QCOMPARE(outcomes(record), (QStringList{"喇叭测试 passed", "数码管测试 left-for-manual",
                                            "WIFI测试 interrupted", "蓝牙测试 not-run"}));
    QCOMPARE(record.value("tests").toArray().first().toObject()["lineCount"].toInt(), 2);

    // The next start closes the record the killed tool left open, and adds its summary line.
    station.script(speaker);
    auto window = station.openWindow();
    QVERIFY(window);
    // Waited for by its marker, not by reading the record over and over: on Windows a read at
    // the wrong moment holds back the record's replace, which is then tried again a minute later.
    QTRY_VERIFY_WITH_TIMEOUT(
        !QFile::exists(OpenRuns::markerPath(files.first(), QSysInfo::machineHostName())), 90000);
    QCOMPARE(readRecord(files.first()).value("run")["verdict"].toString(),
             QStringLiteral("aborted"));
    const QJsonObject closed = readRecord(files.first());
    const QJsonArray notices = closed.value("run")["notices"].toArray();
    QCOMPARE(notices.last()["text"].toString(),
             QStringLiteral("测试工具在测试过程中结束，测试中止"));
    QCOMPARE(outcomes(closed), outcomes(record));
    // Final now, it goes on to the line's drop folder with no other run, as the record closed.
    QTRY_COMPARE_WITH_TIMEOUT(dropRecords(drop.path()).size(), 1, 60000);
    const QString sent = drop.filePath(dropRecords(drop.path()).first());
    QCOMPARE(readRecord(sent), closed);
    QVERIFY(writerOf(*window)->flush());
    window.reset();
    const QStringList csvFiles = QDir(folder).entryList({"*.csv"}, QDir::Files);
    QCOMPARE(csvFiles.size(), 1);
    const QByteArray csv = station.readFile(folder + '/' + csvFiles.first());
    QVERIFY2(csv.contains(",SPK0,测试所有,中止,"), csv.constData());
}

void RunRecordsTest::unwritableFolderChangesNothingButOneNotice() {
    Station station;
    // Where the records folder should be, a file stands.
    station.writeFile(station.folder() + "/blocked", "not a folder");
    station.writeConfig(catalogue + "[Records]\nFolder=blocked/records\n");
    station.script(speaker);
    auto window = openQuiet(station);
    QVERIFY(window);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    QVERIFY(writerOf(*window)->flush());
    QCoreApplication::sendPostedEvents();

    // The run as it would have been, and one notice in light red, wherever it came in.
    QStringList log = logTexts(*window);
    const int notice = log.indexOf(QStringLiteral("测试记录保存失败"));
    QVERIFY(notice > 0);
    QCOMPARE(ui(*window).logInfoEdit->item(notice)->background().color(), QColor(244, 115, 120));
    log.removeAt(notice);
    QCOMPARE(log.mid(1), (QStringList{"开始测试", "开始测试 喇叭测试", "开始测试 数码管测试",
                                      "开始测试 WIFI测试", "开始测试 蓝牙测试",
                                      "全部测试完毕，存在失败项，不通过", "测试结束"}));
    QCOMPARE(cells(*window), (QStringList{"通过", "", "失败", "通过"}));
    QVERIFY(!QFileInfo::exists(station.folder() + "/records"));
}

// A copy to a drop folder that hangs (a frozen file system, as a hung share behaves) reports no
// failure: the operator hears of it once, when it has not ended within its bound, and again once
// it has gone out.
void RunRecordsTest::hungCopyIsToldOnce() {
    FrozenShare share;
    if (!share.ready())
        QSKIP(qPrintable(share.why()));
    const QString drop = share.path() + "/drop";
    QVERIFY(QDir().mkpath(drop));
    Station station;
    station.writeConfig(catalogue + "[Upload]\nFolder=" + drop.toUtf8() + "\n");
    const QString runId = QStringLiteral("9d3e6b21-54c8-4f7a-a1b0-6e2c9f8d4b13");
    QVERIFY(QDir().mkpath(station.monthRecords()));
    station.writeFile(station.monthRecords() + "/r.json", finalRecord(runId, "ST1"));
    QVERIFY(share.freeze());
    auto window = openQuiet(station);
    QVERIFY(window);
    window->findChild<RecordForwarder*>()->setStallBound(500);
    const QString failing = QStringLiteral("测试记录上传失败，稍后重试");
    QTRY_VERIFY(logTexts(*window).contains(failing));
    QCOMPARE(
        ui(*window).logInfoEdit->item(logTexts(*window).indexOf(failing))->background().color(),
        QColor(244, 115, 120));

    QVERIFY(share.thaw());
    QTRY_VERIFY_WITH_TIMEOUT(logTexts(*window).contains(QStringLiteral("测试记录已全部上传")),
                             30000);
    QCOMPARE(logTexts(*window).count(failing), 1);
    QCOMPARE(dropRecords(drop), QStringList{"ST1_" + runId + ".json"});
}

// The heartbeat file says what the station is doing: idle at the start, the unit and the test
// while a run is under way, the unit while it resets, and the last run's verdict and end after.
void RunRecordsTest::heartbeatFollowsTheStation() {
    Station station;
    QTemporaryDir drop;
    station.writeConfig(catalogue + "[Station]\nName=ST/1\nLine=L3\n[Upload]\nFolder=" +
                        drop.path().toUtf8() + "\n");
    // The WIFI test and the factory reset each wait for a file of the test's: the station is
    // caught in them.
    station.script(FakeAdb::rule("shell wifi_test", {"wait wifi-go", "line rssi -90 [NG]"}) +
                   FakeAdb::rule("shell fa stop", {"wait reset-go"}) + speaker);
    auto window = openQuiet(station);
    QVERIFY(window);
    const QString file = drop.filePath("ST_1.status.json");
    // Under Wine a write can meet this test's own reading of the file, and is tried again.
    const int kBeat = 20000;
    QJsonObject status;
    const auto read = [&] {
        status = readRecord(file);
        return status;
    };

    QTRY_VERIFY_WITH_TIMEOUT(!read().isEmpty(), kBeat);
    QCOMPARE(status.value("format").toString(), QStringLiteral("orvane-station-status"));
    QCOMPARE(status.value("version").toInt(), 1);
    QCOMPARE(status.value("station").toObject(), QJsonObject({{"name", "ST/1"}, {"line", "L3"}}));
    QCOMPARE(status.value("computer").toString(), QSysInfo::machineHostName());
    QCOMPARE(status.value("tool").toObject(),
             QJsonObject({{"version", Runs::toolVersion()}, {"commit", Runs::toolCommit()}}));
    QCOMPARE(status.value("plan")["sha256"].toString(), Runs::planSha256(window->Plan()));
    QCOMPARE(status.value("state").toString(), QStringLiteral("idle"));
    for (const char* none : {"unit", "test", "lastRun"})
        QVERIFY2(status.value(none).isNull(), none);
    QCOMPARE(status.value("recordsWaiting").toInt(-1), 0);
    const QString written = status.value("written").toString();
    QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)")
                 .match(written)
                 .hasMatch(),
             qPrintable(written));
    QVERIFY(qAbs(QDateTime::fromString(written, Qt::ISODateWithMs)
                     .secsTo(QDateTime::currentDateTime())) < 60);

    ui(*window).testAllBtn->click();
    QTRY_COMPARE_WITH_TIMEOUT(read().value("test")["name"].toString(), QStringLiteral("WIFI测试"),
                              kBeat);
    QCOMPARE(status.value("state").toString(), QStringLiteral("running"));
    QCOMPARE(status.value("unit").toObject(), QJsonObject({{"serial", "SPK0"}}));
    QCOMPARE(status.value("test")["position"].toInt(), 3);
    QVERIFY(status.value("lastRun").isNull());
    // The heartbeat shares the drop folder with the records, and is no record.
    QCOMPARE(dropRecords(drop.path()), QStringList());

    Station::writeFile(station.fakeDir() + "/wifi-go", "");
    finishRun(*window);
    QVERIFY(writerOf(*window)->flush());
    const QJsonObject record = readRecord(recordFiles(station.monthRecords()).value(0));
    const QJsonObject lastRun{{"verdict", "failed"}, {"end", record.value("run")["end"]}};
    QTRY_COMPARE_WITH_TIMEOUT(read().value("state").toString(), QStringLiteral("idle"), kBeat);
    QCOMPARE(status.value("lastRun").toObject(), lastRun);
    QVERIFY(status.value("unit").isNull());
    QVERIFY(status.value("test").isNull());

    ui(*window).resetDeviceBtn->click();
    QTRY_COMPARE_WITH_TIMEOUT(read().value("state").toString(), QStringLiteral("resetting"), kBeat);
    QCOMPARE(status.value("unit").toObject(), QJsonObject({{"serial", "SPK0"}}));
    QVERIFY(status.value("test").isNull());
    Station::writeFile(station.fakeDir() + "/reset-go", "");
    finishRun(*window);
    QTRY_COMPARE_WITH_TIMEOUT(read().value("state").toString(), QStringLiteral("idle"), kBeat);
    QCOMPARE(status.value("lastRun").toObject(), lastRun);

    // The record went out; no temporary file stays (between writes: the count that changed as
    // the record went may still be being written).
    QTRY_COMPARE(dropRecords(drop.path()).size(), 1);
    QStringList hidden;
    for (QDeadlineTimer deadline(20000); !deadline.hasExpired(); QTest::qWait(10))
        if ((hidden = QDir(drop.path())
                          .entryList(QDir::Files | QDir::Hidden)
                          .filter(QRegularExpression("^\\.")))
                .isEmpty())
            break;
    QCOMPARE(hidden, QStringList());
}

void RunRecordsTest::unreachableDropFolderChangesNothingForTheOperator_data() {
    QTest::addColumn<bool>("aFile");
    QTest::newRow("missing") << false;
    QTest::newRow("a file in its place") << true;
}

// A drop folder that cannot take the heartbeat is the log's alone: the run goes as it would, the
// operator hears only that the records wait, once, and the folder is never made. Once it is there,
// the heartbeat counts the record that waits for the next retry, and none once it went.
void RunRecordsTest::unreachableDropFolderChangesNothingForTheOperator() {
    QFETCH(bool, aFile);
    Station station;
    const QString drop = station.folder() + "/share";
    if (aFile)
        Station::writeFile(drop, "not a folder");
    station.writeConfig(catalogue + "[Upload]\nFolder=" + drop.toUtf8() + "\n");
    station.script(speaker);
    auto window = openQuiet(station);
    QVERIFY(window);
    auto* forwarder = window->findChild<RecordForwarder*>();
    forwarder->setHeartbeatInterval(20);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    QVERIFY(writerOf(*window)->flush());
    const QString failing = QStringLiteral("测试记录上传失败，稍后重试");
    QTRY_VERIFY(logTexts(*window).contains(failing));

    QStringList log = logTexts(*window);
    QCOMPARE(log.count(failing), 1);
    log.removeOne(failing);
    QCOMPARE(log.mid(1), (QStringList{"开始测试", "开始测试 喇叭测试", "开始测试 数码管测试",
                                      "开始测试 WIFI测试", "开始测试 蓝牙测试",
                                      "全部测试完毕，存在失败项，不通过", "测试结束"}));
    QCOMPARE(QFileInfo(drop).isFile(), aFile);
    QVERIFY(aFile || !QFileInfo::exists(drop));

    QFile::remove(drop);
    QVERIFY(QDir().mkpath(drop));
    const QString file =
        drop + '/' + Records::fileSafeSerial(QSysInfo::machineHostName()) + ".status.json";
    QTRY_VERIFY(!readRecord(file).isEmpty());
    QCOMPARE(readRecord(file).value("recordsWaiting").toInt(), 1);
    QCOMPARE(readRecord(file).value("lastRun")["verdict"].toString(), QStringLiteral("failed"));
    QCOMPARE(dropRecords(drop), QStringList());
    forwarder->recordFinal(QString()); // the minute's retry, brought forward
    // The heartbeat follows the count at most once a second, and a Windows build under Wine on a
    // busy machine takes longer than QTRY's default 5 s for the retry and the rewrite.
    QTRY_COMPARE_WITH_TIMEOUT(readRecord(file).value("recordsWaiting").toInt(-1), 0, 20000);
    QCOMPARE(dropRecords(drop).size(), 1);
    QTRY_COMPARE(logTexts(*window).count(QStringLiteral("测试记录已全部上传")), 1);
}

int main(int argc, char** argv) {
    if (argc == 3 && QByteArray(argv[1]) == "--station-until-killed") {
        QApplication app(argc, argv);
        return runStationUntilKilled(QString::fromLocal8Bit(argv[2]));
    }
    QApplication app(argc, argv);
    RunRecordsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_runrecords.moc"
