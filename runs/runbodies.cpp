#include "runs/runbodies.h"

#include "base/catchall.h"
#include "base/platform.h"
#include "device/escape.h"

namespace Runs {

namespace {

const QString microphoneTest = QStringLiteral("麦克风测试");
// The test whose result the operator judges by looking at the speaker.
const QString digitsTest = QStringLiteral("数码管测试");

using Records::FailReason;

enum class Outcome {
    Passed,
    Failed,
    SkippedManual,
    Disconnected, // the speaker is gone: no further test can run on it
};

// A notice that opens its box first, then goes to the log.
void popupThenLog(RunHost& host, const QString& text) {
    if (host.IsPopupNoticeChecked())
        host.ShowPopup(text);
    host.UpdateLog(text);
}

// A notice that goes to the log, then opens its box.
void logThenPopup(RunHost& host, const QString& text, Notice kind = Notice::Plain) {
    host.UpdateLog(text, kind);
    if (host.IsPopupNoticeChecked())
        host.ShowPopup(text);
}

void change(RunHost& host, TableChange::Kind kind, int row = -1, bool passed = false) {
    TableChange c;
    c.kind = kind;
    c.row = row;
    c.passed = passed;
    host.ChangeTable(c);
}

const TestItem& recordOf(const TestItemList& plan, int row) {
    if (row < 0 || row >= plan.size())
        throw Failure(QStringLiteral("row %1 has no plan record").arg(row));
    const TestItem& item = plan.at(row);
    if (!item.isComplete())
        throw Failure(QStringLiteral("the plan record of row %1 (%2) holds %3 texts; a test needs "
                                     "name, mode, command and judge method")
                          .arg(row)
                          .arg(item.texts().join(QStringLiteral(", ")))
                          .arg(item.texts().size()));
    return item;
}

// The agent on the speaker is started before the first test of every run. A speaker whose
// agent did not start, within the bound or at all (adb failed, or the unit is gone), cannot be
// tested: a command that prints an error without "[NG]" would pass. The run fails.
bool startAgent(RunHost& host) {
    const AdbResult result =
        host.ExecuteAdbCmd({QStringLiteral("shell"), QStringLiteral("fa start")});
    if (result.outcome == AdbResult::TimedOut) {
        host.UpdateLog(QStringLiteral("音箱测试程序启动超时"), Notice::Failure);
        return false;
    }
    if (!result.succeeded()) {
        host.UpdateLog(QStringLiteral("音箱测试程序启动失败：%1").arg(result.reason()),
                       Notice::Failure);
        return false;
    }
    host.Pause(1);
    return true;
}

// The microphone test records against this file: without it on the speaker, the test would run
// against whatever an earlier unit left there.
bool pushSoundFile(RunHost& host) {
    const QString soundFile = Platform::soundFile(host.ProgramFolder());
    if (host.FileExists(soundFile) &&
        host.ExecuteAdbCmd({QStringLiteral("push"), soundFile, QStringLiteral("/userdata/")})
            .succeeded()) {
        host.UpdateLog(QStringLiteral("推送声音文件中"));
        host.Pause(4);
        return true;
    }
    host.UpdateLog(QStringLiteral("推送声音文件失败"), Notice::Failure);
    return false;
}

// How a test ended: whether it passed, and if not, why and on which line.
struct Ending {
    bool passed = true;
    FailReason reason = FailReason::None;
    QString failingLine;
    Records::Judgement judgement = Records::Judgement::NotAsked;

