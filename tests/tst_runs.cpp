// The three runs as the operator sees them: the real window, its buttons and cells, and the
// fake adb answering for the speaker.

#include "station.h"

#include <QElapsedTimer>

namespace {

// Each record lists a name, its kind (自动测试 or 手动测试), a shell command and one further field. The
// tests build their plans from these names, and the command comes back in the recorded adb calls:
// 喇叭测试 appears there as "shell spk_test".
const QByteArray catalogue = catalogueOf({
    "喇叭测试, 自动测试, spk_test, 人工",
    "麦克风测试, 自动测试, mic_test, 录音比对",
    "数码管测试, 手动测试, led_test, 目测",
    "WIFI测试, 自动测试, wifi_test, 信号",
    "蓝牙测试, 自动测试, bt_test, 信号",
    "按键测试, 手动测试, key_test, 目测",
});

// The speaker's answers: each test prints two lines as a Windows adb client delivers them.
const QByteArray speaker =
    FakeAdb::prints("shell spk_test", {"speaker 1kHz", "level 82dB [OK]"}) +
    FakeAdb::prints("shell mic_test", {"record 400Hz", "mic level -60dB [NG]"}) +
    FakeAdb::prints("shell wifi_test", {"scan", "rssi -40 [OK]"}) +
    FakeAdb::prints("shell bt_test", {"scan", "[ng] is not a failure"}) +
    FakeAdb::prints("shell led_test", {"segments on"});

// Column 2 holds the result. A missing or unpainted cell gives an invalid QColor, because the
// default brush would otherwise report black and look like a colour somebody had set.
QColor cellColour(const MainWindow& window, int row) {
    const QTableWidgetItem* cell = ui(window).deviceTestTable->item(row, 2);
    return cell && cell->background().style() != Qt::NoBrush ? cell->background().color()
                                                             : QColor();
}

// A command that prints its first line, then holds until the test writes the file "release".
QByteArray heldCommand(const QByteArray& command, const QByteArray& first, const QByteArray& last) {
    // The middle step lets a test look at the window while the command is certainly still running.
    // The test decides when to go on by writing "release" into station.fakeDir().
    return FakeAdb::rule("shell " + command, {"line " + first, "wait release", "line " + last});
}

} // namespace

// Every test function builds its own Station and window and the class has no fields, so the slots
// can run alone or in another order.
class RunsTest : public QObject {
    Q_OBJECT
private slots:
    void fullRunWithRealPauses();
    void passedRunResetsTheSpeaker();
    void selectedRowsInSelectionOrder();
    void manualPromptStaysOpenWhileLinesArrive();
    void busyRefusalsAndClearDuringRun();
    void shortRecordEndsRunAndFreesTheStation();
    void closingMidRunKillsAdb();
    // Qt Test pairs a slot ending in _data with the slot of the same name and runs that slot once
    // per row of the table.
    void speakerThatIsNotThere_data();
    void speakerThatIsNotThere();
    void runsNeedAReadySpeaker_data();
    void runsNeedAReadySpeaker();
    void resultLandsOnItsOwnRow();
    void timeLimitKillsTheCommand();
    void operatorSeesTheRunInOrder();
    void verdictsOnTheWindow_data();
    void verdictsOnTheWindow();
};

