#include "collector/collector.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Collector {

namespace {

// Why a file of that type is refused unread.
QString notRegular(mode_t mode) {
    const char* what = S_ISLNK(mode)    ? "a symbolic link"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISDIR(mode)  ? "a folder"
                                        : "of an unknown type";
    return QStringLiteral("%1, not a regular file").arg(QLatin1String(what));
}

QString cannotRead(int error) {
    return QStringLiteral("cannot be read: %1").arg(qt_error_string(error));
}

// A file descriptor, closed with it.
struct Descriptor {
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

// The bytes of the regular file `name`, at most `maxBytes` (`what`, for a reason: "a record"), or
// why it cannot be read. Only a regular file is opened, and never so that the open or a read could
// wait (a FIFO would wait for a writer for good).
QString readRegular(const QString& name, qint64 maxBytes, const char* what, QByteArray* out) {
    const QByteArray path = QFile::encodeName(name);
    // What the name is, without opening it: opening a FIFO waits for a writer, a device's open
    // may do anything.
    struct stat listed;
    if (::lstat(path.constData(), &listed) != 0)
        return cannotRead(errno);
    if (!S_ISREG(listed.st_mode))
        return notRegular(listed.st_mode);
    if (listed.st_size > maxBytes)
        return QStringLiteral("%1 bytes, more than %2 may have (%3)")
            .arg(listed.st_size)
            .arg(QLatin1String(what))
            .arg(maxBytes);
    // Opened so that it cannot wait, nor follow a link, even if the name changed since; then what
    // was opened must be the same regular file.
    const Descriptor file(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0)
        return errno == ELOOP ? notRegular(S_IFLNK) : cannotRead(errno);
    struct stat opened;
    if (::fstat(file.fd, &opened) != 0)
        return cannotRead(errno);
    if (!S_ISREG(opened.st_mode))
        return notRegular(opened.st_mode);
    if (opened.st_dev != listed.st_dev || opened.st_ino != listed.st_ino)
        return QStringLiteral("replaced by another file while it was opened");
    // A regular file's reads never wait; without O_NONBLOCK they are not cut short either.
    ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
    // As much as the file holds, and one byte more to see whether it grew since: a buffer of
    // the largest size allowed for every record would cost more than reading it.
    QByteArray bytes(int(std::min<qint64>(opened.st_size, maxBytes) + 1), Qt::Uninitialized);
    int got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > maxBytes)
                return QStringLiteral("more than %1 bytes").arg(maxBytes);
            bytes.resize(int(maxBytes + 1));
        }
        const ssize_t n = ::read(file.fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return cannotRead(errno);
        if (n == 0)
            break;
        got += int(n);
    }
    bytes.truncate(got);
    *out = std::move(bytes);
    return QString();
}

} // namespace

Collector::Collector(const QString& dropFolder, Database& database,
                     std::function<void(const QString&)> log)
    : m_folder(dropFolder), m_database(database), m_log(std::move(log)) {
    if (!m_log)
        m_log = [](const QString&) {};
}

// Claims and reads the batches on a thread of its own, ahead of the loads, so that the database
// does not wait for the files between two loads: at most kAhead batches ahead. It only claims
// files; whatever else happens to them is done by the collector's own thread.
class Collector::Reader {
public:
    Reader(DropFolder& folder, QStringList claimed, QStringList waiting)
        : m_folder(folder), m_claimed(std::move(claimed)), m_waiting(std::move(waiting)),
          m_thread([this] { work(); }) {}

    // Stops reading; what was claimed and not taken stays claimed, to be loaded first next time.
    ~Reader() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    // The next batch, waiting for it to be read; an empty one when no file is left.
    Batch next() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_ready.empty() || m_done; });
        if (m_ready.empty())
            return Batch();
        Batch batch = std::move(m_ready.front());
        m_ready.pop_front();
        m_changed.notify_all();
        return batch;
    }

