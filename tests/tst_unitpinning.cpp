// One run, one unit: every adb call of a run goes to the unit the poll listed when it started,
// on that connection, and a test passes only if that unit answers after it. The fake adb holds
// the attached units and addresses each call as adb does; a script swaps a unit, or brings it
// back on a new connection, at a chosen point of a call. Each case checks the cells, the log,
// the record and the exact calls adb received.

#include "records/recordwriter.h"
#include "station.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

const QByteArray catalogue = catalogueOf({
    "喇叭测试, 自动测试, spk_test, 人工",
    "WIFI测试, 自动测试, wifi_test, 信号",
    "数码管测试, 手动测试, led_test, 目测",
});

// The speaker's answers, but for the rules a case puts before them (the first rule that matches
// a call acts).
const QByteArray speaker = FakeAdb::prints("shell spk_test", {"speaker 1kHz", "level 82dB [OK]"}) +
                           FakeAdb::prints("shell wifi_test", {"scan", "rssi -40 [OK]"}) +
                           FakeAdb::prints("shell led_test", {"segments on"});

// The one record the station left, once its writer has put everything on disk; empty if there is
// not exactly one.
const QJsonObject theRecord(const Station& station, MainWindow& window) {
    if (!window.findChild<RecordWriter*>()->flush())
        return {};
    const QDir folder(station.monthRecords());
    const QStringList files = folder.entryList({QStringLiteral("*.json")}, QDir::Files);
    if (files.size() != 1)
        return {};
    return QJsonDocument::fromJson(Station::readFile(folder.filePath(files.first()))).object();
}

// Each test of the record as "outcome reason" ("passed null" for a passed one).
QStringList reasons(const QJsonObject& record) {
    QStringList list;
    for (const QJsonValue& test : record.value(QStringLiteral("tests")).toArray()) {
        const QJsonValue reason = test[QStringLiteral("reason")];
        list << test[QStringLiteral("outcome")].toString() + ' ' +
                    (reason.isNull() ? QStringLiteral("null") : reason.toString());
    }
    return list;
}

// The calls of a run pinned to SPK0 on transport 1.
QList<QStringList> pinned(const QList<QStringList>& calls,
                          const QStringList& unit = {"-s", "SPK0", "-t", "1"}) {
    QList<QStringList> addressed;
    for (const QStringList& call : calls)
        addressed.append(unit + call);
    return addressed;
}

const QStringList start{"shell", "fa start"};
const QStringList state{"get-state"};

// The window, with the units attached and counted by a poll, no boxes, short seconds.
std::unique_ptr<MainWindow> openWith(Station& station, const QByteArray& units, int count = 1) {
    station.attachUnits(units);
    auto window = station.openWindow();
    window->runContext().pauseSecondMs = 5;
    ui(*window).popupNoticeCB->setChecked(false);
    const bool counted = QTest::qWaitFor(
        [&] {
            if (window->AdbDeviceCount() == count)
                return true;
            window->UpdateAdbDevices();
            return false;
        },
        10000);
    return counted ? std::move(window) : nullptr;
}

} // namespace

class UnitPinningTest : public QObject {
    Q_OBJECT
private slots:
    void theListingGivesTheUnit();
    void aChangedUnitFailsTheRun_data();
    void aChangedUnitFailsTheRun();
    void aSecondUnitDoesNotDisturbTheRun();
    void twoUnitsAtTheStartAreRefused();
    void anOlderAdbPinsTheSerialAlone();
    void agentStartAndResetAreJudged_data();
    void agentStartAndResetAreJudged();
    void theOperatorJudgesTheDigits_data();
    void theOperatorJudgesTheDigits();
};

void UnitPinningTest::theListingGivesTheUnit() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试"}));
    station.script(speaker);
    auto window = openWith(station, "SPK0 device 1\n");
    QVERIFY(window);
    ui(*window).testAllBtn->click();
    finishRun(*window);

    QCOMPARE(cells(*window), QStringList{"通过"});
    QCOMPARE(station.calls(), pinned({start, {"shell", "spk_test"}, state}));
    const QJsonObject unit = theRecord(station, *window)["unit"].toObject();
    QCOMPARE(unit["serial"].toString(), QStringLiteral("SPK0"));
    QCOMPARE(unit["transportId"].toInt(), 1);
    QCOMPARE(theRecord(station, *window)["run"]["verdict"].toString(), QStringLiteral("passed"));
}

