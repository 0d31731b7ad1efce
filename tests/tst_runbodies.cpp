// The bodies of the three runs against a recording host: every notice, colour, popup, table
// change and device command, in the order a run issues them.

#include "base/catchall.h"
#include "device/escape.h"
#include "runs/runbodies.h"
#include "station.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

namespace {

const QString red = QStringLiteral("red");

// Escaped lines as a command's output, judged as the station judges them.
class TextLines : public ShownLines {
public:
    // Takes the list by value and moves it in, so the object owns its lines and the temporaries
    // built in StreamShellCmd need not outlive the callback.
    explicit TextLines(QStringList lines) : m_lines(std::move(lines)) {}
    int size() const override { return m_lines.size(); }
    // Hands the raw line to lineFailsTest instead of judging it here, so a change to that rule
    // shows up directly in the verdicts these tests expect.
    bool failsTest(int index) const override { return lineFailsTest(m_lines.at(index)); }
    QString shown(int index) const override { return m_lines.at(index); }

private:
    QStringList m_lines;
};

// Records what a body does as one line an event.
class RecordingHost : public RunHost {
public:
    // One list for every channel: a log line, a popup, a table change and an adb call land in it
    // in the order they were made. That is what lets a test say that a notice came before its
    // popup, or a stop command before the verdict.
    QStringList events;
    // What the run tells its record, apart from the events.
    QStringList record;
    // The check boxes as the run finds them. Popups are on and auto reset is off unless a test
    // says otherwise, so a test that expects no popup events has to switch them off first.
    bool popups = true;
    bool autoReset = false;
    // A command without an entry yields an empty list, which stands for a command that printed
    // nothing; onLines is then not called at all.
    QMap<QString, QStringList> output; // a command's escaped lines
    // Shared by ExecuteAdbCmd and StreamShellCmd. The agent start is found under "shell|fa start",
    // and a test command "b" under "shell|b". A missing key gives a default AdbResult, which the
    // tests rely on as the outcome of a call that went well.
    QMap<QString, AdbResult> results;  // how an adb call ends, by its arguments joined with |
    QSet<QString> goneAfter;           // commands after which the speaker is no longer there
    // What ConfirmDevice answers. It starts true and the host only ever turns it off, after a
    // command listed in goneAfter, so a speaker that has gone stays gone for the rest of that
    // host's life.
    bool ready = true;
    bool soundFilePresent = true;
    // Runs inside the popup read, before the value is returned, so a hook can change the answer to
    // the very read that triggered it.
    std::function<void()> onPopupRead;

    void UpdateReceivedData(const QString& line) override { events << "pane " + line; }
    void UpdateLog(const QString& text, Notice kind) override {
        events << (kind == Notice::Plain     ? "log "
                   : kind == Notice::Failure ? "red "
                                             : "?? ") +
                      text;
    }
    void ShowPopup(const QString& text) override { events << "popup " + text; }
    // The names are indexed by the numeric kind, so their order has to match the enumeration's.
    // Clearing has no row, and only a set result carries a verdict: row 1 failed becomes "table
    // set 1 失败", clearing is just "table clear".
    void ChangeTable(const TableChange& c) override {
        static const char* kinds[] = {"clear", "highlight", "empty", "set"};
        QString event = QStringLiteral("table %1").arg(QLatin1String(kinds[c.kind]));
        if (c.kind != TableChange::ClearSelection)
            event += QStringLiteral(" %1").arg(c.row);
        if (c.kind == TableChange::SetResult)
            event += c.passed ? " 通过" : " 失败";
        events << event;
    }
    // The read is itself an event, so tests can check when, and whether, a run looks at the box.
    // Tests that do not care go through actions(), which drops it.
    bool IsPopupNoticeChecked() override {
        events << "read popups";
        if (onPopupRead)
            onPopupRead();
        return popups;
    }
    bool IsAutoResetChecked() override {
        events << "read autoreset";
        return autoReset;
    }
    // The joined arguments serve both as the event text and as the key into results: {"shell", "fa
    // start"} is logged as "adb shell|fa start" and looked up as "shell|fa start".
    AdbResult ExecuteAdbCmd(const QStringList& arguments) override {
        const QString key = arguments.join(QLatin1Char('|'));
        events << "adb " + key;
        return results.value(key);
    }
    bool ConfirmDevice() override {
        events << "confirm";
        return ready;
    }
    AdbResult StreamShellCmd(const QString& command, int timeLimitSeconds,
                             const std::function<void(const ShownLines&)>& onLines) override {
        // A limit of 0 means none and leaves no trace in the event; 30 gives "shell a within 30
        // s".
        events << "shell " + command +
                      (timeLimitSeconds ? QStringLiteral(" within %1 s").arg(timeLimitSeconds)
                                        : QString());
        // One line at a time, and the rest together: a body must not depend on how lines arrive.
        const QStringList lines = output.value(command);
        // For the output ok, x, y the body gets a batch of one and then a batch of two in which x
        // has index 0 again. A failure in either batch has to count, and the first failing line
        // has to be remembered across batches.
        if (!lines.isEmpty())
            onLines(TextLines(lines.mid(0, 1)));
        if (lines.size() > 1)
            onLines(TextLines(lines.mid(1)));
        // Set after the output was delivered and without touching the result, so the only sign
        // that the speaker has gone is the next ConfirmDevice answering false.
        if (goneAfter.contains(command))
            ready = false;
        return results.value("shell|" + command);
    }
    void TestStarted(int row) override { record << QStringLiteral("start %1").arg(row); }
    // The three tables are indexed by enum value, so inserting an enumerator means inserting its
    // word at the same place. Reasons and judgements bring their own leading space and are empty
    // for the first value, so a plain pass reads "end 0 passed" and a failure "end 2 failed
    // ng-line at b'x [NG]'".
    void TestFinished(int row, Records::TestOutcome outcome, const QString& failingLine,
                      Records::FailReason reason, Records::Judgement judgement) override {
        static const char* outcomes[] = {"passed", "failed", "left", "not run"};
        static const char* reasons[] = {"",          " ng-line",      " timeout",
                                        " gone",     " adb-error",    " push-failed",
                                        " no-agent", " unknown-mode", " rejected"};
        static const char* judgements[] = {"", " judged ok", " judged wrong"};
        record << QStringLiteral("end %1 %2%3%4%5")
                      .arg(row)
                      .arg(QLatin1String(outcomes[int(outcome)]))
                      .arg(QLatin1String(reasons[int(reason)]))
                      .arg(failingLine.isEmpty() ? QString() : " at " + failingLine)
                      .arg(QLatin1String(judgements[int(judgement)]));
    }
    bool AskOperator(const QString& question) override {
        events << "ask " + question;
        return approves;
    }
    // Goes to the record and not to the events, so the exact event lists in the other tests stay
    // free of it. As above, the words follow the enum's order.
    void RunVerdict(Records::Verdict verdict) override {
        static const char* verdicts[] = {"open", "passed", "failed", "manual", "aborted"};
        record << QStringLiteral("verdict %1").arg(QLatin1String(verdicts[int(verdict)]));
    }
    // Records the wait without sleeping, so the pauses of a run cost the tests no time.
    void Pause(int seconds) override { events << QStringLiteral("pause %1").arg(seconds); }
    // The operator's answer to a question: "正常" when true.
    bool approves = true;
    // A fixed folder, which pushArgs repeats when it spells out the expected push. Changing one
    // without the other breaks every microphone test.
    QString ProgramFolder() override { return QStringLiteral("/station"); }
    // The path is ignored: one flag answers for any file a body asks about.
    bool FileExists(const QString&) override { return soundFilePresent; }

