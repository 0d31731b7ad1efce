// The device link against the fake adb and the real adb client: the connection monitor, the
// commands and their arguments, streaming, the bounds on waits and the factory reset.

#include "station.h"

#include "base/childprocess.h"
#include "device/adbprocess.h"
#include "device/escape.h"

class DeviceLinkTest : public QObject {
    Q_OBJECT
private slots:
    void monitorFollowsTheListing_data();
    void monitorFollowsTheListing();
    void monitorTicksOnItsOwn();
    void adbThatCannotStartShowsNoDevice();
    void pollAnswerBeyondAnySize();
    void outcomesOfACommand_data();
    void outcomesOfACommand();
    void hungPollIsBoundedAndWindowServes();
    void commandOutputAsRawLines();
    void linesArriveBeforeTheCommandEnds();
    void commandReachesTheSpeakerWhole();
    void folderWithBlank();
    void resetRefusals();
    void resetEmptiesResultsAndStopsAgent();
    void hungResetIsBounded();
    void realAdbWithNoDevice();
};

void DeviceLinkTest::monitorFollowsTheListing_data() {
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("label");
    QTest::newRow("none") << QByteArray("List of devices attached\n\n") << 0
                          << QStringLiteral("无设备连接");
    QTest::newRow("one") << QByteArray("List of devices attached\nSPK\tdevice\n\n") << 1
                         << QStringLiteral("ADB设备已连接");
    QTest::newRow("two") << QByteArray(
                                "List of devices attached \r\nA\tdevice\r\nB\toffline\r\n\r\n")
                         << 2 << QStringLiteral("多台ADB设备已连接");
    QTest::newRow("empty output") << QByteArray() << 0 << QStringLiteral("无设备连接");
}

void DeviceLinkTest::monitorFollowsTheListing() {
    QFETCH(QByteArray, listing);
    QFETCH(int, count);
    QFETCH(QString, label);
    Station station;
    auto window = station.openWindow();
    QVERIFY(attachDevices(station, *window, 1)); // start from another state
    station.devicesAnswer(listing);
    window->UpdateAdbDevices();
    QTRY_COMPARE(ui(*window).adbConnectedLabel->text(), label);
    QCOMPARE(window->AdbDeviceCount(), count);
}

void DeviceLinkTest::monitorTicksOnItsOwn() {
    Station station;
    station.listDevices(1);
    auto window = station.openWindow();
    pollTimer(*window)->start(1000);
    QTRY_COMPARE_WITH_TIMEOUT(ui(*window).adbConnectedLabel->text(),
                              QStringLiteral("ADB设备已连接"), 5000);
    QCOMPARE(pollTimer(*window)->interval(), 1000);
    QVERIFY(!pollTimer(*window)->isSingleShot());
}

void DeviceLinkTest::adbThatCannotStartShowsNoDevice() {
    Station station;
    auto window = station.openWindow();
    QVERIFY(attachDevices(station, *window, 1));
    QFile::remove(g_adbExePath);
    // Three polls in a row fail the same way: the diagnostic is written once, when they start
    // failing.
    const QString diagnostics = printedOn(2, [&] {
        for (int poll = 0; poll < 3; ++poll) {
            window->UpdateAdbDevices();
            QTRY_VERIFY(!window->findChild<Platform::ChildProcess*>());
        }
    });
    QCOMPARE(window->AdbDeviceCount(), 0);
    QCOMPARE(ui(*window).adbConnectedLabel->text(), QStringLiteral("无设备连接"));
    QCOMPARE(diagnostics.count("adb devices -l: adb could not be started"), 1);
    QCOMPARE(window->ExecuteAdbCmd({QStringLiteral("devices")}).outcome, AdbResult::FailedToStart);

    // Back again: the next failure is news and is written again.
    Station::installFakeAdb(g_adbExePath);
    QVERIFY(attachDevices(station, *window, 1));
    QFile::remove(g_adbExePath);
    const QString again = printedOn(2, [&] {
        window->UpdateAdbDevices();
        QTRY_VERIFY(!window->findChild<Platform::ChildProcess*>());
    });
    QCOMPARE(again.count("adb devices -l: adb could not be started"), 1);
}

