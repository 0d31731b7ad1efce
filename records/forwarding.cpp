/*
 * Sends final run records to the drop folder and keeps a heartbeat file there, in a process that
 * processMain runs on three threads. The input thread turns lines from standard input into calls
 * on Engine and Heartbeat; the main thread runs Engine::run, and a third runs Heartbeat::run. The
 * engine queues the unsent records of each folder, sends them together with newly told ones, then
 * writes the names to each folder's Ledger and waits for more or for the next try. Both classes
 * share their inputs with the other threads under a mutex that is released during file work, and
 * answer through callbacks that become report lines.
 */
#include "records/forwarding.h"

#include "base/durablefile.h"
#include "records/runrecord.h"
#include "records/stationstatus.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(Q_OS_WIN)
#include <fcntl.h>
#include <io.h>
#endif

namespace Forwarding {

namespace {

QString shown(const QString& path) {
    return QDir::toNativeSeparators(path);
}

} // namespace

// Builds the name from the record's contents: station "A1" and run "R7" give "A1_R7.json",
// provided fileSafeSerial leaves both as they are. Without a run id the record's own file name
// follows the station. A missing object or value reads as empty, so nothing fails here.
QString dropName(const QJsonObject& record, const QString& recordFileName) {
    QString station = record.value(QStringLiteral("station")).toObject().value("name").toString();
    if (station.isEmpty())
        station = record.value(QStringLiteral("run")).toObject().value("station").toString();
    const QString runId = record.value(QStringLiteral("runId")).toString();
    return Records::fileSafeSerial(station) + QLatin1Char('_') +
           (runId.isEmpty() ? recordFileName
                            : Records::fileSafeSerial(runId) + QStringLiteral(".json"));
}

// ---- Ledger ----

QString Ledger::fileName() {
    return QStringLiteral("forwarded.txt");
}

Ledger::Ledger(const QString& folder) : m_path(QDir(folder).filePath(fileName())) {}

// Puts into `sent` those of `names` that the list holds, so memory grows with the files present
// and not with the length of the list. On false the set may be partly filled and must not be
// relied on.
bool Ledger::sentAmong(const QSet<QString>& names, QSet<QString>* sent, QString* why) const {
    const QFileInfo info(m_path);
    // exists() follows links, so a link to a missing target looks absent. The second test keeps it
    // from passing for an empty list, which would have every record sent again.
    if (!info.exists() && !info.isSymLink())
        return true; // nothing sent from this folder yet
    // Anything but a regular file (a folder, a FIFO that would block the read for ever) is no
    // list that can be read.
    if (!info.isFile()) {
        *why = QStringLiteral("the list of sent records %1 is not a file").arg(shown(m_path));
        return false;
    }
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read the list of sent records %1: %2")
                   .arg(shown(m_path), file.errorString());
        return false;
    }
    QByteArray line;
    line.reserve(256);
    while (!file.atEnd()) {
        // Reads at most 4096 bytes at a time, so a damaged list without line ends is not taken
        // into memory whole.
        line = file.readLine(4096);
        const QString name = QString::fromUtf8(line.trimmed());
        if (names.contains(name))
            sent->insert(name);
    }
    // A read error can end the loop just as the end of the file does, and is told apart only here.
    if (file.error() != QFileDevice::NoError) {
        *why = QStringLiteral("cannot read the list of sent records %1: %2")
                   .arg(shown(m_path), file.errorString());
        return false;
    }
    return true;
}