private:
    static constexpr size_t kAhead = 2;

    void work() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return m_ready.size() < kAhead || m_stop; });
                if (m_stop)
                    break;
            }
            Batch batch = takeBatch(m_folder, m_claimed, m_waiting);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (batch.isEmpty())
                break;
            m_ready.push_back(std::move(batch));
            m_changed.notify_all();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
        m_changed.notify_all();
    }

    DropFolder& m_folder;
    QStringList m_claimed;
    QStringList m_waiting;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Batch> m_ready;
    bool m_stop = false;
    bool m_done = false;
    std::thread m_thread; // last: it starts once the rest is there
};

Collector::Pass Collector::runOnce(int limit) {
    return drain(limit, {});
}

Collector::Pass Collector::drain(int limit, const std::function<bool()>& stop) {
    Pass pass;
    if (!m_database.open()) {
        if (m_database.lockTimedOut()) {
            waitingForLock(pass);
        } else {
            pass.unreachable = true;
            // Said once, and again when what is wrong changes.
            const QString state = m_database.schemaMismatch()
                                      ? QStringLiteral("database not ready, records wait: %1")
                                            .arg(m_database.lastError())
                                      : QStringLiteral("database unreachable, records wait: %1")
                                            .arg(m_database.lastError());
            if (!m_reportedDown || (m_database.schemaMismatch() && state != m_lastDownState))
                m_log(state);
            m_lastDownState = state;
            m_reportedDown = true;
        }
        // The stations' state and the own row still go in where the connection of the state
        // reaches a database of this collector's schema: nothing is taken from the folder.
        if (!m_database.schemaMismatch()) {
            const DropFolder::Listing listing = m_folder.list(0);
            m_waitingAtListing = int(m_folder.claimed().size()) + listing.recordsFound;
            m_filesWaiting = m_waitingAtListing;
            loadHeartbeats(listing.heartbeats);
            report(true);
        }
        return pass;
    }
    if (!m_database.checkRetention())
        return unreachable(pass);
    if (m_reportedDown)
        m_log(QStringLiteral("database reachable again"));
    m_reportedDown = false;

    // What this process took earlier and could not load goes first. The database works on two
    // batches at once while the reader reads the next ones and this thread moves the files of
    // those loaded. The stations' heartbeats go before the records: a backlog does not hold them
    // up.
    const QStringList claimed = m_folder.claimed();
    const DropFolder::Listing listing = m_folder.list(limit);
    m_waitingAtListing = int(claimed.size()) + listing.recordsFound;
    m_filesWaiting = m_waitingAtListing;
    loadHeartbeats(listing.heartbeats);
    Reader reader(m_folder, claimed, listing.records);
    std::deque<Batch> underWay;
    bool allRead = false;
    const auto counted = [&] { m_filesWaiting = std::max(0, m_waitingAtListing - settled(pass)); };
    // Sends batches until as many are under way as the database takes at once; false when the
    // database could not be reached.
    const auto send = [&] {
        while (!allRead && underWay.size() < size_t(Database::kLoadsAtOnce)) {
            if (stop && stop()) {
                allRead = true; // the rest waits, the files read ahead claimed
                break;
            }
            Batch batch = reader.next();
            rejectRefused(batch, pass);
            allRead = batch.isEmpty();
            if (!keepMonths(batch, pass))
                return false;
            if (batch.records.empty())
                continue;
            if (!m_database.startLoad(batch.pointers(), batch.rows))
                return false;
            underWay.push_back(std::move(batch));
        }
        return true;
    };
    // A load that could not be sent: the database is down, or it could not be made ready for
    // loads because of a lock held elsewhere. The batches read stay claimed, to go first next time.
    const auto notSent = [&]() -> Pass& {
        return m_database.lockTimedOut() ? waitingForLock(pass) : unreachable(pass);
    };
    // While a load waits for the database: the lock it waits for said, the heartbeats and the own
    // row kept up to date on their own connection.
    const auto meanwhile = [&](const Database::LockWait& lock) {
        if (!lock.isEmpty())
            noteLockWait(lock.what + QLatin1Char('|') + lock.holders, lock.description);
        counted();
        report(false);
    };
    if (!send())
        return notSent();
    while (!underWay.empty()) {
        QList<Database::Load> outcomes;
        QStringList refusals;
        const Database::Finish finished = m_database.finishLoad(&outcomes, &refusals, meanwhile);
        const Batch loaded = std::move(underWay.front());
        underWay.pop_front();
        if (finished == Database::Finish::Unreachable)
            return unreachable(pass); // the batches read stay claimed, to go first next time
        if (finished == Database::Finish::LockWait) {
            // Its files stay claimed and go first in the next pass, a second from now; what is
            // under way still ends, and nothing more is sent.
            waitingForLock(pass);
            allRead = true;
            continue;
        }
        lockWaitOver();
        // A long pass keeps the heartbeats and the own row up to date.
        counted();
        report(false);
        const bool sent = send();
        settle(loaded, outcomes, refusals, pass);
        if (!sent)
            return notSent();
    }
    m_database.flushNotes();
    counted();
    report(settled(pass) > 0);
    return pass;
}