void DeviceLinkTest::pollAnswerBeyondAnySize() {
    // A poll answered with 50 MB is killed once its answer passes a sane size: the window
    // neither reads it all nor counts from it.
    Station station;
    auto window = station.openWindow();
    QVERIFY(attachDevices(station, *window, 1));
    station.script(FakeAdb::rule("devices -l", {R"(repeat 4545455 SPK\tdevice\n)"})); // 50 MB
    const QString diagnostics = printedOn(2, [&] {
        window->UpdateAdbDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!window->findChild<Platform::ChildProcess*>(), 10000);
    });
    QVERIFY2(diagnostics.contains("adb printed more than the station can use"),
             qPrintable(diagnostics));
    QCOMPARE(window->AdbDeviceCount(), 1);
    QCOMPARE(ui(*window).adbConnectedLabel->text(), QStringLiteral("ADB设备已连接"));
}

void DeviceLinkTest::outcomesOfACommand_data() {
    QTest::addColumn<QByteArrayList>("actions"); // of the fake adb
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("errorLine");
    QTest::newRow("unplugged") << QByteArrayList{R"(err error: no devices/emulators found\n)",
                                                 "exit 1"}
                               << int(AdbResult::Finished) << 1
                               << QByteArray("error: no devices/emulators found");
    QTest::newRow("server start, then offline")
        << QByteArrayList{R"(err * daemon not running; starting now at tcp:5037\n)",
                          R"(err * daemon started successfully\nerror: device offline\n)", "exit 1"}
        << int(AdbResult::Finished) << 1 << QByteArray("error: device offline");
    QTest::newRow("crash") << QByteArrayList{"crash"} << int(AdbResult::Crashed) << 0
                           << QByteArray();
    QTest::newRow("flood on standard error")
        << QByteArrayList{R"(err error: device unauthorized\n)", "stderr", R"(repeat 15000000 y\n)",
                          "exit 1"}
        << int(AdbResult::Finished) << 1 << QByteArray("error: device unauthorized");
    QTest::newRow("ends well") << QByteArrayList{R"(out fine\n)"} << int(AdbResult::Finished) << 0
                               << QByteArray();
}

void DeviceLinkTest::outcomesOfACommand() {
    QFETCH(QByteArrayList, actions);
    QFETCH(int, outcome);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, errorLine);
    Station station;
    station.script(FakeAdb::rule("*", actions));
    QStringList lines;
    const AdbResult result =
        Adb::streamShell(g_adbExePath, QStringLiteral("fa version"),
                         [&](const RawLine& line) { lines.append(displayDeviceLine(line)); });
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.errorLine, errorLine);
    // Standard error never reaches the lines shown in the pane.
    QCOMPARE(lines, exitCode == 0 && outcome == AdbResult::Finished && errorLine.isEmpty() &&
                            actions.first().startsWith("out")
                        ? QStringList{"b'fine\\n'"}
                        : QStringList());
}

void DeviceLinkTest::hungPollIsBoundedAndWindowServes() {
    Station station;
    auto window = station.openWindow();
    QVERIFY(attachDevices(station, *window, 1));
    station.script(FakeAdb::hangs("devices -l"));
    window->waits().pollTimeoutMs = 1500;

    QTRY_VERIFY(window->findChildren<Platform::ChildProcess*>().isEmpty());
    // The call returns while the hung adb still runs; the window goes on serving meanwhile.
    window->UpdateAdbDevices();
    QTRY_VERIFY(station.fakeAdbPid() > 0);
    const qint64 adb = station.fakeAdbPid();
    QVERIFY(processRuns(adb));
    window->UpdateReceivedData(QStringLiteral("b'still serving'"));
    ui(*window).clearDataWinBtn->click();
    QCOMPARE(logTexts(*window).last(), QStringLiteral("清空数据显示"));

    // A tick while the poll is under way starts no second one.
    window->UpdateAdbDevices();
    QCOMPARE(window->findChildren<Platform::ChildProcess*>().size(), 1);

    // The hung adb is killed at its bound; the count and label keep the last poll's values.
    QTRY_VERIFY_WITH_TIMEOUT(!window->findChild<Platform::ChildProcess*>(), 10000);
    QVERIFY(!processRuns(adb));
    QCOMPARE(window->AdbDeviceCount(), 1);
    QCOMPARE(ui(*window).adbConnectedLabel->text(), QStringLiteral("ADB设备已连接"));
}