bool Ledger::add(const QStringList& names, QString* why) const {
    if (names.isEmpty())
        return true;
    const QFileInfo info(m_path);
    if ((info.exists() || info.isSymLink()) && !info.isFile()) {
        *why = QStringLiteral("the list of sent records %1 is not a file").arg(shown(m_path));
        return false;
    }
    QByteArray bytes;
    // A list whose last line lost its end (a power cut in the middle of an addition) gets it
    // first: the half name stays a line of its own that matches nothing.
    if (info.exists() && info.size() > 0) {
        // Looks at the last byte alone: in a list of 10 bytes, the one at offset 9.
        QFile file(m_path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(info.size() - 1)) {
            *why = QStringLiteral("cannot read the list of sent records %1: %2")
                       .arg(shown(m_path), file.errorString());
            return false;
        }
        char last = '\n';
        if (!file.getChar(&last)) {
            *why = QStringLiteral("cannot read the list of sent records %1: %2")
                       .arg(shown(m_path), file.errorString());
            return false;
        }
        // With "a.json\nb.js" on disk, adding c.json writes "\nc.json\n". Without the first line
        // end the list would read "b.jsc.json", and c.json would count as not sent.
        if (last != '\n')
            bytes += '\n';
    }
    for (const QString& name : names)
        bytes += name.toUtf8() + '\n';
    const DurableFile::Outcome added = DurableFile::append(m_path, bytes);
    if (!added) {
        *why = added.why;
        return false;
    }
    return true;
}

// ---- Engine ----

Engine::Engine(const QString& recordsFolder, const QString& dropFolder, int retryIntervalMs,
               Events events)
    : m_recordsFolder(QDir(recordsFolder).absolutePath()),
      m_dropFolder(QDir(dropFolder).absolutePath()), m_retryIntervalMs(retryIntervalMs),
      m_events(std::move(events)) {}

// An empty file of this name tells queueBacklog to pass over the folder without listing it or
// reading its ledger.
QString Engine::allSentMarkName() {
    return QStringLiteral("forwarded.all");
}

// Called on the input thread. The path is brought to the same absolute form as the backlog's,
// because the folder entries and m_backlog are looked up by that text.
void Engine::told(const QString& path) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_told.push_back(QDir::cleanPath(QDir(m_recordsFolder).absoluteFilePath(path)));
    }
    m_wake.notify_all();
}

// Asks run() to end. Records told before this call are still taken first, since run() leaves only
// when m_told is empty.
void Engine::finish() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_finishing = true;
    }
    m_wake.notify_all();
}

namespace {

QFileInfoList recordsIn(const QString& folder) {
    // Hidden files are included. The ledger and the mark end otherwise than in .json, so neither
    // is taken for a record.
    return QDir(folder).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden);
}

} // namespace

// Loads a folder when it is first needed, for instance when a record is told from one that the
// backlog passed over.
Engine::Folder& Engine::folder(const QString& path) {
    Folder& entry = m_folders[path];
    if (!entry.loaded)
        load(path, entry, recordsIn(path));
    return entry;
}

void Engine::load(const QString& path, Folder& entry, const QFileInfoList& listed) {
    QSet<QString> names;
    for (const QFileInfo& record : listed)
        names.insert(record.fileName());
    QSet<QString> sent;
    QString why;
    // Set even if the list turns out unreadable, so that folder() does not read it again for every
    // record; queueBacklog makes the new attempts.
    entry.loaded = true;
    entry.ledgerReadable = Ledger(path).sentAmong(names, &sent, &why);
    if (entry.ledgerReadable) {
        // United, not assigned: on a second load the set may already hold records sent by this
        // process that the list does not have yet.
        entry.sent.unite(sent);
    } else if (!m_ledgerFailing) {
        m_ledgerFailing = true;
        if (m_events.ledgerFailing)
            m_events.ledgerFailing(why);
    }
    const QString name = QFileInfo(path).fileName();
    // Only an ended folder may get the mark: the records folder itself, or a month before the
    // current one. Year-first names with two-digit months sort as text in order of date: "2026-11"
    // comes before "2026-12".
    entry.ended = path == m_recordsFolder ||
                  (Records::isMonthFolderName(name) &&
                   name < QLocale::c().toString(QDate::currentDate(), QStringLiteral("yyyy-MM")));
}

