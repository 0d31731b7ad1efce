/*
 * Runs a body on its own thread and acts as its host: what the body reports leaves as signals and,
 * where there is a recorder, enters the run's record, while its adb commands go to the unit fixed
 * at launch. The constructors build the recorder on the launching thread. After that, run() starts
 * the record, calls the body, closes the record and sends the ending signal last. The context's
 * closing flag cuts a command or a question short, and the Failure thrown then leaves the body
 * without a verdict.
 */
#include "runs/runners.h"

#include "base/catchall.h"
#include "device/adbprocess.h"
#include "device/devicelog.h"
#include "device/escape.h"
#include "runs/runbodies.h"
#include "runs/runlog.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QSysInfo>
#include <climits>

QString Runs::toolVersion() {
    return QStringLiteral(ORVANE_VERSION);
}

QString Runs::toolCommit() {
    return QStringLiteral(ORVANE_COMMIT);
}

QString Runs::planSha256(const TestItemList& plan) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Each field ends with 0x1f and each row with 0x1e, so that text cannot shift between
    // neighbours unnoticed: the fields "ab", "c" and "a", "bc" would otherwise hash alike.
    for (const TestItem& item : plan) {
        for (const QString& text : {item.name(), item.mode(), item.command(), item.judgeMethod()})
            hash.addData(text.toUtf8() + '\x1f');
        hash.addData("\x1e", 1);
    }
    return QString::fromLatin1(hash.result().toHex());
}

namespace {

// The record keeper of a run of this kind over these rows, when the station keeps records.
std::unique_ptr<RunRecorder> recorderFor(const RunContext& context, Records::RunKind kind,
                                         const TestItemList& plan, const QList<int>& rows) {
    // Without a writer the run gets a null recorder, which is why each use of m_recorder is
    // guarded.
    if (!context.recordWriter)
        return nullptr;
    Records::RunRecord unit;
    unit.runId = QUuid::createUuid();
    unit.kind = kind;
    unit.serial = context.unit.serial;
    unit.transportId = context.unit.transportId;
    unit.deviceState = context.unitState;
    unit.station = QSysInfo::machineHostName();
    unit.stationName = context.stationName.isEmpty() ? unit.station : context.stationName;
    unit.stationLine = context.stationLine;
    // The hash covers the whole plan even when only some rows run, so a run of selected rows can
    // be matched with a full one.
    unit.planSha256 = Runs::planSha256(plan);
    unit.toolVersion = Runs::toolVersion();
    unit.toolCommit = Runs::toolCommit();
    auto recorder =
        std::make_unique<RunRecorder>(*context.recordWriter, context.recordsFolder, unit);
    recorder->planned(plan, rows);
    return recorder;
}

// The lines of one read of a command's output; each shown form is built once, when first asked
// for.
class DeviceLines : public ShownLines {
public:
    // Keeps a reference to the lines, so it must not outlive the read it wraps.
    explicit DeviceLines(const RawLines& lines) : m_lines(lines), m_shown(lines.size()) {}
    int size() const override { return m_lines.size(); }
    bool failsTest(int index) const override { return m_lines.at(index).failsTest; }
    int firstFailing() const override {
        for (int i = 0; i < m_lines.size(); ++i)
            if (m_lines.at(i).failsTest)
                return i;
        return -1;
    }
    QString shown(int index) const override {
        // A null string marks a form not built yet; an empty but non-null one counts as built.
        QString& text = m_shown[index];
        if (text.isNull())
            text = displayDeviceLine(m_lines.at(index));
        return text;
    }

private:
    const RawLines& m_lines;
    mutable QVector<QString> m_shown;
};

// Three rows give 0, 1, 2; a count of zero gives an empty list.
QList<int> allRows(int rowCount) {
    QList<int> rows;
    for (int row = 0; row < rowCount; ++row)
        rows.append(row);
    return rows;
}

} // namespace

void OperatorQuestion::answer(bool approved) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The first answer stands; a later one changes nothing and wakes nobody.
        if (m_answer)
            return;
        m_answer = approved;
    }
    // Notified after the lock is released, so that the woken run does not block on the mutex at
    // once.
    m_answered.notify_all();
}

std::optional<bool> OperatorQuestion::wait(const std::atomic_bool& cancel) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The closing flag has no notification of its own: it is looked at every few milliseconds.
    while (!m_answer && !cancel)
        m_answered.wait_for(lock, std::chrono::milliseconds(20));
    // An answer already given is returned even if the closing flag has been set too.
    return m_answer;
}