void Collector::noteLockWait(const QString& key, const QString& what) {
    if (!m_lockWaitSince.isValid())
        m_lockWaitSince.start();
    // A lock unknown (the wait ended before it was looked up) is said only when nothing was.
    if (key.isEmpty() ? !m_lockWaitKey.isEmpty() : key == m_lockWaitKey)
        return;
    m_lockWaitKey = key.isEmpty() ? QStringLiteral("?") : key;
    m_log(QStringLiteral("loads wait for %1; the records wait and are tried again every few "
                         "seconds")
              .arg(key.isEmpty()
                       ? QStringLiteral("a lock another session holds (%1)").arg(what.simplified())
                       : what));
}

void Collector::lockWaitOver() {
    if (m_lockWaitKey.isEmpty())
        return;
    m_log(QStringLiteral("loading resumes after %1 s of waiting for a lock")
              .arg(m_lockWaitSince.elapsed() / 1000));
    m_lockWaitKey.clear();
    m_lockWaitSince.invalidate();
}

void Collector::report(bool now) {
    if (!now && m_reported.isValid() && m_reported.elapsed() < kReportEveryMs)
        return;
    if (m_database.schemaMismatch()) // said as "database not ready"
        return;
    // What changed since the pass began (heartbeats already read are only looked at).
    if (m_reported.isValid())
        loadHeartbeats(m_heartbeats.keys());
    const Database::Write written =
        m_database.writeCollectorStatus(m_folder.root(), m_folder.host(), m_filesWaiting,
                                        m_lastLoad.isValid() ? m_lastLoad.elapsed() : -1);
    m_reported.start();
    if (written == Database::Write::Done) {
        m_reportFault.clear();
        return;
    }
    // Said once, and tried again kReportEveryMs later; loading goes on.
    if (m_database.stateError() != m_reportFault)
        m_log(QStringLiteral("the collector's state not written: %1").arg(m_database.stateError()));
    m_reportFault = m_database.stateError();
}

void Collector::loadHeartbeats(const QStringList& paths) {
    const QSet<QString> present(paths.cbegin(), paths.cend());
    for (auto it = m_heartbeats.begin(); it != m_heartbeats.end();) {
        if (present.contains(it.key()))
            ++it;
        else
            it = m_heartbeats.erase(it);
    }
    for (const QString& path : paths)
        loadHeartbeat(path);
}