void RunsTest::fullRunWithRealPauses() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "麦克风测试", "蓝牙测试"}));
    station.script(speaker);
    auto window = station.openWindow();
    QVERIFY(attachDevices(station, *window, 1));
    // The closer has to exist before the click: it dismisses the verdict box and records the box's
    // text and how long the log was when the box opened.
    PopupCloser closer(*window);

    // The clock starts before the click and is checked only against a lower bound, so a slow
    // machine cannot fail the test, while a skipped wait can.
    QElapsedTimer clock;
    clock.start();
    ui(*window).testAllBtn->click();
    finishRun(*window);
    // The agent start's second and the sound file's four seconds were waited for.
    QVERIFY(clock.elapsed() >= 5000);

    // mid(1) drops the single log entry that was there before the run. The push notice stands
    // between the microphone test and the next one, and the run goes on to 蓝牙测试 although the
    // microphone test has failed.
    QCOMPARE(logTexts(*window).mid(1),
             (QStringList{"开始测试", "开始测试 喇叭测试", "开始测试 麦克风测试", "推送声音文件中",
                          "开始测试 蓝牙测试", "全部测试完毕，存在失败项，不通过", "测试结束"}));
    // With the earlier entry at index 0 and 开始测试 at index 1, the verdict is at index 6. It carries
    // the same red as a failed cell.
    QCOMPARE(ui(*window).logInfoEdit->item(6)->background().color(), QColor(244, 115, 120));
    QCOMPARE(closer.texts, QStringList{"全部测试完毕，存在失败项，不通过"});
    // Entries 0 to 6 make seven, so a count of at least 7 means the verdict was logged. Whether
    // 测试结束 is already there when the box opens is left open.
    QVERIFY(closer.logCountAtOpen.first() >= 7); // the box came after its notice
    // The lines appear as b'...' without their line endings, and a separator closes each test's
    // block.
    QCOMPARE(paneLines(*window), (QStringList{"b'speaker 1kHz'", "b'level 82dB [OK]'", sep,
                                              "b'record 400Hz'", "b'mic level -60dB [NG]'", sep,
                                              "b'scan'", "b'[ng] is not a failure'", sep}));
    // The level line with "[NG]" fails the microphone test, while the lower-case "[ng]" of the
    // Bluetooth test does not: the failure mark is matched by case.
    QCOMPARE(cells(*window), (QStringList{"通过", "失败", "通过"}));
    QCOMPARE(cellColour(*window, 0), QColor(0, 255, 0));
    QCOMPARE(cellColour(*window, 1), QColor(244, 115, 120));
    QVERIFY(ui(*window).deviceTestTable->selectionModel()->selectedRows().isEmpty());
    // The whole list is compared, so an extra call fails the test as surely as a missing one. The
    // agent is started once, the sound file is pushed before mic_test, and each test command is
    // followed by its own get-state.
    QCOMPARE(station.calls(),
             onSpk0({{"shell", "fa start"},
                     {"shell", "spk_test"},
                     {"get-state"},
                     {"push",
                      QDir::toNativeSeparators(station.folder() + "/SoundFile/rectest_400hz.wav"),
                      "/userdata/"},
                     {"shell", "mic_test"},
                     {"get-state"},
                     {"shell", "bt_test"},
                     {"get-state"}}));
}

void RunsTest::passedRunResetsTheSpeaker() {
    Station station;
    // Both tests are automatic on purpose: a manual test in the plan would turn the verdict into a
    // hint and prevent the reset, as the table in verdictsOnTheWindow_data shows.
    station.writeConfig(catalogue + planOf({"喇叭测试", "WIFI测试"}));
    station.script(speaker);
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(false);
    ui(*window).autoResetMachineCB->setChecked(true);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    // Comparing the last call proves the order too: the reset goes out only after both tests and
    // their get-state checks.
    QCOMPARE(station.calls().last(), (QStringList{"-s", "SPK0", "shell", "fa stop"}));
    QCOMPARE(logTexts(*window).mid(logTexts(*window).size() - 2),
             (QStringList{"全部测试完毕，通过，音箱自动恢复出厂设置，请确认", "测试结束"}));
    // The automatic reset leaves the results in place.
    QCOMPARE(cells(*window), (QStringList{"通过", "通过"}));
}

