#include "records/recordwriter.h"

#include "base/catchall.h"
#include "base/durablefile.h"
#include "records/dailycsv.h"
#include "records/openruns.h"
#include "records/recordlog.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using Clock = std::chrono::steady_clock;

namespace {

struct Snapshot {
    QString folder;
    Records::RunRecord record;
    quint64 firstSequence = 0; // the oldest handed-over snapshot this one stands for

    bool final() const { return record.verdict != Records::Verdict::Open; }
};

// What the writer's thread keeps of a run between its snapshots.
struct RunFiles {
    QString path;   // the JSON file, once a write has claimed it
    QString marker; // OpenRuns' marker, while it stands
    std::optional<Clock::time_point> lastWrite;
    std::optional<Snapshot> unwritten;    // the newest snapshot that could not be written
    std::optional<Snapshot> summaryToAdd; // written final record whose CSV line is not safe
    bool summaryDone = false;             // the CSV line is in the CSV file or waits beside it
    bool reported = false;                // failed() was emitted
};

// The record with lists of its own: the snapshot shares no container with the run, which goes on
// changing its record while the writer reads the snapshot on its own thread. (Qt's containers
// share their data until one is changed, and that test is not an ordered one: a copy that still
// shared a list with the run could be read while the run changes it.) The texts inside are
// shared, as nothing changes a text in place.
Records::RunRecord unshared(const Records::RunRecord& record) {
    Records::RunRecord copy = record;
    copy.notices = QList<Records::LoggedNotice>();
    copy.notices.reserve(record.notices.size());
    for (const Records::LoggedNotice& notice : record.notices)
        copy.notices.append(notice);
    copy.tests = QList<Records::TestRecord>();
    copy.tests.reserve(record.tests.size());
    for (const Records::TestRecord& test : record.tests) {
        copy.tests.append(test);
        copy.tests.last().output = test.output.unshared();
    }
    return copy;
}

} // namespace

struct RecordWriter::State {
    explicit State(const Timing& timing) : timing(timing) {}

    void work();
    bool due(quint64 runId, const Snapshot& snapshot, Clock::time_point now);
    void write(quint64 runId, const Snapshot& snapshot);
    bool writeJson(quint64 runId, RunFiles& files, const Snapshot& snapshot);
    bool newerSnapshotWithin(quint64 runId, int ms);
    void addSummary(RunFiles& files, const Snapshot& snapshot);
    void retryUnwritten();
    void repair(const QString& folder);
    void report(quint64 runId, const QString& what, const QString& trace);
    quint64 oldestUnwritten() const;

    const Timing timing;

    std::mutex mutex;
    std::condition_variable wake;    // a snapshot or a repair came, a flush, or the writer stops
    std::condition_variable written; // a snapshot was written; or the thread ended
    std::deque<quint64> order;       // runs with a pending snapshot, oldest first
    std::map<quint64, Snapshot> pending;
    std::deque<QString> repairs; // records folders to repair
    bool repairing = false;
    quint64 sequence = 0;     // of the latest snapshot handed over
    quint64 writingSince = 0; // firstSequence of the snapshot being written, 0 if none
    quint64 hurryUpTo = 0;    // snapshots up to this sequence are written at once (flush)
    bool retryNow = false;    // a snapshot came: what failed is tried again with it
    bool stopping = false;
    bool abandoned = false; // the writer is gone: take no more work
    bool ended = false;     // the thread has left work()

    // Who hears of failures: the writer, until it goes.
    std::mutex reportMutex;
    RecordWriter* owner = nullptr;

    // The writer's thread's alone.
    std::map<quint64, RunFiles> runs;
    std::set<quint64> toRetry; // runs with a record or a summary line not yet safe
    Clock::time_point nextRetry;
};

RecordWriter::RecordWriter(QObject* parent) : RecordWriter(Timing(), parent) {}