    void fail(FailReason why) {
        passed = false;
        reason = why;
    }
};

// Runs the command and shows its output. It fails on any line that holds "[NG]", and when adb
// did not run it to its end on the speaker: an empty output says nothing about the speaker.
// The first line that failed it is kept.
Ending runCommand(RunHost& host, const TestItem& item) {
    Ending ending;
    QString& failingLine = ending.failingLine;
    bool passed = true;
    const AdbResult result =
        host.StreamShellCmd(item.command(), item.timeLimitSeconds(), [&](const ShownLines& lines) {
            host.UpdateReceivedLines(lines);
            const int failing = passed ? lines.firstFailing() : -1;
            if (failing >= 0) {
                passed = false;
                failingLine = lines.shown(failing);
            }
        });
    if (result.outcome == AdbResult::TimedOut) {
        host.UpdateLog(QStringLiteral("测试超时"), Notice::Failure);
        ending.fail(FailReason::Timeout);
    } else if (!result.succeeded()) {
        host.UpdateLog(QStringLiteral("设备连接异常：%1").arg(result.reason()), Notice::Failure);
        ending.fail(FailReason::AdbError);
    } else if (!passed) {
        ending.fail(FailReason::NgLine);
    }
    return ending;
}

void finishItem(RunHost& host, int row, const Ending& ending) {
    change(host, TableChange::SetResult, row, ending.passed);
    host.TestFinished(row,
                      ending.passed ? Records::TestOutcome::Passed : Records::TestOutcome::Failed,
                      ending.failingLine, ending.reason, ending.judgement);
    host.UpdateReceivedData(separatorLine());
}

void failItem(RunHost& host, int row, FailReason reason) {
    Ending ending;
    ending.fail(reason);
    finishItem(host, row, ending);
}

// A test's command, then the check that the unit the run is pinned to is still there on the same
// connection: a speaker that went away while the command ran ends it with status 0 and its output
// cut, and one that came back, or another unit in its place, is a new connection. A test that the
// operator judges by what the speaker shows is asked about once its command has passed, in one
// box: the `lead` given (the manual run's prompt), then the question.
Outcome runAndConfirm(RunHost& host, int row, const TestItem& item, const QString& lead = {}) {
    Ending ending = runCommand(host, item);
    const bool connected = host.ConfirmDevice();
    if (!connected) {
        host.UpdateLog(QStringLiteral("设备连接中断"), Notice::Failure);
        ending.fail(FailReason::Disconnected);
    } else if (ending.passed && item.name() == digitsTest) {
        const QString question = QStringLiteral("数码管显示是否正确？");
        const bool approved =
            host.AskOperator(lead.isEmpty() ? question : lead + QLatin1Char('\n') + question);
        ending.judgement = approved ? Records::Judgement::Ok : Records::Judgement::Rejected;
        if (!approved)
            ending.fail(FailReason::OperatorRejected);
    }
    finishItem(host, row, ending);
    if (!connected)
        return Outcome::Disconnected;
    return ending.passed ? Outcome::Passed : Outcome::Failed;
}

// One row of an automatic run. A manual row is left for the manual run. A row whose mode is
// neither automatic nor manual runs nothing and fails: a unit is never passed on a test that
// did not run.
Outcome executeItem(RunHost& host, const TestItemList& plan, int row) {
    const TestItem& item = recordOf(plan, row);
    host.UpdateLog(QStringLiteral("开始测试 %1").arg(item.name()));
    change(host, TableChange::HighlightRow, row);
    host.TestStarted(row);
    if (item.name() == microphoneTest && !pushSoundFile(host)) {
        failItem(host, row, FailReason::PushFailed);
        return Outcome::Failed;
    }
    if (item.mode() == manualMode()) {
        host.TestFinished(row, Records::TestOutcome::LeftForManual, QString());
        return Outcome::SkippedManual;
    }
    if (item.mode() != automaticMode()) {
        failItem(host, row, FailReason::UnknownMode);
        return Outcome::Failed;
    }
    return runAndConfirm(host, row, item);
}

struct Tally {
    bool finalTestResult = true;
    bool needManualTest = false;
};

// The rows in turn, after the agent start; a run whose agent did not start, or whose speaker
// went away, goes straight on to its verdict, a failure.
Tally executeRows(RunHost& host, const TestItemList& plan, const QList<int>& rows) {
    Tally tally;
    if (!startAgent(host)) {
        tally.finalTestResult = false;
        return tally;
    }
    for (int row : rows) {
        switch (executeItem(host, plan, row)) {
        case Outcome::Disconnected:
            tally.finalTestResult = false;
            return tally;
        case Outcome::Failed:
            tally.finalTestResult = false;
            break;
        case Outcome::SkippedManual:
            tally.needManualTest = true;
            break;
        case Outcome::Passed:
            break;
        }
    }
    return tally;
}

Records::Verdict verdictOf(const Tally& tally) {
    if (!tally.finalTestResult)
        return Records::Verdict::Failed;
    return tally.needManualTest ? Records::Verdict::ManualPending : Records::Verdict::Passed;
}

QString promptFor(const QString& name) {
    if (name == digitsTest)
        return QStringLiteral("PC命令已执行完毕，请验证音箱数码管状态是否正确");
    if (name == QStringLiteral("按键测试"))
        return QStringLiteral("请在15秒内，手动按下音箱各按键测试");
    return {};
}

} // namespace

QString separatorLine() {
    return QString(39, QLatin1Char('+'));
}

void fullPlan(RunHost& host, const TestItemList& plan, int rowCount) {
    host.UpdateLog(QStringLiteral("开始测试"));
    change(host, TableChange::ClearSelection);
    if (rowCount == 0) {
        popupThenLog(host, QStringLiteral("还没有测试项目"));
        return;
    }
    QList<int> rows;
    for (int row = 0; row < rowCount; ++row) {
        change(host, TableChange::EmptyResult, row);
        rows.append(row);
    }
    const Tally tally = executeRows(host, plan, rows);
    change(host, TableChange::ClearSelection);
    host.RunVerdict(verdictOf(tally));

    if (!tally.finalTestResult) {
        logThenPopup(host, QStringLiteral("全部测试完毕，存在失败项，不通过"), Notice::Failure);
    } else {
        const bool popup = host.IsPopupNoticeChecked();
        QString verdict;
        Notice kind = Notice::Plain;
        if (tally.needManualTest) {
            verdict = QStringLiteral("自动测试项测试完毕，请选择需要手动测试的项目，点击“手动测试”"
                                     "按钮进行测试");
        } else if (!host.IsAutoResetChecked()) {
            verdict = QStringLiteral("全部测试完毕，通过");
        } else if (host.ExecuteAdbCmd({QStringLiteral("shell"), QStringLiteral("fa stop")})
                       .succeeded()) {
            verdict = QStringLiteral("全部测试完毕，通过，音箱自动恢复出厂设置，请确认");
        } else {
            // Every test passed, so the unit passed; but it is not in its factory state.
            verdict =
                QStringLiteral("全部测试完毕，通过，但音箱恢复出厂设置失败，请重新恢复出厂设置");
            kind = Notice::Failure;
        }
        host.UpdateLog(verdict, kind);
        if (popup)
            host.ShowPopup(verdict);
    }
    host.UpdateLog(QStringLiteral("测试结束"));
}

void selectedItems(RunHost& host, const TestItemList& plan, const QList<int>& selectedRows) {
    host.UpdateLog(QStringLiteral("开始测试"));
    change(host, TableChange::ClearSelection);
    if (selectedRows.isEmpty()) {
        popupThenLog(host, QStringLiteral("还没有选中测试项目"));
        return;
    }
    for (int row : selectedRows)
        change(host, TableChange::EmptyResult, row);
    const Tally tally = executeRows(host, plan, selectedRows);
    change(host, TableChange::ClearSelection);
    host.RunVerdict(verdictOf(tally));

    if (!tally.finalTestResult) {
        logThenPopup(host, QStringLiteral("选中项测试完毕，存在失败项，不通过"), Notice::Failure);
    } else {
        const bool popup = host.IsPopupNoticeChecked();
        const QString verdict = tally.needManualTest
                                    ? QStringLiteral("请点击“手动测试”按钮进行测试")
                                    : QStringLiteral("选中项测试完毕，通过");
        host.UpdateLog(verdict);
        if (popup)
            host.ShowPopup(verdict);
    }
    host.UpdateLog(QStringLiteral("测试结束"));
}

void manualTest(RunHost& host, const TestItemList& plan, const QList<int>& selectedRows) {
    host.UpdateLog(QStringLiteral("开始测试"));
    change(host, TableChange::ClearSelection);
    if (selectedRows.isEmpty()) {
        popupThenLog(host, QStringLiteral("还没有选中测试项目"));
        return;
    }
    if (selectedRows.size() > 1) {
        logThenPopup(host, QStringLiteral("请选择单个项目手动测试"));
        return;
    }
    const int row = selectedRows.first();
    change(host, TableChange::EmptyResult, row);
    if (!startAgent(host)) {
        failItem(host, row, FailReason::AgentFailed);
        host.RunVerdict(Records::Verdict::Failed);
        host.UpdateLog(QStringLiteral("测试结束"));
        return;
    }

    const TestItem& item = recordOf(plan, row);
    host.UpdateLog(QStringLiteral("开始测试 %1").arg(item.name()));
    change(host, TableChange::HighlightRow, row);
    if (item.mode() != manualMode()) {
        const QString refusal = QStringLiteral("请选择测试类别是“手动测试“的项目进行测试");
        host.UpdateLog(refusal);
        host.UpdateLog(QStringLiteral("测试结束"));
        if (host.IsPopupNoticeChecked())
            host.ShowPopup(refusal);
        return;
    }
    host.TestStarted(row);
    if (item.name() == microphoneTest && !pushSoundFile(host)) {
        failItem(host, row, FailReason::PushFailed);
        host.RunVerdict(Records::Verdict::Failed);
        host.UpdateLog(QStringLiteral("测试结束"));
        return;
    }
    // With boxes on, the digits prompt, which asks the operator to look at the speaker once the
    // command has run, opens the box of the question that follows it: one box, one answer. The
    // key prompt's box opens as the command starts, and the run does not wait for it.
    const QString prompt = promptFor(item.name());
    QString lead;
    if (!prompt.isEmpty()) {
        if (!host.IsPopupNoticeChecked())
            host.UpdateLog(prompt);
        else if (item.name() == digitsTest)
            lead = prompt;
        else
            host.ShowPopup(prompt);
    }
    host.RunVerdict(runAndConfirm(host, row, item, lead) == Outcome::Passed
                        ? Records::Verdict::Passed
                        : Records::Verdict::Failed);
    host.UpdateLog(QStringLiteral("测试结束"));
}

void factoryReset(RunHost& host) {
    const AdbResult reset =
        host.ExecuteAdbCmd({QStringLiteral("shell"), QStringLiteral("fa stop")});
    if (reset.succeeded())
        host.UpdateLog(QStringLiteral("音箱恢复出厂设置"));
    else
        host.UpdateLog(QStringLiteral("音箱恢复出厂设置失败：%1").arg(reset.reason()),
                       Notice::Failure);
}

} // namespace Runs
