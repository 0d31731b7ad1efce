#include "runs/runners.h"

#include "app/globals.h"
#include "app/mainwindow.h"
#include "base/catchall.h"
#include "device/adbprocess.h"
#include "device/escape.h"
#include "runs/runbodies.h"

#include <QFileInfo>
#include <climits>

RunnerThread::RunnerThread(MainWindow* window, TestItemList plan)
    : QThread(nullptr), m_window(window), m_plan(std::move(plan)),
      m_commandTimeoutMs(window->m_commandTimeoutMs),
      m_confirmTimeoutMs(window->m_confirmTimeoutMs) {}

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
    connect(this, &RunnerThread::runEndedTrigger, window, &MainWindow::RunEnded,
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

void RunnerThread::UpdateLog(const QString& text, Notice kind) {
    closeLines();
    catchAll("UpdateLog", [&] { emit updateLogWinTrigger(text, kind); });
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

AdbResult RunnerThread::unlessClosing(const AdbResult& result) {
    if (result.outcome == AdbResult::Cancelled)
        throw Failure(result.description());
    if (!result.succeeded())
        reportFailure("RunnerThread", result.description(), QString());
    return result;
}

AdbResult RunnerThread::ExecuteAdbCmd(const QStringList& arguments) {
    return unlessClosing(
        Adb::discard(g_adbExePath, arguments, m_commandTimeoutMs, &m_window->m_closing));
}

bool RunnerThread::ConfirmDevice() {
    const AdbResult state = unlessClosing(Adb::collect(g_adbExePath, {QStringLiteral("get-state")},
                                                       m_confirmTimeoutMs, &m_window->m_closing));
    return Adb::deviceReady(state);
}

AdbResult RunnerThread::StreamShellCmd(const QString& command, int timeLimitSeconds,
                                       const std::function<void(const QString&, bool)>& onLine) {
    return unlessClosing(Adb::streamShell(
        g_adbExePath, command,
        [&](const RawLine& line) { onLine(displayDeviceLine(line), line.failsTest); },
        timeLimitSeconds > 0 ? qMin(timeLimitSeconds, INT_MAX / 1000) * 1000 : -1,
        &m_window->m_closing));
}

void RunnerThread::Pause(int seconds) {
    m_window->PauseRunner(seconds);
}

QString RunnerThread::ProgramFolder() {
    return g_exeFileDir;
}

bool RunnerThread::FileExists(const QString& path) {
    return QFileInfo(path).isFile();
}

template <class Body> void RunnerThread::runBody(const char* name, Body&& body) {
    catchAll(name, std::forward<Body>(body));
    closeLines();
    emit runEndedTrigger();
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
