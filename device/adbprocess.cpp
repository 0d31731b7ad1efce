#include "device/adbprocess.h"

#include "base/childprocess.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTimer>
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

namespace {

// How often a waiting command looks at its cancel flag and bound.
constexpr int pollSliceMs = 50;

// How long a killed adb is waited for.
constexpr int killedEndMs = 3000;

} // namespace

AdbCommand::AdbCommand(const QString& adbPath, const QStringList& arguments, int timeoutMs,
                       QObject* parent)
    : QObject(parent), m_adbPath(adbPath) {
    m_result.arguments = arguments;
    m_result.timeoutMs = timeoutMs;
}

AdbCommand::~AdbCommand() = default; // the child, if any, is killed with it

void AdbCommand::begin(const OutputHandler& onOutput) {
    Q_ASSERT(!m_child); // one command, one run
    m_onOutput = onOutput;
    m_child = new Platform::ChildProcess(this);
}

void AdbCommand::take(const QByteArray& piece) {
    if (!piece.isEmpty() && m_wantsMore && m_onOutput)
        m_wantsMore = m_onOutput(piece);
}

AdbResult AdbCommand::conclude() {
    m_concluded = true;
    if (m_child->error() == QProcess::FailedToStart) {
        m_result.outcome = AdbResult::FailedToStart;
        m_result.startError = m_child->errorString();
    } else if (m_result.outcome == AdbResult::Finished) {
        if (!m_wantsMore)
            m_result.outcome = AdbResult::OutputTooLarge;
        else if (m_child->exitStatus() == QProcess::CrashExit)
            m_result.outcome = AdbResult::Crashed;
        else
            m_result.exitCode = m_child->exitCode();
    }
    m_errors.feed(m_child->readAllStandardError());
    m_result.errorLine = m_errors.firstLine();
    return m_result;
}

AdbResult AdbCommand::run(const OutputHandler& onOutput, const std::atomic_bool* cancel) {
    begin(onOutput);
    Platform::ChildProcess& child = *m_child;
    child.setOutputInPieces(true);
    child.start(m_adbPath, m_result.arguments, QIODevice::ReadWrite);
    const int timeoutMs = m_result.timeoutMs;
    const QDeadlineTimer deadline(timeoutMs < 0 ? qint64(-1) : qint64(timeoutMs));
    // Until adb has ended and its output has been read to the end (the last of it arrives with
    // adb's end).
    while (!child.outputEnded()) {
        if (child.state() != QProcess::NotRunning) {
            if (cancel && cancel->load())
                m_result.outcome = AdbResult::Cancelled;
            else if (deadline.hasExpired())
                m_result.outcome = AdbResult::TimedOut;
            else if (!m_wantsMore)
                m_result.outcome = AdbResult::OutputTooLarge;
            if (m_result.outcome != AdbResult::Finished) {
                child.kill();
                child.waitForFinished(killedEndMs);
                break;
            }
        }
        const QByteArray piece = child.readPiece(pollSliceMs);
        // Standard error is taken as it comes, so that it never grows in memory.
        m_errors.feed(child.readAllStandardError());
        take(piece);
    }
    return conclude();
}

void AdbCommand::start(const OutputHandler& onOutput) {
    begin(onOutput);
    Platform::ChildProcess* child = m_child;
    auto end = [this] {
        if (m_concluded)
            return;
        if (m_bound)
            m_bound->stop();
        emit ended(conclude());
    };
    // Read as it comes, so that an answer beyond what the caller wants never piles up in memory:
    // the command ends as soon as such output is read.
    connect(child, &Platform::ChildProcess::readyReadStandardOutput, this, [this, child] {
        take(child->readAllStandardOutput());
        if (!m_wantsMore)
            stop(AdbResult::OutputTooLarge);
    });
    connect(child, &Platform::ChildProcess::readyReadStandardError, this,
            [this, child] { m_errors.feed(child->readAllStandardError()); });
    connect(child, &Platform::ChildProcess::finished, this, end);
    connect(child, &Platform::ChildProcess::errorOccurred, this,
            [end](QProcess::ProcessError error) {
                if (error == QProcess::FailedToStart)
                    end();
            });
    if (m_result.timeoutMs >= 0) {
        if (!m_bound) {
            m_bound = new QTimer(this);
            m_bound->setSingleShot(true);
            connect(m_bound, &QTimer::timeout, this, [this] { stop(AdbResult::TimedOut); });
        }
        m_bound->start(m_result.timeoutMs);
    }
    child->start(m_adbPath, m_result.arguments, QIODevice::ReadWrite);
}

void AdbCommand::stop(AdbResult::Outcome why) {
    if (!isRunning() || m_result.outcome != AdbResult::Finished)
        return;
    m_result.outcome = why;
    m_child->kill(); // its end comes as for any end
}

AdbCommand::OutputHandler AnswerLines::handler() {
    return [this](const QByteArray& piece) {
        m_bytes += piece.size();
        if (m_bytes > m_maxBytes)
            return false;
        for (RawLine& line : m_splitter.feed(piece))
            m_lines.append(std::move(line.bytes));
        return true;
    };
}

void AnswerLines::finish(AdbResult& result) {
    if (result.outcome != AdbResult::Finished)
        return;
    RawLine last = m_splitter.finish();
    if (last.size > 0)
        m_lines.append(std::move(last.bytes));
    result.output = std::move(m_lines);
    m_lines.clear();
}

namespace Adb {

namespace {

// The most lines handed out together: a read of nothing but line ends is not held as a million
// views at once.
constexpr int linesHandedOutAtOnce = 8192;

AdbResult runChild(const QString& adbPath, const QStringList& arguments,
                   const AdbCommand::OutputHandler& onOutput, int timeoutMs,
                   const std::atomic_bool* cancel) {
    return AdbCommand(adbPath, arguments, timeoutMs).run(onOutput, cancel);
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
    AnswerLines answer(maxBytes);
    AdbResult result = runChild(adbPath, arguments, answer.handler(), timeoutMs, cancel);
    answer.finish(result);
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
