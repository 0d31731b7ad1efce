#pragma once

#include "plan/testitem.h"
#include "runs/receivedlines.h"
#include "runs/runhost.h"

#include <QList>
#include <QString>
#include <QThread>
#include <atomic>

// What a runner reads of the station's window, on the runner's own thread: the check boxes as they
// stand, the bounds of its adb commands, the closing flag that cuts its commands and pauses short,
// and where adb and the station folder are. The window provides it; a runner never touches a
// widget.
class RunnerWindow {
public:
    virtual ~RunnerWindow() = default;

    virtual bool PopupNoticeChecked() const = 0;
    virtual bool AutoResetChecked() const = 0;
    // The bounds of a run's commands whose output nobody reads, and of the check after each test
    // that the speaker is still there; a runner takes them once, when it is made.
    virtual int CommandTimeoutMs() const = 0;
    virtual int ConfirmTimeoutMs() const = 0;
    // Set when the window closes.
    virtual const std::atomic_bool* ClosingFlag() const = 0;
    // A run's pause; it ends early, with a failure, when the window closes.
    virtual void PauseRunner(int seconds) = 0;
    virtual QString AdbPath() const = 0;
    virtual QString ProgramFolder() const = 0;
};

// A run on its own thread. It reaches the window only through its notifications, which the window
// connects, queued to the GUI thread, before the thread starts, and serves in the order sent;
// table changes travel the same queue, so they keep their place among the notices and output
// lines. Output lines travel in groups (see ReceivedLines), so that a flooding command costs one
// notification per visit of the window, not one per line. Its inputs are a snapshot of the plan
// taken when the run is launched.
class RunnerThread : public QThread, public RunHost {
    Q_OBJECT
public:
    RunnerThread(RunnerWindow* window, TestItemList plan);

signals:
    void updateReceivedDataWinTrigger(const ReceivedLinesPtr& lines);
    void updateLogWinTrigger(const QString& text, Notice kind);
    void showPopupTrigger(const QString& text);
    void tableChangeTrigger(const TableChange& change);
    // The run's last notification: the window clears the busy flag when it has served every
    // notification before it, so that no plan edit can slip in before the run's last table
    // change has landed.
    void runEndedTrigger();

public: // RunHost, called on the runner's thread
    void UpdateReceivedData(const QString& line) override;
    void UpdateLog(const QString& text, Notice kind = Notice::Plain) override;
    void ShowPopup(const QString& text) override;
    void ChangeTable(const TableChange& change) override;
    bool IsPopupNoticeChecked() override;
    bool IsAutoResetChecked() override;
    AdbResult ExecuteAdbCmd(const QStringList& arguments) override;
    bool ConfirmDevice() override;
    AdbResult StreamShellCmd(const QString& command, int timeLimitSeconds,
                             const std::function<void(const QString&, bool)>& onLine) override;
    void Pause(int seconds) override;
    QString ProgramFolder() override;
    bool FileExists(const QString& path) override;

protected:
    // Runs a body under the catch-all; the busy flag is cleared at every end of the run.
    template <class Body> void runBody(const char* name, Body&& body);

    RunnerWindow* m_window;
    const TestItemList m_plan;

private:
    // A command the station closes on ends the run: no verdict is given on a half-run unit.
    AdbResult unlessClosing(const AdbResult& result);

    // Anything sent after this point goes after the lines sent so far.
    void closeLines();

    // The group the next output line joins, while the window has not taken it.
    ReceivedLinesPtr m_openLines;
    // The bounds of the run's short adb commands, as the window had them at the launch.
    const int m_commandTimeoutMs;
    const int m_confirmTimeoutMs;
};

// "测试所有": every row of the plan.
class TestAllThread : public RunnerThread {
    Q_OBJECT
public:
    TestAllThread(RunnerWindow* window, TestItemList plan, int rowCount);

protected:
    void run() override;

private:
    const int m_rowCount;
};

// "测试选中": the selected rows, in the order in which they were selected.
class StartTestThread : public RunnerThread {
    Q_OBJECT
public:
    StartTestThread(RunnerWindow* window, TestItemList plan, QList<int> selectedRows);

protected:
    void run() override;

private:
    const QList<int> m_selectedRows;
};

// "手动测试": one selected manual test.
class ManualTestThread : public RunnerThread {
    Q_OBJECT
public:
    ManualTestThread(RunnerWindow* window, TestItemList plan, QList<int> selectedRows);

protected:
    void run() override;

private:
    const QList<int> m_selectedRows;
};