void Collector::loadHeartbeat(const QString& path) {
    const QString name = QDir(m_folder.root()).relativeFilePath(path);
    FileState state;
    struct stat listed;
    if (::lstat(QFile::encodeName(path).constData(), &listed) != 0) {
        if (errno == ENOENT) { // gone since the listing
            m_heartbeats.remove(path);
            return;
        }
        state.size = -errno; // told once for each reason
    } else {
        state = {quint64(listed.st_dev),
                 quint64(listed.st_ino),
                 quint32(listed.st_mode),
                 qint64(listed.st_size),
                 qint64(listed.st_mtim.tv_sec) * 1000000000 + listed.st_mtim.tv_nsec,
                 qint64(listed.st_ctim.tv_sec) * 1000000000 + listed.st_ctim.tv_nsec};
    }
    const auto known = m_heartbeats.constFind(path);
    if (known != m_heartbeats.constEnd() && *known == state)
        return;
    const auto ignore = [&](const QString& why) {
        m_log(QStringLiteral("heartbeat %1 ignored: %2").arg(name, why));
        m_heartbeats.insert(path, state);
    };
    if (state.size < 0)
        return ignore(cannotRead(int(-state.size)));
    QByteArray bytes;
    QString why = readRegular(path, kMaxStatusBytes, "a heartbeat", &bytes);
    if (!why.isEmpty())
        return ignore(why);
    StationStatus status;
    if (!parseStationStatus(bytes, &status, &why))
        return ignore(why);
    switch (m_database.writeStationStatus(status, name, &why)) {
    case Database::Write::Done:
        m_heartbeatFault.clear();
        m_heartbeats.insert(path, state);
        return;
    case Database::Write::Refused:
        return ignore(QStringLiteral("refused by the database: %1").arg(why));
    case Database::Write::Failed:
        break;
    }
    // The database cannot take it now (it is down, or its grants): said once, read again and
    // tried each pass, and the records load all the same.
    if (m_database.stateError() != m_heartbeatFault)
        m_log(QStringLiteral("heartbeat %1 not written: %2").arg(name, m_database.stateError()));
    m_heartbeatFault = m_database.stateError();
}

bool Collector::keepMonths(Batch& batch, Pass& pass) {
    // A month a prune closed since the last batch is refused from now on, not taken for kept.
    if (!batch.records.empty() && !m_database.checkRetention())
        return false;
    QList<int> refused;
    for (size_t r = 0; r < batch.records.size(); ++r) {
        QString why;
        switch (m_database.ensureMonth(batch.records[r].day, &why)) {
        case Database::Month::Kept:
            break;
        case Database::Month::Refused: {
            // A run of a pruned month may be known still: sent again, it is what it was.
            QString known;
            const Database::Load load = m_database.knownRun(batch.records[r], &known);
            if (load == Database::Load::Unreachable)
                return false;
            if (load == Database::Load::Refused)
                reject(batch.paths.at(int(r)), why, pass);
            else
                settleOne(batch.paths.at(int(r)), batch.records[r], load, known, pass);
            refused.append(int(r));
            break;
        }
        case Database::Month::Unreachable:
            return false;
        }
    }
    if (refused.isEmpty())
        return true;
    for (int i = refused.size() - 1; i >= 0; --i) {
        batch.paths.removeAt(refused.at(i));
        batch.records.erase(batch.records.begin() + refused.at(i));
    }
    batch.rows = Database::rows(batch.pointers());
    return true;
}

Collector::Pass& Collector::waitingForLock(Pass& pass) {
    noteLockWait(QString(), m_database.lastError());
    pass.waiting = true;
    return pass;
}

Collector::Pass& Collector::unreachable(Pass& pass) {
    m_log(QStringLiteral("database unreachable, records wait: %1").arg(m_database.lastError()));
    m_reportedDown = true;
    pass.unreachable = true;
    return pass;
}

QList<const ParsedRecord*> Collector::Batch::pointers() const {
    QList<const ParsedRecord*> list;
    for (const ParsedRecord& record : records)
        list.append(&record);
    return list;
}