    // The events without the reads of the check boxes.
    QStringList actions() const {
        // Matches on the prefix "read ", which only the two check box readers write. A test about
        // the moment or the absence of a read has to look at events instead, because here the
        // reads are gone.
        QStringList list;
        for (const QString& e : events)
            if (!e.startsWith(QLatin1String("read ")))
                list << e;
        return list;
    }
};

// Builds a record of four fields, enough to run. Without a command the name doubles as one, so
// item("ng", autoMode) runs "ng", the key its output is filed under. Tests that need a shorter
// record or a time limit build the TestItem directly.
TestItem item(const QString& name, const QString& mode, const QString& command = QString()) {
    return TestItem({name, mode, command.isEmpty() ? name : command, QStringLiteral("judge")});
}
const QString autoMode = QStringLiteral("自动测试");
const QString manual = QStringLiteral("手动测试");
// The expected event, including the leading "adb " that ExecuteAdbCmd puts in front. mid(4) cuts
// those four characters off to get the key for results. The local path goes through
// toNativeSeparators, so the expectation holds on platforms with either kind of slash.
const QString pushArgs =
    QStringLiteral("adb push|%1|/userdata/")
        .arg(QDir::toNativeSeparators(QStringLiteral("/station/SoundFile/rectest_400hz.wav")));

} // namespace

// Each private slot is run by Qt Test, and a slot named with _data supplies the rows for its
// namesake. The class has no members: each test sets up its own RecordingHost, passes it to one of
// the functions in Runs and compares what was recorded, so no test depends on another having run.
class RunBodiesTest : public QObject {
    Q_OBJECT
private slots:
    void fullPlanOrder();
    void fullVerdicts_data();
    void fullVerdicts();
    void ngLines();
    void modeThatIsNeitherFails();
    void emptyPlans();
    void shortRecordEndsTheRun();
    void adbOutcomesFailTheTest_data();
    void adbOutcomesFailTheTest();
    void speakerGoneEndsTheRun();
    void soundFilePushFailure_data();
    void soundFilePushFailure();
    void agentThatDoesNotStart_data();
    void agentThatDoesNotStart();
    void timeLimitReachesTheCommand();
    void popupsReadWhenTheFlowReachesThem();
    void selectedRunOrderAndCells();
    void selectedVerdicts_data();
    void selectedVerdicts();
    void manualRefusals();
    void manualPrompts_data();
    void manualPrompts();
    void digitsQuestion_data();
    void digitsQuestion();
    void manualMicrophoneAndShortRecord();
    void whatTheRecordIsTold();
};

// Pins the complete sequence for one automatic and two manual rows. All result cells are emptied
// before the agent is started, and the one second pause comes before the first test.
void RunBodiesTest::fullPlanOrder() {
    RecordingHost host;
    host.popups = false;
    host.output["spk"] = QStringList{"b'level 80dB [OK]'", "b'done'"};
    const TestItemList plan = {item("喇叭测试", autoMode, "spk"), item("麦克风测试", manual, "mic"),
                               item("按键测试", manual)};
    Runs::fullPlan(host, plan, 3);
    // Manual rows get a start notice and a highlight but no result and no separator, since they
    // are left for the manual run. The microphone row still pushes its sound file and waits.
    // Because manual rows remain, the closing notice is the hint to test them and not a pass.
    QCOMPARE(
        host.actions(),
        (QStringList{"log 开始测试", "table clear", "table empty 0", "table empty 1",
                     "table empty 2", "adb shell|fa start", "pause 1",
                     // an automatic row: output, result, separator
                     "log 开始测试 喇叭测试", "table highlight 0", "shell spk",
                     "pane b'level 80dB [OK]'", "pane b'done'", "confirm", "table set 0 通过",
                     "pane " + sep,
                     // a manual microphone row: pushed and waited for, then skipped
                     "log 开始测试 麦克风测试", "table highlight 1", pushArgs, "log 推送声音文件中",
                     "pause 4", "log 开始测试 按键测试", "table highlight 2", "table clear",
                     "log 自动测试项测试完毕，请选择需要手动测试的项目，点击“手动测试”按钮进行测试",
                     "log 测试结束"}));
}