// The paths, the unit and the timeouts are copied here, so later changes to the context do not
// reach a run under way. The closing flag and the checkboxes are read through the reference, so
// the context must outlive the runner.
RunnerThread::RunnerThread(RunContext& context, const char* name, Body body, int commandTimeoutMs,
                           std::unique_ptr<RunRecorder> recorder, QObject* parent)
    : QThread(parent), m_context(context), m_name(name), m_body(std::move(body)),
      m_adbPath(context.adbPath), m_programFolder(context.programFolder), m_unit(context.unit),
      m_commandTimeoutMs(commandTimeoutMs), m_confirmTimeoutMs(context.confirmTimeoutMs),
      m_recorder(std::move(recorder)) {
    // The runner lives on the GUI thread, so this is served there, after what the run sent.
    connect(
        this, &RunnerThread::runEndedTrigger, this, [this] { m_context.inTestProgress = false; },
        Qt::QueuedConnection);
}

// The thread uses the members until run() returns, so they must not go before it does. Nothing is
// cancelled here: a body still at work holds up the destructor.
RunnerThread::~RunnerThread() {
    wait();
}

void RunnerThread::run() {
    if (m_recorder)
        m_recorder->started();
    // The wrapper is there so that an exception from the body, such as the Failure thrown on
    // closing, does not skip the record's end and the last signal.
    catchAll(lcRuns(), m_name, [&] { m_body(*this); });
    if (m_recorder)
        catchAll(lcRuns(), "RunRecorder", [&] {
            // Must come before the signal: it sets the end time and turns a verdict still open
            // into Aborted, and the signal carries both.
            m_recorder->ended();
            if (m_recorder->recorded())
                emit runRecordedTrigger(m_recorder->record().verdict, m_recorder->record().end);
        });
    closeLines();
    emit runEndedTrigger();
}

void RunnerThread::UpdateReceivedData(const QString& line) {
    catchAll(lcRuns(), "UpdateReceivedData", [&] {
        if (m_openLines && m_openLines->append(line))
            return;
        // There is no group, or the open one no longer takes lines. The new one gets its line
        // before it is sent, so the window never receives it empty.
        m_openLines = std::make_shared<ReceivedLines>();
        m_openLines->append(line);
        emit updateReceivedDataWinTrigger(m_openLines);
    });
}

void RunnerThread::UpdateReceivedLines(const ShownLines& lines) {
    catchAll(lcRuns(), "UpdateReceivedData", [&] {
        const int count = lines.size();
        if (count == 0)
            return;
        // The pane could never show the lines before its last.
        QStringList last;
        // If 100 lines were kept, a read of 250 would build only those from index 150 to 249.
        for (int i = qMax(0, count - ReceivedLines::kept); i < count; ++i)
            last.append(lines.shown(i));
        // The full count goes along with the kept lines, so the group is told of those left out as
        // well.
        if (m_openLines && m_openLines->append(count, last))
            return;
        m_openLines = std::make_shared<ReceivedLines>();
        m_openLines->append(count, last);
        emit updateReceivedDataWinTrigger(m_openLines);
    });
}

// Without this, a line read after a notice could join the group sent before that notice and show
// up above it.
void RunnerThread::closeLines() {
    m_openLines.reset();
}

void RunnerThread::UpdateLog(const QString& text, Notice kind) {
    closeLines();
    if (m_recorder)
        m_recorder->notice(text, kind);
    catchAll(lcRuns(), "UpdateLog", [&] { emit updateLogWinTrigger(text, kind); });
}

void RunnerThread::ShowPopup(const QString& text) {
    closeLines();
    catchAll(lcRuns(), "ShowPopup", [&] { emit showPopupTrigger(text); });
}

void RunnerThread::ChangeTable(const TableChange& change) {
    closeLines();
    catchAll(lcRuns(), "ChangeTable", [&] { emit tableChangeTrigger(change); });
}

bool RunnerThread::IsPopupNoticeChecked() {
    // Read at each call, not copied at launch.
    return m_context.popupNoticeChecked;
}

bool RunnerThread::IsAutoResetChecked() {
    return m_context.autoResetChecked;
}

// Other failures are only reported and the result still goes back, so the caller has to check it.
AdbResult RunnerThread::unlessClosing(const AdbResult& result) {
    if (result.outcome == AdbResult::Cancelled)
        throw Failure(result.description());
    if (!result.succeeded())
        reportFailure(lcDevice(), "RunnerThread", result.description(), QString());
    return result;
}

AdbResult RunnerThread::ExecuteAdbCmd(const QStringList& arguments) {
    return unlessClosing(
        Adb::discard(m_adbPath, m_unit.on(arguments), m_commandTimeoutMs, &m_context.closing));
}

// A failed query is reported and then judged by deviceReady like any other result; a cancelled one
// throws.
bool RunnerThread::ConfirmDevice() {
    const AdbResult state =
        unlessClosing(Adb::collect(m_adbPath, m_unit.on({QStringLiteral("get-state")}),
                                   m_confirmTimeoutMs, &m_context.closing));
    return Adb::deviceReady(state);
}