Collector::Batch Collector::takeBatch(DropFolder& folder, QStringList& claimed,
                                      QStringList& waiting) {
    Batch batch;
    batch.records.reserve(size_t(kBatch));
    qint64 bytes = 0;
    // Once a batch: asking the system for the date costs more than parsing a record.
    const QDate today = QDate::currentDate();
    // One file at a time, so that a batch of large records stops at kBatchBytes.
    while (batch.records.size() < size_t(kBatch) && bytes < kBatchBytes &&
           (!claimed.isEmpty() || !waiting.isEmpty())) {
        const QString path =
            !claimed.isEmpty() ? claimed.takeFirst() : folder.claim(waiting.takeFirst());
        if (path.isEmpty()) // another collector took it
            continue;
        ParsedRecord record;
        const QString why = read(path, today, &record);
        if (!why.isEmpty()) {
            batch.refused.append({path, why});
            continue;
        }
        bytes += record.recordJson.size();
        batch.paths.append(path);
        batch.records.push_back(std::move(record));
    }
    batch.rows = Database::rows(batch.pointers());
    return batch;
}

QString Collector::read(const QString& claimedPath, const QDate& today, ParsedRecord* record) {
    QByteArray bytes;
    QString why = readRegular(claimedPath, kMaxRecordBytes, "a record", &bytes);
    if (why.isEmpty())
        parseRecord(bytes, record, &why, today);
    return why;
}

void Collector::reject(const QString& claimedPath, const QString& why, Pass& pass) {
    if (setAside(claimedPath, QStringLiteral("rejected"), QUuid(), why))
        ++pass.rejected;
}

bool Collector::setAside(const QString& claimedPath, const QString& kind, const QUuid& runId,
                         const QString& why) {
    const bool conflict = kind == QLatin1String("conflict");
    const QString moved = conflict ? m_folder.markConflict(claimedPath, why)
                                   : m_folder.markRejected(claimedPath, why);
    if (moved.isEmpty()) {
        // Not counted: the next pass comes after the usual pause and tries it again.
        m_log(QStringLiteral("%1 %2: %3; it could not be moved to %4/ with its reason and stays "
                             "claimed")
                  .arg(kind, QFileInfo(claimedPath).fileName(), why,
                       conflict ? QStringLiteral("conflicts") : QStringLiteral("rejected")));
        return false;
    }
    const QString name = QFileInfo(moved).fileName();
    m_database.noteRefused(kind, name, runId, why);
    m_log(QStringLiteral("%1 %2: %3").arg(kind, name, why));
    return true;
}

void Collector::rejectRefused(const Batch& batch, Pass& pass) {
    for (const auto& [path, why] : batch.refused)
        reject(path, why, pass);
}

void Collector::settle(const Batch& batch, const QList<Database::Load>& outcomes,
                       const QStringList& refusals, Pass& pass) {
    for (int i = 0; i < batch.paths.size(); ++i)
        settleOne(batch.paths.at(i), batch.records[size_t(i)], outcomes.at(i), refusals.at(i),
                  pass);
}

void Collector::settleOne(const QString& path, const ParsedRecord& record, Database::Load outcome,
                          const QString& why, Pass& pass) {
    const QString name = QFileInfo(path).fileName();
    const QString run = record.runId.toString(QUuid::WithoutBraces);
    switch (outcome) {
    case Database::Load::Loaded:
        ++pass.loaded;
        m_lastLoad.start();
        m_folder.markLoaded(path, QDate::currentDate());
        m_log(QStringLiteral("loaded %1 (run %2)").arg(name, run));
        break;
    case Database::Load::AlreadyThere:
        ++pass.duplicates;
        m_folder.markLoaded(path, QDate::currentDate());
        m_log(QStringLiteral("already loaded %1 (run %2)").arg(name, run));
        break;
    case Database::Load::Conflict:
        if (setAside(path, QStringLiteral("conflict"), record.runId, why))
            ++pass.conflicts;
        break;
    case Database::Load::Refused:
    case Database::Load::Unreachable: {
        // A record of a month a prune closed or dropped after the collector took it for kept
        // gets the reason of any record of a month not kept, not the database's words.
        QString notKept;
        if (m_database.refusedForItsMonth(record.day, why, &notKept))
            reject(path, notKept, pass);
        else
            reject(path, QStringLiteral("refused by the database: %1").arg(why), pass);
        break;
    }
    }
}