// Gathers what the lists do not hold, oldest first. run() calls it again while a list is
// unreadable; folders already queued are passed over, so no record enters the backlog twice.
void Engine::queueBacklog() {
    QStringList folders;
    const QDir records(m_recordsFolder);
    if (!QFileInfo::exists(records.filePath(allSentMarkName())))
        folders.append(m_recordsFolder);
    for (const QString& name : records.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (Records::isMonthFolderName(name) &&
            !QFileInfo::exists(records.filePath(name + QLatin1Char('/') + allSentMarkName())))
            folders.append(records.filePath(name));

    std::vector<std::pair<QDateTime, QString>> backlog;
    for (const QString& path : folders) {
        Folder& entry = m_folders[path];
        if (entry.backlogQueued)
            continue;
        const QFileInfoList listed = recordsIn(path);
        if (!entry.loaded || !entry.ledgerReadable)
            load(path, entry, listed);
        if (!entry.ledgerReadable)
            continue; // looked at again with the next retry: what it sent is not known yet
        entry.backlogQueued = true;
        for (const QFileInfo& info : listed) {
            if (entry.sent.contains(info.fileName()))
                continue;
            backlog.emplace_back(info.lastModified(), info.absoluteFilePath());
            // Counts down in recordSent alone. A record found not final leaves m_backlog without
            // lowering the count, so its folder gets no mark and the next start looks at it again.
            ++entry.left;
        }
    }
    // Sorts across folders by time of last change; records with equal times keep the order of
    // folder and listing.
    std::stable_sort(backlog.begin(), backlog.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& record : backlog) {
        m_waiting.push_back(record.second);
        m_backlog.insert(record.second);
    }
}

bool Engine::ledgersKnown() const {
    for (auto it = m_folders.cbegin(); it != m_folders.cend(); ++it)
        if (!it.value().ledgerReadable)
            return false;
    return true;
}

// Empties the queue from the front and returns false at the first failure, leaving that record in
// front for the next try. Newly told records join at the back before each one sent.
bool Engine::sendWaiting(QString* why) {
    for (;;) {
        {
            // Held just for the move, so told() need not wait while a share is slow to answer.
            std::lock_guard<std::mutex> lock(m_mutex);
            while (!m_told.empty()) {
                m_waiting.push_back(m_told.front());
                m_told.pop_front();
            }
        }
        if (m_waiting.empty())
            return true;
        const QString path = m_waiting.front();
        const QFileInfo info(path);
        if (folder(info.absolutePath()).sent.contains(info.fileName())) {
            m_waiting.pop_front(); // told twice, or told and in the backlog
            countWaiting();
            continue;
        }
        if (m_events.copying)
            m_events.copying(path);
        QString destination;
        switch (send(path, &destination, why)) {
        case Sent::Failed:
            return false;
        case Sent::Later:
            // Set aside rather than left in front, so that one file held open does not keep back
            // those behind it. run() puts it back at its next pass.
            m_later.push_back(path);
            break;
        case Sent::NotFinal:
            m_backlog.remove(path);
            if (m_events.notFinal)
                m_events.notFinal(path);
            break;
        case Sent::Yes:
            // Marks the record in memory only; the name reaches the disk when run() calls
            // writeLedgers after the batch.
            recordSent(path);
            if (m_events.sent)
                m_events.sent(path, destination);
            break;
        }
        m_waiting.pop_front();
        countWaiting();
    }
}

// Decides on one record and copies it. `why` is filled for Failed alone; the other outcomes are no
// fault of the drop folder and do not stop the queue.
Engine::Sent Engine::send(const QString& path, QString* destination, QString* why) {
    const QFileInfo info(path);
    // Gone, not a regular file, or held by another program: not ours to report; it is sent
    // when it is told again, or by the next start.
    if (!info.isFile())
        return Sent::NotFinal;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Sent::Later; // held by another program (a virus scanner, the writer's replace)
    const QByteArray bytes = file.readAll();
    // The contents are in memory now. Closing first keeps a slow share from holding the record
    // open against its writer.
    file.close();
    // Bytes that are not JSON give an empty object, which has no format and so ends as NotFinal
    // below.
    const QJsonObject root = QJsonDocument::fromJson(bytes).object();
    const QString verdict =
        root.value(QStringLiteral("run")).toObject().value("verdict").toString();
    if (root.value(QStringLiteral("format")).toString() != QLatin1String("orvane-test-record") ||
        verdict.isEmpty() || verdict == QLatin1String("open"))
        return Sent::NotFinal; // a run under way, or not a record

    const QString name = dropName(root, info.fileName());
    const QDir drop(m_dropFolder);
    if (!QFileInfo(m_dropFolder).isDir()) {
        *why = QStringLiteral("the drop folder %1 is not there").arg(shown(m_dropFolder));
        return Sent::Failed;
    }
    const QString target = drop.filePath(name);
    *destination = target;
    // A file of that name counts as sent, so a record copied just before the process ended, with
    // its name not yet in the list, is not copied again while the file is there.
    if (QFileInfo::exists(target))
        return Sent::Yes;
    // A1_R7.json is written as .A1_R7.json.part in the same folder, so that the last step is a
    // rename within one directory.
    const QString temporary = drop.filePath(QLatin1Char('.') + name + QStringLiteral(".part"));
    QFile::remove(temporary); // what an earlier attempt left
    const DurableFile::Outcome written = DurableFile::replace(temporary, bytes);
    if (!written) {
        QFile::remove(temporary);
        *why = written.why;
        return Sent::Failed;
    }
    // The rename never replaces a file: one that came meanwhile under that name is left alone.
    if (!QFile::rename(temporary, target)) {
        QFile::remove(temporary);
        // QFile::rename fails when the target exists. If it is there now, another file took the
        // name meanwhile and the record counts as sent; otherwise the rename itself failed.
        if (!QFileInfo::exists(target)) {
            *why = QStringLiteral("cannot rename %1 to %2").arg(shown(temporary), shown(target));
            return Sent::Failed;
        }
    }
    return Sent::Yes;
}

// Notes the name twice: `sent` stops a repeat at once, while `unrecorded` keeps it until the list
// on disk has taken it.
void Engine::recordSent(const QString& path) {
    const QFileInfo info(path);
    Folder& entry = folder(info.absolutePath());
    entry.sent.insert(info.fileName());
    entry.unrecorded.append(info.fileName());
    // A record that was told but not in the backlog was never counted: with two in the backlog and
    // one told, `left` goes from 2 to 0 in two steps, not three.
    if (m_backlog.remove(path))
        --entry.left;
}

// Adds the new names to each folder's list. One folder's failure does not stop the others; its
// names stay in `unrecorded` for the next pass, and `why` keeps the last reason.
bool Engine::writeLedgers(QString* why) {
    bool written = true;
    for (auto it = m_folders.begin(); it != m_folders.end(); ++it) {
        Folder& entry = it.value();
        if (!entry.unrecorded.isEmpty()) {
            if (!Ledger(it.key()).add(entry.unrecorded, why)) {
                written = false;
                // Also skips the mark below, which must not say that everything went while the
                // list lacks names.
                continue;
            }
            entry.unrecorded.clear();
        }
        // A month that is over, all of whose records went: the next start skips it.
        if (entry.ended && entry.backlogQueued && entry.left == 0 && !entry.marked) {
            const QString mark = QDir(it.key()).filePath(allSentMarkName());
            // Stays false if the mark could not be written, so the next pass tries again; once
            // true, the disk is not asked again.
            entry.marked = QFileInfo::exists(mark) || DurableFile::replace(mark, QByteArray());
        }
    }
    return written;
}

void Engine::countWaiting() {
    size_t told;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        told = m_told.size();
    }
    // Three queued, one set aside and two just told make 6. A record that failed is still in front
    // of m_waiting and so is counted.
    const int count = int(m_waiting.size() + m_later.size() + told);
    if (count == m_waitingCount)
        return;
    m_waitingCount = count;
    if (m_events.waiting)
        m_events.waiting(count);
}

