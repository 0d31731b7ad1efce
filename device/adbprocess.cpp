#include "device/adbprocess.h"

#include "base/platform.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <cstring>

namespace {

const QByteArray ngMark = QByteArrayLiteral("[NG]");

// The first "[NG]" in [from, to), or null. Its "G" is the rarest of its bytes in device output
// (brackets open many a line): memchr finds each, and the bytes around it are compared.
const char* nextNg(const char* from, const char* to) {
    if (to - from < 4)
        return nullptr;
    for (const char* at = from + 2; at < to - 1;) {
        const char* const g = static_cast<const char*>(std::memchr(at, 'G', size_t(to - 1 - at)));
        if (!g)
            return nullptr;
        if (g[-2] == '[' && g[-1] == 'N' && g[1] == ']')
            return g - 2;
        at = g + 1;
    }
    return nullptr;
}

const char* nextLf(const char* from, const char* to) {
    return static_cast<const char*>(std::memchr(from, '\n', size_t(to - from)));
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
        m_line.failsTest = m_line.failsTest || nextNg(bytes, bytes + size);
    }
    const int room = m_keptBytes - m_line.bytes.size();
    if (room > 0)
        m_line.bytes.append(bytes, qMin(room, size));
    m_line.size += size;
}

int LineSplitter::split(const char* bytes, int size, RawLines& lines, int maxLines) {
    lines.clear();
    const char* const end = bytes + size;
    const char* start = bytes;
    const char* lf = nextLf(start, end);
    // The line that an earlier piece began goes on in this one.
    if (m_line.size > 0) {
        add(start, int((lf ? lf + 1 : end) - start));
        if (!lf) {
            m_lastBytes =
                (m_lastBytes + QByteArray(bytes + qMax(0, size - 3), qMin(size, 3))).right(3);
            return size;
        }
        m_ended = std::move(m_line);
        m_line = RawLine();
        m_lastBytes.clear();
        lines.append({m_ended.bytes.constData(), m_ended.size, int(m_ended.bytes.size()),
                      m_ended.failsTest});
        start = lf + 1;
        lf = nextLf(start, end);
    }
    // The lines whole in this piece are views of it; "[NG]" is searched once through the piece,
    // and again after each line it is found in.
    const char* ng = lf ? nextNg(start, end) : nullptr;
    while (lf) {
        if (lines.size() >= maxLines)
            return int(start - bytes);
        const char* const lineEnd = lf + 1;
        RawLines::View line;
        line.bytes = start;
        line.size = lineEnd - start;
        line.kept = int(qMin<qint64>(line.size, m_keptBytes));
        line.failsTest = ng && ng < lineEnd;
        if (line.failsTest)
            ng = nextNg(lineEnd, end);
        lines.append(line);
        start = lineEnd;
        lf = nextLf(start, end);
    }
    // What is left begins the next line.
    if (start < end) {
        const int rest = int(end - start);
        add(start, rest);
        m_lastBytes = QByteArray(end - qMin(rest, 3), qMin(rest, 3));
    }
    return size;
}

QList<RawLine> LineSplitter::feed(const QByteArray& chunk) {
    RawLines views;
    split(chunk.constData(), chunk.size(), views);
    QList<RawLine> lines;
    lines.reserve(views.size());
    for (int i = 0; i < views.size(); ++i)
        lines.append(views.rawLine(i));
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

// The most lines handed out together: a read of nothing but line ends is not held as a million
// views at once.
constexpr int linesHandedOutAtOnce = 8192;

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
    Platform::OutputReader output(child);
    ErrorCapture errors;
    // Standard error is read whenever it arrives, also while the loop below waits for standard
    // output, so that it neither grows in memory nor holds adb back.
    QObject::connect(&child, &QProcess::readyReadStandardError,
                     [&] { errors.feed(child.readAllStandardError()); });
    bool wantsMore = true;

    child.start(adbPath, arguments, QIODevice::ReadWrite);
    if (!child.waitForStarted(-1)) {
        result.outcome = AdbResult::FailedToStart;
        result.startError = child.errorString();
        return result;
    }
    output.started();
    const QDeadlineTimer deadline(timeoutMs < 0 ? qint64(-1) : qint64(timeoutMs));
    // Until adb has ended and its output has been read to the end (the last of it arrives with
    // adb's end).
    while (!output.ended()) {
        if (child.state() != QProcess::NotRunning) {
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
        }
        const QByteArray chunk = output.read(pollSliceMs);
        if (!chunk.isEmpty() && wantsMore && onOutput)
            wantsMore = onOutput(chunk);
    }
    if (result.outcome == AdbResult::Finished) {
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

AdbResult run(const QString& adbPath, const QStringList& arguments, const LinesHandler& onLines,
              int timeoutMs, const std::atomic_bool* cancel) {
    if (!onLines)
        return discard(adbPath, arguments, timeoutMs, cancel);
    LineSplitter splitter;
    RawLines lines;
    AdbResult result = runChild(
        adbPath, arguments,
        [&](const QByteArray& chunk) {
            for (int at = 0; at < chunk.size();) {
                at += splitter.split(chunk.constData() + at, chunk.size() - at, lines,
                                     linesHandedOutAtOnce);
                if (!lines.isEmpty())
                    onLines(lines);
            }
            return true;
        },
        timeoutMs, cancel);
    // A last line without LF counts only when adb ended by itself.
    const RawLine last = splitter.finish();
    if (result.outcome == AdbResult::Finished && last.size > 0) {
        lines.clear();
        lines.append({last.bytes.constData(), last.size, int(last.bytes.size()), last.failsTest});
        onLines(lines);
    }
    return result;
}

AdbResult run(const QString& adbPath, const QStringList& arguments, const LineHandler& onLine,
              int timeoutMs, const std::atomic_bool* cancel) {
    if (!onLine)
        return discard(adbPath, arguments, timeoutMs, cancel);
    return run(adbPath, arguments, LinesHandler([&](const RawLines& lines) {
                   for (int i = 0; i < lines.size(); ++i)
                       onLine(lines.rawLine(i));
               }),
               timeoutMs, cancel);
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

AdbResult streamShell(const QString& adbPath, const QString& command, const LinesHandler& onLines,
                      int timeoutMs, const std::atomic_bool* cancel) {
    return run(adbPath, {QStringLiteral("shell"), command}, onLines, timeoutMs, cancel);
}

bool deviceReady(const AdbResult& getState) {
    return getState.succeeded() && !getState.output.isEmpty() &&
           getState.output.first().trimmed() == "device";
}

} // namespace Adb