// The rows spell out a precedence. A failure outranks manual rows, manual rows outrank a pass, and
// auto reset matters only for a pass with nothing manual left.
void RunBodiesTest::fullVerdicts_data() {
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("withManual");
    QTest::addColumn<bool>("popups");
    QTest::addColumn<bool>("autoReset");
    QTest::addColumn<QStringList>("ending"); // every event after the last row's separator

    const QString passed = "全部测试完毕，通过";
    const QString reset = "全部测试完毕，通过，音箱自动恢复出厂设置，请确认";
    const QString hint = "自动测试项测试完毕，请选择需要手动测试的项目，点击“手动测试”按钮进行测试";
    const QString failed = "全部测试完毕，存在失败项，不通过";
    const QString stop = "adb shell|fa stop";

    // The stop command goes out before the notice that tells the operator about the reset.
    QTest::newRow("pass, reset, popups")
        << false << false << true << true
        << QStringList{"read popups", "read autoreset", stop, "log " + reset, "popup " + reset};
    QTest::newRow("pass, popups") << false << false << true << false
                                  << QStringList{"read popups", "read autoreset", "log " + passed,
                                                 "popup " + passed};
    // Auto reset is on here, yet the box is not even read and no stop command appears: a unit with
    // manual tests still to do must not be reset.
    QTest::newRow("pass, manual, popups")
        << false << true << true << true
        << QStringList{"read popups", "log " + hint, "popup " + hint};
    QTest::newRow("pass, reset") << false << false << false << true
                                 << QStringList{"read popups", "read autoreset", stop,
                                                "log " + reset};
    QTest::newRow("pass") << false << false << false << false
                          << QStringList{"read popups", "read autoreset", "log " + passed};
    QTest::newRow("pass, manual") << false << true << false << true
                                  << QStringList{"read popups", "log " + hint};
    // On failure the red notice comes before the popup box is read; in the passing rows the read
    // comes first. The expected lists keep that difference.
    QTest::newRow("fail, popups") << true << false << true << true
                                  << QStringList{"red " + failed, "read popups", "popup " + failed};
    QTest::newRow("fail, manual, popups")
        << true << true << true << true
        << QStringList{"red " + failed, "read popups", "popup " + failed};
    QTest::newRow("fail") << true << false << false << true
                          << QStringList{"red " + failed, "read popups"};
    QTest::newRow("fail, manual") << true << true << false << false
                                  << QStringList{"red " + failed, "read popups"};
}

void RunBodiesTest::fullVerdicts() {
    QFETCH(bool, fails);
    QFETCH(bool, withManual);
    QFETCH(bool, popups);
    QFETCH(bool, autoReset);
    QFETCH(QStringList, ending);

    RecordingHost host;
    host.popups = popups;
    host.autoReset = autoReset;
    host.output["a"] = QStringList{fails ? "b'[NG] a'" : "b'[OK] a'"};
    // A single automatic row decides pass or fail. A manual row is put in front of it, so its
    // presence must be remembered until the verdict even though a later row is automatic.
    TestItemList plan = {item("A", autoMode, "a")};
    if (withManual)
        plan.prepend(item("按键测试", manual));
    Runs::fullPlan(host, plan, plan.size());

    // The table is cleared at the start of a run and again after its last row, so the last
    // occurrence marks where the verdict begins.
    const int last = host.events.lastIndexOf("table clear");
    // Compares events and not actions(), because the place of the check box reads is part of what
    // each row states.
    QCOMPARE(host.events.mid(last + 1), ending + QStringList{"log 测试结束"});
    // The slice above covers only the end of the run. Counting over the whole list also catches a
    // stop command issued earlier, while tests were still running.
    QCOMPARE(host.events.count("adb shell|fa stop"), ending.count("adb shell|fa stop"));
}

// Three edge cases of judging: a failing line does not cut off the output after it, the marker is
// case sensitive, and a command that prints nothing passes when adb reports no trouble.
void RunBodiesTest::ngLines() {
    RecordingHost host;
    host.popups = false;
    host.output["ng"] = QStringList{"b'[NG] mic level'", "b'still shown'"};
    host.output["lower"] = QStringList{"b'[ng] lower case is not a failure'"};
    const TestItemList plan = {item("ng", autoMode), item("lower", autoMode),
                               item("silent", autoMode)};
    Runs::fullPlan(host, plan, 3);
    const QStringList actions = host.actions();
    QVERIFY(actions.contains("pane b'still shown'"));
    QVERIFY(actions.contains("table set 0 失败"));
    QVERIFY(actions.contains("table set 1 通过"));
    QVERIFY(actions.contains("table set 2 通过")); // printed nothing
    QCOMPARE(actions.count("pane " + sep), 3);
    // The last action is the end notice, so the verdict is the one before it.
    QCOMPARE(actions.at(actions.size() - 2), "red 全部测试完毕，存在失败项，不通过");
    QVERIFY(!actions.contains("adb shell|fa stop"));
}