// The unit is pulled and another plugged in, or the same unit drops off and comes back on a new
// connection, at some point of the run: the run fails at the first call that cannot reach its
// unit, every call stays addressed to it, and nothing it did not finish is passed.
void UnitPinningTest::aChangedUnitFailsTheRun_data() {
    QTest::addColumn<QByteArray>("script");
    // The units from the moment the button is clicked, after the poll; empty: as the poll saw them.
    QTest::addColumn<QByteArray>("unitsAtClick");
    QTest::addColumn<QStringList>("cells");
    QTest::addColumn<QStringList>("redNotices");
    QTest::addColumn<QStringList>("reasons");
    QTest::addColumn<QList<QStringList>>("calls");

    const QStringList spk{"shell", "spk_test"};
    const QStringList wifi{"shell", "wifi_test"};
    const QString lost = QStringLiteral("设备连接中断");
    const QString gone = QStringLiteral("设备连接异常：error: no device with transport id '1'");

    // The first test's output is cut after one line: the speaker went away, adb ended the command
    // with status 0, and SPK1 is in its place by the check.
    QTest::newRow("swapped during a test")
        << FakeAdb::rule("shell spk_test", {"line speaker 1kHz", "units SPK1 device 2"})
        << QByteArray() << QStringList{"失败", ""} << QStringList{lost}
        << QStringList{"failed disconnected", "not-run null"} << pinned({start, spk, state});
    QTest::newRow("back on a new connection during a test")
        << FakeAdb::rule("shell spk_test", {"line speaker 1kHz", "units SPK0 device 2"})
        << QByteArray() << QStringList{"失败", ""} << QStringList{lost}
        << QStringList{"failed disconnected", "not-run null"} << pinned({start, spk, state});
    // The check after the first test still reached SPK0; the second test's command does not.
    QTest::newRow("swapped between two tests")
        << FakeAdb::rule("get-state", {"out device\\n", "units SPK1 device 2"}) << QByteArray()
        << QStringList{"通过", "失败"} << QStringList{gone, lost}
        << QStringList{"passed null", "failed disconnected"}
        << pinned({start, spk, state, wifi, state});
    QTest::newRow("swapped between the agent start and the first test")
        << FakeAdb::rule("shell fa start", {"units SPK1 device 2"}) << QByteArray()
        << QStringList{"失败", ""} << QStringList{gone, lost}
        << QStringList{"failed disconnected", "not-run null"} << pinned({start, spk, state});
    // Pulled and another plugged in within the poll's second: the agent start cannot reach the
    // unit the run was launched on, so no test runs.
    QTest::newRow("swapped between the poll and the start")
        << QByteArray() << QByteArray("SPK1 device 2\n") << QStringList{"", ""}
        << QStringList{"音箱测试程序启动失败：error: no device with transport id '1'"}
        << QStringList{"not-run null", "not-run null"} << pinned({start});
}

void UnitPinningTest::aChangedUnitFailsTheRun() {
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, unitsAtClick);
    QFETCH(QStringList, cells);
    QFETCH(QStringList, redNotices);
    QFETCH(QStringList, reasons);
    QFETCH(QList<QStringList>, calls);

    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "WIFI测试"}));
    station.script(script + speaker);
    auto window = openWith(station, "SPK0 device 1\n");
    QVERIFY(window);
    Observer observer(*window);
    if (!unitsAtClick.isEmpty())
        station.attachUnits(unitsAtClick);
    ui(*window).testAllBtn->click();
    finishRun(*window);

    QCOMPARE(::cells(*window), cells);
    QStringList red;
    for (const QString& seen : observer.seen)
        if (seen.startsWith(QLatin1String("red ")))
            red << seen.mid(4);
    QCOMPARE(red, redNotices + QStringList{"全部测试完毕，存在失败项，不通过"});
    QCOMPARE(station.calls(), calls);

    const QJsonObject record = theRecord(station, *window);
    QCOMPARE(record["unit"]["serial"].toString(), QStringLiteral("SPK0"));
    QCOMPARE(record["unit"]["transportId"].toInt(), 1);
    QCOMPARE(record["run"]["verdict"].toString(), QStringLiteral("failed"));
    QCOMPARE(::reasons(record), reasons);
}

