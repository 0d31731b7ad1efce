#pragma once

#include "device/adbresult.h"
#include "device/rawline.h"

#include <QByteArray>
#include <QList>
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