void RunBodiesTest::modeThatIsNeitherFails() {
    // A mistyped mode runs nothing; the unit must not pass on it, nor be reset.
    RecordingHost host;
    host.popups = false;
    // Switched on so that the missing stop command at the end proves something: with the box off
    // there would be no reset to withhold.
    host.autoReset = true;
    Runs::fullPlan(host, {item("喇叭测试", "自动测式")}, 1);
    const QStringList actions = host.actions();
    // The caret limits the match to streamed test commands, which are the events that begin with
    // "shell "; the agent start begins with "adb".
    QVERIFY(!actions.filter(QRegularExpression("^shell ")).size());
    QVERIFY(actions.contains("table set 0 失败"));
    QVERIFY(actions.contains("pane " + sep));
    QVERIFY(actions.contains("red 全部测试完毕，存在失败项，不通过"));
    QVERIFY(!actions.contains("adb shell|fa stop"));
}

// Both runs stop after clearing the table, before the agent is started and without the usual end
// notice. The first has popups on and shows the box before the log line; the second has them off
// and only logs.
void RunBodiesTest::emptyPlans() {
    RecordingHost full;
    Runs::fullPlan(full, {}, 0);
    QCOMPARE(full.actions(), (QStringList{"log 开始测试", "table clear", "popup 还没有测试项目",
                                          "log 还没有测试项目"}));
    RecordingHost selected;
    selected.popups = false;
    Runs::selectedItems(selected, {item("A", autoMode)}, {});
    QCOMPARE(selected.actions(),
             (QStringList{"log 开始测试", "table clear", "log 还没有选中测试项目"}));
}

// Record D has three fields where the others have four. Rows are checked as they are reached, so
// A, B and C finish with results before Failure is thrown, and neither D's start notice nor the
// end notice appears.
void RunBodiesTest::shortRecordEndsTheRun() {
    RecordingHost host;
    TestItemList plan = {item("A", autoMode), item("B", autoMode), item("C", autoMode),
                         TestItem({"D", autoMode, "d"}), item("E", autoMode)};
    QVERIFY_EXCEPTION_THROWN(Runs::fullPlan(host, plan, 5), Failure);
    const QStringList actions = host.actions();
    QCOMPARE(actions.filter("table set").size(), 3);
    QCOMPARE(actions.last(), "pane " + sep);
    QVERIFY(!actions.contains("log 开始测试 D"));
    QVERIFY(!actions.contains("log 测试结束"));

    // A row beyond the plan's records fails the same way.
    RecordingHost beyond;
    // The plan is cut to one record while rows 0 and 3 are selected. Row 0 is tested and gets its
    // result, then row 3 throws.
    QVERIFY_EXCEPTION_THROWN(Runs::selectedItems(beyond, plan.mid(0, 1), {0, 3}), Failure);
    QCOMPARE(beyond.actions().filter("table set").size(), 1);
}

namespace {

// The start error is filled in for every outcome, not just FailedToStart. The expected notices for
// a crash or an exit status do not contain it, so they also show that it is used only where it
// applies.
AdbResult ended(AdbResult::Outcome outcome, int exitCode = 0, const QByteArray& errorLine = {}) {
    AdbResult result;
    result.outcome = outcome;
    result.exitCode = exitCode;
    result.errorLine = errorLine;
    result.startError = QStringLiteral("No such file or directory");
    return result;
}

} // namespace

// One row for each way adb can end badly. An error line is quoted as adb gave it; without one the
// exit status is named, as with 255. Running out of time has a notice of its own, without the
// prefix about the device connection.
void RunBodiesTest::adbOutcomesFailTheTest_data() {
    QTest::addColumn<AdbResult>("result");
    QTest::addColumn<QString>("notice");
    QTest::newRow("could not start")
        << ended(AdbResult::FailedToStart)
        << "red 设备连接异常：adb could not be started: No such file or directory";
    QTest::newRow("crashed") << ended(AdbResult::Crashed) << "red 设备连接异常：adb crashed";
    QTest::newRow("unplugged: status 1")
        << ended(AdbResult::Finished, 1, "error: no devices/emulators found")
        << "red 设备连接异常：error: no devices/emulators found";
    QTest::newRow("offline") << ended(AdbResult::Finished, 1, "error: device offline")
                             << "red 设备连接异常：error: device offline";
    QTest::newRow("status without a word")
        << ended(AdbResult::Finished, 255) << "red 设备连接异常：adb exited with status 255";
    QTest::newRow("time limit") << ended(AdbResult::TimedOut) << "red 测试超时";
}

void RunBodiesTest::adbOutcomesFailTheTest() {
    QFETCH(AdbResult, result);
    QFETCH(QString, notice);
    // The test's command printed nothing at all: only adb's outcome tells that it did not run.
    RecordingHost host;
    host.popups = false;
    host.autoReset = true;
    host.output["a"] = QStringList{"b'[OK]'"};
    host.output["c"] = QStringList{"b'[OK]'"};
    // Only B gets a bad outcome. A and C print a good line and end normally, so a failure on
    // either of them would mean the outcome leaked from one row to another.
    host.results["shell|b"] = result;
    Runs::fullPlan(
        host, {item("A", autoMode, "a"), item("B", autoMode, "b"), item("C", autoMode, "c")}, 3);
    const QStringList actions = host.actions();
    const int b = actions.indexOf("shell b");
    // The device is still confirmed after adb's failure was reported. It answers here, so the row
    // fails and the run carries on; speakerGoneEndsTheRun covers the case where it does not.
    QCOMPARE(actions.mid(b, 5),
             (QStringList{"shell b", notice, "confirm", "table set 1 失败", "pane " + sep}));
    // The run goes on with the next test and fails; a failed unit is never reset.
    QCOMPARE(actions.filter("table set"),
             (QStringList{"table set 0 通过", "table set 1 失败", "table set 2 通过"}));
    QCOMPARE(actions.at(actions.size() - 2), "red 全部测试完毕，存在失败项，不通过");
    QVERIFY(!actions.contains("adb shell|fa stop"));
}

