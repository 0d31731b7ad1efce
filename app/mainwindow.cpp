#include "app/mainwindow.h"

#include "app/globals.h"
#include "app/panes.h"
#include "base/catchall.h"
#include "device/adbprocess.h"
#include "device/connection.h"
#include "device/devicelist.h"
#include "device/devicepoller.h"
#include "plan/configfile.h"
#include "plan/planedits.h"
#include "runs/runners.h"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QTime>
#include <algorithm>
#include <cstdio>

static_assert(ReceivedLines::kept == Panes::receivedDataLimit + 1,
              "a group of received lines keeps what the received-data pane holds");

namespace {

void printLine(const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

// A received-data entry: the operator may open it for editing in place.
void appendReceivedEntry(QListWidget& pane, const QString& text) {
    auto* entry = new QListWidgetItem(text);
    entry->setFlags(entry->flags() | Qt::ItemIsEditable);
    pane.addItem(entry);
}

// The newest entry becomes the only selected one, scrolled into view.
void selectLastReceived(QListWidget& pane) {
    pane.clearSelection();
    pane.setCurrentRow(pane.count() - 1);
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    qRegisterMetaType<TableChange>();
    qRegisterMetaType<Notice>();
    qRegisterMetaType<ReceivedLinesPtr>();
    qRegisterMetaType<AdbResult>();
    // Each step has a catch-all of its own: the window comes up whatever fails.
    catchAll("MainWindow", [&] {
        if (!catchAll("setupUi", [&] { setupUi(this); }))
            return;
        catchAll("InitUi", [&] { InitUi(); });
        catchAll("InitUISlots", [&] { InitUISlots(); });
    });
}

MainWindow::~MainWindow() {
    StopRuns();
}

void presentMainWindow(MainWindow& window) {
    g_mainWindow = &window;
    window.setFixedSize(window.size());
    window.show();
}

void MainWindow::InitUi() {
    deviceTestTable->setColumnWidth(0, 200);
    deviceTestTable->setColumnWidth(1, 120);
    LoadConfig();
    UpdateLog(QStringLiteral("初始化结束"));
}

void MainWindow::InitUISlots() {
    connect(clearDataWinBtn, &QPushButton::clicked, this, &MainWindow::ClearReceivedDataWin);
    connect(testAllBtn, &QPushButton::clicked, this, &MainWindow::TestAllItem);
    connect(testSelectedBtn, &QPushButton::clicked, this, &MainWindow::TestSelected);
    connect(manualTestBtn, &QPushButton::clicked, this, &MainWindow::ManualTest);
    connect(resetDeviceBtn, &QPushButton::clicked, this, &MainWindow::ResetDevice);
    connect(moveItemUpBtn, &QPushButton::clicked, this, &MainWindow::MoveItemUp);
    connect(moveItemDownBtn, &QPushButton::clicked, this, &MainWindow::MoveItemDown);
    connect(removeItemBtn, &QPushButton::clicked, this, &MainWindow::RemoveItem);
    connect(addSelectedItemBtn, &QPushButton::clicked, this, &MainWindow::AddSelectedItem);

    // Runners read the check boxes from their own thread, through these copies.
    m_popupNoticeChecked = popupNoticeCB->isChecked();
    m_autoResetChecked = autoResetMachineCB->isChecked();
    connect(popupNoticeCB, &QCheckBox::toggled, this,
            [this](bool on) { m_popupNoticeChecked = on; });
    connect(autoResetMachineCB, &QCheckBox::toggled, this,
            [this](bool on) { m_autoResetChecked = on; });

    m_poller = new DevicePoller(this);
    connect(m_poller, &DevicePoller::polled, this, &MainWindow::OnPolled);

    connect(&m_timer, &QTimer::timeout, this, &MainWindow::TimerOperation);
    m_timer.start(1000);
}

// ---- Guards and the information box ----

void MainWindow::ShowPopup(const QString& popupMsg) {
    catchAll("ShowPopup", [&] {
        QMessageBox box(QMessageBox::Information, QStringLiteral("提示"), popupMsg, QMessageBox::Ok,
                        this);
        box.setWindowModality(Qt::ApplicationModal);
        box.exec();
    });
}

bool MainWindow::DeviceCheck() {
    QString refusal;
    if (m_adbDeviceCount == 0)
        refusal = QStringLiteral("请先连接设备");
    else if (m_adbDeviceCount > 1)
        refusal = QStringLiteral("连接的设备超过一台");
    else
        return true;
    if (popupNoticeCB->isChecked())
        ShowPopup(refusal);
    else
        UpdateLog(refusal);
    return false;
}

// After the two guards of a run: the one listed speaker must be ready to be tested, not
// unauthorized, offline or in another mode.
bool MainWindow::ReadyCheck() {
    if (m_adbDeviceState == readyState())
        return true;
    const QString refusal = QStringLiteral("设备未就绪：%1").arg(m_adbDeviceState);
    UpdateLog(refusal);
    if (popupNoticeCB->isChecked())
        ShowPopup(refusal);
    return false;
}

bool MainWindow::BusyCheck() {
    if (!m_inTestProgress)
        return true;
    const QString refusal = QStringLiteral("正在测试中，请稍后");
    UpdateLog(refusal);
    if (popupNoticeCB->isChecked())
        ShowPopup(refusal);
    return false;
}

// ---- Message panes ----

QString MainWindow::TimeStamp() const {
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

void MainWindow::PrunePanes() {
    if (receivedDataWin->count() > Panes::receivedDataLimit)
        receivedDataWin->clear();
    if (logInfoEdit->count() > Panes::logLimit)
        logInfoEdit->clear();
}

void MainWindow::UpdateLog(const QString& data, Notice kind) {
    catchAll("UpdateLog", [&] {
        if (g_mainWindow)
            PrunePanes();
        auto* entry = new QListWidgetItem(TimeStamp() + QLatin1Char('|') + data);
        entry->setBackground(Colors::ofNotice(kind));
        logInfoEdit->addItem(entry);
        logInfoEdit->setCurrentRow(logInfoEdit->count() - 1);
    });
}

void MainWindow::UpdateReceivedData(const QString& data) {
    catchAll("UpdateReceivedData", [&] {
        PrunePanes();
        appendReceivedEntry(*receivedDataWin, data);
        selectLastReceived(*receivedDataWin);
    });
}

void MainWindow::UpdateReceivedLines(const ReceivedLinesPtr& lines) {
    catchAll("UpdateReceivedData", [&] {
        const ReceivedLines::Taken taken = lines->take();
        if (taken.count == 0)
            return;
        // The first line's pruning is the only one that can find the log over its limit: no
        // notice comes between the lines of a group.
        PrunePanes();
        const Panes::Appended appended = Panes::appendLines(receivedDataWin->count(), taken.count);
        if (appended.emptied)
            receivedDataWin->clear();
        for (int i = taken.lastLines.size() - appended.kept; i < taken.lastLines.size(); ++i)
            appendReceivedEntry(*receivedDataWin, taken.lastLines.at(i));
        selectLastReceived(*receivedDataWin);
    });
}

void MainWindow::ClearReceivedDataWin() {
    catchAll("ClearReceivedDataWin", [&] {
        receivedDataWin->clear();
        UpdateLog(QStringLiteral("清空数据显示"));
    });
}

// ---- Test catalogue and plan ----

QString MainWindow::ConfigPath() const {
    return ConfigFile::path(g_exeFileDir);
}

// A file in another encoding would be read garbled, and written back garbled: the plan stays as
// it is until the file has been put right.
static QString notUtf8Notice() {
    return QStringLiteral("配置文件不是UTF-8编码，测试计划不能修改");
}

bool MainWindow::PlanEditCheck() {
    if (m_configMayBeWritten)
        return true;
    UpdateLog(notUtf8Notice(), Notice::Failure);
    return false;
}

void MainWindow::AppendTableRow(const TestItem& item) {
    const int row = deviceTestTable->rowCount();
    deviceTestTable->insertRow(row);
    deviceTestTable->setItem(row, 0, new QTableWidgetItem(item.name()));
    deviceTestTable->setItem(row, 1, new QTableWidgetItem(item.mode()));
}

void MainWindow::SelectOnlyRow(int row) {
    const QModelIndex index = deviceTestTable->model()->index(row, 0);
    if (!index.isValid())
        return;
    deviceTestTable->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                                  QItemSelectionModel::Rows);
    deviceTestTable->scrollTo(index);
}

QList<int> MainWindow::SelectedPlanRows() const {
    QList<int> rows;
    for (const QModelIndex& index : deviceTestTable->selectionModel()->selectedRows())
        rows.append(index.row());
    return rows;
}

void MainWindow::LoadConfig() {
    catchAll("LoadConfig", [&] {
        m_configMayBeWritten = ConfigFile::mayBeWritten(ConfigPath());
        if (!m_configMayBeWritten)
            UpdateLog(notUtf8Notice(), Notice::Failure);
        const auto store = ConfigFile::open(ConfigPath());
        allDeviceTestItemLW->clear();
        ConfigFile::readCatalogue(*store, [&](const TestItem& entry) {
            m_testItemList.append(entry);
            allDeviceTestItemLW->addItem(entry.name());
        });
        deviceTestTable->clearContents();
        m_targetTestItemList.clear();
        const TestItemList plan =
            PlanEdits::planFromNames(ConfigFile::readPlanNames(*store), m_testItemList);
        for (const TestItem& row : plan)
            AppendTableRow(row);
        m_targetTestItemList = plan;
    });
}

void MainWindow::SaveUiToConfig() {
    catchAll("SaveUiToConfig", [&] {
        QStringList names;
        for (int row = 0; row < deviceTestTable->rowCount(); ++row) {
            const QTableWidgetItem* cell = deviceTestTable->item(row, 0);
            names.append(cell ? cell->text() : QString());
        }
        const ConfigFile::SaveResult saved =
            ConfigFile::writePlanNames(ConfigPath(), names, m_configLockTimeoutMs);
        if (saved.outcome == ConfigFile::SaveResult::Saved)
            return;
        // The file was replaced since it was loaded: no edit may write it from now on.
        if (saved.outcome == ConfigFile::SaveResult::NotUtf8)
            m_configMayBeWritten = false;
        UpdateLog(QStringLiteral("保存配置失败"), Notice::Failure);
        throw Failure(QStringLiteral("the plan was not saved: %1").arg(saved.why));
    });
}

void MainWindow::AddSelectedItem() {
    catchAll("AddSelectedItem", [&] {
        if (!BusyCheck() || !PlanEditCheck())
            return;
        QList<int> selected;
        for (const QModelIndex& index : allDeviceTestItemLW->selectionModel()->selectedIndexes())
            selected.append(index.row());
        const auto store = ConfigFile::open(ConfigPath());
        const PlanEdits::Addition addition =
            PlanEdits::addEntries(m_targetTestItemList, selected, [&](int index) {
                return ConfigFile::readCatalogueEntry(*store, index);
            });
        for (const TestItem& entry : addition.added) {
            AppendTableRow(entry);
            UpdateLog(QStringLiteral("添加 %1").arg(entry.name()));
        }
        m_targetTestItemList = addition.plan;
        // An entry that could not be read fails the add: what was added stays, unsaved.
        if (addition.failure)
            std::rethrow_exception(addition.failure);
        SaveUiToConfig();
    });
}

void MainWindow::RemoveItem() {
    catchAll("RemoveItem", [&] {
        if (!BusyCheck() || !PlanEditCheck())
            return;
        const PlanEdits::Removal removal =
            PlanEdits::removeRows(m_targetTestItemList, SelectedPlanRows());
        for (int row : removal.removedRows)
            deviceTestTable->removeRow(row);
        m_targetTestItemList = removal.plan;
        SelectOnlyRow(removal.currentRow);
        SaveUiToConfig();
        printLine(ConfigFile::planListing(m_targetTestItemList));
    });
}

void MainWindow::MoveItemUp() {
    catchAll("MoveItemUp", [&] { MoveCurrentRow(PlanEdits::Direction::Up); });
}

void MainWindow::MoveItemDown() {
    catchAll("MoveItemDown", [&] { MoveCurrentRow(PlanEdits::Direction::Down); });
}

void MainWindow::MoveCurrentRow(PlanEdits::Direction direction) {
    if (!BusyCheck() || !PlanEditCheck())
        return;
    const PlanEdits::Move move =
        PlanEdits::moveRow(m_targetTestItemList, deviceTestTable->currentRow(), direction);
    if (!move.moves())
        return;
    SwapDeviceTestListRow(move.fromRow, move.toRow);
    SelectOnlyRow(move.toRow);
    SaveUiToConfig();
}

void MainWindow::SwapDeviceTestListRow(int fromRowNum, int toRowNum) {
    catchAll("SwapDeviceTestListRow", [&] {
        if (!BusyCheck())
            return;
        const int rows = deviceTestTable->rowCount();
        if (fromRowNum < 0 || fromRowNum >= rows || toRowNum < 0 || toRowNum >= rows) {
            printLine(QStringLiteral("SwapRegListRow 行号超出范围"));
            return;
        }
        m_targetTestItemList = PlanEdits::swapRows(m_targetTestItemList, fromRowNum, toRowNum);
        auto textAt = [&](int row, int column) {
            const QTableWidgetItem* cell = deviceTestTable->item(row, column);
            return cell ? cell->text() : QString();
        };
        for (int column = 0; column < 3; ++column) {
            const QString fromText = textAt(fromRowNum, column);
            const QString toText = textAt(toRowNum, column);
            deviceTestTable->setItem(fromRowNum, column, new QTableWidgetItem(toText));
            deviceTestTable->setItem(toRowNum, column, new QTableWidgetItem(fromText));
        }
    });
}

// ---- Device link ----

AdbResult MainWindow::ExecuteAdbCmd(const QStringList& arguments, int timeoutMs) {
    return Adb::collect(g_adbExePath, arguments, timeoutMs, &m_closing);
}

void MainWindow::TimerOperation() {
    catchAll("TimerOperation", [&] { UpdateAdbDevices(); });
}

void MainWindow::UpdateAdbDevices() {
    // The answer comes back through OnPolled; a tick that finds the last poll still under way
    // is skipped, so polls never overlap.
    catchAll("UpdateAdbDevices", [&] { m_poller->start(g_adbExePath, m_pollTimeoutMs); });
}

void MainWindow::OnPolled(const AdbResult& poll) {
    catchAll("UpdateAdbDevices", [&] {
        Connection last;
        last.count = m_adbDeviceCount;
        last.state = m_adbDeviceState;
        const Connection now = afterPoll(last, poll);
        adbConnectedLabel->setText(now.label());
        m_adbDeviceCount = now.count;
        m_adbDeviceState = now.state;

        const QString failure = poll.succeeded() ? QString() : poll.description();
        if (!failure.isEmpty() && failure != m_pollFailure)
            reportFailure("UpdateAdbDevices", failure, QString());
        m_pollFailure = failure;
    });
}

void MainWindow::ResetDevice() {
    catchAll("ResetDevice", [&] {
        if (!DeviceCheck() || !BusyCheck())
            return;
        deviceTestTable->clearSelection();
        for (int row = 0; row < deviceTestTable->rowCount(); ++row)
            deviceTestTable->setItem(row, 2, new QTableWidgetItem());
        // The window goes on serving while the speaker resets; until it is done, no run and no
        // plan edit can start.
        m_inTestProgress = true;
        if (m_resetThread)
            m_resetThread->wait();
        const QString adbPath = g_adbExePath;
        const int timeoutMs = m_resetTimeoutMs;
        auto result = std::make_shared<AdbResult>();
        m_resetThread.reset(QThread::create([=] {
            *result = Adb::discard(adbPath, {QStringLiteral("shell"), QStringLiteral("fa stop")},
                                   timeoutMs, &m_closing);
        }));
        connect(m_resetThread.get(), &QThread::finished, this, [this, result] {
            catchAll("ResetDevice", [&] {
                if (!result->succeeded())
                    reportFailure("ResetDevice", result->description(), QString());
                m_inTestProgress = false;
                UpdateLog(QStringLiteral("音箱恢复出厂设置"));
            });
        });
        m_resetThread->start();
    });
}

// ---- Test runs ----

template <class Runner, class Input>
void MainWindow::Launch(const char* operation, std::unique_ptr<Runner>& member,
                        const Input& input) {
    bool busySet = false;
    const bool launched = catchAll(operation, [&] {
        if (!DeviceCheck() || !BusyCheck() || !ReadyCheck())
            return;
        PrunePanes();
        m_inTestProgress = true;
        busySet = true;
        // The runner this one replaces cleared the busy flag as its last act; its thread may
        // still be ending, and it is not destroyed before it has.
        if (member)
            member->wait();
        member = std::make_unique<Runner>(this, m_targetTestItemList, input);
        ConnectRunner(*member);
        member->start();
    });
    if (!launched && busySet && !(member && member->isRunning()))
        m_inTestProgress = false;
}

void MainWindow::TestAllItem() {
    Launch("TestAllItem", testAllThread, deviceTestTable->rowCount());
}

void MainWindow::TestSelected() {
    Launch("TestSelected", startTestThread, SelectedPlanRows());
}

void MainWindow::ManualTest() {
    Launch("ManualTest", manualTestThread, SelectedPlanRows());
}

void MainWindow::SetResultCell(int row, const QString& text, const QColor& background) {
    auto* cell = new QTableWidgetItem(text);
    if (background.isValid())
        cell->setBackground(background);
    deviceTestTable->setItem(row, 2, cell);
}

void MainWindow::ApplyTableChange(const TableChange& change) {
    catchAll("ApplyTableChange", [&] {
        switch (change.kind) {
        case TableChange::ClearSelection:
            deviceTestTable->clearSelection();
            break;
        case TableChange::HighlightRow:
            SelectOnlyRow(change.row);
            break;
        case TableChange::EmptyResult:
            SetResultCell(change.row, QString(), QColor());
            break;
        case TableChange::SetResult:
            if (change.passed)
                SetResultCell(change.row, QStringLiteral("通过"), Colors::passed());
            else
                SetResultCell(change.row, QStringLiteral("失败"), Colors::failed());
            break;
        }
    });
}

void MainWindow::RunEnded() {
    m_inTestProgress = false;
}

void MainWindow::ConnectRunner(RunnerThread& runner) {
    connect(&runner, &RunnerThread::updateReceivedDataWinTrigger, this,
            &MainWindow::UpdateReceivedLines, Qt::QueuedConnection);
    connect(&runner, &RunnerThread::updateLogWinTrigger, this, &MainWindow::UpdateLog,
            Qt::QueuedConnection);
    connect(&runner, &RunnerThread::showPopupTrigger, this, &MainWindow::ShowPopup,
            Qt::QueuedConnection);
    connect(&runner, &RunnerThread::tableChangeTrigger, this, &MainWindow::ApplyTableChange,
            Qt::QueuedConnection);
    connect(&runner, &RunnerThread::runEndedTrigger, this, &MainWindow::RunEnded,
            Qt::QueuedConnection);
}

bool MainWindow::PopupNoticeChecked() const {
    return m_popupNoticeChecked.load();
}

bool MainWindow::AutoResetChecked() const {
    return m_autoResetChecked.load();
}

int MainWindow::CommandTimeoutMs() const {
    return m_commandTimeoutMs;
}

int MainWindow::ConfirmTimeoutMs() const {
    return m_confirmTimeoutMs;
}

const std::atomic_bool* MainWindow::ClosingFlag() const {
    return &m_closing;
}

QString MainWindow::AdbPath() const {
    return g_adbExePath;
}

QString MainWindow::ProgramFolder() const {
    return g_exeFileDir;
}

void MainWindow::PauseRunner(int seconds) {
    const QDeadlineTimer deadline(qint64(seconds) * m_pauseSecondMs.load());
    while (!deadline.hasExpired()) {
        if (m_closing)
            throw Failure(QStringLiteral("run stopped: the station is closing"));
        QThread::msleep(std::min<qint64>(20, std::max<qint64>(1, deadline.remainingTime())));
    }
}

void MainWindow::StopRuns() {
    // A closing window ends the run under way: its adb command is killed, its pauses end, and
    // its thread is waited for before the window goes.
    m_closing = true;
    if (testAllThread)
        testAllThread->wait();
    if (startTestThread)
        startTestThread->wait();
    if (manualTestThread)
        manualTestThread->wait();
    if (m_resetThread)
        m_resetThread->wait();
    // Nothing runs any more; what the ended run still had queued is never served.
    m_inTestProgress = false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    catchAll("closeEvent", [&] {
        m_timer.stop();
        StopRuns();
    });
    QMainWindow::closeEvent(event);
}