RecordWriter::RecordWriter(const Timing& timing, QObject* parent)
    : QObject(parent), m_state(std::make_shared<State>(timing)) {
    m_state->owner = this;
    // The thread holds the state: should it outlive the writer, it still finds it.
    std::thread([state = m_state] { state->work(); }).detach();
}

RecordWriter::~RecordWriter() {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
    m_state->wake.notify_all();
    if (!m_state->written.wait_for(lock, std::chrono::milliseconds(m_state->timing.closeWaitMs),
                                   [this] { return m_state->ended; })) {
        m_state->abandoned = true;
        reportFailure(lcRecords(), "closing the test records",
                      QStringLiteral("the records folder did not answer in time: what was not "
                                     "written is left to the next start"),
                      QString());
    }
    lock.unlock();
    std::lock_guard<std::mutex> reporting(m_state->reportMutex);
    m_state->owner = nullptr;
}

void RecordWriter::save(quint64 runId, const QString& folder, const Records::RunRecord& record) {
    Records::RunRecord snapshot = unshared(record); // on the caller's thread, before handing over
    std::optional<Snapshot> replaced;               // released outside the lock
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const quint64 sequence = ++m_state->sequence;
        auto pending = m_state->pending.find(runId);
        if (pending == m_state->pending.end()) {
            m_state->pending.emplace(runId, Snapshot{folder, std::move(snapshot), sequence});
            m_state->order.push_back(runId);
        } else {
            replaced = std::move(pending->second);
            pending->second = Snapshot{folder, std::move(snapshot), replaced->firstSequence};
        }
        m_state->retryNow = true;
    }
    m_state->wake.notify_all();
}

void RecordWriter::repairOrphans(const QString& folder) {
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->repairs.push_back(folder);
    }
    m_state->wake.notify_all();
}

quint64 RecordWriter::State::oldestUnwritten() const {
    quint64 oldest = writingSince;
    for (const auto& waiting : pending)
        if (oldest == 0 || waiting.second.firstSequence < oldest)
            oldest = waiting.second.firstSequence;
    return oldest;
}

bool RecordWriter::flush(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    const quint64 target = m_state->sequence;
    m_state->hurryUpTo = target;
    m_state->wake.notify_all();
    return m_state->written.wait_for(lock, std::chrono::milliseconds(qMax(0, timeoutMs)), [&] {
        const quint64 oldest = m_state->oldestUnwritten();
        const bool repaired = m_state->repairs.empty() && !m_state->repairing;
        return (repaired && (oldest == 0 || oldest > target)) || m_state->ended;
    });
}

// A snapshot is written at once when it is the run's first or its final one, when the writer is
// asked to hurry or is stopping; else once a throttle's time has passed since the run's last write.
bool RecordWriter::State::due(quint64 runId, const Snapshot& snapshot, Clock::time_point now) {
    if (stopping || snapshot.final() || snapshot.firstSequence <= hurryUpTo)
        return true;
    const auto files = runs.find(runId);
    if (files == runs.end() || !files->second.lastWrite)
        return true;
    return now >= *files->second.lastWrite + std::chrono::milliseconds(timing.throttleMs);
}

