#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>

// Cuts a child's standard output into raw lines: each line is handed out as soon as its LF has
// arrived, LF included; a CR alone ends nothing. What is left at the end of the output is the
// last line, without LF.
class LineSplitter {
public:
    QList<QByteArray> feed(const QByteArray& chunk);
    QByteArray finish();

private:
    QByteArray m_pending;
};

namespace Adb {

using LineHandler = std::function<void(const QByteArray& rawLine)>;

// Runs adb with the given arguments, as an argument list and never through a shell, and hands
// every raw line of its standard output to onLine in the order read, each as soon as it is
// complete. Returns when the output has ended. Throws Failure when adb cannot be started, when
// timeoutMs (if not negative) runs out, or when cancel is set; in the last two cases the child is
// killed first.
void run(const QString& adbPath, const QStringList& arguments, const LineHandler& onLine,
         int timeoutMs = -1, const std::atomic_bool* cancel = nullptr);

// The whole standard output of one adb command, as raw lines.
QList<QByteArray> collect(const QString& adbPath, const QStringList& arguments, int timeoutMs = -1,
                          const std::atomic_bool* cancel = nullptr);

// A test's command on the speaker: "shell" and the command as two arguments, so that the
// command reaches the speaker's shell whole and is never read by a shell on the station.
void streamShell(const QString& adbPath, const QString& command, const LineHandler& onLine,
                 const std::atomic_bool* cancel = nullptr);

} // namespace Adb
