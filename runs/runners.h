#pragma once

#include "plan/testitem.h"
#include "runs/receivedlines.h"
#include "runs/runcontext.h"
#include "runs/runhost.h"
#include "runs/runrecorder.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// A question a run asks the operator through the window. The run waits for the answer; the
// window gives it once, from the GUI thread.
class OperatorQuestion {
public:
    explicit OperatorQuestion(QString text) : m_text(std::move(text)) {}

    QString text() const { return m_text; }
    void answer(bool approved);
    // The answer, once given; nothing if `cancel` was set first (the station is closing).
    std::optional<bool> wait(const std::atomic_bool& cancel);

private:
    const QString m_text;
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::optional<bool> m_answer;
};
using OperatorQuestionPtr = std::shared_ptr<OperatorQuestion>;
Q_DECLARE_METATYPE(OperatorQuestionPtr)
Q_DECLARE_METATYPE(Records::Verdict)

namespace Runs {

// What each run record says of the station's software: the tool's version and the build's commit
// ("unknown" when not built from a git work tree).
QString toolVersion();
QString toolCommit();
// The plan, every row's name, mode, command and judge method in table order, as one hash, as a
// run's record gives the plan it used: two stations running different plans under one name show
// up.
QString planSha256(const TestItemList& plan);

} // namespace Runs

// A run on its own thread: a body (runs/runbodies.h) run against the station. It reaches the
// window only through its notifications, which the window connects, queued to the GUI thread,
// before the thread starts, and serves in the order sent; table changes travel the same queue, so
// they keep their place among the notices and output lines. Output lines travel in groups (see
// ReceivedLines), so that a flooding command costs one notification per visit of the window, not
// one per line. What it reads of the station comes from its context; the body's inputs are a
// snapshot of the plan taken when the run is launched.
class RunnerThread : public QThread, public RunHost {
    Q_OBJECT
public:
    using Body = std::function<void(RunHost& host)>;

    // `name` names the run in its diagnostics; `commandTimeoutMs` bounds the commands whose output
    // nobody reads; the recorder, if any, keeps the run's record. The runner belongs to `parent`
    // (the window), on the GUI thread.
    RunnerThread(RunContext& context, const char* name, Body body, int commandTimeoutMs,
                 std::unique_ptr<RunRecorder> recorder, QObject* parent = nullptr);
    ~RunnerThread() override;

signals:
    void updateReceivedDataWinTrigger(const ReceivedLinesPtr& lines);
    void updateLogWinTrigger(const QString& text, Notice kind);
    void showPopupTrigger(const QString& text);
    void tableChangeTrigger(const TableChange& change);
    // The run waits for the window to answer this.
    void askOperatorTrigger(const OperatorQuestionPtr& question);
    // The test of the plan's `row` starts.
    void testStartedTrigger(int row);
    // The run left a record, now final with this verdict; sent just before runEndedTrigger.
    void runRecordedTrigger(Records::Verdict verdict, const QDateTime& end);
    // The run's last notification. Served on the GUI thread after every notification before it,
    // it clears the context's busy flag, so that no plan edit can slip in before the run's last
    // table change has landed.
    void runEndedTrigger();

public: // RunHost, called on the runner's thread
    void UpdateReceivedData(const QString& line) override;
    void UpdateReceivedLines(const ShownLines& lines) override;
    void UpdateLog(const QString& text, Notice kind = Notice::Plain) override;
    void ShowPopup(const QString& text) override;
    void ChangeTable(const TableChange& change) override;
    bool IsPopupNoticeChecked() override;
    bool IsAutoResetChecked() override;
    AdbResult ExecuteAdbCmd(const QStringList& arguments) override;
    bool ConfirmDevice() override;
    AdbResult StreamShellCmd(const QString& command, int timeLimitSeconds,
                             const std::function<void(const ShownLines&)>& onLines) override;
    void Pause(int seconds) override;
    QString ProgramFolder() override;
    bool FileExists(const QString& path) override;
    void TestStarted(int row) override;
    void TestFinished(int row, Records::TestOutcome outcome, const QString& failingLine,
                      Records::FailReason reason, Records::Judgement judgement) override;
    bool AskOperator(const QString& question) override;
    void RunVerdict(Records::Verdict verdict) override;

protected:
    void run() override;

private:
    // A command the station closes on ends the run: no verdict is given on a half-run unit.
    AdbResult unlessClosing(const AdbResult& result);

    // Anything sent after this point goes after the lines sent so far.
    void closeLines();

    RunContext& m_context;
    const char* const m_name;
    const Body m_body;
    // Taken from the context at the launch.
    const QString m_adbPath;
    const QString m_programFolder;
    // Every adb call of the run goes to this unit.
    const UnitAddress m_unit;
    const int m_commandTimeoutMs;
    const int m_confirmTimeoutMs;

    const std::unique_ptr<RunRecorder> m_recorder;

    // The group the next output line joins, while the window has not taken it.
    ReceivedLinesPtr m_openLines;
};

// "测试所有": every row of the plan.
class TestAllThread : public RunnerThread {
    Q_OBJECT
public:
    TestAllThread(RunContext& context, TestItemList plan, int rowCount, QObject* parent = nullptr);
};

// "测试选中": the selected rows, in the order in which they were selected.
class StartTestThread : public RunnerThread {
    Q_OBJECT
public:
    StartTestThread(RunContext& context, TestItemList plan, QList<int> selectedRows,
                    QObject* parent = nullptr);
};

// "手动测试": one selected manual test.
class ManualTestThread : public RunnerThread {
    Q_OBJECT
public:
    ManualTestThread(RunContext& context, TestItemList plan, QList<int> selectedRows,
                     QObject* parent = nullptr);
};

// "恢复出厂设置": the speaker's factory reset, so that the window never waits for it.
class FactoryResetThread : public RunnerThread {
    Q_OBJECT
public:
    explicit FactoryResetThread(RunContext& context, QObject* parent = nullptr);
};
