#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Copies every final run record (any verdict but open) of the records folder to the line's drop
// folder, on a thread of its own: neither the window nor a run ever waits on the share.
//
// A record goes to DROP/STATION_RUNID.json (the station's name made safe for a file name; a
// record without a run id, of format version 1, keeps its own file name after the station's),
// written first under a hidden temporary name and then renamed, so that the collector never sees
// half a file. A file already there under that name is left as it is and the record counts as
// sent. The drop folder is never made: a share that is not there is a failure, tried again.
//
// The ledger "forwarded.txt" beside the records lists the records sent, one file name a line; it
// survives restarts. What is not in it is sent oldest first: when the forwarder starts, after
// every record that becomes final, and every retry interval (a minute) while any is left.
class RecordForwarder : public QObject {
    Q_OBJECT
public:
    RecordForwarder(const QString& recordsFolder, const QString& dropFolder,
                    int retryIntervalMs = 60000, QObject* parent = nullptr);
    // Ends after the record being copied, if any; what is left is sent by the next start.
    ~RecordForwarder() override;

    // The record at `path` is final: send it (and whatever waits before it). From any thread.
    void recordFinal(const QString& path);

    // The ledger's file name.
    static QString ledgerName();

signals:
    // Sending failed after everything had gone well so far: emitted once, until drained().
    // From the forwarder's thread: connect it queued.
    void failing(const QString& why);
    // Everything waiting was sent after a failing().
    void drained();
    // One record was sent (or found there already) under `destination`. For tests.
    void sent(const QString& recordFile, const QString& destination);

private:
    void work();
    // Sends what waits, oldest first; false at the first record that could not be sent.
    bool sendWaiting(QString* why);
    // False with `why` when the copy failed; true when it is there (or the record is not final).
    bool send(const QString& fileName, bool* final, QString* why);

    const QString m_recordsFolder;
    const QString m_dropFolder;
    const int m_retryIntervalMs;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = true; // the first pass runs at once
    bool m_stopping = false;

    // The forwarder's thread's alone.
    QSet<QString> m_sent;
    bool m_failing = false;

    std::thread m_thread; // last: it starts once everything above is in place
};