void UnitPinningTest::aSecondUnitDoesNotDisturbTheRun() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "WIFI测试"}));
    // SPK1 is plugged in while the first test runs; the poll sees two units from then on.
    station.script(FakeAdb::rule("shell spk_test", {"units SPK0 device 1\\nSPK1 device 2\\n",
                                                    "line level 82dB [OK]", "wait polled"}) +
                   speaker);
    auto window = openWith(station, "SPK0 device 1\n");
    QVERIFY(window);
    ui(*window).testAllBtn->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            window->UpdateAdbDevices();
            return window->AdbDeviceCount() == 2;
        }(),
        10000);
    Station::writeFile(station.fakeDir() + QStringLiteral("/polled"), "");
    finishRun(*window);

    QCOMPARE(ui(*window).adbConnectedLabel->text(), QStringLiteral("多台ADB设备已连接"));
    QCOMPARE(cells(*window), (QStringList{"通过", "通过"}));
    QCOMPARE(station.calls(),
             pinned({start, {"shell", "spk_test"}, state, {"shell", "wifi_test"}, state}));
    QCOMPARE(theRecord(station, *window)["run"]["verdict"].toString(), QStringLiteral("passed"));
}

void UnitPinningTest::twoUnitsAtTheStartAreRefused() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试"}));
    station.script(speaker);
    auto window = openWith(station, "SPK0 device 1\nSPK1 device 2\n", 2);
    QVERIFY(window);
    ui(*window).testAllBtn->click();
    QCOMPARE(logTexts(*window).last(), QStringLiteral("连接的设备超过一台"));
    QVERIFY(!window->runContext().inTestProgress);
    QVERIFY(station.calls().isEmpty());
    QVERIFY(theRecord(station, *window).isEmpty());
}

// An adb that lists no transport id: the runs are addressed by the serial alone. Another unit in
// its place is still caught; the same unit back on a new connection cannot be told from one that
// stayed.
void UnitPinningTest::anOlderAdbPinsTheSerialAlone() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "WIFI测试"}));
    station.script(FakeAdb::rule("shell wifi_test", {"line scan", "units SPK1 device"}) + speaker);
    auto window = openWith(station, "SPK0 device\n");
    QVERIFY(window);
    ui(*window).testAllBtn->click();
    finishRun(*window);

    QCOMPARE(cells(*window), (QStringList{"通过", "失败"}));
    QCOMPARE(station.calls(),
             pinned({start, {"shell", "spk_test"}, state, {"shell", "wifi_test"}, state},
                    {"-s", "SPK0"}));
    const QJsonObject record = theRecord(station, *window);
    QVERIFY(record["unit"]["transportId"].isNull());
    QCOMPARE(reasons(record), (QStringList{"passed null", "failed disconnected"}));
}

// A test agent that did not start fails the run before any test; a factory reset that failed is
// never reported as done.
void UnitPinningTest::agentStartAndResetAreJudged_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("autoReset");
    QTest::addColumn<QStringList>("lastNotices");
    QTest::addColumn<QString>("verdict");

    QTest::newRow("agent start ends with adb's error")
        << FakeAdb::fails("shell fa start", "error: closed") << false
        << QStringList{"red 音箱测试程序启动失败：error: closed",
                       "red 全部测试完毕，存在失败项，不通过", "log 测试结束"}
        << "failed";
    QTest::newRow("agent start crashes")
        << FakeAdb::rule("shell fa start", {"crash"}) << false
        << QStringList{"red 音箱测试程序启动失败：adb crashed",
                       "red 全部测试完毕，存在失败项，不通过", "log 测试结束"}
        << "failed";
    QTest::newRow("automatic reset killed")
        << FakeAdb::rule("shell fa stop", {"crash"}) << true
        << QStringList{"red 全部测试完毕，通过，但音箱恢复出厂设置失败，请重新恢复出厂设置",
                       "log 测试结束"}
        << "passed";
    QTest::newRow("automatic reset done")
        << QByteArray() << true
        << QStringList{"log 全部测试完毕，通过，音箱自动恢复出厂设置，请确认", "log 测试结束"}
        << "passed";
}