void Collector::serve(const std::function<bool()>& stop, int keepLoadedDays, int keepMonths) {
    using namespace std::chrono;
    m_log(QStringLiteral("collecting from %1").arg(m_folder.root()));
    const int returned = m_folder.returnStaleClaims();
    if (returned > 0)
        m_log(
            QStringLiteral("%1 files taken back from collectors no longer running").arg(returned));
    removeLoaded(keepLoadedDays);
    auto removedAt = steady_clock::now();
    bool pruneDue = keepMonths > 0;
    // The prune under way, beside the loads (its roll-up of a month takes a while), and when a
    // prune that could not finish is tried again.
    std::future<Database::Pruned> pruning;
    auto pruneAt = steady_clock::now();
    milliseconds backoff(1000);
    while (!stop()) {
        if (steady_clock::now() - removedAt >= hours(24)) {
            removeLoaded(keepLoadedDays);
            removedAt = steady_clock::now();
            pruneDue = keepMonths > 0;
        }
        if (pruning.valid() && pruning.wait_for(milliseconds(0)) == std::future_status::ready &&
            !logPruned(keepMonths, pruning.get())) {
            pruneDue = true;
            pruneAt = steady_clock::now() + minutes(1);
        }
        if (pruneDue && !pruning.valid() && steady_clock::now() >= pruneAt) {
            pruneDue = false;
            pruning = std::async(std::launch::async,
                                 [this, keepMonths] { return m_database.prune(keepMonths); });
        }
        // One listing, drained whole before the next: listing and sorting a large backlog again
        // for every part of it would cost more than loading it.
        const Pass pass = drain(INT_MAX, stop);
        // A pass whose loads met a lock pauses a second: the lock is no database down.
        milliseconds pause(1000);
        if (pass.unreachable) {
            pause = backoff;
            backoff = std::min(backoff * 2, milliseconds(60000));
        } else {
            backoff = milliseconds(1000);
            if (settled(pass) > 0 && !pass.waiting)
                pause = milliseconds(0);
        }
        for (auto slept = milliseconds(0); slept < pause && !stop(); slept += milliseconds(100)) {
            std::this_thread::sleep_for(milliseconds(100));
            report(false);
        }
    }
    if (pruning.valid()) {
        m_log(QStringLiteral("waiting for the prune under way to end"));
        logPruned(keepMonths, pruning.get());
    }
    m_log(QStringLiteral("stopped"));
}

bool Collector::pruneMonths(int keepMonths) {
    return logPruned(keepMonths, m_database.prune(keepMonths));
}

bool Collector::logPruned(int keepMonths, const Database::Pruned& pruned) {
    QStringList months;
    for (const auto& [month, runs] : pruned.months)
        months.append(QStringLiteral("%1 (%2 runs)")
                          .arg(month.toString(QStringLiteral("yyyy-MM")))
                          .arg(runs));
    if (pruned.ok || !months.isEmpty())
        m_log(QStringLiteral("pruned the months older than %1 kept: %2")
                  .arg(keepMonths)
                  .arg(months.isEmpty() ? QStringLiteral("none")
                                        : months.join(QStringLiteral(", "))));
    if (!pruned.ok)
        m_log(QStringLiteral("months not pruned: %1").arg(pruned.error));
    return pruned.ok;
}

void Collector::removeLoaded(int keepDays) {
    const QDate before = QDate::currentDate().addDays(-keepDays);
    const DropFolder::Removed removed = m_folder.removeLoadedBefore(before);
    m_log(QStringLiteral("removed %1 files and %2 folders of loaded/ dated before %3 (kept: %4 "
                         "days)")
              .arg(removed.files)
              .arg(removed.folders)
              .arg(before.toString(Qt::ISODate))
              .arg(keepDays));
}

} // namespace Collector