void RunsTest::selectedRowsInSelectionOrder() {
    Station station;
    station.writeConfig(catalogue +
                        planOf({"喇叭测试", "WIFI测试", "数码管测试", "蓝牙测试", "麦克风测试"}));
    station.script(speaker);
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(false);
    // Every row starts out as 失败, so a pass seen later must come from this run, and a row that was
    // not selected can be told apart because it keeps its mark.
    for (int row = 0; row < 5; ++row)
        window->ApplyTableChange({TableChange::SetResult, row, false});

    // Row 4 clicked, then row 1 added with the control key.
    QTableWidget* table = ui(*window).deviceTestTable;
    // The position is relative to the viewport, which is the widget that receives an item view's
    // mouse events, so the clicks below go there and not to the table itself.
    auto rowCentre = [&](int row) {
        return table->visualRect(table->model()->index(row, 0)).center();
    };
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rowCentre(3));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::ControlModifier, rowCentre(1));
    ui(*window).testSelectedBtn->click();
    finishRun(*window);

    // Index 3 (蓝牙测试) was clicked before index 1 (WIFI测试), so bt_test must run first. Table order
    // would give wifi_test first.
    QCOMPARE(station.calls(), onSpk0({{"shell", "fa start"},
                                      {"shell", "bt_test"},
                                      {"get-state"},
                                      {"shell", "wifi_test"},
                                      {"get-state"}}));
    // Only rows 1 and 3 change. The other rows keep the failure they were seeded with, and the
    // verdict below is still a pass, because it counts the selected rows alone.
    QCOMPARE(cells(*window), (QStringList{"失败", "通过", "失败", "通过", "失败"}));
    QCOMPARE(logTexts(*window).mid(logTexts(*window).size() - 2),
             (QStringList{"选中项测试完毕，通过", "测试结束"}));
    QVERIFY(table->selectionModel()->selectedRows().isEmpty());
}

void RunsTest::manualPromptStaysOpenWhileLinesArrive() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "按键测试"}));
    station.script(heldCommand("key_test", "press keys", "keys [OK]"));
    auto window = openAttached(station);
    QVERIFY(window);

    // While the prompt is open, the speaker is told to go on; the box is closed only once its
    // later line and the result have arrived.
    bool sawResultWithBoxOpen = false;
    // The prompt is modal, so something has to act while it is open. A timer still fires inside
    // the box's own event loop and plays the operator there.
    QTimer operatorAtTheBox;
    connect(&operatorAtTheBox, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // A failed QCOMPARE returns only from this lambda. The failure is recorded, but the test
        // function itself carries on.
        QCOMPARE(box->text(), QStringLiteral("请在15秒内，手动按下音箱各按键测试"));
        // This is repeated on each tick while the box is open. The command can finish only after
        // the first write, so its last line cannot arrive before the prompt is up.
        station.writeFile(station.fakeDir() + "/release", "go");
        // The box stays open until row 1 shows its pass. If the result were held back until the
        // box closed, it would never be closed here and the flag would stay false.
        if (cellText(*window, 1, 2) == QStringLiteral("通过")) {
            sawResultWithBoxOpen = paneLines(*window).contains("b'keys [OK]'");
            box->done(QMessageBox::Ok);
        }
    });
    operatorAtTheBox.start(10);

    ui(*window).deviceTestTable->selectRow(1);
    ui(*window).manualTestBtn->click();
    finishRun(*window);
    // The flag is set by the timer and not by the run, so it is waited for instead of being read
    // once.
    QTRY_VERIFY(sawResultWithBoxOpen);
    // A manual run logs no overall verdict: 测试结束 follows directly on the test's own start line.
    QCOMPARE(logTexts(*window).mid(1), (QStringList{"开始测试", "开始测试 按键测试", "测试结束"}));
    QCOMPARE(paneLines(*window), (QStringList{"b'press keys'", "b'keys [OK]'", sep}));
    // The tested row stays highlighted, ready to be run again.
    QCOMPARE(ui(*window).deviceTestTable->currentRow(), 1);
    QVERIFY(ui(*window).deviceTestTable->item(1, 0)->isSelected());
}

