#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <mutex>

namespace Platform {
class ChildProcess;
}
class QTimer;

// Copies every final run record (any verdict but open) of the records folder to the line's drop
// folder. The copying runs in a process of its own (Forwarding::processMain), started from
// `program` with `arguments`: a share that stops answering can hold that process inside the
// kernel for as long as it likes, where it holds no lock of the station's; the station never
// waits for it, and closing the window, the end of the session or a signal end the station at
// once. The process dies with the station (Platform::ChildProcess), so a copy that was held up
// never lands after the station has gone: a record never goes twice or under two names.
//
// A record goes to DROP/STATION_RUNID.json (Forwarding::dropName), written first under a hidden
// temporary name and then renamed, so that the collector never sees half a file. A file already
// there under that name is left as it is and the record counts as sent. The drop folder is never
// made: a share that is not there is a failure, tried again.
//
// Each folder of records keeps the list of what was sent from it ("forwarded.txt"); what no list
// holds is sent oldest first when the forwarder starts, then each record it is told of, and,
// after a failure, every retry interval (a minute). Should the process end, it is started again.
//
// The same process keeps the station's heartbeat file DROP/STATION.status.json (see
// Forwarding::Heartbeat): the window hands it the station's status at each change (setStatus),
// and the process writes it, with how many records still wait, at each change and at least once
// a minute. A heartbeat that cannot be written never reaches the operator: it is reported through
// statusFailing() for the log alone.
class RecordForwarder : public QObject {
    Q_OBJECT
public:
    // The program that runs the forwarding process, and its arguments.
    struct Process {
        QString program;
        QStringList arguments;
    };

    RecordForwarder(const Process& process, const QString& recordsFolder, const QString& dropFolder,
                    int retryIntervalMs = 60000, QObject* parent = nullptr);
    // Gives the forwarding process a second to send what it was told last (the record of a run
    // that the window's close ended, say), then ends it without waiting for it: what it had
    // under way is sent by the next start.
    ~RecordForwarder() override;

    // The record at `path` is final: send it. From any thread.
    void recordFinal(const QString& path);

    // How long a copy may take before the operator hears of it: a share that hangs reports no
    // failure.
    void setStallBound(int ms);

    // The station's latest status (Records::toJson) for the heartbeat file. Only queued to the
    // process, never waited for; given again to a process started anew. On the forwarder's thread.
    void setStatus(const QJsonObject& status);
    // How often the heartbeat file is written however quiet the station is (a minute); tests
    // shorten it.
    void setHeartbeatInterval(int ms);

    // The ledger's file name, in each folder of records.
    static QString ledgerName();

signals:
    // Sending failed, or a copy has not ended within the stall bound, after everything had gone
    // well so far: emitted once, until drained().
    void failing(const QString& why);
    // Everything waiting was sent after a failing().
    void drained();
    // The list of what was sent could not be written (or read), and so the records may be sent
    // again one day: emitted once, until ledgerWritten().
    void ledgerFailing(const QString& why);
    void ledgerWritten();
    // One record was sent (or found there already) under `destination`; `recordFile` is its path
    // in the records folder ("2026-12/x.json"). For tests.
    void sent(const QString& recordFile, const QString& destination);
    // Nothing waits to be sent, as far as the forwarding knows. For tests.
    void settled();
    // The heartbeat file was written at `path`. For tests.
    void statusWritten(const QString& path);
    // The heartbeat file could not be written: emitted once, until statusWritten().
    void statusFailing(const QString& why);
    // What the forwarding process said on its standard error, a line at a time.
    void diagnostic(const QString& line);
    // A record was told from another thread: taken on the forwarder's own (takeTold).
    void toldElsewhere();

private:
    void startProcess();
    // Takes the records told from other threads.
    void takeTold();
    void readReports();
    void report(const QString& line);
    void send(const QByteArray& line);
    void stalled();
    void fail(const QString& why);

    const Process m_process;
    const QString m_recordsFolder;
    const QString m_dropFolder;
    const int m_retryIntervalMs;

    std::mutex m_toldMutex;
    QStringList m_told; // from other threads, guarded by m_toldMutex

    Platform::ChildProcess* m_child = nullptr;
    bool m_ready = false;      // started, and given its settings
    QStringList m_unconfirmed; // told, not yet reported sent or not final
    QByteArray m_reports;      // a report line not yet whole
    QTimer* m_stall;
    QTimer* m_restart;
    QString m_copying;
    bool m_failing = false;
    bool m_ledgerFailing = false;
    QByteArray m_status; // the latest, compact; empty before the first
    int m_heartbeatMs = 60000;
    bool m_statusFailing = false;
};