void RunBodiesTest::speakerGoneEndsTheRun() {
    // The speaker vanished while "b" ran: adb ended it with status 0 and no output.
    RecordingHost full;
    full.popups = false;
    full.autoReset = true;
    full.goneAfter << "b";
    const TestItemList plan = {item("A", autoMode, "a"), item("B", autoMode, "b"),
                               item("C", autoMode, "c")};
    Runs::fullPlan(full, plan, 3);
    // The notice about the lost connection follows the confirm, since that is where the loss is
    // discovered. The row still gets its result and separator, then the table is cleared and the
    // verdict is a failure without C being tried.
    QCOMPARE(
        full.actions().mid(full.actions().indexOf("shell b")),
        (QStringList{"shell b", "confirm", "red 设备连接中断", "table set 1 失败", "pane " + sep,
                     "table clear", "red 全部测试完毕，存在失败项，不通过", "log 测试结束"}));
    QVERIFY(!full.actions().contains("shell c"));

    RecordingHost selected;
    selected.popups = false;
    selected.goneAfter << "c";
    // C is selected first and takes the speaker with it, so A, next in the selection, must not
    // appear as "shell a".
    Runs::selectedItems(selected, plan, {2, 0});
    QCOMPARE(selected.actions().filter(QRegularExpression("^(shell|table set|red)")),
             (QStringList{"shell c", "red 设备连接中断", "table set 2 失败",
                          "red 选中项测试完毕，存在失败项，不通过"}));

    RecordingHost manualRun;
    manualRun.popups = false;
    manualRun.goneAfter << "keys";
    Runs::manualTest(manualRun, {item("按键测试", manual, "keys")}, {0});
    // The manual run ends with the row's result and the end notice. It has no red summary line,
    // unlike the two runs above.
    QCOMPARE(manualRun.actions().mid(manualRun.actions().indexOf("confirm")),
             (QStringList{"confirm", "red 设备连接中断", "table set 0 失败", "pane " + sep,
                          "log 测试结束"}));
}

// The first row has no file, so no push is attempted and its result goes unused; pushed tells
// whether the push command itself is expected among the events.
void RunBodiesTest::soundFilePushFailure_data() {
    QTest::addColumn<bool>("present");
    QTest::addColumn<AdbResult>("push");
    QTest::addColumn<bool>("pushed");
    QTest::newRow("no sound file") << false << AdbResult() << false;
    QTest::newRow("push refused")
        << true
        << ended(AdbResult::Finished, 1,
                 "adb: error: failed to get feature set: no devices/emulators found")
        << true;
    QTest::newRow("push over its bound") << true << ended(AdbResult::TimedOut) << true;
}

void RunBodiesTest::soundFilePushFailure() {
    QFETCH(bool, present);
    QFETCH(AdbResult, push);
    QFETCH(bool, pushed);
    // A failed push fails the row in either mode. In a full run a manual microphone row is
    // otherwise left without a result, so here the failure has to override that.
    for (const QString& mode : {autoMode, manual}) {
        RecordingHost host;
        host.popups = false;
        host.soundFilePresent = present;
        host.results[pushArgs.mid(4)] = push;
        Runs::fullPlan(host, {item("麦克风测试", mode, "mic"), item("喇叭测试", autoMode, "spk")},
                       2);
        const QStringList actions = host.actions();
        const int start = actions.indexOf("table highlight 0") + 1;
        // Both lists have four entries. Without a push event everything moves up by one, and the
        // window then reaches the start notice of the next row, which also shows that the run goes
        // on.
        QCOMPARE(actions.mid(start, 4),
                 (pushed ? QStringList{pushArgs, "red 推送声音文件失败", "table set 0 失败",
                                       "pane " + sep}
                         : QStringList{"red 推送声音文件失败", "table set 0 失败", "pane " + sep,
                                       "log 开始测试 喇叭测试"}));
        // The microphone test never runs against a file an earlier unit left behind.
        QVERIFY(!actions.contains("shell mic"));
        QVERIFY(actions.contains("shell spk"));
        QCOMPARE(actions.at(actions.size() - 2), "red 全部测试完毕，存在失败项，不通过");
    }
}

// A timeout has a fixed notice; the other outcomes append adb's own words, or its status when it
// said nothing, to a common prefix.
void RunBodiesTest::agentThatDoesNotStart_data() {
    QTest::addColumn<AdbResult>("start");
    QTest::addColumn<QString>("notice");
    QTest::newRow("over its bound") << ended(AdbResult::TimedOut) << "red 音箱测试程序启动超时";
    QTest::newRow("adb's error") << ended(AdbResult::Finished, 255, "error: closed")
                                 << "red 音箱测试程序启动失败：error: closed";
    QTest::newRow("status 1, nothing said")
        << ended(AdbResult::Finished, 1) << "red 音箱测试程序启动失败：adb exited with status 1";
    QTest::newRow("crashed") << ended(AdbResult::Crashed)
                             << "red 音箱测试程序启动失败：adb crashed";
}