void RunsTest::busyRefusalsAndClearDuringRun() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "WIFI测试"}));
    // Holding the first test keeps the run in progress for as long as the refusals below need.
    station.script(heldCommand("spk_test", "waiting", "done"));
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(false);
    ui(*window).testAllBtn->click();
    // Waiting for the first line makes sure the command is running before any button is tried.
    QTRY_VERIFY(paneLines(*window).contains("b'waiting'"));

    // A catalogue entry and a plan row are selected so that the buttons have something to act on,
    // and a refusal can only come from the busy state.
    ui(*window).allDeviceTestItemLW->setCurrentRow(0);
    ui(*window).deviceTestTable->selectRow(0);
    const QList<QPushButton*> refused = {
        ui(*window).testAllBtn,     ui(*window).testSelectedBtn,    ui(*window).manualTestBtn,
        ui(*window).resetDeviceBtn, ui(*window).addSelectedItemBtn, ui(*window).removeItemBtn,
        ui(*window).moveItemUpBtn,  ui(*window).moveItemDownBtn};
    for (QPushButton* button : refused) {
        // The count is taken afresh for each button, so every click must add exactly one entry,
        // the refusal.
        const int before = ui(*window).logInfoEdit->count();
        button->click();
        QCOMPARE(logTexts(*window).mid(before), QStringList{QStringLiteral("正在测试中，请稍后")});
    }
    QCOMPARE(ui(*window).deviceTestTable->rowCount(), 2);

    // Clearing the pane is the one action here that is accepted during a run.
    ui(*window).clearDataWinBtn->click();
    QCOMPARE(ui(*window).receivedDataWin->count(), 0);
    QCOMPARE(logTexts(*window).last(), QStringLiteral("清空数据显示"));
    station.writeFile(station.fakeDir() + "/release", "go");
    finishRun(*window);
    // "waiting" was cleared away, so the first line left is the one printed after the release.
    // Output arriving after a clear is still shown.
    QCOMPARE(paneLines(*window).first(), QStringLiteral("b'done'"));
    // These are the calls of one undisturbed run: none of the eight refused clicks, the reset
    // button included, reached adb.
    QCOMPARE(station.calls(), onSpk0({{"shell", "fa start"},
                                      {"shell", "spk_test"},
                                      {"get-state"},
                                      {"shell", "wifi_test"},
                                      {"get-state"}}));
}

void RunsTest::shortRecordEndsRunAndFreesTheStation() {
    Station station;
    // D has three fields where the others have four. All five share one command, so the short
    // record is the only difference between them.
    station.writeConfig(catalogueOf({"A, 自动测试, spk_test, j", "B, 自动测试, spk_test, j",
                                     "C, 自动测试, spk_test, j", "D, 自动测试, spk_test",
                                     "E, 自动测试, spk_test, j"}) +
                        planOf({"A", "B", "C", "D", "E"}));
    station.script(speaker);
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(false);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    // A, B and C pass, and the run ends at D. E is well formed but comes later, so it stays empty
    // too.
    QCOMPARE(cells(*window), (QStringList{"通过", "通过", "通过", "", ""}));
    // contains() compares whole entries. The run ends without its usual closing line, and D is
    // given up before its start is logged.
    QVERIFY(!logTexts(*window).contains("测试结束"));
    QVERIFY(!logTexts(*window).contains("开始测试 D"));

    ui(*window).testAllBtn->click(); // accepted again at once
    QCOMPARE(logTexts(*window).count("正在测试中，请稍后"), 0);
    finishRun(*window);
    // Only entries equal to 开始测试 are counted, not "开始测试 A" and the like, so 2 means one start for
    // each click.
    QCOMPARE(logTexts(*window).count("开始测试"), 2);
}

void RunsTest::closingMidRunKillsAdb() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试"}));
    station.script(FakeAdb::hangs("shell spk_test", {"started"}));
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).testAllBtn->click();
    // The line proves that the fake adb has started, so its process id can be read next.
    QTRY_VERIFY(paneLines(*window).contains("b'started'"));
    const qint64 adb = station.fakeAdbPid();
    QVERIFY(adb > 0);
    // Without this check the later one would also succeed for a process that had never run.
    QVERIFY(processRuns(adb));

    // The checks that follow do not wait, so close() itself must have ended the command and the
    // thread by the time it returns.
    window->close();
    QVERIFY(window->findChild<TestAllThread*>()->isFinished());
    QVERIFY(!processRuns(adb)); // killed and reaped
    QVERIFY(!window->runContext().inTestProgress);
    window.reset();
}