void UnitPinningTest::agentStartAndResetAreJudged() {
    QFETCH(QByteArray, script);
    QFETCH(bool, autoReset);
    QFETCH(QStringList, lastNotices);
    QFETCH(QString, verdict);

    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试"}));
    station.script(script + speaker);
    auto window = openWith(station, "SPK0 device 1\n");
    QVERIFY(window);
    ui(*window).autoResetMachineCB->setChecked(autoReset);
    Observer observer(*window);
    ui(*window).testAllBtn->click();
    finishRun(*window);

    QStringList notices;
    for (const QString& seen : observer.seen)
        if (seen.startsWith(QLatin1String("red ")) || seen.startsWith(QLatin1String("log ")))
            notices << seen;
    QCOMPARE(notices.mid(notices.size() - lastNotices.size()), lastNotices);
    QCOMPARE(theRecord(station, *window)["run"]["verdict"].toString(), verdict);
    if (autoReset)
        QCOMPARE(station.calls().last(),
                 (QStringList{"-s", "SPK0", "-t", "1", "shell", "fa stop"}));

    // The reset button goes to the same unit, and says when the reset failed.
    station.attachUnits("");
    ui(*window).resetDeviceBtn->click();
    finishRun(*window);
    QCOMPARE(station.calls().last(), (QStringList{"-s", "SPK0", "-t", "1", "shell", "fa stop"}));
    QCOMPARE(observer.seen.last(),
             QStringLiteral("red 音箱恢复出厂设置失败：error: no device with transport id '1'"));
}

// "数码管测试" passes only when its command passed and the operator saw the digits right. The
// question is one box: with 弹窗提示 on, the prompt opens it; with it off, the prompt is logged.
void UnitPinningTest::theOperatorJudgesTheDigits_data() {
    QTest::addColumn<bool>("popups");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("judgement");
    QTest::addColumn<int>("questions");

    QTest::newRow("正常") << false << "正常" << QByteArray() << "通过"
                          << "null"
                          << "ok" << 1;
    QTest::newRow("正常, boxes") << true << "正常" << QByteArray() << "通过"
                                 << "null"
                                 << "ok" << 1;
    QTest::newRow("异常") << false << "异常" << QByteArray() << "失败"
                          << "operator-rejected"
                          << "rejected" << 1;
    QTest::newRow("异常, boxes") << true << "异常" << QByteArray() << "失败"
                                 << "operator-rejected"
                                 << "rejected" << 1;
    QTest::newRow("closed without an answer") << false << "" << QByteArray() << "失败"
                                              << "operator-rejected"
                                              << "rejected" << 1;
    // A command that failed is not asked about: with boxes on, no box opens at all.
    QTest::newRow("command failed, boxes")
        << true << "正常" << FakeAdb::prints("shell led_test", {"segment 3 [NG]"}) << "失败"
        << "ng-line"
        << "null" << 0;
}

void UnitPinningTest::theOperatorJudgesTheDigits() {
    QFETCH(bool, popups);
    QFETCH(QString, answer);
    QFETCH(QByteArray, script);
    QFETCH(QString, cell);
    QFETCH(QString, reason);
    QFETCH(QString, judgement);
    QFETCH(int, questions);

    Station station;
    station.writeConfig(catalogue + planOf({"数码管测试"}));
    station.script(script + speaker);
    auto window = openWith(station, "SPK0 device 1\n");
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(popups);
    PopupCloser closer(*window, answer);
    window->findChild<QTableWidget*>(QStringLiteral("deviceTestTable"))->selectRow(0);
    ui(*window).manualTestBtn->click();
    finishRun(*window);

    const QString prompt = QStringLiteral("PC命令已执行完毕，请验证音箱数码管状态是否正确");
    const QString question = QStringLiteral("数码管显示是否正确？");
    QStringList asked;
    for (int i = 0; i < questions; ++i)
        asked << (popups ? prompt + '\n' + question : question);
    QCOMPARE(closer.questions, asked);
    QVERIFY(closer.texts.isEmpty());
    QCOMPARE(closer.mostOpenAtOnce, questions);
    QCOMPARE(logTexts(*window).contains(prompt), !popups);
    QCOMPARE(cells(*window), QStringList{cell});
    const QJsonObject test = theRecord(station, *window)["tests"].toArray().first().toObject();
    const auto text = [](const QJsonValue& value) {
        return value.isNull() ? QStringLiteral("null") : value.toString();
    };
    QCOMPARE(text(test["reason"]), reason);
    QCOMPARE(text(test["operatorJudgement"]), judgement);
    QCOMPARE(station.calls(), pinned({start, {"shell", "led_test"}, state}));
}

QTEST_MAIN(UnitPinningTest)
#include "tst_unitpinning.moc"
