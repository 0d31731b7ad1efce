#include "base/logfile.h"

#include "base/platform.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// One message, as it came.
struct Line {
    QDateTime at;
    QtMsgType type;
    QByteArray category;
    QString message;
};

// Formatted lines waiting to go into one day's file.
struct Piece {
    QDate day;
    QByteArray bytes;
};

// The log's own notes: its lines dropped, the time it could not be written.
constexpr char logCategory[] = "orvane.log";

const char* levelName(QtMsgType type) {
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "warning";
}

QString timeText(const QDateTime& at) {
    return at.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// "TIME LEVEL CATEGORY MESSAGE" and the line end; a message's further lines follow as they are,
// each ending as the platform's text files end their lines.
QByteArray formatLine(const QDateTime& at, QtMsgType type, const QByteArray& category,
                      const QString& message) {
    const QByteArray end = Platform::textLineEnd();
    QByteArray line = timeText(at).toLatin1() + ' ' + levelName(type) + ' ' + category + ' ';
    QStringList parts = message.split(QLatin1Char('\n'));
    while (parts.size() > 1 && parts.last().trimmed().isEmpty())
        parts.removeLast();
    for (int i = 0; i < parts.size(); ++i) {
        QString part = parts.at(i);
        if (part.endsWith(QLatin1Char('\r')))
            part.chop(1);
        if (i > 0)
            line += end;
        line += part.toUtf8();
    }
    return line + end;
}

} // namespace

struct LogFile::State {
    State(const QString& stationFolder, const Options& options)
        : stationFolder(stationFolder), options(options) {}

    const QString stationFolder;
    const Options options;

    std::mutex mutex;
    std::condition_variable wake;     // the writer: lines came, or the end
    std::condition_variable progress; // flush() and the end: lines went out, or the writer ended
    std::deque<Line> queue;
    qint64 queuedBytes = 0;
    quint64 dropped = 0; // lines that found the queue full since the writer last took it
    quint64 added = 0;   // lines queued so far
    quint64 written = 0; // of those, the ones in the file
    bool started = false;
    bool stopping = false;
    bool ended = false;
    std::atomic<int> failedWrites{0};

    // The writer's thread's alone.
    std::deque<Piece> unwritten;
    quint64 unwrittenUpTo = 0; // the count of lines queued, once the unwritten ones are in
    QDate day;                 // of the file written last
    QString failure;           // why the file cannot be written, while it cannot
    QDateTime failingSince;
    Piece recovered; // the note that the file could not be written for a while, once it can

    void add(QtMsgType type, const char* category, const QString& message, const QDateTime& at);
    bool flush(int timeoutMs);
    void work();
    void take(std::deque<Line>& lines, quint64 droppedLines);
    bool writeOut();
    void removeOld(const QDate& today);
};

// The log that the message handler feeds; none until one is installed.
static std::shared_ptr<LogFile::State> g_installed;

void LogFile::State::add(QtMsgType type, const char* category, const QString& message,
                         const QDateTime& at) {
    // About what the line takes while it waits.
    const qint64 size = qint64(message.size()) * 2 + 64;
    std::lock_guard<std::mutex> lock(mutex);
    if (ended)
        return;
    if (int(queue.size()) >= options.queueLimit || queuedBytes + size > options.queueBytesLimit) {
        ++dropped;
        return;
    }
    queue.push_back({at, type, QByteArray(category), message});
    queuedBytes += size;
    ++added;
    wake.notify_one();
}

bool LogFile::State::flush(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const quint64 target = added;
    if (!started)
        return written >= target;
    progress.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return written >= target || ended; });
    return written >= target;
}

void LogFile::State::work() {
    day = QDate::currentDate();
    removeOld(day);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (unwritten.empty()) {
            wake.wait(lock, [&] {
                return !queue.empty() || dropped > 0 || !recovered.bytes.isEmpty() || stopping;
            });
            if (queue.empty() && dropped == 0 && recovered.bytes.isEmpty())
                break; // the end, and everything is out
            std::deque<Line> lines;
            lines.swap(queue);
            queuedBytes = 0;
            const quint64 droppedLines = std::exchange(dropped, 0);
            unwrittenUpTo = added;
            lock.unlock();
            take(lines, droppedLines);
        } else {
            // The file could not be written: tried again after a while, and once more at the end.
            // Meanwhile new lines wait in the queue, and those beyond its bound are dropped.
            if (!stopping)
                wake.wait_for(lock, std::chrono::milliseconds(options.retryMs),
                              [&] { return stopping; });
            lock.unlock();
        }
        const bool out = writeOut();
        lock.lock();
        if (out) {
            written = unwrittenUpTo;
            progress.notify_all();
        } else if (stopping) {
            break; // the end waits for no disk that fails
        }
    }
    ended = true;
    progress.notify_all();
}

void LogFile::State::take(std::deque<Line>& lines, quint64 droppedLines) {
    const auto append = [this](const QDate& lineDay, const QByteArray& bytes) {
        if (unwritten.empty() || unwritten.back().day != lineDay)
            unwritten.push_back({lineDay, QByteArray()});
        unwritten.back().bytes += bytes;
    };
    for (const Line& line : lines)
        append(line.at.date(), formatLine(line.at, line.type, line.category, line.message));
    lines.clear();
    // The lines dropped came after those queued, and before any queued from now on.
    if (droppedLines > 0) {
        const QDateTime now = QDateTime::currentDateTime();
        append(now.date(), formatLine(now, QtWarningMsg, logCategory,
                                      QStringLiteral("%1 lines dropped").arg(droppedLines)));
    }
    // After the lines that waited while the file could not be written.
    if (!recovered.bytes.isEmpty())
        append(recovered.day, std::exchange(recovered.bytes, QByteArray()));
}