void RunsTest::operatorSeesTheRunInOrder() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "数码管测试", "WIFI测试"}));
    station.script(speaker);
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(false);
    ui(*window).deviceTestTable->selectRow(1); // the operator's selection, cleared by the run

    // The observer is created after the set-up, so the boxes ticked and the row selected above are
    // not part of what it has seen.
    Observer observer(*window);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    // The old results are blanked before the first test starts. Row 1 is a manual test: it is
    // logged and highlighted but prints nothing and gets no result. Each result reaches its cell
    // before the separator closes the block, and the highlight is cleared before the closing hint.
    QCOMPARE(
        observer.seen,
        (QStringList{"log 开始测试",
                     "clear",
                     "cell 0 ''",
                     "cell 1 ''",
                     "cell 2 ''",
                     "log 开始测试 喇叭测试",
                     "highlight 0",
                     "pane b'speaker 1kHz'",
                     "pane b'level 82dB [OK]'",
                     "cell 0 '通过'",
                     "pane " + sep,
                     "log 开始测试 数码管测试",
                     "highlight 1",
                     "log 开始测试 WIFI测试",
                     "highlight 2",
                     "pane b'scan'",
                     "pane b'rssi -40 [OK]'",
                     "cell 2 '通过'",
                     "pane " + sep,
                     "clear",
                     "log 自动测试项测试完毕，请选择需要手动测试的项目，点击“手动测试”按钮进行测试",
                     "log 测试结束"}));
}

void RunsTest::verdictsOnTheWindow_data() {
    QTest::addColumn<QByteArray>("test"); // the automatic test of the plan
    QTest::addColumn<bool>("withManual");
    QTest::addColumn<bool>("popups");
    QTest::addColumn<bool>("autoReset");
    QTest::addColumn<QString>("verdict"); // "red " for the failure verdict
    QTest::addColumn<bool>("reset");

    // Each expected text starts with a four-character tag, "log " or "red ", which the test strips
    // off again to get the text of the box.
    const QString passed = "log 全部测试完毕，通过";
    const QString reset = "log 全部测试完毕，通过，音箱自动恢复出厂设置，请确认";
    const QString hint =
        "log 自动测试项测试完毕，请选择需要手动测试的项目，点击“手动测试”按钮进行测试";
    const QString failed = "red 全部测试完毕，存在失败项，不通过";
    QTest::newRow("pass, reset, popups")
        << QByteArray("喇叭测试") << false << true << true << reset << true;
    QTest::newRow("pass, popups") << QByteArray("喇叭测试") << false << true << false << passed
                                  << false;
    // A manual test in the plan wins over the automatic reset: the box is ticked, yet the verdict
    // is the hint and no reset is sent.
    QTest::newRow("pass, manual, popups")
        << QByteArray("喇叭测试") << true << true << true << hint << false;
    QTest::newRow("pass, reset") << QByteArray("喇叭测试") << false << false << true << reset
                                 << true;
    QTest::newRow("pass") << QByteArray("喇叭测试") << false << false << false << passed << false;
    QTest::newRow("pass, manual") << QByteArray("喇叭测试") << true << false << true << hint
                                  << false;
    // A failure wins over everything else: with or without a manual test and with the reset
    // ticked, the verdict is the red one and the speaker is not reset.
    QTest::newRow("fail, reset, popups")
        << QByteArray("麦克风测试") << false << true << true << failed << false;
    QTest::newRow("fail, manual, popups")
        << QByteArray("麦克风测试") << true << true << false << failed << false;
    QTest::newRow("fail, reset") << QByteArray("麦克风测试") << false << false << true << failed
                                 << false;
    QTest::newRow("fail, manual") << QByteArray("麦克风测试") << true << false << true << failed
                                  << false;
}

void RunsTest::verdictsOnTheWindow() {
    QFETCH(QByteArray, test);
    QFETCH(bool, withManual);
    QFETCH(bool, popups);
    QFETCH(bool, autoReset);
    QFETCH(QString, verdict);
    QFETCH(bool, reset);

    Station station;
    station.writeConfig(catalogue + (withManual ? planOf({"数码管测试", test}) : planOf({test})));
    station.script(speaker);
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(popups);
    ui(*window).autoResetMachineCB->setChecked(autoReset);
    PopupCloser closer(*window);
    Observer observer(*window);
    ui(*window).testAllBtn->click();
    finishRun(*window);

    // Only the last two entries are compared, because what comes before them differs with the
    // plan.
    QCOMPARE(observer.seen.mid(observer.seen.size() - 2), (QStringList{verdict, "log 测试结束"}));
    // mid(4) removes the tag, so the box must show the same text as the log. With popups off, no
    // box at all may have opened.
    QCOMPARE(closer.texts, popups ? QStringList{verdict.mid(4)} : QStringList());
    QCOMPARE(station.calls().contains(QStringList{"-s", "SPK0", "shell", "fa stop"}), reset);
}