void RecordWriter::State::work() {
    nextRetry = Clock::now() + std::chrono::milliseconds(timing.retryMs);
    std::unique_lock<std::mutex> lock(mutex);
    while (!abandoned) {
        if (!repairs.empty()) {
            const QString folder = repairs.front();
            repairs.pop_front();
            repairing = true;
            lock.unlock();
            repair(folder);
            lock.lock();
            repairing = false;
            written.notify_all();
            continue;
        }

        const Clock::time_point now = Clock::now();
        auto next = order.end();
        std::optional<Clock::time_point> wakeAt;
        for (auto runId = order.begin(); runId != order.end(); ++runId) {
            const Snapshot& snapshot = pending.at(*runId);
            if (due(*runId, snapshot, now)) {
                next = runId;
                break;
            }
            const Clock::time_point at =
                *runs.at(*runId).lastWrite + std::chrono::milliseconds(timing.throttleMs);
            if (!wakeAt || at < *wakeAt)
                wakeAt = at;
        }
        if (next != order.end()) {
            const quint64 runId = *next;
            order.erase(next);
            auto waiting = pending.find(runId);
            const Snapshot snapshot = std::move(waiting->second);
            pending.erase(waiting);
            writingSince = snapshot.firstSequence;

            lock.unlock();
            write(runId, snapshot);
            lock.lock();

            writingSince = 0;
            written.notify_all();
            continue;
        }

        // Nothing due: what could not be written is tried again with the next snapshot, every
        // retry period, and once more before the writer ends.
        if (stopping && order.empty()) {
            if (!toRetry.empty()) {
                lock.unlock();
                retryUnwritten();
                lock.lock();
            }
            break;
        }
        if (!toRetry.empty() && (retryNow || now >= nextRetry)) {
            retryNow = false;
            nextRetry = now + std::chrono::milliseconds(timing.retryMs);
            lock.unlock();
            retryUnwritten();
            lock.lock();
            continue;
        }
        retryNow = false;
        if (!toRetry.empty() && (!wakeAt || nextRetry < *wakeAt))
            wakeAt = nextRetry;
        if (wakeAt)
            wake.wait_until(lock, *wakeAt);
        else
            wake.wait(lock);
    }
    ended = true;
    written.notify_all();
}

void RecordWriter::State::report(quint64 runId, const QString& what, const QString& trace) {
    reportFailure(lcRecords(), "saving a test record", what, trace);
    std::lock_guard<std::mutex> reporting(reportMutex);
    if (owner)
        emit owner->failed(runId, what);
}

void RecordWriter::State::write(quint64 runId, const Snapshot& snapshot) {
    RunFiles& files = runs[runId];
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

    bool written = false;
    attempt([&] {
        // False when a newer snapshot came while a refused replace waited to be tried again: that
        // one is written instead.
        if (!writeJson(runId, files, snapshot))
            return;
        written = true;
        files.unwritten.reset();
        files.lastWrite = Clock::now();
    });
    if (!written && ok) {
        files.unwritten.reset();
    } else if (!written) {
        // Kept for the next try, unless a newer snapshot of the run waits already.
        std::lock_guard<std::mutex> lock(mutex);
        if (!pending.count(runId))
            files.unwritten = snapshot;
    }
    // The summary line only once the record it sums up is on disk; and only then may the record go
    // on to the line's drop folder.
    if (written && snapshot.final() && !files.summaryDone)
        attempt([&] { addSummary(files, snapshot); });
    if (written && snapshot.final()) {
        std::lock_guard<std::mutex> reporting(reportMutex);
        if (owner)
            emit owner->finalRecordWritten(files.path);
    }
    if (files.unwritten || files.summaryToAdd)
        toRetry.insert(runId);
    else
        toRetry.erase(runId);
    if (ok || files.reported)
        return;
    files.reported = true;
    report(runId, first.what, first.trace);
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

// The n-th name for a record: `name`, then with "_2", "_3", ... before its suffix.
QString candidate(const QDir& dir, const QString& name, int n) {
    if (n == 1)
        return dir.filePath(name);
    return dir.filePath(QStringLiteral("%1_%2.%3")
                            .arg(QFileInfo(name).completeBaseName())
                            .arg(n)
                            .arg(QFileInfo(name).suffix()));
}

// Windows refuses to replace a file while a reader holds it open without sharing its deletion,
// which is how most programs open a file to read it: a replace that fails so is tried again after
// each of these pauses (about 1.3 s in all), long enough for a reader to finish.
constexpr int replaceRetryMs[] = {10, 20, 40, 80, 160, 320, 640};

Failure recordFailure(const DurableFile::Outcome& outcome) {
    return Failure(QStringLiteral("cannot write the test record: %1").arg(outcome.why));
}

} // namespace