bool LogFile::State::writeOut() {
    while (!unwritten.empty()) {
        Piece& piece = unwritten.front();
        if (piece.day != day) {
            day = piece.day;
            removeOld(day);
        }
        QDir().mkpath(LogFile::folderPath(stationFolder));
        QString why;
        const qint64 done =
            Platform::appendToFile(LogFile::filePath(stationFolder, piece.day), piece.bytes, &why);
        if (done < piece.bytes.size()) {
            // What went in stays in; the rest, from the middle of a line perhaps, waits.
            piece.bytes.remove(0, int(done));
            ++failedWrites;
            if (failure.isEmpty()) {
                failure = why;
                failingSince = QDateTime::currentDateTime();
                const QByteArray notice =
                    QStringLiteral("orvane: the log file %1 cannot be written (%2); its lines are "
                                   "kept and tried again\n")
                        .arg(LogFile::filePath(stationFolder, piece.day), why)
                        .toLocal8Bit();
                std::fwrite(notice.constData(), 1, size_t(notice.size()), stderr);
                std::fflush(stderr);
            }
            return false;
        }
        unwritten.pop_front();
    }
    if (failure.isEmpty())
        return true;
    // Back again: the file itself says when it could not be written, after the lines that waited.
    const QDateTime now = QDateTime::currentDateTime();
    recovered = {now.date(),
                 formatLine(now, QtWarningMsg, logCategory,
                            QStringLiteral("the log file could not be written from %1 on (%2); the "
                                           "lines of that time were kept")
                                .arg(timeText(failingSince), failure))};
    failure.clear();
    return true;
}

void LogFile::State::removeOld(const QDate& today) {
    const QDir folder(LogFile::folderPath(stationFolder));
    const QDate oldest = today.addDays(-options.retentionDays);
    // "orvane-YYYY-MM-DD.log": the day is read from the name, whatever the file's times say.
    for (const QString& name :
         folder.entryList({QStringLiteral("orvane-\?\?\?\?-\?\?-\?\?.log")}, QDir::Files)) {
        const QDate fileDay = QDate::fromString(name.mid(7, 10), QStringLiteral("yyyy-MM-dd"));
        if (fileDay.isValid() && fileDay < oldest)
            QFile::remove(folder.filePath(name));
    }
}

LogFile::LogFile(const QString& stationFolder) : LogFile(stationFolder, Options()) {}

LogFile::LogFile(const QString& stationFolder, const Options& options)
    : m_state(std::make_shared<State>(stationFolder, options)) {}

LogFile::~LogFile() {
    if (m_installed) {
        qInstallMessageHandler(m_previousHandler);
        std::shared_ptr<State> mine = m_state;
        std::atomic_compare_exchange_strong(&g_installed, &mine, std::shared_ptr<State>());
    }
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
    m_state->wake.notify_all();
    if (m_state->started)
        m_state->progress.wait_for(lock, std::chrono::milliseconds(m_state->options.exitWaitMs),
                                   [this] { return m_state->ended; });
}

void LogFile::install() {
    if (m_installed)
        return;
    std::atomic_store(&g_installed, m_state);
    m_previousHandler = qInstallMessageHandler(&LogFile::handleMessage);
    m_installed = true;
}

void LogFile::start() {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->started)
        return;
    m_state->started = true;
    // The thread holds the state: should it outlive the log, hung on the disk, it still finds it.
    std::thread([state = m_state] { state->work(); }).detach();
}

void LogFile::add(QtMsgType type, const char* category, const QString& message,
                  const QDateTime& at) {
    m_state->add(type, category, message, at);
}

bool LogFile::flush(int timeoutMs) {
    return m_state->flush(timeoutMs);
}

int LogFile::failedWrites() const {
    return m_state->failedWrites.load();
}

QString LogFile::folderPath(const QString& stationFolder) {
    return Platform::stationPath(stationFolder, QStringLiteral("logs"));
}

QString LogFile::filePath(const QString& stationFolder, const QDate& day) {
    return Platform::stationPath(
        stationFolder,
        QStringLiteral("logs/orvane-%1.log").arg(day.toString(QStringLiteral("yyyy-MM-dd"))));
}

void LogFile::handleMessage(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
    const char* category = context.category ? context.category : "default";
    const bool own = qstrncmp(category, "orvane", 6) == 0;
    QByteArray text = (own ? message : qFormatLogMessage(type, context, message)).toLocal8Bit();
    if (!text.endsWith('\n'))
        text += '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);

    // A message raised while this thread queues one goes to standard error alone.
    static thread_local bool queueing = false;
    if (queueing)
        return;
    queueing = true;
    if (const std::shared_ptr<State> log = std::atomic_load(&g_installed)) {
        log->add(type, category, message, QDateTime::currentDateTime());
        // Qt ends the process once this returns.
        if (type == QtFatalMsg)
            log->flush(log->options.exitWaitMs);
    }
    queueing = false;
}

bool LogFile::flushInstalled(int timeoutMs) {
    const std::shared_ptr<State> log = std::atomic_load(&g_installed);
    return !log || log->flush(timeoutMs);
}
