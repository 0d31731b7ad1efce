#pragma once

#include "collector/database.h"
#include "collector/dropfolder.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPair>
#include <QString>
#include <QStringList>
#include <climits>
#include <functional>
#include <vector>

// One collector: takes the drop folder's records and loads each into the database (up to 250
// share one statement and its commit, each record all or nothing), then moves it to loaded/
// or rejected/. While the database cannot be reached nothing is taken: the files wait where they
// are. Each pass also reads the stations' heartbeats that changed (STATION.status.json, left where
// they are) into station_status, and keeps the collector's own row of collector_status.
namespace Collector {

class Collector {
public:
    // `log` receives one line per file and per change of the database's state; never a secret.
    Collector(const QString& dropFolder, Database& database,
              std::function<void(const QString&)> log = {});

    struct Pass {
        int loaded = 0;     // new runs in the database
        int duplicates = 0; // runs that were there already (the file is moved all the same)
        int rejected = 0;
        int conflicts = 0; // runs loaded before with other content (the file goes to conflicts/)
        bool unreachable = false; // the database could not be reached: the rest waits
        bool waiting = false;     // a load met a lock another session holds: the rest waits, soon
                                  // tried again
    };
    // Works through this process's claimed files, then up to `limit` waiting ones: the folder is
    // listed once, at the start; what arrives meanwhile waits for the next pass. The heartbeats
    // that changed since they were last read are loaded first, and the collector's own row is
    // written at the end when it loaded something or kReportEvery has passed (during a long pass
    // also between its loads and while a load waits, with the heartbeats read again; when the
    // database cannot take loads, as far as the connection of the state can). A load that meets
    // a lock held elsewhere for longer than Database::kLockTimeoutMs ends the pass (`waiting`),
    // saying once what it waits for; its files stay claimed and go first next time.
    Pass runOnce(int limit = INT_MAX);

    // Runs passes until `stop` returns true, each draining one listing of the whole folder
    // (oldest first) before the folder is listed again: every second while the folder is quiet,
    // at once after a pass that found files, a second after a pass whose loads met a lock, and
    // with back-off (1 s doubling to 60 s) while the database is down; while it pauses, the
    // heartbeats and the own row are still written every kReportEveryMs. `stop` is also asked
    // between batches, so that a long pass ends soon; what was claimed and not loaded then stays
    // claimed. At its start and once a day it removes loaded/'s day folders more than
    // `keepLoadedDays` days old (removeLoaded()). With `keepMonths` (from 1), it also prunes the
    // database's months older than that at its start and once a day, on a thread and a
    // connection of its own while it goes on loading (Database::prune()); a prune that could not
    // finish is tried again a minute later.
    void serve(const std::function<bool()>& stop, int keepLoadedDays = 30, int keepMonths = 0);

    // Drops the database's months that began more than `keepMonths` months before this one,
    // after rolling them up (Database::prune()), and logs which; false when it could not.
    bool pruneMonths(int keepMonths);

    // Deletes loaded/'s day folders dated more than `keepDays` days before today, with their
    // files (the database holds their records), and logs how many went.
    void removeLoaded(int keepDays);

    DropFolder& folder() { return m_folder; }

private:
    // How often the collector's own row is written at least, while it serves.
    static constexpr int kReportEveryMs = 5000;

    // Records loaded with one statement and one commit: the database's work for a statement and
    // its sync to the disk are shared by them.
    static constexpr int kBatch = 250;
    // ... and at most about this many bytes of records (a statement's values have a limit).
    static constexpr qint64 kBatchBytes = 64 * 1024 * 1024;

