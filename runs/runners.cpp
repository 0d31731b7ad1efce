#include "runs/runners.h"

#include "app/catchall.h"
#include "app/globals.h"
#include "app/mainwindow.h"
#include "device/adbprocess.h"
#include "device/escape.h"
#include "runs/runbodies.h"

RunnerThread::RunnerThread(MainWindow* window, TestItemList plan)
    : QThread(nullptr), m_window(window), m_plan(std::move(plan)) {}

void RunnerThread::connectNotifications() {
    MainWindow* window = m_window;
    connect(this, &RunnerThread::updateReceivedDataWinTrigger, window,
            &MainWindow::UpdateReceivedLines, Qt::QueuedConnection);
    connect(this, &RunnerThread::updateLogWinTrigger, window, &MainWindow::UpdateLog,
            Qt::QueuedConnection);
    connect(this, &RunnerThread::showPopupTrigger, window, &MainWindow::ShowPopup,
            Qt::QueuedConnection);
    connect(this, &RunnerThread::tableChangeTrigger, window, &MainWindow::ApplyTableChange,
            Qt::QueuedConnection);
}

void RunnerThread::UpdateReceivedData(const QString& line) {
    catchAll("UpdateReceivedData", [&] {
        if (m_openLines && m_openLines->append(line))
            return;
        m_openLines = std::make_shared<ReceivedLines>();
        m_openLines->append(line);
        emit updateReceivedDataWinTrigger(m_openLines);
    });
}

void RunnerThread::closeLines() {
    m_openLines.reset();
}

void RunnerThread::UpdateLog(const QString& text, const QColor& bgColor) {
    closeLines();
    catchAll("UpdateLog", [&] { emit updateLogWinTrigger(text, bgColor); });
}

void RunnerThread::ShowPopup(const QString& text) {
    closeLines();
    catchAll("ShowPopup", [&] { emit showPopupTrigger(text); });
}

void RunnerThread::ChangeTable(const TableChange& change) {
    closeLines();
    catchAll("ChangeTable", [&] { emit tableChangeTrigger(change); });
}

bool RunnerThread::IsPopupNoticeChecked() {
    return m_window->m_popupNoticeChecked.load();
}

bool RunnerThread::IsAutoResetChecked() {
    return m_window->m_autoResetChecked.load();
}

void RunnerThread::ExecuteAdbCmd(const QStringList& arguments) {
    m_window->ExecuteAdbCmd(arguments);
}

void RunnerThread::StreamShellCmd(const QString& command,
                                  const std::function<void(const QString&)>& onLine) {
    Adb::streamShell(
        g_adbExePath, command, [&](const QByteArray& raw) { onLine(escapeDeviceLine(raw)); },
        &m_window->m_closing);
}

void RunnerThread::Pause(int seconds) {
    m_window->PauseRunner(seconds);
}

QString RunnerThread::ProgramFolder() {
    return g_exeFileDir;
}

template <class Body> void RunnerThread::runBody(const char* name, Body&& body) {
    catchAll(name, std::forward<Body>(body));
    m_window->m_inTestProgress.store(false);
}

TestAllThread::TestAllThread(MainWindow* window, TestItemList plan, int rowCount)
    : RunnerThread(window, std::move(plan)), m_rowCount(rowCount) {}

void TestAllThread::run() {
    runBody("TestAllThread::run", [&] { Runs::fullPlan(*this, m_plan, m_rowCount); });
}

StartTestThread::StartTestThread(MainWindow* window, TestItemList plan, QList<int> selectedRows)
    : RunnerThread(window, std::move(plan)), m_selectedRows(std::move(selectedRows)) {}

void StartTestThread::run() {
    runBody("StartTestThread::run", [&] { Runs::selectedItems(*this, m_plan, m_selectedRows); });
}

ManualTestThread::ManualTestThread(MainWindow* window, TestItemList plan, QList<int> selectedRows)
    : RunnerThread(window, std::move(plan)), m_selectedRows(std::move(selectedRows)) {}

void ManualTestThread::run() {
    runBody("ManualTestThread::run", [&] { Runs::manualTest(*this, m_plan, m_selectedRows); });
}
