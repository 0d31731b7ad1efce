#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// The copying of final run records to the line's drop folder, as the forwarding process does it
// (see RecordForwarder, which starts that process and speaks to it). Everything here may block on
// a share for as long as the share likes: it runs in a process of its own, which holds no lock of
// the station's and which the station never waits for.
namespace Forwarding {

// The name a final record goes under in the drop folder: STATION_RUNID.json, the station's name
// and the run id made safe for a file name (never hidden, never a Windows device); a record
// without a run id (format version 1) keeps its own file name after the station's. The station's
// real name stays in the record.
QString dropName(const QJsonObject& record, const QString& recordFileName);

// The list of the records of one folder that were sent: "forwarded.txt" in that folder, one file
// name a line, only ever added to. A month's folder has its own, so no list grows with the
// station's history; the records folder's own list is that of the records from before records
// went by month.
class Ledger {
public:
    static QString fileName();

    explicit Ledger(const QString& folder);
    QString path() const { return m_path; }

    // Which of `names` the list holds, read a line at a time, so that only what the folder holds
    // is ever kept in memory however long the list is. False with `why` when the list is there but
    // cannot be read (not a regular file, not readable): then nothing can be known to be unsent.
    bool sentAmong(const QSet<QString>& names, QSet<QString>* sent, QString* why) const;

    // Adds names, each on a line of its own and synced. A last line left without its end by a
    // power cut gets its end first, so that no name is ever glued to it. False with `why` when the
    // list cannot be written; nothing is added then.
    bool add(const QStringList& names, QString* why) const;

private:
    QString m_path;
};

// What the forwarding does, as it happens (called on the forwarding's own thread).
struct Events {
    std::function<void(const QString& record)> copying;
    std::function<void(const QString& record, const QString& destination)> sent;
    std::function<void(const QString& record)> notFinal;
    std::function<void(const QString& why)> failing;
    std::function<void()> idle; // nothing waits to be sent
    std::function<void(const QString& why)> ledgerFailing;
    std::function<void()> ledgerWritten; // every list is up to date again
    // How many records wait to be sent, as far as the forwarding knows (told, the start's
    // backlog, what could not be read and waits for the retry), whenever that changes.
    std::function<void(int count)> waiting;
};

// Sends the final records of a records folder to a drop folder, oldest first: at its start what
// no list says was sent (in the records folder itself and in each month's folder not yet marked
// as all sent), then each record it is told of. After a failure what waits is tried again every
// retry interval, or at once when another record is told. It never lists a folder again after
// its start: it knows what waits from what it is told.
class Engine {
public:
    Engine(const QString& recordsFolder, const QString& dropFolder, int retryIntervalMs,
           Events events);

    // From any thread: the record at path is final.
    void told(const QString& path);
    // From any thread: end once what waits is sent, or sending it has failed.
    void finish();

    // Does the work until finish(). On the calling thread.
    void run();

    // The name of the mark a month's folder gets once every record in it was sent, and the month
    // is over: such a folder is not looked through again at the next start.
    static QString allSentMarkName();

private:
    struct Folder {
        bool loaded = false;
        bool ledgerReadable = false;
        QSet<QString> sent;     // of the names the folder held when it was loaded
        QStringList unrecorded; // sent, not yet in the list
        bool ended = false;     // a month that is over, or the folder of records from before
        bool backlogQueued = false;
        bool marked = false; // as all sent
        int left = 0;        // of its backlog, not yet sent
    };

    void queueBacklog();
    // The folder's state, loaded on first use: its records' names and which of them were sent.
    Folder& folder(const QString& path);
    void load(const QString& path, Folder& entry, const QFileInfoList& listed);
    bool ledgersKnown() const;
    // Sends what waits; false at the first record that could not be sent.
    bool sendWaiting(QString* why);
    enum class Sent { Yes, NotFinal, Later, Failed };
    Sent send(const QString& path, QString* destination, QString* why);
    void recordSent(const QString& path);
    // Writes what waits for the lists; false when a list could not take it.
    bool writeLedgers(QString* why);
    // Tells how many records wait, if that changed.
    void countWaiting();

    const QString m_recordsFolder;
    const QString m_dropFolder;
    const int m_retryIntervalMs;
    const Events m_events;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QString> m_told; // guarded by m_mutex
    bool m_finishing = false;   // guarded by m_mutex

    // The engine's thread's alone.
    std::deque<QString> m_waiting;
    std::deque<QString> m_later; // could not be read: tried again with the next retry
    QSet<QString> m_backlog;     // the start's backlog, by path, until sent or found not final
    QHash<QString, Folder> m_folders;
    bool m_ledgerFailing = false;
    int m_waitingCount = 0; // as last told
};

// The station's heartbeat file in the drop folder (Records::heartbeatFileName): the latest status
// the station sent, with how many records wait and when it was written. Written under a hidden
// temporary name and renamed over the old file on each new status, when the count of waiting
// records changes (at most once a second) and every interval however quiet the station is; a
// write that failed is tried again within two seconds. Nothing is written before the first status,
// and the drop folder is never made. It runs on a thread of its own: a share that hangs holds that
// thread alone.
class Heartbeat {
public:
    struct Events {
        std::function<void(const QString& path)> written;
        std::function<void(const QString& why)> failing;
    };

    Heartbeat(const QString& dropFolder, int intervalMs, Events events);

    // From any thread.
    void status(const QJsonObject& status);
    void waiting(int count);
    void setInterval(int ms);
    void finish();

    // Writes until finish(). On the calling thread.
    void run();

private:
    void poke();
    bool write(const QJsonObject& status, int waiting, QString* path, QString* why) const;

    const QString m_dropFolder;
    const Events m_events;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Guarded by m_mutex.
    QJsonObject m_status;
    bool m_statusChanged = false;
    int m_waiting = 0;
    bool m_waitingChanged = false;
    int m_intervalMs;
    bool m_poked = false;
    bool m_finishing = false;
};

// The forwarding process: reads its settings and the records told from standard input, and
// reports on standard output, one line each, UTF-8, fields separated by tabs.
//   in:  "records\tFOLDER", "drop\tFOLDER", "retry\tMS", then "start"; then "final\tPATH"
//        for each record that becomes final. Before or after "start": "status\tJSON", the
//        station's latest status (Records::toJson, compact), and "heartbeat\tMS", how often the
//        heartbeat file is written however quiet the station is (a minute unless told). The end
//        of the input ends it.
//   out: "copying\tPATH", "sent\tPATH\tDESTINATION", "not-final\tPATH", "failing\tWHY",
//        "idle", "ledger-failing\tWHY", "ledger-written", "status-written\tPATH",
//        "status-failing\tWHY".
// Returns the process's exit status.
int processMain();

// The argument that starts a program in the forwarding process's stead.
inline const char* processArgument() {
    return "--forward";
}

} // namespace Forwarding
