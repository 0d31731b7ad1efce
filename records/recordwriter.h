#pragma once

#include "records/runrecord.h"

#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

// Writes run records on a thread of its own; the run's thread hands over snapshots and never waits
// for the disk. Each snapshot replaces the run's JSON file as a whole (written beside it, then
// renamed over it), so a reader sees the previous record or the new one, never half of one. A
// record that cannot be written does not stop the run: the writer reports it once per run, on
// standard error and with failed(), and goes on with the next snapshot. A summary line that
// could not be appended (another program holds the CSV file) is appended with the next one, or
// when the writer ends.
class RecordWriter : public QObject {
    Q_OBJECT
public:
    explicit RecordWriter(QObject* parent = nullptr);
    // Writes what is still pending, then stops its thread.
    ~RecordWriter() override;

    // A snapshot of run `runId` for `folder` (made if missing, with its parents). A later snapshot
    // of the same run replaces one not yet written: only the newest matters. A snapshot whose
    // verdict is not Open is final: once its JSON is written, the run's summary line is appended
    // to the day's CSV beside it, once per run.
    // The run's file name is fixed at its first write; should a file of that name exist already
    // (another run of the same unit in the same second), "_2", "_3", ... is added, so that no run
    // ever overwrites another's record.
    void save(quint64 runId, const QString& folder, const Records::RunRecord& record);

    // Waits until every snapshot handed over so far is on disk (or has failed), at most timeoutMs;
    // returns whether it got there. For closing, and for tests.
    bool flush(int timeoutMs = 30000);

signals:
    // A run's record, or its CSV line, could not be written. Emitted once per run, from the
    // writer's thread: connect it queued.
    void failed(quint64 runId, const QString& why);
    // A final record (any verdict but Open) is on disk at `path`. From the writer's thread.
    void finalRecordWritten(const QString& path);

private:
    struct Snapshot {
        QString folder;
        Records::RunRecord record;
        quint64 firstSequence = 0; // the oldest handed-over snapshot this one stands for
    };
    // What the writer's thread keeps of a run between its snapshots.
    struct RunFiles {
        QString path;             // the JSON file, once a write has fixed it
        bool summaryDone = false; // the CSV line was appended, or tried
        bool reported = false;    // failed() was emitted
    };

    void work();
    void write(quint64 runId, const Snapshot& snapshot);
    // False when a newer snapshot of the run came while a refused replace waited to be tried
    // again: that one is written instead.
    bool writeJson(quint64 runId, RunFiles& files, const Snapshot& snapshot);
    bool newerSnapshotWithin(quint64 runId, int ms);
    void appendSummary(const Snapshot& snapshot);
    // Appends the lines waiting for each CSV file; throws if those of `path` could not be.
    void appendWaitingLines(const QString& path);
    // The oldest sequence number not yet written; 0 when everything is.
    quint64 oldestUnwritten() const;

    std::mutex m_mutex;
    std::condition_variable m_wake;    // a snapshot came, or the writer is stopping
    std::condition_variable m_written; // a snapshot was written
    std::deque<quint64> m_order;       // runs with a pending snapshot, oldest first
    std::map<quint64, Snapshot> m_pending;
    quint64 m_sequence = 0;     // of the latest snapshot handed over
    quint64 m_writingSince = 0; // firstSequence of the snapshot being written, 0 if none
    bool m_stopping = false;

    // The writer's thread's alone.
    std::map<quint64, RunFiles> m_runs;
    // Summary lines not yet in their CSV file (its path), oldest first: a file that another
    // program holds open (Excel does, while it shows it) gets them with the next summary line.
    std::map<QString, QByteArray> m_waitingLines;

    std::thread m_thread; // last: it starts once everything above is in place
};