bool RecordWriter::State::writeJson(quint64 runId, RunFiles& files, const Snapshot& snapshot) {
    const QByteArray json = Records::toJson(snapshot.record);
    if (files.path.isEmpty()) {
        // The run claims its name by creating the file: a name another has taken is passed over.
        const QDir dir = recordFolder(snapshot.folder);
        const QString name = Records::fileName(snapshot.record);
        for (int n = 1;; ++n) {
            const QString path = candidate(dir, name, n);
            const DurableFile::Outcome created = DurableFile::createNew(path, json);
            if (created) {
                files.path = path;
                break;
            }
            if (!QFileInfo::exists(path) || n >= 1000)
                throw recordFailure(created);
        }
        if (!snapshot.final()) {
            const QString marker = OpenRuns::markerPath(files.path, snapshot.record.station);
            if (!QDir().mkpath(QFileInfo(marker).absolutePath()) ||
                !DurableFile::replace(marker, QByteArray()))
                throw Failure(QStringLiteral("cannot mark the open record %1")
                                  .arg(QDir::toNativeSeparators(marker)));
            files.marker = marker;
        }
        return true;
    }
    for (size_t attempt = 0;; ++attempt) {
        const DurableFile::Outcome replaced = DurableFile::replace(files.path, json);
        if (replaced)
            return true;
        if (replaced.error != QFileDevice::RenameError || attempt == std::size(replaceRetryMs))
            throw recordFailure(replaced);
        if (newerSnapshotWithin(runId, replaceRetryMs[attempt]))
            return false;
    }
}

bool RecordWriter::State::newerSnapshotWithin(quint64 runId, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return wake.wait_for(lock, std::chrono::milliseconds(ms),
                         [&] { return pending.count(runId) > 0; });
}

void RecordWriter::State::addSummary(RunFiles& files, const Snapshot& snapshot) {
    const QString path =
        QDir(snapshot.folder).filePath(Records::csvFileName(snapshot.record.start.date()));
    const DailyCsv::Outcome added = DailyCsv::add(path, Records::csvLine(snapshot.record));
    if (added.safe()) {
        files.summaryDone = true;
        files.summaryToAdd.reset();
        // The run is closed for good: the next start has nothing to repair.
        if (!files.marker.isEmpty() && QFile::remove(files.marker))
            files.marker.clear();
    } else {
        files.summaryToAdd = snapshot;
    }
    if (!added.added)
        throw Failure(added.kept ? added.why + QStringLiteral(" (kept for later)") : added.why);
}

void RecordWriter::State::retryUnwritten() {
    const std::set<quint64> runIds = toRetry;
    for (const quint64 runId : runIds) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (abandoned)
                return;
            if (pending.count(runId))
                continue; // its newer snapshot is written in its turn
        }
        RunFiles& files = runs[runId];
        if (files.unwritten) {
            const Snapshot snapshot = *files.unwritten;
            write(runId, snapshot);
            continue;
        }
        try {
            if (files.summaryToAdd) {
                const Snapshot snapshot = *files.summaryToAdd;
                addSummary(files, snapshot);
            }
        } catch (...) {
            // Reported when it first failed.
        }
        if (!files.summaryToAdd)
            toRetry.erase(runId);
    }
}

void RecordWriter::State::repair(const QString& folder) {
    try {
        const OpenRuns::Repair repair = OpenRuns::closeOrphans(folder, QSysInfo::machineHostName(),
                                                               QDateTime::currentDateTime());
        if (!repair.failures.isEmpty())
            report(0, repair.failures.join(QStringLiteral("; ")), QString());
        // Final now: on to the line's drop folder like any other.
        std::lock_guard<std::mutex> reporting(reportMutex);
        if (owner)
            for (const QString& path : repair.closedPaths)
                emit owner->finalRecordWritten(path);
    } catch (...) {
        const Caught caught = caughtFailure();
        report(0, caught.what, caught.trace);
    }
}
