#include "runs/runners.h"

#include "base/catchall.h"
#include "device/adbprocess.h"
#include "device/escape.h"
#include "runs/runbodies.h"

#include <QFileInfo>
#include <climits>

RunnerThread::RunnerThread(RunContext& context, const char* name, Body body, int commandTimeoutMs,
                           QObject* parent)
    : QThread(parent), m_context(context), m_name(name), m_body(std::move(body)),
      m_adbPath(context.adbPath), m_programFolder(context.programFolder),
      m_commandTimeoutMs(commandTimeoutMs), m_confirmTimeoutMs(context.confirmTimeoutMs) {
    // The runner lives on the GUI thread, so this is served there, after what the run sent.
    connect(
        this, &RunnerThread::runEndedTrigger, this, [this] { m_context.inTestProgress = false; },
        Qt::QueuedConnection);
}

void RunnerThread::run() {
    catchAll(m_name, [&] { m_body(*this); });
    closeLines();
    emit runEndedTrigger();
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
    return m_context.popupNoticeChecked;
}

bool RunnerThread::IsAutoResetChecked() {
    return m_context.autoResetChecked;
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
        Adb::discard(m_adbPath, arguments, m_commandTimeoutMs, &m_context.closing));
}

bool RunnerThread::ConfirmDevice() {
    const AdbResult state = unlessClosing(Adb::collect(m_adbPath, {QStringLiteral("get-state")},
                                                       m_confirmTimeoutMs, &m_context.closing));
    return Adb::deviceReady(state);
}

AdbResult RunnerThread::StreamShellCmd(const QString& command, int timeLimitSeconds,
                                       const std::function<void(const QString&, bool)>& onLine) {
    return unlessClosing(Adb::streamShell(
        m_adbPath, command,
        [&](const RawLine& line) { onLine(displayDeviceLine(line), line.failsTest); },
        timeLimitSeconds > 0 ? qMin(timeLimitSeconds, INT_MAX / 1000) * 1000 : -1,
        &m_context.closing));
}

void RunnerThread::Pause(int seconds) {
    m_context.pause(seconds);
}

QString RunnerThread::ProgramFolder() {
    return m_programFolder;
}

bool RunnerThread::FileExists(const QString& path) {
    return QFileInfo(path).isFile();
}

TestAllThread::TestAllThread(RunContext& context, TestItemList plan, int rowCount, QObject* parent)
    : RunnerThread(
          context, "TestAllThread::run",
          [plan = std::move(plan), rowCount](RunHost& host) {
              Runs::fullPlan(host, plan, rowCount);
          },
          context.commandTimeoutMs, parent) {}

StartTestThread::StartTestThread(RunContext& context, TestItemList plan, QList<int> selectedRows,
                                 QObject* parent)
    : RunnerThread(
          context, "StartTestThread::run",
          [plan = std::move(plan), rows = std::move(selectedRows)](RunHost& host) {
              Runs::selectedItems(host, plan, rows);
          },
          context.commandTimeoutMs, parent) {}

ManualTestThread::ManualTestThread(RunContext& context, TestItemList plan, QList<int> selectedRows,
                                   QObject* parent)
    : RunnerThread(
          context, "ManualTestThread::run",
          [plan = std::move(plan), rows = std::move(selectedRows)](RunHost& host) {
              Runs::manualTest(host, plan, rows);
          },
          context.commandTimeoutMs, parent) {}

FactoryResetThread::FactoryResetThread(RunContext& context, QObject* parent)
    : RunnerThread(context, "ResetDevice", Runs::factoryReset, context.resetTimeoutMs, parent) {}