// Each pass sends, writes the lists, reports the result and then sleeps. The queues other than
// m_told are used by this thread alone and need no lock.
void Engine::run() {
    queueBacklog();
    countWaiting();
    for (;;) {
        // What could not be read at the last try is tried again.
        for (const QString& path : m_later)
            m_waiting.push_back(path);
        m_later.clear();
        QString why;
        const bool allSent = sendWaiting(&why);
        // Folders whose list could not be read are looked at again: their backlog is sent once
        // what was sent from them can be known.
        if (!ledgersKnown())
            queueBacklog();
        QString ledgerWhy;
        // Done even after a failed send, so that what went before the failure is on record.
        const bool ledgersWritten = writeLedgers(&ledgerWhy);
        if (!ledgersWritten && !m_ledgerFailing) {
            m_ledgerFailing = true;
            if (m_events.ledgerFailing)
                m_events.ledgerFailing(ledgerWhy);
        } else if (ledgersWritten && ledgersKnown() && m_ledgerFailing) {
            m_ledgerFailing = false;
            if (m_events.ledgerWritten)
                m_events.ledgerWritten();
        }
        if (!allSent) {
            if (m_events.failing)
                m_events.failing(why);
        } else if (m_waiting.empty() && m_events.idle) {
            m_events.idle();
        }

        countWaiting();
        // Goes round at once: sleeping here would leave these records until something else woke
        // the thread.
        if (allSent && !m_waiting.empty())
            continue; // a backlog that has just become known
        const bool later = !m_later.empty();
        std::unique_lock<std::mutex> lock(m_mutex);
        // Both are tested under the lock, so a record told just before finish() is not missed. A
        // record that failed does not hold up the end: its name is in no list, and the next start
        // queues it again.
        if (m_finishing && m_told.empty())
            break;
        const auto woken = [this] { return m_finishing || !m_told.empty(); };
        // Sleeps for the retry interval at most when something is to be tried again, otherwise
        // until a record or the end comes. The condition is tested before sleeping, so a wake-up
        // sent earlier is not lost.
        if (!allSent || m_ledgerFailing || later)
            m_wake.wait_for(lock, std::chrono::milliseconds(m_retryIntervalMs), woken);
        else
            m_wake.wait(lock, woken);
    }
    QString why;
    // A last try for names that the final pass could not write.
    writeLedgers(&why);
}

