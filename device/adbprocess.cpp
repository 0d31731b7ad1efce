#include "device/adbprocess.h"

#include "app/catchall.h"
#include "device/platform.h"

#include <QDeadlineTimer>
#include <QProcess>

QList<QByteArray> LineSplitter::feed(const QByteArray& chunk) {
    QList<QByteArray> lines;
    // Only the new bytes can hold a line end: a long line that arrives in many pieces is not
    // searched again from its start each time.
    const int searchFrom = m_pending.size();
    m_pending += chunk;
    int start = 0;
    for (int lf = m_pending.indexOf('\n', searchFrom); lf >= 0;
         lf = m_pending.indexOf('\n', start)) {
        lines.append(m_pending.mid(start, lf + 1 - start));
        start = lf + 1;
    }
    m_pending.remove(0, start);
    return lines;
}

QByteArray LineSplitter::finish() {
    QByteArray last;
    last.swap(m_pending);
    return last;
}

namespace Adb {

namespace {

// How often a waiting command looks at its cancel flag.
constexpr int pollSliceMs = 50;

QString describe(const QStringList& arguments) {
    return QStringLiteral("adb %1").arg(arguments.join(QLatin1Char(' ')));
}

void stopChild(QProcess& child) {
    child.kill();
    child.waitForFinished(3000);
}

} // namespace

void run(const QString& adbPath, const QStringList& arguments, const LineHandler& onLine,
         int timeoutMs, const std::atomic_bool* cancel) {
    Platform::ChildProcess child;
    Platform::prepareChild(child);
    child.start(adbPath, arguments, QIODevice::ReadWrite);
    if (!child.waitForStarted(-1))
        throw Failure(QStringLiteral("%1 could not be started (%2): %3")
                          .arg(describe(arguments), adbPath, child.errorString()));

    const QDeadlineTimer deadline(timeoutMs < 0 ? qint64(-1) : qint64(timeoutMs));
    LineSplitter splitter;
    auto handOn = [&] {
        for (const QByteArray& line : splitter.feed(child.readAllStandardOutput()))
            onLine(line);
    };
    while (child.state() != QProcess::NotRunning) {
        if (cancel && cancel->load()) {
            stopChild(child);
            throw Failure(
                QStringLiteral("%1 stopped: the station is closing").arg(describe(arguments)));
        }
        if (deadline.hasExpired()) {
            stopChild(child);
            throw Failure(QStringLiteral("%1 did not end within %2 ms and was killed")
                              .arg(describe(arguments))
                              .arg(timeoutMs));
        }
        child.waitForReadyRead(pollSliceMs);
        handOn();
    }
    // The last output arrives with the child's end.
    handOn();
    const QByteArray last = splitter.finish();
    if (!last.isEmpty())
        onLine(last);
}

QList<QByteArray> collect(const QString& adbPath, const QStringList& arguments, int timeoutMs,
                          const std::atomic_bool* cancel) {
    QList<QByteArray> lines;
    run(
        adbPath, arguments, [&](const QByteArray& line) { lines.append(line); }, timeoutMs, cancel);
    return lines;
}

void streamShell(const QString& adbPath, const QString& command, const LineHandler& onLine,
                 const std::atomic_bool* cancel) {
    run(adbPath, {QStringLiteral("shell"), command}, onLine, -1, cancel);
}

} // namespace Adb
