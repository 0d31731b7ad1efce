#include "device/adbprocess.h"

#include "base/platform.h"

#include <QByteArrayMatcher>
#include <QDeadlineTimer>
#include <QProcess>

namespace {

const QByteArray ngMark = QByteArrayLiteral("[NG]");

bool holdsNg(const char* bytes, int size) {
    static const QByteArrayMatcher matcher(ngMark);
    return matcher.indexIn(bytes, size) >= 0;
}

} // namespace

void LineSplitter::add(const char* bytes, int size) {
    if (!m_line.failsTest) {
        // "[NG]" may have been cut where the output arrived in pieces: the last bytes of the line
        // so far and the first of this piece are searched together.
        if (!m_lastBytes.isEmpty()) {
            const QByteArray seam = m_lastBytes + QByteArray::fromRawData(bytes, qMin(size, 3));
            m_line.failsTest = seam.contains(ngMark);
        }
        m_line.failsTest = m_line.failsTest || holdsNg(bytes, size);
    }
    const int room = m_keptBytes - m_line.bytes.size();
    if (room > 0)
        m_line.bytes.append(bytes, qMin(room, size));
    m_line.size += size;
}

QList<RawLine> LineSplitter::feed(const QByteArray& chunk) {
    QList<RawLine> lines;
    const char* const bytes = chunk.constData();
    int start = 0;
    for (int lf = chunk.indexOf('\n'); lf >= 0; lf = chunk.indexOf('\n', start)) {
        add(bytes + start, lf + 1 - start);
        lines.append(std::move(m_line));
        m_line = RawLine();
        m_lastBytes.clear();
        start = lf + 1;
    }
    if (start < chunk.size()) {
        add(bytes + start, chunk.size() - start);
        m_lastBytes = (m_lastBytes + chunk.mid(qMax(start, chunk.size() - 3))).right(3);
    }
    return lines;
}

RawLine LineSplitter::finish() {
    RawLine last;
    std::swap(last, m_line);
    m_lastBytes.clear();
    return last;
}

namespace {

// Enough for any error adb gives; the rest of a flood on standard error is dropped.
constexpr int errorBytesKept = 4096;

} // namespace

void ErrorCapture::feed(const QByteArray& chunk) {
    const int room = errorBytesKept - m_head.size();
    if (room > 0)
        m_head.append(chunk.left(room));
}

QByteArray ErrorCapture::firstLine() const {
    for (const QByteArray& raw : m_head.split('\n')) {
        const QByteArray line = raw.trimmed();
        // "* daemon not running; starting now ..." and "* daemon started successfully" come
        // before adb's answer when the first call of a session starts its server.
        if (line.isEmpty() || line.startsWith("* ") || line.startsWith("adb server version"))
            continue;
        return line.left(lineBytes);
    }
    return QByteArray();
}

namespace Adb {

namespace {

// How often a waiting command looks at its cancel flag.
constexpr int pollSliceMs = 50;

// Hands each piece of standard output to onOutput as it is read; onOutput answers false when it
// wants no more, and adb is killed.
using OutputHandler = std::function<bool(const QByteArray& chunk)>;

AdbResult runChild(const QString& adbPath, const QStringList& arguments,
                   const OutputHandler& onOutput, int timeoutMs, const std::atomic_bool* cancel) {
    AdbResult result;
    result.arguments = arguments;
    result.timeoutMs = timeoutMs;

    Platform::ChildProcess child;
    Platform::prepareChild(child);
    ErrorCapture errors;
    // Standard error is read whenever it arrives, also while the loop below waits for standard
    // output, so that it neither grows in memory nor holds adb back.
    QObject::connect(&child, &QProcess::readyReadStandardError,
                     [&] { errors.feed(child.readAllStandardError()); });
    bool wantsMore = true;
    auto handOn = [&] {
        const QByteArray chunk = child.readAllStandardOutput();
        if (!chunk.isEmpty() && wantsMore && onOutput)
            wantsMore = onOutput(chunk);
    };

    child.start(adbPath, arguments, QIODevice::ReadWrite);
    if (!child.waitForStarted(-1)) {
        result.outcome = AdbResult::FailedToStart;
        result.startError = child.errorString();
        return result;
    }
    const QDeadlineTimer deadline(timeoutMs < 0 ? qint64(-1) : qint64(timeoutMs));
    while (child.state() != QProcess::NotRunning) {
        if (cancel && cancel->load())
            result.outcome = AdbResult::Cancelled;
        else if (deadline.hasExpired())
            result.outcome = AdbResult::TimedOut;
        else if (!wantsMore)
            result.outcome = AdbResult::OutputTooLarge;
        if (result.outcome != AdbResult::Finished) {
            child.kill();
            child.waitForFinished(3000);
            break;
        }
        child.waitForReadyRead(pollSliceMs);
        handOn();
    }
    if (result.outcome == AdbResult::Finished) {
        // The last output arrives with adb's end.
        handOn();
        if (!wantsMore)
            result.outcome = AdbResult::OutputTooLarge;
        else if (child.exitStatus() == QProcess::CrashExit)
            result.outcome = AdbResult::Crashed;
        else
            result.exitCode = child.exitCode();
    }
    errors.feed(child.readAllStandardError());
    result.errorLine = errors.firstLine();
    return result;
}

} // namespace

AdbResult run(const QString& adbPath, const QStringList& arguments, const LineHandler& onLine,
              int timeoutMs, const std::atomic_bool* cancel) {
    if (!onLine)
        return discard(adbPath, arguments, timeoutMs, cancel);
    LineSplitter splitter;
    AdbResult result = runChild(
        adbPath, arguments,
        [&](const QByteArray& chunk) {
            for (const RawLine& line : splitter.feed(chunk))
                onLine(line);
            return true;
        },
        timeoutMs, cancel);
    // A last line without LF counts only when adb ended by itself.
    const RawLine last = splitter.finish();
    if (result.outcome == AdbResult::Finished && last.size > 0)
        onLine(last);
    return result;
}

AdbResult discard(const QString& adbPath, const QStringList& arguments, int timeoutMs,
                  const std::atomic_bool* cancel) {
    return runChild(
        adbPath, arguments, [](const QByteArray&) { return true; }, timeoutMs, cancel);
}

AdbResult collect(const QString& adbPath, const QStringList& arguments, int timeoutMs,
                  const std::atomic_bool* cancel, int maxBytes) {
    LineSplitter splitter(maxBytes);
    QList<QByteArray> lines;
    qint64 total = 0;
    AdbResult result = runChild(
        adbPath, arguments,
        [&](const QByteArray& chunk) {
            total += chunk.size();
            if (total > maxBytes)
                return false;
            for (RawLine& line : splitter.feed(chunk))
                lines.append(std::move(line.bytes));
            return true;
        },
        timeoutMs, cancel);
    if (result.outcome == AdbResult::Finished) {
        RawLine last = splitter.finish();
        if (last.size > 0)
            lines.append(std::move(last.bytes));
        result.output = std::move(lines);
    }
    return result;
}

AdbResult streamShell(const QString& adbPath, const QString& command, const LineHandler& onLine,
                      int timeoutMs, const std::atomic_bool* cancel) {
    return run(adbPath, {QStringLiteral("shell"), command}, onLine, timeoutMs, cancel);
}

bool deviceReady(const AdbResult& getState) {
    return getState.succeeded() && !getState.output.isEmpty() &&
           getState.output.first().trimmed() == "device";
}

} // namespace Adb