void RunsTest::speakerThatIsNotThere_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("notices"); // the red notices of the first test
    // As adb answers: every call ends at once with status 1, nothing on standard output and its
    // reason on standard error.
    auto gone = [](const QByteArray& error) {
        // The rules cover every kind of call a test makes, so the speaker is gone for all of them
        // and not just for the test command.
        return FakeAdb::fails("shell *", error) + FakeAdb::fails("get-state", error) +
               FakeAdb::fails("push *", error);
    };
    // The reason adb gives on standard error is carried into the first notice, and the lost
    // connection is then reported in a second one.
    QTest::newRow("unplugged") << gone("error: no devices/emulators found")
                               << QStringList{"设备连接异常：error: no devices/emulators found",
                                              "设备连接中断"};
    QTest::newRow("unauthorized") << gone("error: device unauthorized.")
                                  << QStringList{"设备连接异常：error: device unauthorized.",
                                                 "设备连接中断"};
    QTest::newRow("offline") << gone("error: device offline")
                             << QStringList{"设备连接异常：error: device offline", "设备连接中断"};
    // Gone while its command ran: the command ends with status 0 and no output at all.
    QTest::newRow("vanished during the test")
        << FakeAdb::fails("get-state", "error: device offline") << QStringList{"设备连接中断"};
}

void RunsTest::speakerThatIsNotThere() {
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, notices);
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "WIFI测试"}));
    // The agent starts as usual, and the polls find the speaker listed.
    station.script(FakeAdb::rule("shell fa start") + answer);
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(false);
    ui(*window).autoResetMachineCB->setChecked(true);
    Observer observer(*window);
    ui(*window).testAllBtn->click();
    finishRun(*window);

    // Comparison starts just after row 0 is highlighted. Should that entry be absent, indexOf
    // gives -1, start becomes 0 and the whole list is compared, which then fails.
    const int start = observer.seen.indexOf("highlight 0") + 1;
    QStringList expected;
    for (const QString& notice : notices)
        expected << "red " + notice;
    // The red notices come before the failed cell. The run then closes as usual, with separator,
    // cleared highlight, verdict and end line, though the second test was never started.
    expected << "cell 0 '失败'"
             << "pane " + sep << "clear"
             << "red 全部测试完毕，存在失败项，不通过"
             << "log 测试结束";
    QCOMPARE(observer.seen.mid(start), expected);
    QCOMPARE(cells(*window), (QStringList{"失败", ""}));
    // The run stopped at the missing speaker, and a failed unit is never reset.
    QCOMPARE(station.calls(),
             onSpk0({{"shell", "fa start"}, {"shell", "spk_test"}, {"get-state"}}));
}

void RunsTest::runsNeedAReadySpeaker_data() {
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<bool>("popups");
    // The states differ in form on purpose: the last one contains spaces and brackets, and the
    // refusal must repeat it in full.
    QTest::newRow("unauthorized, box") << QByteArray("unauthorized") << true;
    QTest::newRow("offline") << QByteArray("offline") << false;
    QTest::newRow("no permissions")
        << QByteArray("no permissions (user in plugdev group; are your udev rules wrong?)")
        << false;
}