// ---- Heartbeat ----

Heartbeat::Heartbeat(const QString& dropFolder, int intervalMs, Events events)
    : m_dropFolder(QDir(dropFolder).absolutePath()), m_events(std::move(events)),
      m_intervalMs(std::max(10, intervalMs)) {}

// To be called with m_mutex held, as the callers here do. The waits in run() test m_poked, so a
// wake-up without cause does not end them.
void Heartbeat::poke() {
    m_poked = true;
    m_wake.notify_all();
}

void Heartbeat::status(const QJsonObject& status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
    // Makes a write due at once. Of several statuses that come during one write, the last is the
    // one written next.
    m_statusChanged = true;
    poke();
}

void Heartbeat::waiting(int count) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (count == m_waiting)
        return;
    m_waiting = count;
    m_waitingChanged = true;
    poke();
}

void Heartbeat::setInterval(int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A text that is no number arrives as 0; the floor of 10 ms keeps run() from writing without
    // pause.
    m_intervalMs = std::max(10, ms);
    poke();
}

// Does not cut a write under way; run() returns when it next comes round, without starting
// another.
void Heartbeat::finish() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_finishing = true;
    poke();
}

// Works on copies and is called without the lock. Unlike a record, an existing file of this name
// is replaced.
bool Heartbeat::write(const QJsonObject& status, int waiting, QString* path, QString* why) const {
    if (!QFileInfo(m_dropFolder).isDir()) {
        *why = QStringLiteral("the drop folder %1 is not there").arg(shown(m_dropFolder));
        return false;
    }
    const QString name = Records::heartbeatFileName(status);
    const QDir drop(m_dropFolder);
    *path = drop.filePath(name);
    const DurableFile::Outcome written = DurableFile::replaceThrough(
        *path, drop.filePath(QLatin1Char('.') + name + QStringLiteral(".part")),
        Records::heartbeatBytes(status, waiting, QDateTime::currentDateTime()));
    if (!written)
        *why = written.why;
    return bool(written);
}

