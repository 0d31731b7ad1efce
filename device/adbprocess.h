#pragma once

#include "device/adbresult.h"
#include "device/rawline.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <climits>
#include <functional>

// Cuts a child's standard output into raw lines: each line is handed out as soon as its LF has
// arrived, LF included; a CR alone ends nothing. What is left at the end of the output is the
// last line, without LF.
class LineSplitter {
public:
    // How much of a line is kept: far more than any pane entry can show readably.
    static constexpr int defaultKeptBytes = 1024;
    explicit LineSplitter(int keptBytes = defaultKeptBytes) : m_keptBytes(keptBytes) {}

    QList<RawLine> feed(const QByteArray& chunk);
    // The same for a reader that keeps up with a flood: `lines` is refilled with the lines that
    // this piece completes, as views of the piece (a line that began in an earlier piece is a view
    // of the splitter's own copy); they stay valid until the next call. No more than maxLines
    // (at least 1) are given at once: the bytes taken are returned, and the rest of the piece
    // goes to the next call.
    int split(const char* bytes, int size, RawLines& lines, int maxLines = INT_MAX);
    // The last line, without LF; size 0 when the output ended with a line end.
    RawLine finish();

private:
    void add(const char* bytes, int size);

    int m_keptBytes;
    RawLine m_line;
    RawLine m_ended;        // the line that began in an earlier piece and ended in the last one
    QByteArray m_lastBytes; // the line's last three bytes, for an "[NG]" cut across pieces
};

// Keeps adb's standard error for the diagnostics: its first bytes only, whatever adb writes.
class ErrorCapture {
public:
    // The longest line given out: enough for any message of adb's.
    static constexpr int lineBytes = 256;
    void feed(const QByteArray& chunk);
    // The first line that is adb's answer, not one of its notices about its server.
    QByteArray firstLine() const;

private:
    QByteArray m_head;
};

namespace Platform {
class ChildProcess;
}
class QTimer;

// One adb command, run the one way the station runs adb: as an argument list, never through a
// shell, in a child that never outlives the station (Platform::ChildProcess), its standard input
// a pipe that is never written, standard output handed to the caller as it is read, standard
// error kept for the diagnostics (its first bytes only, however much adb writes), the wait
// bounded, and the outcome in an AdbResult. The runs wait for their commands on their own
// thread (run); the device poll starts its command and goes on serving the window (start).
class AdbCommand : public QObject {
    Q_OBJECT
public:
    // Takes each piece of standard output as it is read; answers false when it wants no more:
    // adb is then killed, and the outcome is OutputTooLarge.
    using OutputHandler = std::function<bool(const QByteArray& piece)>;

    // A negative timeoutMs: no bound.
    AdbCommand(const QString& adbPath, const QStringList& arguments, int timeoutMs,
               QObject* parent = nullptr);
    ~AdbCommand() override;

    // Each command runs once, by run or by start.
    // Runs adb on the calling thread and returns once it has ended and its output has been read
    // to the end: killed first when the bound runs out, cancel is set or onOutput wants no more.
    // Standard output is read straight from its pipe, in pieces as large as have arrived.
    AdbResult run(const OutputHandler& onOutput, const std::atomic_bool* cancel = nullptr);

    // Starts adb and returns at once; this object's thread's event loop serves it, and ended()
    // comes once, whatever becomes of it. While it runs, isRunning.
    void start(const OutputHandler& onOutput);
    bool isRunning() const { return m_child != nullptr && !m_concluded; }
    // Kills the started adb; ended() gives why as its outcome.
    void stop(AdbResult::Outcome why);

signals:
    void ended(const AdbResult& result);

private:
    void begin(const OutputHandler& onOutput);
    void take(const QByteArray& piece);
    AdbResult conclude();

    const QString m_adbPath;
    AdbResult m_result;
    OutputHandler m_onOutput;
    bool m_wantsMore = true;
    bool m_concluded = false;
    ErrorCapture m_errors;
    Platform::ChildProcess* m_child = nullptr;
    QTimer* m_bound = nullptr;
};

// An answer of adb's kept as raw lines, up to a size that any answer the station uses stays
// within: an answer beyond it is no answer, and adb is killed (OutputTooLarge).
class AnswerLines {
public:
    explicit AnswerLines(int maxBytes) : m_maxBytes(maxBytes), m_splitter(maxBytes) {}
    AdbCommand::OutputHandler handler();
    // Into the result's output when adb ended by itself.
    void finish(AdbResult& result);

private:
    int m_maxBytes;
    qint64 m_bytes = 0;
    LineSplitter m_splitter;
    QList<QByteArray> m_lines;
};

namespace Adb {

using LineHandler = std::function<void(const RawLine& line)>;
// Hands out the lines of each read together, as views valid during the call (see RawLines).
using LinesHandler = std::function<void(const RawLines& lines)>;

// Runs adb with the given arguments, as an argument list and never through a shell, and hands
// every line of its standard output to onLine in the order read, each as soon as it is complete;
// without onLine the output is read and dropped as it comes. Returns when adb has ended: killed
// first when timeoutMs (if not negative) runs out or cancel is set.
AdbResult run(const QString& adbPath, const QStringList& arguments, const LineHandler& onLine,
              int timeoutMs = -1, const std::atomic_bool* cancel = nullptr);
// The same, each read's lines together: the way to keep up with a device that floods.
AdbResult run(const QString& adbPath, const QStringList& arguments, const LinesHandler& onLines,
              int timeoutMs = -1, const std::atomic_bool* cancel = nullptr);

// A command whose output nobody uses: read and dropped as it comes.
AdbResult discard(const QString& adbPath, const QStringList& arguments, int timeoutMs = -1,
                  const std::atomic_bool* cancel = nullptr);

// The standard output of one adb command, as raw lines in the result. An answer of more than
// maxBytes is no answer the station can use: adb is killed and the outcome says so.
constexpr int defaultAnswerBytes = 64 * 1024;
AdbResult collect(const QString& adbPath, const QStringList& arguments, int timeoutMs = -1,
                  const std::atomic_bool* cancel = nullptr, int maxBytes = defaultAnswerBytes);

// A test's command on the speaker: "shell" and the command as two arguments, so that the
// command reaches the speaker's shell whole and is never read by a shell on the station.
AdbResult streamShell(const QString& adbPath, const QString& command, const LineHandler& onLine,
                      int timeoutMs = -1, const std::atomic_bool* cancel = nullptr);
AdbResult streamShell(const QString& adbPath, const QString& command, const LinesHandler& onLines,
                      int timeoutMs = -1, const std::atomic_bool* cancel = nullptr);

// Whether the one attached speaker is there and ready: "get-state" answers "device".
bool deviceReady(const AdbResult& getState);

} // namespace Adb
