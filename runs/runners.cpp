#include "runs/runners.h"

#include "base/catchall.h"
#include "device/adbprocess.h"
#include "device/escape.h"
#include "runs/runbodies.h"

#include <QFileInfo>
#include <climits>

RunnerThread::RunnerThread(RunnerWindow* window, TestItemList plan)
    : QThread(nullptr), m_window(window), m_plan(std::move(plan)),
      m_commandTimeoutMs(window->CommandTimeoutMs()),
      m_confirmTimeoutMs(window->ConfirmTimeoutMs()) {}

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
    return m_window->PopupNoticeChecked();
}

bool RunnerThread::IsAutoResetChecked() {
    return m_window->AutoResetChecked();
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
        Adb::discard(m_window->AdbPath(), arguments, m_commandTimeoutMs, m_window->ClosingFlag()));
}

bool RunnerThread::ConfirmDevice() {
    const AdbResult state =
        unlessClosing(Adb::collect(m_window->AdbPath(), {QStringLiteral("get-state")},
                                   m_confirmTimeoutMs, m_window->ClosingFlag()));
    return Adb::deviceReady(state);
}

AdbResult RunnerThread::StreamShellCmd(const QString& command, int timeLimitSeconds,
                                       const std::function<void(const QString&, bool)>& onLine) {
    return unlessClosing(Adb::streamShell(
        m_window->AdbPath(), command,
        [&](const RawLine& line) { onLine(displayDeviceLine(line), line.failsTest); },
        timeLimitSeconds > 0 ? qMin(timeLimitSeconds, INT_MAX / 1000) * 1000 : -1,
        m_window->ClosingFlag()));
}

void RunnerThread::Pause(int seconds) {
    m_window->PauseRunner(seconds);
}

QString RunnerThread::ProgramFolder() {
    return m_window->ProgramFolder();
}

bool RunnerThread::FileExists(const QString& path) {
    return QFileInfo(path).isFile();
}

template <class Body> void RunnerThread::runBody(const char* name, Body&& body) {
    catchAll(name, std::forward<Body>(body));
    closeLines();
    emit runEndedTrigger();
}

TestAllThread::TestAllThread(RunnerWindow* window, TestItemList plan, int rowCount)
    : RunnerThread(window, std::move(plan)), m_rowCount(rowCount) {}

void TestAllThread::run() {
    runBody("TestAllThread::run", [&] { Runs::fullPlan(*this, m_plan, m_rowCount); });
}

StartTestThread::StartTestThread(RunnerWindow* window, TestItemList plan, QList<int> selectedRows)
    : RunnerThread(window, std::move(plan)), m_selectedRows(std::move(selectedRows)) {}

void StartTestThread::run() {
    runBody("StartTestThread::run", [&] { Runs::selectedItems(*this, m_plan, m_selectedRows); });
}

ManualTestThread::ManualTestThread(RunnerWindow* window, TestItemList plan, QList<int> selectedRows)
    : RunnerThread(window, std::move(plan)), m_selectedRows(std::move(selectedRows)) {}

void ManualTestThread::run() {
    runBody("ManualTestThread::run", [&] { Runs::manualTest(*this, m_plan, m_selectedRows); });
}
