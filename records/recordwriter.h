#pragma once

#include "records/runrecord.h"

#include <QObject>
#include <QString>
#include <memory>

// Writes run records on a thread of its own; the run's thread hands over snapshots and never waits
// for the disk. Each snapshot replaces the run's JSON file as a whole (written beside it, synced,
// then renamed over it), so a reader sees the previous record or the new one, never half of one,
// and a full disk leaves the previous one. A run's first snapshot and its final one are written at
// once; one in between waits until a second has passed since the run's last write (a newer one
// replaces it meanwhile), so a long run is not rewritten after every test and a crash loses at
// most the last second.
//
// Nothing is given up: a record that cannot be written is tried again with the next write and
// every minute, until it is written or the writer ends; a summary line goes to the day's CSV only
// once the record is on disk, and one the CSV file cannot take waits beside it (DailyCsv). A
// failure does not stop the run: the writer reports it once per run, logging its reason
// (orvane.records) and with failed(). While a run is open its record is marked (OpenRuns), so that
// a tool ending during the run has it closed at the next start by repairOrphans().
class RecordWriter : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int throttleMs = 1000;  // between two writes of a run under way
        int retryMs = 60000;    // between two tries of what could not be written
        int closeWaitMs = 3000; // what the destructor waits for at most
    };

    explicit RecordWriter(QObject* parent = nullptr);
    explicit RecordWriter(const Timing& timing, QObject* parent = nullptr);
    // Writes what is still pending, and tries once more what failed, for closeWaitMs at most (a
    // share that stops answering never holds the tool): what is left then is abandoned to the
    // next start's repair, and the writer's thread is left to end on its own.
    ~RecordWriter() override;

    // A snapshot of run `runId` for `folder` (made if missing, with its parents). A later snapshot
    // of the same run replaces one not yet written: only the newest matters. A snapshot whose
    // verdict is not Open is final: once its JSON is on disk, the run's summary line is added to
    // the day's CSV beside it, once per run.
    // The run's file name is claimed at its first write by creating the file, never by replacing
    // one: should a file of that name exist already (another run of the same unit in the same
    // second, or another station's), "_2", "_3", ... is added, so that no run ever overwrites
    // another's record.
    void save(quint64 runId, const QString& folder, const Records::RunRecord& record);

    // Closes, on the writer's thread, the records this computer's station left open in `folder`
    // and adds the summary lines that waited (OpenRuns::closeOrphans). For the station's start.
    void repairOrphans(const QString& folder);

    // Writes every snapshot handed over so far at once, and waits until each is on disk (or has
    // failed) and the repairs asked for are done, at most timeoutMs; returns whether it got
    // there. For tests.
    bool flush(int timeoutMs = 30000);

signals:
    // A run's record, or its CSV line, could not be written (runId 0: the repair at the start).
    // Emitted once per run, from the writer's thread: connect it queued.
    void failed(quint64 runId, const QString& why);
    // A final record (any verdict but Open) is on disk at `path`. From the writer's thread.
    void finalRecordWritten(const QString& path);

public:
    struct State; // shared with the writer's thread, which may outlive the writer

private:
    std::shared_ptr<State> m_state;
};