// The limit is turned into milliseconds: 30 becomes 30000, while zero or less is passed as -1.
// Capping the seconds at INT_MAX / 1000 keeps the product within an int.
AdbResult RunnerThread::StreamShellCmd(const QString& command, int timeLimitSeconds,
                                       const std::function<void(const ShownLines&)>& onLines) {
    return unlessClosing(
        Adb::run(m_adbPath, m_unit.on({QStringLiteral("shell"), command}),
                 Adb::LinesHandler([&](const RawLines& read) {
                     // The recorder and the body share this object, so a line both of them show is
                     // converted once.
                     const DeviceLines lines(read);
                     // The record comes first: were the body to finish the test on these lines,
                     // the recorder would have no test under way and would drop them.
                     if (m_recorder)
                         m_recorder->outputLines(lines);
                     onLines(lines);
                 }),
                 timeLimitSeconds > 0 ? qMin(timeLimitSeconds, INT_MAX / 1000) * 1000 : -1,
                 &m_context.closing));
}

bool RunnerThread::AskOperator(const QString& question) {
    closeLines();
    // Shared with the window, so the question lives on for whichever side lets go of it last.
    const auto asked = std::make_shared<OperatorQuestion>(question);
    catchAll(lcRuns(), "AskOperator", [&] { emit askOperatorTrigger(asked); });
    const std::optional<bool> answer = asked->wait(m_context.closing);
    // No answer means closing, which must not pass for the operator's "no".
    if (!answer)
        throw Failure(
            QStringLiteral("the station closed while the operator was asked \"%1\"").arg(question));
    return *answer;
}

void RunnerThread::Pause(int seconds) {
    m_context.pause(seconds);
}

QString RunnerThread::ProgramFolder() {
    return m_programFolder;
}

bool RunnerThread::FileExists(const QString& path) {
    // A folder at this path gives false.
    return QFileInfo(path).isFile();
}

void RunnerThread::TestStarted(int row) {
    // Signal and record are wrapped separately, so that trouble with one does not cost the other.
    catchAll(lcRuns(), "TestStarted", [&] { emit testStartedTrigger(row); });
    if (m_recorder)
        catchAll(lcRuns(), "TestStarted", [&] { m_recorder->testStarted(row); });
}

void RunnerThread::TestFinished(int row, Records::TestOutcome outcome, const QString& failingLine,
                                Records::FailReason reason, Records::Judgement judgement) {
    // Only the record is told; no signal is sent from here.
    if (m_recorder)
        catchAll(lcRuns(), "TestFinished",
                 [&] { m_recorder->testFinished(row, outcome, failingLine, reason, judgement); });
}

void RunnerThread::RunVerdict(Records::Verdict verdict) {
    // This saves nothing yet: the verdict reaches the writer with the record's next save, at the
    // latest in ended().
    if (m_recorder)
        m_recorder->verdict(verdict);
}

// The body holds its own copy of the plan, and the record lists the same rows, 0 to rowCount - 1.
TestAllThread::TestAllThread(RunContext& context, TestItemList plan, int rowCount, QObject* parent)
    : RunnerThread(
          context, "TestAllThread::run",
          [plan, rowCount](RunHost& host) { Runs::fullPlan(host, plan, rowCount); },
          context.commandTimeoutMs,
          recorderFor(context, Records::RunKind::Full, plan, allRows(rowCount)), parent) {}

// Body and record get the same list, so the record names the tests in the order of selection.
StartTestThread::StartTestThread(RunContext& context, TestItemList plan, QList<int> selectedRows,
                                 QObject* parent)
    : RunnerThread(
          context, "StartTestThread::run",
          [plan, selectedRows](RunHost& host) { Runs::selectedItems(host, plan, selectedRows); },
          context.commandTimeoutMs,
          recorderFor(context, Records::RunKind::Selected, plan, selectedRows), parent) {}

ManualTestThread::ManualTestThread(RunContext& context, TestItemList plan, QList<int> selectedRows,
                                   QObject* parent)
    : RunnerThread(
          context, "ManualTestThread::run",
          [plan, selectedRows](RunHost& host) { Runs::manualTest(host, plan, selectedRows); },
          context.commandTimeoutMs,
          recorderFor(context, Records::RunKind::Manual, plan, selectedRows), parent) {}

// With no recorder, a reset leaves no record. Its own timeout takes the place of the usual command
// timeout in ExecuteAdbCmd.
FactoryResetThread::FactoryResetThread(RunContext& context, QObject* parent)
    : RunnerThread(context, "ResetDevice", Runs::factoryReset, context.resetTimeoutMs, nullptr,
                   parent) {}