void DeviceLinkTest::commandOutputAsRawLines() {
    Station station;
    station.script(FakeAdb::rule("*", {R"(out one\r\r\ntwo\r\n\xe6\xb5\x8b\r\r\nlast)"}));
    auto window = station.openWindow();
    const AdbResult output = window->ExecuteAdbCmd({"shell", "anything"});
    QVERIFY(output.succeeded());
    QCOMPARE(output.output,
             (QList<QByteArray>{"one\r\r\n", "two\r\n", "\xe6\xb5\x8b\r\r\n", "last"}));

    station.script(FakeAdb::rule("*", {"exit 3"})); // prints nothing: the status is all it says
    const AdbResult empty = window->ExecuteAdbCmd({"shell", "anything"});
    QCOMPARE(empty.outcome, AdbResult::Finished);
    QCOMPARE(empty.exitCode, 3);
    QVERIFY(empty.output.isEmpty());
}

void DeviceLinkTest::linesArriveBeforeTheCommandEnds() {
    // The fake prints a line, then waits until the test has seen it before it prints the next:
    // a line that was held back until more output came would stall it, the fake would give up
    // waiting and say so in a line of its own, and the test fails.
    Station station;
    station.script(
        FakeAdb::rule("shell mic_test", {"line first [OK]", "wait seen", "out second [NG]"}));
    QStringList lines;
    Adb::streamShell(g_adbExePath, QStringLiteral("mic_test"), [&](const RawLine& raw) {
        lines.append(displayDeviceLine(raw));
        if (lines.size() == 1)
            station.writeFile(station.fakeDir() + "/seen", "yes");
    });
    QCOMPARE(lines, (QStringList{"b'first [OK]'", "b'second [NG]'"}));
}

void DeviceLinkTest::commandReachesTheSpeakerWhole() {
    // Whatever a test's command holds, it goes to adb as one argument after "shell": the station
    // runs no shell that could act on it.
    Station station;
    const QString marker = station.folder() + "/touched";
    const QStringList commands = {
        QStringLiteral("echo a | tee %1").arg(marker),
        QStringLiteral("true && touch %1").arg(marker),
        QStringLiteral("true; touch %1").arg(marker),
        QStringLiteral("echo > %1").arg(marker),
        QStringLiteral("echo $(touch %1) `touch %1` \"quoted\" 'single'").arg(marker),
        // What a Windows command line or cmd.exe would act on: quotes, backslashes before a
        // quote, variables, escapes, redirections; and a text outside ASCII, which must reach
        // the speaker as UTF-8.
        QStringLiteral("fa say \"a \\\"b\\\" c\\\" %PATH% ^& ^| | & < > %1").arg(marker),
        QStringLiteral("fa say 测试 \\\\server\\share\\ \"trailing backslash\\\""),
    };
    auto window = station.openWindow();
    for (const QString& command : commands) {
        Adb::streamShell(g_adbExePath, command, [](const RawLine&) {});
        QCOMPARE(station.calls().last(), (QStringList{QStringLiteral("shell"), command}));
    }
    QVERIFY(!QFile::exists(marker));
}

void DeviceLinkTest::folderWithBlank() {
    // A station folder named in Chinese with a blank, as the program folder is formed: its
    // config.ini is found, its adb started, and the sound file's path reaches adb whole.
    Station station;
    const QString folder = QDir::toNativeSeparators(station.folder() + "/站 一");
    QDir().mkpath(folder + "/bin");
    Station::installFakeAdb(Platform::adbExecutable(folder));
    station.writeFile(folder + "/config.ini",
                      catalogueOf({"麦克风测试, 自动测试, mic, j"}) + planOf({"麦克风测试"}));
    g_exeFileDir = Platform::programFolder(folder + "/orvane.exe");
    g_adbExePath = Platform::adbExecutable(g_exeFileDir);
    station.listDevices(1);
    auto window = station.openWindow();
    QCOMPARE(cellText(*window, 0, 0), QStringLiteral("麦克风测试"));
    QVERIFY(attachDevices(station, *window, 1));
    QVERIFY(window->ExecuteAdbCmd({"push", Platform::soundFile(folder), "/userdata/"}).succeeded());
    QCOMPARE(station.calls().last(),
             (QStringList{"push", QDir::toNativeSeparators(folder + "/SoundFile/rectest_400hz.wav"),
                          "/userdata/"}));
}

