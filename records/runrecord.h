#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <functional>

// The test record of one run: what was tested on which unit, by which station, when, and with
// what outcome, as a JSON document of its own, plus a summary line in the day's CSV file. The
// record is plain data: the run fills it in as it goes and hands copies to the RecordWriter.
namespace Records {

enum class RunKind { Full, Selected, Manual };

// Interrupted: the test began but was cut short, by the window's closing or by the tool ending;
// the test under way reads so until it ends.
enum class TestOutcome { Passed, Failed, LeftForManual, NotRun, Interrupted };

// Why a test did not pass, so that timeouts and lost connections can be counted apart from units
// that really failed.
enum class FailReason {
    None,             // the test passed, or has not ended
    NgLine,           // the output held "[NG]"
    Timeout,          // the test's time limit ran out
    Disconnected,     // the unit the run is pinned to was gone after the command
    AdbError,         // adb could not run the command to its end
    PushFailed,       // the sound file could not be put on the speaker
    AgentFailed,      // the speaker's test agent did not start
    UnknownMode,      // the test's mode is neither automatic nor manual
    OperatorRejected, // the operator judged what the speaker showed wrong
};

// The operator's answer where a test asks for one.
enum class Judgement { NotAsked, Ok, Rejected };

// The verdict as the operator saw it. Every verdict but Open is final.
enum class Verdict {
    Open,          // the run is under way
    Passed,        // every test passed
    Failed,        // a test failed
    ManualPending, // the automatic tests passed, manual tests are still to do
    Aborted,       // no verdict: the window was closed, or a failure stopped the run
};

// The verdict as the record names it: "open", "passed", "failed", "manual-pending", "aborted".
QString verdictName(Verdict verdict);

struct LoggedNotice {
    QDateTime time;
    QString text;
    bool failure = false; // a failure notice (shown in red)
};

// The output lines of one test, bounded however long the output: the first `kept` lines and the
// last `kept`, and how many in between were left out. While the test printed no more than
// 2 x kept lines, first() holds them all and last() is empty.
class OutputLines {
public:
    explicit OutputLines(int kept = 100);

    void append(const QString& line);
    // `count` lines at once, as if appended one by one; lineAt(i) is asked only for the lines
    // kept, so that a flood's lines in between are counted without being built.
    void append(int count, const std::function<QString(int index)>& lineAt);

    int kept() const { return m_kept; }
    // Every line appended, including those left out.
    qint64 count() const { return m_count; }
    QStringList first() const;
    QStringList last() const;
    qint64 omitted() const;

    // A copy whose lists are its own, not shared with this one's: another thread may read it while
    // this one goes on growing.
    OutputLines unshared() const;

private:
    int m_kept;
    qint64 m_count = 0;
    QStringList m_head; // the first `kept` lines
    QStringList m_tail; // the latest lines after the head, at most `kept`
};

struct TestRecord {
    int row = -1; // the test's row in the plan table, counted from 0
    QString name, mode, command, judgeMethod;
    TestOutcome outcome = TestOutcome::NotRun;
    QDateTime start, end; // invalid for a test not run (end: also while it runs)
    QString failingLine;  // the first output line that failed the test; empty if none did
    FailReason reason = FailReason::None;
    Judgement judgement = Judgement::NotAsked;
    OutputLines output; // in the escaped form the received-data pane shows
};

struct RunRecord {
    static constexpr int formatVersion = 2;

    QUuid runId; // made when the run starts; sending the record twice is harmless by it
    RunKind kind = RunKind::Full;
    QString serial;         // as the last device poll listed the unit; may be anything
    qint64 transportId = 0; // of that listing, 0 where adb gave none
    QString deviceState;    // the state of that line, e.g. "device"
    QString station;        // the computer's name
    QString stationName;    // the station's name on the line ([Station] Name; the computer's name)
    QString stationLine;    // the line it stands on ([Station] Line; may be empty)
    QString planSha256;     // over the texts of the plan the run used, hex
    QString toolVersion;
    QString toolCommit;   // the build's commit, or "unknown"
    QDateTime start, end; // end: invalid while the run is under way
    Verdict verdict = Verdict::Open;
    QList<LoggedNotice> notices;
    QList<TestRecord> tests;
};

// The record as an indented JSON document in UTF-8:
//   {"format": "orvane-test-record", "version": 2, "runId",
//    "station": {"name", "line"}, "plan": {"sha256"}, "tool": {"version", "commit"},
//    "unit": {"serial", "state", "transportId"},
//    "run": {"kind": "full|selected|manual", "station", "toolVersion", "start", "end",
//            "verdict": "open|passed|failed|manual-pending|aborted",
//            "notices": [{"time", "text", "failure": bool}]},
//    "tests": [{"row", "name", "mode", "command", "judgeMethod",
//               "outcome": "passed|failed|left-for-manual|not-run|interrupted", "start", "end",
//               "durationMs", "failingLine", "reason", "operatorJudgement", "lineCount",
//               "output": {"first": [...], "last": [...], "omitted"}}]}
// Times are isoTime()'s form, null when unknown (the run's end while it is under way, the times
// of a test not run); durationMs is null unless both times are known; failingLine is null when no
// line failed the test; transportId is null where adb listed none; reason is null for a test
// that passed or has not ended, otherwise "ng-line|timeout|disconnected|adb-error|push-failed|
// agent-failed|unknown-mode|operator-rejected"; operatorJudgement is "ok|rejected", null where
// the test asked the operator nothing.
QByteArray toJson(const RunRecord& record);

// The record's file name: the start's date, the serial made safe for a file name ("unknown" when
// empty) and the start's time, e.g. "20261216_SPK0_143122.json". Never a path: whatever the
// serial holds, the name stays in the folder it is joined to.
QString fileName(const RunRecord& record);

// The serial as it appears in file names: ASCII letters, digits, '-' and '.' kept, anything else
// (separators, ':', blanks, non-ASCII) made '_', at most 64 characters; "unknown" when empty.
// A name that would be hidden, name no file (".", "..") or open a Windows device ("CON",
// "NUL.1", "com1.x") is made into one that is not: a leading or trailing '.' becomes '_', and a
// device's name gets '_' in front.
QString fileSafeSerial(const QString& serial);

// The folder of the records folder that holds a month's records, with that month's summary files
// and open-run markers: "RECORDS/2026-12".
QString monthFolder(const QString& recordsFolder, const QDate& day);
// Whether a folder's name is one that monthFolder() gives.
bool isMonthFolderName(const QString& name);

// The day's summary file beside the records, e.g. "2026-12-16.csv".
QString csvFileName(const QDate& date);

// The CSV's header row, CR LF at its end; the byte order mark that opens a new file is not part
// of it.
QByteArray csvHeader();

// The record's summary line in UTF-8, RFC 4180 quoting, CR LF at its end: the start's date and
// time, the serial, the kind, the verdict and the failed tests. A field starting with =, +, -,
// @, a tab or CR gets a leading apostrophe, so that a spreadsheet never runs it as a formula (the
// JSON keeps the text as it is). Empty for a run still under way: it has no summary line yet.
QByteArray csvLine(const RunRecord& record);

// The UTF-8 byte order mark that opens a new CSV file, so that Excel reads it as UTF-8.
QByteArray csvByteOrderMark();

// ISO 8601 with milliseconds and the zone offset, e.g. "2026-12-16T14:31:22.123+08:00"; empty for
// an invalid time.
QString isoTime(const QDateTime& time);

} // namespace Records
