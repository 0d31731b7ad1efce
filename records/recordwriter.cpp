#include "records/recordwriter.h"

#include "base/catchall.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <chrono>
#include <iterator>
#include <optional>

RecordWriter::RecordWriter(QObject* parent) : QObject(parent) {
    m_thread = std::thread([this] { work(); });
}

RecordWriter::~RecordWriter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void RecordWriter::save(quint64 runId, const QString& folder, const Records::RunRecord& record) {
    Snapshot replaced; // released outside the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const quint64 sequence = ++m_sequence;
        auto pending = m_pending.find(runId);
        if (pending == m_pending.end()) {
            m_pending.emplace(runId, Snapshot{folder, record, sequence});
            m_order.push_back(runId);
        } else {
            replaced = std::move(pending->second);
            pending->second = Snapshot{folder, record, replaced.firstSequence};
        }
    }
    m_wake.notify_one();
}

quint64 RecordWriter::oldestUnwritten() const {
    quint64 oldest = m_writingSince;
    for (const auto& pending : m_pending)
        if (oldest == 0 || pending.second.firstSequence < oldest)
            oldest = pending.second.firstSequence;
    return oldest;
}

bool RecordWriter::flush(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const quint64 target = m_sequence;
    return m_written.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] {
        const quint64 oldest = oldestUnwritten();
        return oldest == 0 || oldest > target;
    });
}

void RecordWriter::work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_order.empty(); });
        if (m_order.empty())
            break; // stopping, and nothing left to write
        const quint64 runId = m_order.front();
        m_order.pop_front();
        auto pending = m_pending.find(runId);
        const Snapshot snapshot = std::move(pending->second);
        m_pending.erase(pending);
        m_writingSince = snapshot.firstSequence;

        lock.unlock();
        write(runId, snapshot);
        lock.lock();

        m_writingSince = 0;
        m_written.notify_all();
    }
    lock.unlock();
    // A last try for the summary lines still waiting: their failures were reported already.
    try {
        appendWaitingLines(QString());
    } catch (...) {
    }
}

void RecordWriter::write(quint64 runId, const Snapshot& snapshot) {
    RunFiles& files = m_runs[runId];
    bool ok = true;
    Caught first; // the first failure
    const auto attempt = [&](auto&& body) {
        try {
            body();
        } catch (...) {
            if (ok)
                first = caughtFailure();
            ok = false;
        }
    };

    bool superseded = false;
    attempt([&] { superseded = !writeJson(runId, files, snapshot); });
    if (ok && !superseded && snapshot.record.verdict != Records::Verdict::Open)
        emit finalRecordWritten(files.path);
    // A final record that could not be written still gets its summary line: the day's list of
    // units stays whole. One that a newer snapshot replaced leaves it to that one.
    if (snapshot.record.verdict != Records::Verdict::Open && !files.summaryDone && !superseded) {
        files.summaryDone = true;
        attempt([&] { appendSummary(snapshot); });
    }
    if (ok || files.reported)
        return;
    files.reported = true;
    reportFailure("saving a test record", first.what, first.trace);
    emit failed(runId, first.what);
}

namespace {

// The folder, made with its parents when missing.
QDir recordFolder(const QString& folder) {
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral(".")))
        throw Failure(QStringLiteral("cannot make the record folder %1")
                          .arg(QDir::toNativeSeparators(dir.absolutePath())));
    return dir;
}

// A path for a new record: `name`, or with "_2", "_3", ... before its suffix when a file of that
// name exists already.
QString freePath(const QDir& dir, const QString& name) {
    const QString base = QFileInfo(name).completeBaseName();
    const QString suffix = QFileInfo(name).suffix();
    QString path = dir.filePath(name);
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = dir.filePath(QStringLiteral("%1_%2.%3").arg(base).arg(n).arg(suffix));
    return path;
}

// Windows refuses to replace a file while a reader holds it open without sharing its deletion,
// which is how most programs open a file to read it: a replace that fails so is tried again after
// each of these pauses (about 1.3 s in all), long enough for a reader to finish.
constexpr int replaceRetryMs[] = {10, 20, 40, 80, 160, 320, 640};

} // namespace

bool RecordWriter::writeJson(quint64 runId, RunFiles& files, const Snapshot& snapshot) {
    const QDir dir = recordFolder(snapshot.folder);
    // Until a write has succeeded the run owns no file, so every attempt looks for a free name.
    const QString path =
        files.path.isEmpty() ? freePath(dir, Records::fileName(snapshot.record)) : files.path;
    const QByteArray json = Records::toJson(snapshot.record);
    for (size_t attempt = 0;; ++attempt) {
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(json) == json.size() && file.commit()) {
            files.path = path;
            return true;
        }
        if (file.error() != QFileDevice::RenameError || attempt == std::size(replaceRetryMs))
            throw Failure(QStringLiteral("cannot write the test record %1: %2")
                              .arg(QDir::toNativeSeparators(path), file.errorString()));
        if (newerSnapshotWithin(runId, replaceRetryMs[attempt]))
            return false;
    }
}

bool RecordWriter::newerSnapshotWithin(quint64 runId, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_wake.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return m_pending.count(runId) > 0; });
}

void RecordWriter::appendSummary(const Snapshot& snapshot) {
    const QByteArray line = Records::csvLine(snapshot.record);
    if (line.isEmpty())
        return;
    const QString path =
        QDir(snapshot.folder).filePath(Records::csvFileName(snapshot.record.start.date()));
    m_waitingLines[path] += line;
    appendWaitingLines(path);
}

void RecordWriter::appendWaitingLines(const QString& path) {
    std::optional<Failure> failure;
    for (auto waiting = m_waitingLines.begin(); waiting != m_waitingLines.end();) {
        QFile file(waiting->first);
        const auto fail = [&](const QString& why) {
            if (waiting->first == path && !failure)
                failure.emplace(QStringLiteral("cannot add the summary line to %1: %2")
                                    .arg(QDir::toNativeSeparators(waiting->first), why));
        };
        const QString folder = QFileInfo(waiting->first).absolutePath();
        if (!QDir().mkpath(folder))
            fail(QStringLiteral("cannot make the folder %1").arg(QDir::toNativeSeparators(folder)));
        else if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            fail(file.errorString());
        if (!file.isOpen()) {
            // Nothing was written (Excel, say, holds the file open): the lines wait for the next
            // summary line, or the writer's end.
            ++waiting;
            continue;
        }
        // A new file opens with the byte order mark, for Excel, and the header row; written in
        // one piece with the lines, so that a file is never left holding the header alone.
        const QByteArray bytes =
            file.size() == 0 ? Records::csvByteOrderMark() + Records::csvHeader() + waiting->second
                             : waiting->second;
        if (file.write(bytes) != bytes.size() || !file.flush())
            fail(file.errorString()); // part of it may be in the file: not tried again
        file.close();
        waiting = m_waitingLines.erase(waiting);
    }
    if (failure)
        throw *failure;
}
