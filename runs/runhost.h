#pragma once

#include "device/adbresult.h"
#include "records/runrecord.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <functional>

// What a notice for the log reports: a plain step of the run, or a failure. How each kind looks
// is the window's business.
enum class Notice { Plain, Failure };
Q_DECLARE_METATYPE(Notice)

// A change to the plan table that a run asks of the window.
struct TableChange {
    enum Kind { ClearSelection, HighlightRow, EmptyResult, SetResult };
    Kind kind = ClearSelection;
    int row = -1;
    bool passed = false;
};
Q_DECLARE_METATYPE(TableChange)

// Output lines of a test's command, as many as arrived together, in order: whether each fails
// the test, and the form the pane shows, which is built only when asked for. A flood is judged
// line by line, but only the lines that something keeps (the pane's last lines, the record's
// first and last, a failing line) are ever built.
class ShownLines {
public:
    virtual ~ShownLines() = default;
    virtual int size() const = 0;
    virtual bool failsTest(int index) const = 0;
    virtual QString shown(int index) const = 0;

    // The first line that fails the test, or -1.
    virtual int firstFailing() const {
        for (int i = 0; i < size(); ++i)
            if (failsTest(i))
                return i;
        return -1;
    }
};

// Everything a run's body does to the world goes through here: the window's panes and table,
// the check boxes, adb and the pauses. The station's runners are the real host; the tests give
// the bodies a recording one.
class RunHost {
public:
    virtual ~RunHost() = default;

    // A line for the received-data pane.
    virtual void UpdateReceivedData(const QString& line) = 0;
    // Lines for the pane, as if each were given on its own; a host may build only those it keeps.
    virtual void UpdateReceivedLines(const ShownLines& lines) {
        for (int i = 0; i < lines.size(); ++i)
            UpdateReceivedData(lines.shown(i));
    }
    // A notice for the log, of its kind.
    virtual void UpdateLog(const QString& text, Notice kind = Notice::Plain) = 0;
    // An information box; the run does not wait for it to be closed.
    virtual void ShowPopup(const QString& text) = 0;
    virtual void ChangeTable(const TableChange& change) = 0;

    // The check boxes, as they stand at the moment of asking.
    virtual bool IsPopupNoticeChecked() = 0;
    virtual bool IsAutoResetChecked() = 0;

    // One adb command whose output the run does not use: the output is read and dropped as it
    // comes, and the command is killed at the run's bound for such commands (a minute).
    virtual AdbResult ExecuteAdbCmd(const QStringList& arguments) = 0;
    // One short adb call after a test: whether the unit the run is pinned to is still there, on
    // the same connection, and ready.
    virtual bool ConfirmDevice() = 0;
    // A question to the operator about what the speaker shows, with the answers "正常" and
    // "异常"; the run waits for the answer. True only for "正常": a box closed without an answer
    // counts as "异常". A host that cannot ask gets no approval.
    virtual bool AskOperator(const QString& /*question*/) { return false; }
    // A test's command on the speaker; its output lines in the order they arrive, as many at a
    // time as arrived together. A positive time limit (seconds) kills the command when it runs
    // out.
    virtual AdbResult
    StreamShellCmd(const QString& command, int timeLimitSeconds,
                   const std::function<void(const ShownLines& lines)>& onLines) = 0;
    virtual void Pause(int seconds) = 0;

    // The run's record: a test starts, a test ends with its outcome (and the first output line
    // that failed it), and the verdict the operator is given. The station's runners keep it on
    // disk; a host that keeps no record ignores them.
    virtual void TestStarted(int /*row*/) {}
    virtual void TestFinished(int /*row*/, Records::TestOutcome /*outcome*/,
                              const QString& /*failingLine*/,
                              Records::FailReason /*reason*/ = Records::FailReason::None,
                              Records::Judgement /*judgement*/ = Records::Judgement::NotAsked) {}
    virtual void RunVerdict(Records::Verdict /*verdict*/) {}

    // The station folder, where the sound file lies.
    virtual QString ProgramFolder() = 0;
    virtual bool FileExists(const QString& path) = 0;
};