void Heartbeat::run() {
    using Clock = std::chrono::steady_clock;
    // A count that keeps changing (a backlog going out) is written at most this often.
    const auto countGap = std::chrono::seconds(1);
    // A write that failed is tried again soon: on Windows, a reader that has the file open (the
    // collector, a maintainer) makes the replacing rename fail for as long as it reads.
    const auto retry = std::chrono::seconds(2);
    Clock::time_point lastWrite;
    bool lastFailed = false;
    bool everWritten = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Cleared under the lock before the state is read, so a change that comes later sets it
        // again and ends the wait.
        m_poked = false;
        if (m_finishing)
            return;
        // The file's name is made from the status, so there is nothing to write before the first
        // one.
        if (m_status.isEmpty()) {
            m_wake.wait(lock, [this] { return m_poked; });
            continue;
        }
        const auto interval = std::chrono::milliseconds(m_intervalMs);
        // Cases are tried in this order. With an interval of 60 s and a write that ended at 0 s, a
        // new status is due at once, a retry at 2 s, a changed count at 1 s and a quiet station's
        // file at 60 s. An interval of 100 ms shortens the middle two to 0.1 s.
        const Clock::time_point due =
            !everWritten || m_statusChanged ? Clock::now()
            : lastFailed                    ? lastWrite + std::min<Clock::duration>(interval, retry)
            : m_waitingChanged ? lastWrite + std::min<Clock::duration>(interval, countGap)
                               : lastWrite + interval;
        if (Clock::now() < due) {
            // A poke ends the wait early, and the due time is worked out again from the new state.
            m_wake.wait_until(lock, due, [this] { return m_poked; });
            continue;
        }
        const QJsonObject status = m_status;
        const int waiting = m_waiting;
        // Cleared before the lock is released: a change during the write sets its flag again and
        // is not lost. If the write fails, lastFailed brings the retry.
        m_statusChanged = false;
        m_waitingChanged = false;
        lock.unlock();
        QString path, why;
        const bool written = write(status, waiting, &path, &why);
        if (written && m_events.written)
            m_events.written(path);
        else if (!written && m_events.failing)
            m_events.failing(why);
        lock.lock();
        // Measured from the end of the write, so a slow share still gets the full gap.
        lastWrite = Clock::now();
        lastFailed = !written;
        // Set after a failed attempt too; otherwise the first case above would hold for ever and
        // failures would be retried without a pause.
        everWritten = true;
    }
}

// ---- The process ----