void RunBodiesTest::agentThatDoesNotStart() {
    QFETCH(AdbResult, start);
    QFETCH(QString, notice);
    RecordingHost full;
    full.popups = false;
    full.autoReset = true;
    full.results["shell|fa start"] = start;
    Runs::fullPlan(full, {item("A", autoMode, "a")}, 1);
    // There is no pause, no highlight and no result for any row: the run goes from the failed
    // start straight to the failing verdict. Auto reset is on, and still no stop command is sent.
    QCOMPARE(full.actions(), (QStringList{"log 开始测试", "table clear", "table empty 0",
                                          "adb shell|fa start", notice, "table clear",
                                          "red 全部测试完毕，存在失败项，不通过", "log 测试结束"}));

    RecordingHost manualRun;
    manualRun.popups = false;
    manualRun.results["shell|fa start"] = start;
    Runs::manualTest(manualRun, {item("按键测试", manual, "keys")}, {0});
    // Skips the start notice, the table clear and the emptied cell. Unlike the full run, the
    // manual run marks its one row as failed.
    QCOMPARE(manualRun.actions().mid(3),
             (QStringList{"adb shell|fa start", notice, "table set 0 失败", "pane " + sep,
                          "log 测试结束"}));
    // The row gets an end without a start, because the agent failed before the test itself could
    // begin.
    QCOMPARE(manualRun.record, (QStringList{"end 0 failed no-agent", "verdict failed"}));
}

// The time limit is the optional fifth field. A has "30" and is run within 30 s; B has four fields
// and is run without a limit.
void RunBodiesTest::timeLimitReachesTheCommand() {
    RecordingHost host;
    host.popups = false;
    Runs::fullPlan(
        host, {TestItem({"A", autoMode, "a", "j", "30"}), TestItem({"B", autoMode, "b", "j"})}, 2);
    // The plain text "shell " with a space does not match the agent start, whose event reads
    // "shell|fa start".
    QCOMPARE(host.actions().filter("shell "), (QStringList{"shell a within 30 s", "shell b"}));
}

void RunBodiesTest::popupsReadWhenTheFlowReachesThem() {
    // The operator unchecks the box after the run began: the verdict follows what it reads.
    RecordingHost host;
    host.popups = true;
    int reads = 0;
    // The first read flips the box off before the host answers, so that read already returns
    // false. A run that had noted the setting at its start, or read it again for the popup, would
    // not match the expectations below.
    host.onPopupRead = [&] {
        if (++reads == 1)
            host.popups = false;
    };
    host.output["a"] = QStringList{"b'[OK]'"};
    Runs::fullPlan(host, {item("A", autoMode, "a")}, 1);
    // Has to use actions(): the event "read popups" contains the word too and would be counted.
    QCOMPARE(host.actions().filter("popup").size(), 0);
    QCOMPARE(reads, 1);
}

void RunBodiesTest::selectedRunOrderAndCells() {
    RecordingHost host;
    host.popups = false;
    host.autoReset = true;
    const TestItemList plan = {item("A", autoMode, "a"), item("B", autoMode, "b"),
                               item("C", autoMode, "c"), item("D", autoMode, "d"),
                               item("E", autoMode, "e")};
    // Rows run in the order of the selection, not of the plan, and every table event uses the
    // row's number in the plan. Selecting {4, 1} runs e and then b, and touches cells 4 and 1.
    Runs::selectedItems(host, plan, {4, 1});
    const QStringList actions = host.actions();
    QCOMPARE(actions.mid(0, 6), (QStringList{"log 开始测试", "table clear", "table empty 4",
                                             "table empty 1", "adb shell|fa start", "pause 1"}));
    QCOMPARE(actions.filter("highlight"), (QStringList{"table highlight 4", "table highlight 1"}));
    QCOMPARE(actions.filter("shell "), (QStringList{"shell e", "shell b"}));
    QCOMPARE(actions.mid(actions.size() - 3),
             (QStringList{"table clear", "log 选中项测试完毕，通过", "log 测试结束"}));
    // A selected run must not even look at the auto reset box, although it is on. This needs
    // events, since actions() removes the reads.
    QVERIFY(!host.events.contains("read autoreset"));
}

// The same precedence as for a full run, with other texts and without the reset: a failure first,
// then the hint about manual rows, then the pass.
void RunBodiesTest::selectedVerdicts_data() {
    QTest::addColumn<bool>("fails");
    QTest::addColumn<bool>("withManual");
    QTest::addColumn<bool>("popups");
    QTest::addColumn<QStringList>("ending");
    const QString passed = "选中项测试完毕，通过";
    const QString hint = "请点击“手动测试”按钮进行测试";
    const QString failed = "选中项测试完毕，存在失败项，不通过";
    QTest::newRow("pass, popups") << false << false << true
                                  << QStringList{"read popups", "log " + passed, "popup " + passed};
    QTest::newRow("pass, manual, popups")
        << false << true << true << QStringList{"read popups", "log " + hint, "popup " + hint};
    QTest::newRow("pass") << false << false << false << QStringList{"read popups", "log " + passed};
    QTest::newRow("pass, manual") << false << true << false
                                  << QStringList{"read popups", "log " + hint};
    QTest::newRow("fail, manual, popups")
        << true << true << true << QStringList{"red " + failed, "read popups", "popup " + failed};
    QTest::newRow("fail") << true << false << false << QStringList{"red " + failed, "read popups"};
}

