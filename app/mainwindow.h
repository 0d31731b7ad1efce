#pragma once

#include "app/colors.h"
#include "device/adbresult.h"
#include "plan/planedits.h"
#include "plan/testitem.h"
#include "runs/receivedlines.h"
#include "runs/runhost.h"
#include "runs/runners.h"
#include "ui_mainwindow.h"

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QMainWindow>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>

class DevicePoller;

// The station's one window. Its operations are thin glue between the widgets of the form and
// the units that do the work: the config file and the plan edits (plan/), adb (device/) and the
// runs (runs/).
class MainWindow : public QMainWindow, public Ui_MainWindow, public RunnerWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The information box "提示"; returns when the operator has closed it.
    void ShowPopup(const QString& popupMsg);
    // The two guards of the actions: each tells the operator why it refuses.
    bool DeviceCheck();
    bool BusyCheck();

    // Message panes.
    QString TimeStamp() const;
    void UpdateLog(const QString& data, Notice kind = Notice::Plain);
    void UpdateReceivedData(const QString& data);
    // A run's output lines: the pane ends as if each had come through UpdateReceivedData, but
    // only the lines it still holds at the end are built, and it scrolls once.
    void UpdateReceivedLines(const ReceivedLinesPtr& lines);
    void ClearReceivedDataWin();
    void PrunePanes();

    // Test catalogue and plan.
    void LoadConfig();
    void SaveUiToConfig();
    void AddSelectedItem();
    void RemoveItem();
    void MoveItemUp();
    void MoveItemDown();
    void SwapDeviceTestListRow(int fromRowNum, int toRowNum);
    // How long a save waits for config.ini's lock before it fails; tests shorten it.
    int m_configLockTimeoutMs = 2000;

    // Device link. ExecuteAdbCmd is safe on any thread: it touches no widget. A negative
    // timeout waits for adb's end however long it takes; the output is kept up to a sane size.
    AdbResult ExecuteAdbCmd(const QStringList& arguments, int timeoutMs = -1);
    void TimerOperation();
    void UpdateAdbDevices();
    void ResetDevice();

    // Test runs.
    void TestAllItem();
    void TestSelected();
    void ManualTest();
    void ApplyTableChange(const TableChange& change);
    // A run has ended and everything it sent has been served: the busy flag is cleared.
    void RunEnded();
    // A runner's notifications, connected to the panes, the table and the busy flag; the launch
    // connects them before the runner starts.
    void ConnectRunner(RunnerThread& runner);

    // What a runner reads of the window, on the runner's thread.
    bool PopupNoticeChecked() const override;
    bool AutoResetChecked() const override;
    int CommandTimeoutMs() const override;
    int ConfirmTimeoutMs() const override;
    const std::atomic_bool* ClosingFlag() const override;
    // A run's pause; it ends early, with a failure, when the window closes.
    void PauseRunner(int seconds) override;
    QString AdbPath() const override;
    QString ProgramFolder() const override;

    // Shared state.
    QTimer m_timer;
    int m_adbDeviceCount = 0;
    // The state of the one listed speaker at the last poll ("device" when it can be tested).
    QString m_adbDeviceState;
    std::atomic_bool m_inTestProgress{false};
    TestItemList m_testItemList;
    TestItemList m_targetTestItemList;
    std::unique_ptr<TestAllThread> testAllThread;
    std::unique_ptr<StartTestThread> startTestThread;
    std::unique_ptr<ManualTestThread> manualTestThread;

    // The check boxes as runners read them, kept up to date on the GUI thread.
    std::atomic_bool m_popupNoticeChecked{true};
    std::atomic_bool m_autoResetChecked{false};
    // Set when the window closes: a run's command is killed and its pauses end.
    std::atomic_bool m_closing{false};

    // Bounds on the waits for adb on the GUI thread, and the length of a run's second. Tests
    // shorten them; the station keeps these.
    int m_pollTimeoutMs = 6000;
    int m_resetTimeoutMs = 15000;
    // A run's commands whose output nobody reads (fa start, the push, fa stop), and the check
    // after each test that the speaker is still there.
    int m_commandTimeoutMs = 60000;
    int m_confirmTimeoutMs = 10000;
    std::atomic_int m_pauseSecondMs{1000};

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void InitUi();
    void InitUISlots();
    void OnPolled(const AdbResult& poll);
    bool ReadyCheck();
    void AppendTableRow(const TestItem& item);
    void MoveCurrentRow(PlanEdits::Direction direction);
    void SelectOnlyRow(int row);
    void SetResultCell(int row, const QString& text, const QColor& background);
    QList<int> SelectedPlanRows() const;
    QString ConfigPath() const;
    bool PlanEditCheck();
    template <class Runner, class Input>
    void Launch(const char* operation, std::unique_ptr<Runner>& member, const Input& input);
    void StopRuns();

    DevicePoller* m_poller = nullptr;
    // The diagnostic of the failing polls: written when polls start failing, not every second.
    QString m_pollFailure;
    // The factory reset's "fa stop", on a thread of its own so that the window never waits.
    std::unique_ptr<QThread> m_resetThread;
    // Whether config.ini may be rewritten: it was absent or UTF-8 text when loaded.
    bool m_configMayBeWritten = true;
};

// What the entry point does with the constructed window: it becomes the station's window,
// fixed at its size, and is shown.
void presentMainWindow(MainWindow& window);