namespace {

// One report line; the process ends when its reader has gone.
class Reports {
public:
    void write(const QString& kind, const QStringList& fields = {}) {
        QByteArray line = kind.toUtf8();
        for (QString field : fields) {
            // Separators inside a field become spaces, "a\tb" turning into "a b", so a report
            // stays one line with its fields in place.
            for (QChar& c : field)
                if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
                    c = QLatin1Char(' ');
            line += '\t' + field.toUtf8();
        }
        line += '\n';
        // The engine's thread and the heartbeat's both report; the lock keeps their lines whole.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Flushed line by line, since output to a pipe is buffered and the station acts on each
        // report. _Exit leaves at once, without waiting for a thread that a share may be holding.
        if (std::fwrite(line.constData(), 1, size_t(line.size()), stdout) != size_t(line.size()) ||
            std::fflush(stdout) != 0)
            std::_Exit(0);
    }

private:
    std::mutex m_mutex;
};

bool readLine(std::string& line) {
    if (!std::getline(std::cin, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

} // namespace

// Takes settings until "start", then runs the engine on this thread until the input ends. Returns
// 0 after a normal end or if the input ends before "start", and 2 if a folder was not given.
int processMain() {
#if defined(Q_OS_UNIX)
    // An interrupt typed in the station's terminal (Ctrl+C) is the station's to act on: it closes
    // as its window does, and ends this process then, once the record of the run it cut is sent.
    std::signal(SIGINT, SIG_IGN);
#endif
#if defined(Q_OS_WIN)
    // In text mode Windows would write each line end as two characters and take a Ctrl+Z byte for
    // the end of the input.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    QString records, drop;
    int retryMs = 60000;
    int heartbeatMs = 60000;
    QByteArray status; // the last status told before the start
    std::string line;
    for (;;) {
        if (!readLine(line))
            return 0;
        const QString text = QString::fromStdString(line);
        // Everything after the first tab, so a value that has tabs itself stays whole.
        const QString value = text.section(QLatin1Char('\t'), 1);
        if (text == QLatin1String("start"))
            break;
        if (text.startsWith(QLatin1String("records\t")))
            records = value;
        else if (text.startsWith(QLatin1String("drop\t")))
            drop = value;
        else if (text.startsWith(QLatin1String("retry\t")))
            retryMs = std::max(10, value.toInt());
        else if (text.startsWith(QLatin1String("heartbeat\t")))
            heartbeatMs = std::max(10, value.toInt());
        else if (text.startsWith(QLatin1String("status\t")))
            status = value.toUtf8();
    }
    if (records.isEmpty() || drop.isEmpty())
        return 2;

    Reports reports;
    Events events;
    events.copying = [&](const QString& path) { reports.write("copying", {path}); };
    events.sent = [&](const QString& path, const QString& destination) {
        reports.write("sent", {path, destination});
    };
    events.notFinal = [&](const QString& path) { reports.write("not-final", {path}); };
    events.failing = [&](const QString& why) { reports.write("failing", {why}); };
    events.idle = [&] { reports.write("idle"); };
    events.ledgerFailing = [&](const QString& why) { reports.write("ledger-failing", {why}); };
    events.ledgerWritten = [&] { reports.write("ledger-written"); };

    Heartbeat::Events beats;
    beats.written = [&](const QString& path) { reports.write("status-written", {path}); };
    beats.failing = [&](const QString& why) { reports.write("status-failing", {why}); };
    // Declared before the engine, whose waiting callback refers to it, and so destroyed after it.
    Heartbeat heartbeat(drop, heartbeatMs, beats);
    // The station's own, yet checked: only a JSON object of sane size is a status.
    const auto takeStatus = [&heartbeat](const QByteArray& json) {
        // Above 32768 bytes the status is ignored and the one before stays in force.
        if (json.size() > 32 * 1024)
            return;
        const QJsonDocument document = QJsonDocument::fromJson(json);
        if (document.isObject() && !document.object().isEmpty())
            heartbeat.status(document.object());
    };
    takeStatus(status);
    events.waiting = [&heartbeat](int count) { heartbeat.waiting(count); };
    Engine engine(records, drop, retryMs, events);

    // The station's records come on standard input; its end (the station closed it, or is gone)
    // ends the forwarding once what waits is sent, or has failed.
    // The heartbeat is written on a thread of its own: a share that hangs under it holds neither
    // the records nor the reading of the station's lines.
    std::thread beating([&heartbeat] { heartbeat.run(); });
    // After "start" the folders and the retry time are fixed: lines other than these three kinds
    // are ignored.
    std::thread input([&engine, &heartbeat, &takeStatus] {
        std::string told;
        while (readLine(told)) {
            const QString text = QString::fromStdString(told);
            if (text.startsWith(QLatin1String("final\t")))
                engine.told(text.section(QLatin1Char('\t'), 1));
            else if (text.startsWith(QLatin1String("status\t")))
                takeStatus(text.section(QLatin1Char('\t'), 1).toUtf8());
            else if (text.startsWith(QLatin1String("heartbeat\t")))
                heartbeat.setInterval(text.section(QLatin1Char('\t'), 1).toInt());
        }
        // Reached when standard input ends. It comes after the last told(), so the engine sees
        // every record before the request to end.
        engine.finish();
        heartbeat.finish();
    });
    engine.run();
    // Both threads use locals of this function by reference, so they must be over before it
    // returns.
    input.join();
    beating.join();
    return 0;
}

} // namespace Forwarding