void RunBodiesTest::selectedVerdicts() {
    QFETCH(bool, fails);
    QFETCH(bool, withManual);
    QFETCH(bool, popups);
    QFETCH(QStringList, ending);
    RecordingHost host;
    host.popups = popups;
    host.output["a"] = QStringList{fails ? "b'[NG]'" : "b'[OK]'"};
    const TestItemList plan = {item("按键测试", manual), item("A", autoMode, "a")};
    // The manual row comes after the automatic one here, the reverse of fullVerdicts, so the
    // verdict is tried with manual rows in both positions.
    Runs::selectedItems(host, plan, withManual ? QList<int>{1, 0} : QList<int>{1});
    const int last = host.events.lastIndexOf("table clear");
    QCOMPARE(host.events.mid(last + 1), ending + QStringList{"log 测试结束"});
}

// Three selections a manual run refuses: no row, more than one row, and a row whose mode is not
// manual. The first two end before the agent is started.
void RunBodiesTest::manualRefusals() {
    const TestItemList plan = {item("喇叭测试", autoMode), item("按键测试", manual)};

    RecordingHost none;
    Runs::manualTest(none, plan, {});
    QCOMPARE(none.actions(), (QStringList{"log 开始测试", "table clear", "popup 还没有选中测试项目",
                                          "log 还没有选中测试项目"}));

    RecordingHost two; // the notice first, then the box
    Runs::manualTest(two, plan, {0, 1});
    QCOMPARE(two.actions(),
             (QStringList{"log 开始测试", "table clear", "log 请选择单个项目手动测试",
                          "popup 请选择单个项目手动测试"}));

    RecordingHost automatic;
    Runs::manualTest(automatic, plan, {0});
    const QString refusal = "请选择测试类别是“手动测试“的项目进行测试";
    // The mode is checked late: the agent is running and the row highlighted by the time the
    // refusal is logged. The popup comes after the end notice, and the row gets no result and no
    // separator.
    QCOMPARE(automatic.actions(),
             (QStringList{"log 开始测试", "table clear", "table empty 0", "adb shell|fa start",
                          "pause 1", "log 开始测试 喇叭测试", "table highlight 0", "log " + refusal,
                          "log 测试结束", "popup " + refusal}));
}

// The expected event is the one directly before the command. Where no prompt is shown at that
// point, that is the row's highlight.
void RunBodiesTest::manualPrompts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("popups");
    QTest::addColumn<QString>("prompt"); // the event before the command starts
    // With popups, the digits prompt waits for the question after the command (digitsQuestion).
    QTest::newRow("digits, popups") << "数码管测试" << true << "table highlight 0";
    QTest::newRow("digits") << "数码管测试" << false
                            << "log PC命令已执行完毕，请验证音箱数码管状态是否正确";
    QTest::newRow("keys, popups") << "按键测试" << true
                                  << "popup 请在15秒内，手动按下音箱各按键测试";
    QTest::newRow("keys") << "按键测试" << false << "log 请在15秒内，手动按下音箱各按键测试";
    QTest::newRow("no prompt") << "灯光测试" << true << "table highlight 0";
}

void RunBodiesTest::manualPrompts() {
    QFETCH(QString, name);
    QFETCH(bool, popups);
    QFETCH(QString, prompt);
    RecordingHost host;
    host.popups = popups;
    // The failing line arrives in the second batch, after one that looks good, so the manual run
    // too has to judge all of its output.
    host.output["cmd"] = QStringList{"b'press [OK]'", "b'[NG] key 3'"};
    Runs::manualTest(host, {item(name, manual, "cmd")}, {0});
    const QStringList actions = host.actions();
    const int start = actions.indexOf("shell cmd");
    QCOMPARE(actions.at(start - 1), prompt);
    // The exact list also covers the digits rows: their command failed, so no question to the
    // operator appears between the confirm and the result.
    QCOMPARE(actions.mid(start),
             (QStringList{"shell cmd", "pane b'press [OK]'", "pane b'[NG] key 3'", "confirm",
                          "table set 0 失败", "pane " + sep, "log 测试结束"}));
}

// With popups the prompt and the question share one box, joined by a line break, after the command
// has run. Without them the prompt is logged beforehand and the question alone is asked
// afterwards. The operator is asked either way.
void RunBodiesTest::digitsQuestion_data() {
    QTest::addColumn<bool>("popups");
    QTest::addColumn<QStringList>("after"); // the events after the row is highlighted
    const QString prompt = "PC命令已执行完毕，请验证音箱数码管状态是否正确";
    const QString question = "数码管显示是否正确？";
    const QStringList end{"table set 0 通过", "pane " + sep, "log 测试结束"};
    QTest::newRow("popups") << true
                            << QStringList{"shell led", "confirm",
                                           "ask " + prompt + '\n' + question} +
                                   end;
    QTest::newRow("no popups") << false
                               << QStringList{"log " + prompt, "shell led", "confirm",
                                              "ask " + question} +
                                      end;
}

void RunBodiesTest::digitsQuestion() {
    QFETCH(bool, popups);
    QFETCH(QStringList, after);
    RecordingHost host;
    host.popups = popups;
    Runs::manualTest(host, {item("数码管测试", manual, "led")}, {0});
    // The host approves by default, which is why both rows end in a pass; the rejected answer is
    // tried in whatTheRecordIsTold.
    const QStringList actions = host.actions();
    QCOMPARE(actions.mid(actions.indexOf("table highlight 0") + 1), after);
}