void RunsTest::runsNeedAReadySpeaker() {
    QFETCH(QByteArray, state);
    QFETCH(bool, popups);
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "数码管测试"}));
    auto window = station.openWindow();
    station.devicesAnswer("List of devices attached\nSPK0\t" + state + "\n\n");
    window->UpdateAdbDevices();
    // The speaker counts as connected, and the label says so, although its state does not allow a
    // run. Being listed and being ready are separate conditions.
    QTRY_COMPARE(window->AdbDeviceCount(), 1);
    QCOMPARE(ui(*window).adbConnectedLabel->text(), QStringLiteral("ADB设备已连接"));
    ui(*window).popupNoticeCB->setChecked(popups);
    PopupCloser closer(*window);
    // Row 1 is the manual test. With it selected, the selected and manual buttons have a row to
    // work on, so the refusal is about the speaker's state.
    ui(*window).deviceTestTable->selectRow(1);

    const QString refusal = "设备未就绪：" + QString::fromUtf8(state);
    for (QPushButton* button :
         {ui(*window).testAllBtn, ui(*window).testSelectedBtn, ui(*window).manualTestBtn}) {
        const int before = ui(*window).logInfoEdit->count();
        button->click();
        QCOMPARE(logTexts(*window).mid(before), QStringList{refusal});
        // A refused start must not leave the busy flag set, or the next button would be answered
        // with the busy notice instead of this one.
        QVERIFY(!window->runContext().inTestProgress);
    }
    const QStringList boxes = popups ? QStringList{refusal, refusal, refusal} : QStringList();
    QCOMPARE(closer.texts, boxes);
    // One entry was in the log before the first click, and the refusal makes two.
    if (popups)
        QCOMPARE(closer.logCountAtOpen.first(), 2); // the notice came before its box
    // The refusal comes before any command, so not even the agent start is sent.
    QVERIFY(station.calls().isEmpty());
}

void RunsTest::resultLandsOnItsOwnRow() {
    // The run has ended on its thread, but the window has not yet served what it sent: an edit
    // in that gap must be refused, or the failed result lands on another row.
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "麦克风测试"}));
    station.script(speaker);
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(false);
    ui(*window).testAllBtn->click();
    // wait() blocks the window's thread without running its event loop. The run is over, yet its
    // queued messages, the microphone's failure among them, are still undelivered.
    window->findChild<TestAllThread*>()
        ->wait(); // the window's queue is held: nothing it sent is served

    // Moving row 1 up now would put 喇叭测试 in its place, and the failure still on its way to row 1
    // would mark the wrong test.
    ui(*window).deviceTestTable->setCurrentCell(1, 0);
    ui(*window).moveItemUpBtn->click();
    QCOMPARE(logTexts(*window).last(), QStringLiteral("正在测试中，请稍后"));
    QCOMPARE(cellText(*window, 0, 0), QStringLiteral("喇叭测试"));

    // This serves the held messages, after which the pass and the failure must stand beside their
    // own names.
    finishRun(*window);
    QCOMPARE(cellText(*window, 1, 0), QStringLiteral("麦克风测试"));
    QCOMPARE(cells(*window), (QStringList{"通过", "失败"}));
    QCOMPARE(logTexts(*window).mid(logTexts(*window).size() - 2),
             (QStringList{"全部测试完毕，存在失败项，不通过", "测试结束"}));
    // Once everything is served, the edit is accepted again.
    ui(*window).moveItemUpBtn->click();
    QCOMPARE(cellText(*window, 0, 0), QStringLiteral("麦克风测试"));
}

void RunsTest::timeLimitKillsTheCommand() {
    Station station;
    // The fifth field of the first record is its time limit. The second record has no such field.
    station.writeConfig(catalogueOf({"喇叭测试, 自动测试, spk_test, 人工, 1",
                                     "WIFI测试, 自动测试, wifi_test, 信号"}) +
                        planOf({"喇叭测试", "WIFI测试"}));
    // Two rules match spk_test, the hanging one and the speaker's own. The hanging one is put
    // first, and the pane's "playing" below shows that it is the one that answered.
    station.script(FakeAdb::hangs("shell spk_test", {"playing"}) + speaker);
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(false);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    QVERIFY(station.fakeAdbPid() > 0);
    QVERIFY(!processRuns(station.fakeAdbPid())); // killed at its limit
    // A timeout fails only its own row and the run goes on to the next test, whereas a missing
    // speaker ends the run.
    QCOMPARE(cells(*window), (QStringList{"失败", "通过"}));
    QVERIFY(logTexts(*window).contains("测试超时"));
    // What the command printed before it was killed is still shown.
    QCOMPARE(paneLines(*window).first(), QStringLiteral("b'playing'"));
}

// The macro supplies main() with the application object that widgets need. The moc file is
// included because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(RunsTest)
#include "tst_runs.moc"