    // Claimed files and the records read from them, in the same order, and the claimed files
    // that hold no record, with the reason.
    struct Batch {
        QStringList paths;
        std::vector<ParsedRecord> records;
        QList<QPair<QString, QString>> refused;
        Database::Rows rows; // the records' rows, as the load sends them
        QList<const ParsedRecord*> pointers() const;
        bool isEmpty() const { return records.empty() && refused.isEmpty(); }
    };
    class Reader;
    // Claims and reads up to kBatch files (or kBatchBytes), claimed ones first; empty only when
    // no file is left.
    static Batch takeBatch(DropFolder& folder, QStringList& claimed, QStringList& waiting);
    // Moves the files of a loaded batch to loaded/ or rejected/, as the database took each.
    void settle(const Batch& batch, const QList<Database::Load>& outcomes,
                const QStringList& refusals, Pass& pass);
    // Moves one file as the database took its record (`why`: a conflict's or a refusal's reason).
    void settleOne(const QString& path, const ParsedRecord& record, Database::Load outcome,
                   const QString& why, Pass& pass);
    // runOnce(), asking `stop` (when given) before each batch is sent.
    Pass drain(int limit, const std::function<bool()>& stop);
    Pass& unreachable(Pass& pass);
    // A load met a lock another session holds: said (once for the whole wait), and the pass
    // marked so that the next one comes a second later.
    Pass& waitingForLock(Pass& pass);
    // The record of a claimed file, or why it is none. Only a regular file is opened, and never
    // so that the open or a read could wait (a FIFO would wait for a writer for good).
    // `today`: the server's date.
    static QString read(const QString& claimedPath, const QDate& today, ParsedRecord* record);
    void reject(const QString& claimedPath, const QString& why, Pass& pass);
    // Moves a claimed file to rejected/ (`kind` "rejected") or conflicts/ ("conflict") with its
    // reason, notes it for the database and logs it; false when it could not be moved (it stays
    // claimed, and the next pass tries it again).
    bool setAside(const QString& claimedPath, const QString& kind, const QUuid& runId,
                  const QString& why);
    // Rejects the files of a batch that hold no record.
    void rejectRefused(const Batch& batch, Pass& pass);
    // Rejects the records of a batch whose month the database does not keep, making the
    // partitions of the others' months first (a prune since the last batch is seen first);
    // false when the database could not be reached.
    bool keepMonths(Batch& batch, Pass& pass);
    // Logs what a prune did; whether it finished.
    bool logPruned(int keepMonths, const Database::Pruned& pruned);

    // What a heartbeat's name showed when it was last read (or ignored): read again only when
    // this changes.
    struct FileState {
        quint64 device = 0, inode = 0;
        quint32 mode = 0;
        qint64 size = 0, modifiedNs = 0, changedNs = 0;
        bool operator==(const FileState& o) const {
            return device == o.device && inode == o.inode && mode == o.mode && size == o.size &&
                   modifiedNs == o.modifiedNs && changedNs == o.changedNs;
        }
    };
    // Loads the heartbeats among `paths` that changed since they were last read; forgets those no
    // longer there. A heartbeat the database could not take is read again next time.
    void loadHeartbeats(const QStringList& paths);
    void loadHeartbeat(const QString& path);
    // Writes the collector's own row when `now` or when kReportEveryMs has passed since the last
    // (then reading the known heartbeats again first).
    void report(bool now);
    // Says once that loads wait for a lock (`key`: which lock and holders, empty when unknown;
    // `what`: the lock and who holds it), again only when another lock or holder comes.
    void noteLockWait(const QString& key, const QString& what);
    // Says that loading resumes, when it waited for a lock.
    void lockWaitOver();
    static int settled(const Pass& pass) {
        return pass.loaded + pass.duplicates + pass.rejected + pass.conflicts;
    }

    DropFolder m_folder;
    Database& m_database;
    QHash<QString, FileState> m_heartbeats; // by path: what was read last
    QString m_heartbeatFault;               // the database's last fault writing a heartbeat
    QString m_reportFault;                  // ... writing the collector's own row
    int m_waitingAtListing = 0;             // record files waiting at the last listing
    int m_filesWaiting = 0;                 // ... and of them not settled yet
    QElapsedTimer m_lastLoad;               // since the last record loaded (invalid: none yet)
    QElapsedTimer m_reported;               // since the own row was last written
    std::function<void(const QString&)> m_log;
    bool m_reportedDown = false;
    QString m_lastDownState;
    QString m_lockWaitKey;         // the lock loads wait for, as said in the log; empty: none
    QElapsedTimer m_lockWaitSince; // since loads wait for a lock
};

} // namespace Collector