void RunBodiesTest::manualMicrophoneAndShortRecord() {
    RecordingHost mic;
    Runs::manualTest(mic, {item("麦克风测试", manual, "mic")}, {0});
    // Starts after the five opening events: start notice, clear, empty, agent start and pause. In
    // contrast to a full run, the manual run goes on to "shell mic" after the push and the four
    // second wait, and sets a result.
    QCOMPARE(mic.actions().mid(5),
             (QStringList{"log 开始测试 麦克风测试", "table highlight 0", pushArgs,
                          "log 推送声音文件中", "pause 4", "shell mic", "confirm",
                          "table set 0 通过", "pane " + sep, "log 测试结束"}));

    // A record that cannot run ends the run after the agent start, before any highlight.
    RecordingHost broken;
    // This record has only a name and a mode.
    QVERIFY_EXCEPTION_THROWN(Runs::manualTest(broken, {TestItem({"X", manual})}, {0}), Failure);
    QCOMPARE(broken.actions(), (QStringList{"log 开始测试", "table clear", "table empty 0",
                                            "adb shell|fa start", "pause 1"}));
}

void RunBodiesTest::whatTheRecordIsTold() {
    // One row for each way through a run: a plain automatic test, a manual row that needs the
    // sound file, an automatic test that can be made to fail, a mode the run does not know, and a
    // test after the failures to show that the run continues.
    const TestItemList plan = {item("A", autoMode, "a"), item("麦克风测试", manual, "mic"),
                               item("B", autoMode, "b"), item("C", QStringLiteral("x"), "c"),
                               item("D", autoMode, "d")};

    // Each test as it starts and ends, the first failing line, a manual row left, then the verdict.
    RecordingHost full;
    full.output["b"] = QStringList{"b'ok'", "b'x [NG]'", "b'y [NG]'"};
    Runs::fullPlan(full, plan, 5);
    // Row 2 prints two failing lines and the record keeps the first, b'x [NG]'. Row 1 ends as
    // "left", which by itself is no failure; rows 2 and 3 make the verdict fail.
    QCOMPARE(full.record, (QStringList{"start 0", "end 0 passed", "start 1", "end 1 left",
                                       "start 2", "end 2 failed ng-line at b'x [NG]'", "start 3",
                                       "end 3 failed unknown-mode", "start 4", "end 4 passed",
                                       "verdict failed"}));

    // The speaker gone after B: what follows is never started.
    RecordingHost gone;
    gone.goneAfter << "b";
    Runs::selectedItems(gone, plan, {2, 0});
    QCOMPARE(gone.record, (QStringList{"start 2", "end 2 failed gone", "verdict failed"}));

    // Only manual rows pass: the manual tests are still to do.
    RecordingHost pending;
    Runs::selectedItems(pending, plan, {0, 1});
    QCOMPARE(pending.record.last(), QStringLiteral("verdict manual"));

    // The agent does not start: no test starts, and the run fails.
    RecordingHost noAgent;
    noAgent.results["shell|fa start"] = ended(AdbResult::TimedOut);
    Runs::fullPlan(noAgent, plan, 5);
    // No row is mentioned at all, in contrast to the manual run in agentThatDoesNotStart, which
    // ends its row with "no-agent".
    QCOMPARE(noAgent.record, QStringList{"verdict failed"});

    // A manual test: its row and the verdict; the sound file not pushed fails it.
    RecordingHost manualRun;
    Runs::manualTest(manualRun, {item("按键测试", manual, "keys")}, {0});
    QCOMPARE(manualRun.record, (QStringList{"start 0", "end 0 passed", "verdict passed"}));
    RecordingHost noSound;
    noSound.soundFilePresent = false;
    Runs::manualTest(noSound, plan, {1});
    // The test counts as started before the sound file is looked for, so the record holds a start
    // and an end even though its command was never run.
    QCOMPARE(noSound.record,
             (QStringList{"start 1", "end 1 failed push-failed", "verdict failed"}));

    // The digits are judged by the operator once their command has passed; a failed command is
    // not asked about.
    RecordingHost digits;
    digits.approves = false;
    Runs::manualTest(digits, {item("数码管测试", manual, "led")}, {0});
    // The command printed nothing and passed, so the operator was asked. The refusal is kept
    // twice: as the reason "rejected" and as the judgement itself.
    QCOMPARE(digits.record,
             (QStringList{"start 0", "end 0 failed rejected judged wrong", "verdict failed"}));
    QVERIFY(digits.events.join('\n').contains("数码管显示是否正确？"));
    RecordingHost digitsFailed;
    digitsFailed.output["led"] = QStringList{"b'seg [NG]'"};
    Runs::manualTest(digitsFailed, {item("数码管测试", manual, "led")}, {0});
    QCOMPARE(digitsFailed.record,
             (QStringList{"start 0", "end 0 failed ng-line at b'seg [NG]'", "verdict failed"}));
    QVERIFY(!digitsFailed.events.join('\n').contains("ask "));

    // Runs that test nothing tell the record nothing.
    for (const QList<int>& rows : {QList<int>{}, QList<int>{0, 1}, QList<int>{0}}) {
        RecordingHost refused;
        Runs::manualTest(refused, plan, rows);
        QCOMPARE(refused.record, QStringList());
    }
    RecordingHost empty;
    // The plan has five records but the row count is 0, and the count decides: the run has nothing
    // to test.
    Runs::fullPlan(empty, plan, 0);
    QCOMPARE(empty.record, QStringList());
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(RunBodiesTest)
#include "tst_runbodies.moc"