void DeviceLinkTest::resetRefusals() {
    Station station;
    auto window = station.openWindow();
    ui(*window).popupNoticeCB->setChecked(false);

    // No device: the device check refuses, also during a run.
    window->runContext().inTestProgress = true;
    ui(*window).resetDeviceBtn->click();
    QCOMPARE(logTexts(*window).last(), QStringLiteral("请先连接设备"));

    // One device during a run: the busy check refuses, and nothing is sent.
    QVERIFY(attachDevices(station, *window, 1));
    ui(*window).resetDeviceBtn->click();
    QCOMPARE(logTexts(*window).last(), QStringLiteral("正在测试中，请稍后"));
    QVERIFY(station.calls().isEmpty());
    window->runContext().inTestProgress = false;
}

void DeviceLinkTest::resetEmptiesResultsAndStopsAgent() {
    Station station;
    station.writeConfig(catalogueOf({"a, 自动测试, x, y", "b, 自动测试, x, y"}) +
                        planOf({"a", "b"}));
    auto window = station.openWindow();
    QVERIFY(attachDevices(station, *window, 1));
    window->ApplyTableChange({TableChange::SetResult, 0, true});
    window->ApplyTableChange({TableChange::SetResult, 1, false});
    ui(*window).deviceTestTable->selectRow(1);

    ui(*window).resetDeviceBtn->click();
    QTRY_COMPARE(logTexts(*window).last(), QStringLiteral("音箱恢复出厂设置"));
    QCOMPARE(station.calls(), onSpk0({{"shell", "fa stop"}}));
    QTRY_VERIFY(!window->runContext().inTestProgress); // its last notification, after the notice
    QVERIFY(ui(*window).deviceTestTable->selectionModel()->selectedRows().isEmpty());
    for (int row = 0; row < 2; ++row) {
        QCOMPARE(cellText(*window, row, 2), QString());
        QCOMPARE(ui(*window).deviceTestTable->item(row, 2)->background().style(), Qt::NoBrush);
    }
}

void DeviceLinkTest::hungResetIsBounded() {
    Station station;
    auto window = station.openWindow();
    QVERIFY(attachDevices(station, *window, 1));
    ui(*window).popupNoticeCB->setChecked(false);
    station.script(FakeAdb::hangs("shell fa stop"));
    window->runContext().resetTimeoutMs = 1500;
    ui(*window).resetDeviceBtn->click();
    // The click returns at once: the window serves while the speaker resets, and refuses a run
    // or a second reset meanwhile.
    QTRY_VERIFY(station.fakeAdbPid() > 0);
    const qint64 adb = station.fakeAdbPid();
    QVERIFY(processRuns(adb));
    ui(*window).testAllBtn->click();
    ui(*window).resetDeviceBtn->click();
    QCOMPARE(logTexts(*window).mid(1), (QStringList{"正在测试中，请稍后", "正在测试中，请稍后"}));
    // The hung adb is killed at its bound, and the operator is told the reset did not happen.
    QTRY_COMPARE_WITH_TIMEOUT(
        logTexts(*window).last(),
        QStringLiteral("音箱恢复出厂设置失败：adb did not end within 1500 ms and was killed"),
        10000);
    QVERIFY(!processRuns(adb));
    QTRY_VERIFY(!window->runContext().inTestProgress);
}

void DeviceLinkTest::realAdbWithNoDevice() {
    // A private server, so that no other adb server is touched.
    PrivateAdbServer server;
    if (server.adbPath().isEmpty())
        QSKIP("Debian's adb is not installed");
    QVERIFY(!server.port().isEmpty());

    Station station;
    auto window = station.openWindow();
    QVERIFY(attachDevices(station, *window, 1)); // a speaker was attached until now
    station.writeFile(g_adbExePath, server.wrapperScript());
    window->waits().pollTimeoutMs = 20000; // the first call starts the server
    window->UpdateAdbDevices();
    QTRY_COMPARE_WITH_TIMEOUT(window->AdbDeviceCount(), 0, 25000);
    QCOMPARE(ui(*window).adbConnectedLabel->text(), QStringLiteral("无设备连接"));
}

QTEST_MAIN(DeviceLinkTest)
#include "tst_devicelink.moc"
