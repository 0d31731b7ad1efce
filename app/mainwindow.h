#pragma once

#include "app/colors.h"
#include "device/adbresult.h"
#include "plan/planedits.h"
#include "plan/testitem.h"
#include "records/stationstatus.h"
#include "runs/receivedlines.h"
#include "runs/runcontext.h"
#include "runs/runhost.h"
#include "runs/runners.h"
#include "ui_mainwindow.h"

#include <QColor>
#include <QList>
#include <QMainWindow>
#include <QStringList>
#include <QTimer>
#include <memory>

class DevicePoller;
class RecordForwarder;

// The station's one window. Its operations are thin glue between the widgets of the form and
// the units that do the work: the config file and the plan edits (plan/), adb (device/) and the
// runs (runs/). Its widgets are reached by their names in the form.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // How long the window's own waits may last; tests shorten them.
    struct Waits {
        // One device poll.
        int pollTimeoutMs = 6000;
        // config.ini's lock, before a save fails.
        int configLockTimeoutMs = 2000;
    };

    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // What runs read and share of the station; tests set it up before a launch.
    RunContext& runContext() { return m_runContext; }
    Waits& waits() { return m_waits; }

    // What the window shows of the station, as its tests read it.
    int AdbDeviceCount() const { return m_adbDeviceCount; }
    const TestItemList& Catalogue() const { return m_testItemList; }
    const TestItemList& Plan() const { return m_targetTestItemList; }

    // The two guards of the actions: each tells the operator why it refuses.
    bool DeviceCheck();
    bool BusyCheck();

    // Message panes.
    void UpdateLog(const QString& data, Notice kind = Notice::Plain);
    void UpdateReceivedData(const QString& data);
    // A run's output lines: the pane ends as if each had come through UpdateReceivedData, but
    // only the lines it still holds at the end are built, and it scrolls once.
    void UpdateReceivedLines(const ReceivedLinesPtr& lines);
    void ClearReceivedDataWin();

    // Rows of the plan trade places, in the table and in the plan alike.
    void SwapDeviceTestListRow(int fromRowNum, int toRowNum);

    // Device link. ExecuteAdbCmd is safe on any thread: it touches no widget. A negative
    // timeout waits for adb's end however long it takes; the output is kept up to a sane size.
    AdbResult ExecuteAdbCmd(const QStringList& arguments, int timeoutMs = -1);
    void UpdateAdbDevices();

    // Test runs: a change a run asks of the table, and a runner's notifications connected to the
    // panes and the table (the launch connects them before the runner starts).
    void ApplyTableChange(const TableChange& change);
    void ConnectRunner(RunnerThread& runner);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void InitUi();
    void InitUISlots();

    // The information box "提示", open over the window until the operator closes it; returns at
    // once.
    void ShowPopup(const QString& popupMsg);
    // A run's question to the operator: the box with "正常" and "异常", answered to the run when
    // it is closed; returns at once.
    void AskOperator(const OperatorQuestionPtr& question);
    bool ReadyCheck();
    bool PlanEditCheck();

    QString TimeStamp() const;
    void PrunePanes();

    void LoadConfig();
    void SaveUiToConfig();
    void AddSelectedItem();
    void RemoveItem();
    void MoveItemUp();
    void MoveItemDown();
    void MoveCurrentRow(PlanEdits::Direction direction);
    void AppendTableRow(const TestItem& item);
    void SelectOnlyRow(int row);
    void SetResultCell(int row, const QString& text, const QColor& background);
    QList<int> SelectedPlanRows() const;
    QString ConfigPath() const;

    void TimerOperation();
    void OnPolled(const AdbResult& poll);
    void ResetDevice();

    void TestAllItem();
    void TestSelected();
    // The guards of a run, then the panes pruned for its output.
    bool RunCheck();
    void ManualTest();
    template <class Runner, class... Inputs>
    void Launch(const char* operation, std::unique_ptr<Runner>& member, const Inputs&... inputs);
    void StopRuns();

    // The station's status for the heartbeat file in the drop folder, handed to the forwarding
    // process at each change; nothing without a drop folder.
    void InitStatus();
    void SendStatus();
    void OnTestStarted(int row);
    void OnRunRecorded(Records::Verdict verdict, const QDateTime& end);
    void OnRunEnded();

    Ui_MainWindow m_ui;
    // The poll's second ("pollTimer"; tests stop it to poll when they choose).
    QTimer* m_timer = nullptr;
    DevicePoller* m_poller = nullptr;
    Waits m_waits;
    RunContext m_runContext;
    // Where finished records are copied for the line's database ([Upload] Folder); empty: nowhere.
    QString m_uploadFolder;
    RecordForwarder* m_forwarder = nullptr;
    Records::StationStatus m_status;

    int m_adbDeviceCount = 0;
    // The serial, the state and the transport id (0 where adb lists none) of the one listed
    // speaker at the last poll (its state is "device" when it can be tested). A run is pinned to
    // the serial and the transport id it finds here at its launch.
    QString m_adbDeviceSerial;
    QString m_adbDeviceState;
    qint64 m_adbDeviceTransportId = 0;
    // The diagnostic of the failing polls: written when polls start failing, not every second.
    QString m_pollFailure;

    TestItemList m_testItemList;
    TestItemList m_targetTestItemList;
    // Why config.ini may not be rewritten, the notice of each plan edit refused; empty when it
    // may: it was absent, or UTF-8 text whose catalogue loaded cleanly.
    QString m_planEditRefusal;

    std::unique_ptr<TestAllThread> testAllThread;
    std::unique_ptr<StartTestThread> startTestThread;
    std::unique_ptr<ManualTestThread> manualTestThread;
    std::unique_ptr<FactoryResetThread> m_resetThread;
};

// What the entry point does with the constructed window: it becomes the station's window,
// fixed at its size, and is shown.
void presentMainWindow(MainWindow& window);
