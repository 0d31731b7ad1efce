#include "app/mainwindow.h"

#include "app/globals.h"
#include "app/panes.h"
#include "app/stationlog.h"
#include "base/catchall.h"
#include "device/adbprocess.h"
#include "device/connection.h"
#include "device/devicelist.h"
#include "device/devicelog.h"
#include "device/devicepoller.h"
#include "plan/configfile.h"
#include "plan/planedits.h"
#include "records/forwarder.h"
#include "records/forwarding.h"
#include "records/recordlog.h"
#include "records/recordwriter.h"
#include "runs/runners.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <QSysInfo>
#include <QTime>
#include <algorithm>
#include <cstdio>
#include <type_traits>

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

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), m_timer(new QTimer(this)) {
    m_timer->setObjectName(QStringLiteral("pollTimer"));
    m_runContext.adbPath = g_adbExePath;
    m_runContext.programFolder = g_exeFileDir;
    qRegisterMetaType<TableChange>();
    qRegisterMetaType<Notice>();
    qRegisterMetaType<ReceivedLinesPtr>();
    qRegisterMetaType<AdbResult>();
    qRegisterMetaType<OperatorQuestionPtr>();
    qRegisterMetaType<Records::Verdict>();
    // Each step has a catch-all of its own: the window comes up whatever fails.
    catchAll(lcStation(), "MainWindow", [&] {
        if (!catchAll(lcStation(), "setupUi", [&] { m_ui.setupUi(this); }))
            return;
        catchAll(lcStation(), "InitUi", [&] { InitUi(); });
        catchAll(lcStation(), "InitUISlots", [&] { InitUISlots(); });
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
    m_ui.deviceTestTable->setColumnWidth(0, 200);
    m_ui.deviceTestTable->setColumnWidth(1, 120);
    LoadConfig();
    UpdateLog(QStringLiteral("初始化结束"));
}

void MainWindow::InitUISlots() {
    connect(m_ui.clearDataWinBtn, &QPushButton::clicked, this, &MainWindow::ClearReceivedDataWin);
    connect(m_ui.testAllBtn, &QPushButton::clicked, this, &MainWindow::TestAllItem);
    connect(m_ui.testSelectedBtn, &QPushButton::clicked, this, &MainWindow::TestSelected);
    connect(m_ui.manualTestBtn, &QPushButton::clicked, this, &MainWindow::ManualTest);
    connect(m_ui.resetDeviceBtn, &QPushButton::clicked, this, &MainWindow::ResetDevice);
    connect(m_ui.moveItemUpBtn, &QPushButton::clicked, this, &MainWindow::MoveItemUp);
    connect(m_ui.moveItemDownBtn, &QPushButton::clicked, this, &MainWindow::MoveItemDown);
    connect(m_ui.removeItemBtn, &QPushButton::clicked, this, &MainWindow::RemoveItem);
    connect(m_ui.addSelectedItemBtn, &QPushButton::clicked, this, &MainWindow::AddSelectedItem);

    // Runners read the check boxes from their own thread, through the run context.
    m_runContext.popupNoticeChecked = m_ui.popupNoticeCB->isChecked();
    m_runContext.autoResetChecked = m_ui.autoResetMachineCB->isChecked();
    connect(m_ui.popupNoticeCB, &QCheckBox::toggled, this,
            [this](bool on) { m_runContext.popupNoticeChecked = on; });
    connect(m_ui.autoResetMachineCB, &QCheckBox::toggled, this,
            [this](bool on) { m_runContext.autoResetChecked = on; });

    // A record that cannot be written changes nothing of the run: the operator is told once,
    // and the writer logs the reason (orvane.records).
    m_runContext.recordWriter = new RecordWriter(this);
    connect(
        m_runContext.recordWriter, &RecordWriter::failed, this,
        [this] { UpdateLog(QStringLiteral("测试记录保存失败"), Notice::Failure); },
        Qt::QueuedConnection);
    // Finished records go on to the line's drop folder through a forwarding process of their
    // own, which a share that hangs can hold without holding the station; the operator hears of
    // it only when it starts failing (or a copy hangs) and when what waited has gone out.
    if (!m_uploadFolder.isEmpty()) {
        m_forwarder = new RecordForwarder({g_forwardingProgram.isEmpty()
                                               ? QCoreApplication::applicationFilePath()
                                               : g_forwardingProgram,
                                           {Forwarding::processArgument()}},
                                          m_runContext.recordsFolder, m_uploadFolder, 60000, this);
        connect(m_runContext.recordWriter, &RecordWriter::finalRecordWritten, m_forwarder,
                &RecordForwarder::recordFinal, Qt::DirectConnection);
        // The reason is for the maintainer, in the log; the operator hears the short of it.
        const auto failure = [this](const char* what, const QString& notice) {
            return [this, what, notice](const QString& why) {
                qCWarning(lcForward).noquote()
                    << QStringLiteral("orvane: %1, tried again later: %2")
                           .arg(QLatin1String(what), why);
                UpdateLog(notice, Notice::Failure);
            };
        };
        connect(m_forwarder, &RecordForwarder::failing, this,
                failure("copying records to the drop folder failed",
                        QStringLiteral("测试记录上传失败，稍后重试")));
        connect(m_forwarder, &RecordForwarder::drained, this, [this] {
            qCInfo(lcForward).noquote()
                << QStringLiteral("orvane: the records that waited are in the drop folder %1")
                       .arg(m_uploadFolder);
            UpdateLog(QStringLiteral("测试记录已全部上传"));
        });
        connect(m_forwarder, &RecordForwarder::ledgerFailing, this,
                failure("the list of forwarded records cannot be written",
                        QStringLiteral("测试记录上传清单无法写入，稍后重试")));
        connect(m_forwarder, &RecordForwarder::ledgerWritten, this, [] {
            qCInfo(lcForward).noquote()
                << QStringLiteral("orvane: the list of forwarded records is written again");
        });
        connect(m_forwarder, &RecordForwarder::diagnostic, this, [](const QString& line) {
            qCWarning(lcForward).noquote() << QStringLiteral("orvane: forwarding: ") + line;
        });
        // The heartbeat is the board's, not the operator's: a share that takes no heartbeat is
        // for the log alone (a share that takes no records is told above).
        connect(m_forwarder, &RecordForwarder::statusFailing, this, [](const QString& why) {
            qCWarning(lcForward).noquote()
                << QStringLiteral("orvane: the station's status file cannot be written, tried "
                                  "again later: ") +
                       why;
        });
        InitStatus();
    }
    // Records that a tool ending during its run left open are closed now, off this thread; once
    // final they go on to the drop folder like any other.
    m_runContext.recordWriter->repairOrphans(m_runContext.recordsFolder);

    m_poller = new DevicePoller(this);
    connect(m_poller, &DevicePoller::polled, this, &MainWindow::OnPolled);

    connect(m_timer, &QTimer::timeout, this, &MainWindow::TimerOperation);
    m_timer->start(1000);
}

// ---- Guards and the information box ----

// Every box of the window opens over it, window-modal, and the call returns at once: no box runs
// an event loop of its own, inside which the next of a run's notifications would be served and
// open another box over it. The box goes when it is closed, or with the window.
static void openOver(QMessageBox* box) {
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void MainWindow::ShowPopup(const QString& popupMsg) {
    catchAll(lcStation(), "ShowPopup", [&] {
        openOver(new QMessageBox(QMessageBox::Information, QStringLiteral("提示"), popupMsg,
                                 QMessageBox::Ok, this));
    });
}

// A question is asked whatever 弹窗提示 says: the run waits for its answer, which the box gives
// when it is closed. Only "正常" approves; a box closed any other way, or gone unanswered, counts
// as "异常".
void MainWindow::AskOperator(const OperatorQuestionPtr& question) {
    const bool asked = catchAll(lcStation(), "AskOperator", [&] {
        auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("提示"), question->text(),
                                    QMessageBox::NoButton, this);
        const QAbstractButton* normal =
            box->addButton(QStringLiteral("正常"), QMessageBox::AcceptRole);
        box->addButton(QStringLiteral("异常"), QMessageBox::RejectRole);
        connect(box, &QMessageBox::finished, box,
                [box, normal, question] { question->answer(box->clickedButton() == normal); });
        connect(box, &QObject::destroyed, [question] { question->answer(false); });
        openOver(box);
    });
    if (!asked)
        question->answer(false);
}

bool MainWindow::DeviceCheck() {
    QString refusal;
    if (m_adbDeviceCount == 0)
        refusal = QStringLiteral("请先连接设备");
    else if (m_adbDeviceCount > 1)
        refusal = QStringLiteral("连接的设备超过一台");
    else
        return true;
    if (m_ui.popupNoticeCB->isChecked())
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
    if (m_ui.popupNoticeCB->isChecked())
        ShowPopup(refusal);
    return false;
}

bool MainWindow::BusyCheck() {
    if (!m_runContext.inTestProgress)
        return true;
    const QString refusal = QStringLiteral("正在测试中，请稍后");
    UpdateLog(refusal);
    if (m_ui.popupNoticeCB->isChecked())
        ShowPopup(refusal);
    return false;
}

// ---- Message panes ----

QString MainWindow::TimeStamp() const {
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
}

void MainWindow::PrunePanes() {
    if (m_ui.receivedDataWin->count() > Panes::receivedDataLimit)
        m_ui.receivedDataWin->clear();
    if (m_ui.logInfoEdit->count() > Panes::logLimit)
        m_ui.logInfoEdit->clear();
}

void MainWindow::UpdateLog(const QString& data, Notice kind) {
    catchAll(lcStation(), "UpdateLog", [&] {
        if (g_mainWindow)
            PrunePanes();
        auto* entry = new QListWidgetItem(TimeStamp() + QLatin1Char('|') + data);
        entry->setBackground(Colors::ofNotice(kind));
        m_ui.logInfoEdit->addItem(entry);
        m_ui.logInfoEdit->setCurrentRow(m_ui.logInfoEdit->count() - 1);
    });
}

void MainWindow::UpdateReceivedData(const QString& data) {
    catchAll(lcStation(), "UpdateReceivedData", [&] {
        PrunePanes();
        appendReceivedEntry(*m_ui.receivedDataWin, data);
        selectLastReceived(*m_ui.receivedDataWin);
    });
}

void MainWindow::UpdateReceivedLines(const ReceivedLinesPtr& lines) {
    catchAll(lcStation(), "UpdateReceivedData", [&] {
        const ReceivedLines::Taken taken = lines->take();
        if (taken.count == 0)
            return;
        // The first line's pruning is the only one that can find the log over its limit: no
        // notice comes between the lines of a group.
        PrunePanes();
        const Panes::Appended appended =
            Panes::appendLines(m_ui.receivedDataWin->count(), taken.count);
        if (appended.emptied)
            m_ui.receivedDataWin->clear();
        for (int i = taken.lastLines.size() - appended.kept; i < taken.lastLines.size(); ++i)
            appendReceivedEntry(*m_ui.receivedDataWin, taken.lastLines.at(i));
        selectLastReceived(*m_ui.receivedDataWin);
    });
}

void MainWindow::ClearReceivedDataWin() {
    catchAll(lcStation(), "ClearReceivedDataWin", [&] {
        m_ui.receivedDataWin->clear();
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

// A catalogue whose count and entries differ is shown as far as it goes: the file holds what the
// station did not understand, and the plan stays as it is until the file has been put right.
static QString catalogueCountNotice() {
    return QStringLiteral("配置文件中测试项数量与测试项不一致，测试计划不能修改");
}

bool MainWindow::PlanEditCheck() {
    if (m_planEditRefusal.isEmpty())
        return true;
    UpdateLog(m_planEditRefusal, Notice::Failure);
    return false;
}

void MainWindow::AppendTableRow(const TestItem& item) {
    const int row = m_ui.deviceTestTable->rowCount();
    m_ui.deviceTestTable->insertRow(row);
    m_ui.deviceTestTable->setItem(row, 0, new QTableWidgetItem(item.name()));
    m_ui.deviceTestTable->setItem(row, 1, new QTableWidgetItem(item.mode()));
}

void MainWindow::SelectOnlyRow(int row) {
    const QModelIndex index = m_ui.deviceTestTable->model()->index(row, 0);
    if (!index.isValid())
        return;
    m_ui.deviceTestTable->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_ui.deviceTestTable->scrollTo(index);
}

QList<int> MainWindow::SelectedPlanRows() const {
    QList<int> rows;
    for (const QModelIndex& index : m_ui.deviceTestTable->selectionModel()->selectedRows())
        rows.append(index.row());
    return rows;
}

void MainWindow::LoadConfig() {
    catchAll(lcStation(), "LoadConfig", [&] {
        if (!ConfigFile::mayBeWritten(ConfigPath())) {
            m_planEditRefusal = notUtf8Notice();
            UpdateLog(m_planEditRefusal, Notice::Failure);
        }
        const auto store = ConfigFile::open(ConfigPath());
        m_runContext.recordsFolder = ConfigFile::readRecordsFolder(*store, g_exeFileDir);
        m_runContext.stationName = ConfigFile::readStationName(*store);
        m_runContext.stationLine = ConfigFile::readStationLine(*store);
        m_uploadFolder = ConfigFile::readUploadFolder(*store, g_exeFileDir);
        m_ui.allDeviceTestItemLW->clear();
        const ConfigFile::Catalogue catalogue = ConfigFile::readCatalogue(*store);
        if (!catalogue.clean) {
            UpdateLog(
                QStringLiteral("配置文件中测试项数量（TestItemNumber=%1）与测试项（%2项）不一致，"
                               "测试计划不能修改")
                    .arg(catalogue.countText)
                    .arg(catalogue.entries.size()),
                Notice::Failure);
            if (m_planEditRefusal.isEmpty())
                m_planEditRefusal = catalogueCountNotice();
        }
        for (const TestItem& entry : catalogue.entries) {
            m_testItemList.append(entry);
            m_ui.allDeviceTestItemLW->addItem(entry.name());
            if (entry.timeLimitNotUnderstood())
                UpdateLog(QStringLiteral("测试项“%1”的时限“%2”无法识别，该测试将不限时运行")
                              .arg(entry.name(), entry.texts().value(4).trimmed()),
                          Notice::Failure);
        }
        m_ui.deviceTestTable->clearContents();
        m_targetTestItemList.clear();
        const TestItemList plan =
            PlanEdits::planFromNames(ConfigFile::readPlanNames(*store), m_testItemList);
        for (const TestItem& row : plan)
            AppendTableRow(row);
        m_targetTestItemList = plan;
    });
}

void MainWindow::SaveUiToConfig() {
    // The plan has changed, and with it its hash.
    SendStatus();
    catchAll(lcStation(), "SaveUiToConfig", [&] {
        QStringList names;
        for (int row = 0; row < m_ui.deviceTestTable->rowCount(); ++row) {
            const QTableWidgetItem* cell = m_ui.deviceTestTable->item(row, 0);
            names.append(cell ? cell->text() : QString());
        }
        const ConfigFile::SaveResult saved =
            ConfigFile::writePlanNames(ConfigPath(), names, m_waits.configLockTimeoutMs);
        if (saved.outcome == ConfigFile::SaveResult::Saved)
            return;
        // The file was replaced since it was loaded: no edit may write it from now on.
        if (saved.outcome == ConfigFile::SaveResult::NotUtf8)
            m_planEditRefusal = notUtf8Notice();
        UpdateLog(QStringLiteral("保存配置失败"), Notice::Failure);
        throw Failure(QStringLiteral("the plan was not saved: %1").arg(saved.why));
    });
}

void MainWindow::AddSelectedItem() {
    catchAll(lcStation(), "AddSelectedItem", [&] {
        if (!BusyCheck() || !PlanEditCheck())
            return;
        QList<int> selected;
        for (const QModelIndex& index :
             m_ui.allDeviceTestItemLW->selectionModel()->selectedIndexes())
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
    catchAll(lcStation(), "RemoveItem", [&] {
        if (!BusyCheck() || !PlanEditCheck())
            return;
        const PlanEdits::Removal removal =
            PlanEdits::removeRows(m_targetTestItemList, SelectedPlanRows());
        for (int row : removal.removedRows)
            m_ui.deviceTestTable->removeRow(row);
        m_targetTestItemList = removal.plan;
        SelectOnlyRow(removal.currentRow);
        SaveUiToConfig();
        printLine(ConfigFile::planListing(m_targetTestItemList));
    });
}

void MainWindow::MoveItemUp() {
    catchAll(lcStation(), "MoveItemUp", [&] { MoveCurrentRow(PlanEdits::Direction::Up); });
}

void MainWindow::MoveItemDown() {
    catchAll(lcStation(), "MoveItemDown", [&] { MoveCurrentRow(PlanEdits::Direction::Down); });
}

void MainWindow::MoveCurrentRow(PlanEdits::Direction direction) {
    if (!BusyCheck() || !PlanEditCheck())
        return;
    const PlanEdits::Move move =
        PlanEdits::moveRow(m_targetTestItemList, m_ui.deviceTestTable->currentRow(), direction);
    if (!move.moves())
        return;
    SwapDeviceTestListRow(move.fromRow, move.toRow);
    SelectOnlyRow(move.toRow);
    SaveUiToConfig();
}

void MainWindow::SwapDeviceTestListRow(int fromRowNum, int toRowNum) {
    catchAll(lcStation(), "SwapDeviceTestListRow", [&] {
        if (!BusyCheck())
            return;
        const int rows = m_ui.deviceTestTable->rowCount();
        if (fromRowNum < 0 || fromRowNum >= rows || toRowNum < 0 || toRowNum >= rows) {
            printLine(QStringLiteral("SwapRegListRow 行号超出范围"));
            return;
        }
        m_targetTestItemList = PlanEdits::swapRows(m_targetTestItemList, fromRowNum, toRowNum);
        auto textAt = [&](int row, int column) {
            const QTableWidgetItem* cell = m_ui.deviceTestTable->item(row, column);
            return cell ? cell->text() : QString();
        };
        for (int column = 0; column < 3; ++column) {
            const QString fromText = textAt(fromRowNum, column);
            const QString toText = textAt(toRowNum, column);
            m_ui.deviceTestTable->setItem(fromRowNum, column, new QTableWidgetItem(toText));
            m_ui.deviceTestTable->setItem(toRowNum, column, new QTableWidgetItem(fromText));
        }
    });
}

// ---- Device link ----

AdbResult MainWindow::ExecuteAdbCmd(const QStringList& arguments, int timeoutMs) {
    return Adb::collect(g_adbExePath, arguments, timeoutMs, &m_runContext.closing);
}

void MainWindow::TimerOperation() {
    catchAll(lcStation(), "TimerOperation", [&] { UpdateAdbDevices(); });
}

void MainWindow::UpdateAdbDevices() {
    // The answer comes back through OnPolled; a tick that finds the last poll still under way
    // is skipped, so polls never overlap.
    catchAll(lcStation(), "UpdateAdbDevices",
             [&] { m_poller->start(g_adbExePath, m_waits.pollTimeoutMs); });
}

void MainWindow::OnPolled(const AdbResult& poll) {
    catchAll(lcStation(), "UpdateAdbDevices", [&] {
        Connection last;
        last.count = m_adbDeviceCount;
        last.serial = m_adbDeviceSerial;
        last.state = m_adbDeviceState;
        last.transportId = m_adbDeviceTransportId;
        const Connection now = afterPoll(last, poll);
        m_ui.adbConnectedLabel->setText(now.label());
        m_adbDeviceCount = now.count;
        m_adbDeviceSerial = now.serial;
        m_adbDeviceState = now.state;
        m_adbDeviceTransportId = now.transportId;

        const QString failure = poll.succeeded() ? QString() : poll.description();
        if (!failure.isEmpty() && failure != m_pollFailure)
            reportFailure(lcDevice(), "UpdateAdbDevices", failure, QString());
        m_pollFailure = failure;
    });
}

void MainWindow::ResetDevice() {
    catchAll(lcStation(), "ResetDevice", [&] {
        if (!DeviceCheck() || !BusyCheck())
            return;
        m_ui.deviceTestTable->clearSelection();
        for (int row = 0; row < m_ui.deviceTestTable->rowCount(); ++row)
            m_ui.deviceTestTable->setItem(row, 2, new QTableWidgetItem());
        // The window goes on serving while the speaker resets; until it is done, no run and no
        // plan edit can start.
        Launch("ResetDevice", m_resetThread);
    });
}

// ---- Test runs ----

bool MainWindow::RunCheck() {
    if (!DeviceCheck() || !BusyCheck() || !ReadyCheck())
        return false;
    PrunePanes();
    return true;
}

template <class Runner, class... Inputs>
void MainWindow::Launch(const char* operation, std::unique_ptr<Runner>& member,
                        const Inputs&... inputs) {
    m_runContext.inTestProgress = true;
    m_runContext.unit = {m_adbDeviceSerial, m_adbDeviceTransportId};
    m_runContext.unitState = m_adbDeviceState;
    const bool launched = catchAll(lcStation(), operation, [&] {
        // The runner this one replaces cleared the busy flag as its last act; its thread may
        // still be ending, and it is not destroyed before it has.
        if (member)
            member->wait();
        member = std::make_unique<Runner>(m_runContext, inputs..., this);
        ConnectRunner(*member);
        member->start();
    });
    if (!launched && !(member && member->isRunning()))
        m_runContext.inTestProgress = false;
    if (launched) {
        m_status.state = std::is_same<Runner, FactoryResetThread>::value
                             ? Records::StationStatus::State::Resetting
                             : Records::StationStatus::State::Running;
        m_status.serial = m_adbDeviceSerial;
        m_status.testName.clear();
        m_status.testPosition = 0;
        SendStatus();
    }
}

void MainWindow::TestAllItem() {
    if (RunCheck())
        Launch("TestAllItem", testAllThread, m_targetTestItemList,
               m_ui.deviceTestTable->rowCount());
}

void MainWindow::TestSelected() {
    if (RunCheck())
        Launch("TestSelected", startTestThread, m_targetTestItemList, SelectedPlanRows());
}

void MainWindow::ManualTest() {
    if (RunCheck())
        Launch("ManualTest", manualTestThread, m_targetTestItemList, SelectedPlanRows());
}

void MainWindow::SetResultCell(int row, const QString& text, const QColor& background) {
    auto* cell = new QTableWidgetItem(text);
    if (background.isValid())
        cell->setBackground(background);
    m_ui.deviceTestTable->setItem(row, 2, cell);
}

void MainWindow::ApplyTableChange(const TableChange& change) {
    catchAll(lcStation(), "ApplyTableChange", [&] {
        switch (change.kind) {
        case TableChange::ClearSelection:
            m_ui.deviceTestTable->clearSelection();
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

void MainWindow::ConnectRunner(RunnerThread& runner) {
    connect(&runner, &RunnerThread::updateReceivedDataWinTrigger, this,
            &MainWindow::UpdateReceivedLines, Qt::QueuedConnection);
    connect(&runner, &RunnerThread::updateLogWinTrigger, this, &MainWindow::UpdateLog,
            Qt::QueuedConnection);
    connect(&runner, &RunnerThread::showPopupTrigger, this, &MainWindow::ShowPopup,
            Qt::QueuedConnection);
    connect(&runner, &RunnerThread::tableChangeTrigger, this, &MainWindow::ApplyTableChange,
            Qt::QueuedConnection);
    connect(&runner, &RunnerThread::askOperatorTrigger, this, &MainWindow::AskOperator,
            Qt::QueuedConnection);
    connect(&runner, &RunnerThread::testStartedTrigger, this, &MainWindow::OnTestStarted,
            Qt::QueuedConnection);
    connect(&runner, &RunnerThread::runRecordedTrigger, this, &MainWindow::OnRunRecorded,
            Qt::QueuedConnection);
    connect(&runner, &RunnerThread::runEndedTrigger, this, &MainWindow::OnRunEnded,
            Qt::QueuedConnection);
}

// ---- The station's status ----

void MainWindow::InitStatus() {
    m_status.computer = QSysInfo::machineHostName();
    m_status.name =
        m_runContext.stationName.isEmpty() ? m_status.computer : m_runContext.stationName;
    m_status.line = m_runContext.stationLine;
    m_status.toolVersion = Runs::toolVersion();
    m_status.toolCommit = Runs::toolCommit();
    SendStatus();
}

void MainWindow::SendStatus() {
    if (!m_forwarder)
        return;
    catchAll(lcStation(), "SendStatus", [&] {
        m_status.planSha256 =
            m_targetTestItemList.isEmpty() ? QString() : Runs::planSha256(m_targetTestItemList);
        m_forwarder->setStatus(Records::toJson(m_status));
    });
}

void MainWindow::OnTestStarted(int row) {
    m_status.testName = m_targetTestItemList.value(row).name();
    m_status.testPosition = row + 1;
    SendStatus();
}

void MainWindow::OnRunRecorded(Records::Verdict verdict, const QDateTime& end) {
    m_status.lastVerdict = verdict;
    m_status.lastEnd = end;
}

void MainWindow::OnRunEnded() {
    m_status.state = Records::StationStatus::State::Idle;
    m_status.serial.clear();
    m_status.testName.clear();
    m_status.testPosition = 0;
    SendStatus();
}

void MainWindow::StopRuns() {
    // A closing window ends the run under way: its adb command is killed, its pauses end, and
    // its thread is waited for before the window goes.
    m_runContext.closing = true;
    for (RunnerThread* runner : findChildren<RunnerThread*>())
        runner->wait();
    // Nothing runs any more; what the ended run still had queued is never served.
    m_runContext.inTestProgress = false;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    catchAll(lcStation(), "closeEvent", [&] {
        m_timer->stop();
        StopRuns();
        // Only now that the run has ended as aborted: a question closed before would have given
        // it the answer "异常", which the operator never gave.
        for (QMessageBox* box : findChildren<QMessageBox*>(QString(), Qt::FindDirectChildrenOnly))
            box->reject();
    });
    QMainWindow::closeEvent(event);
}
