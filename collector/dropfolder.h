#pragma once

#include <QDate>
#include <QSet>
#include <QString>
#include <QStringList>
#include <atomic>
#include <climits>
#include <mutex>

// The drop folder the stations copy their finished records into, as the collector works it:
//   DIR/**/*.json            waiting (subfolders included; names starting with '.' are files
//                            still being copied and are left alone)
//   DIR/**/*.status.json     a station's heartbeat: read where it is, never claimed or moved
//   DIR/.claimed/HOST-PID/   taken by one collector process: a file is taken by renaming it
//                            there, which only one of several collectors can do
//   DIR/loaded/YYYY-MM-DD/   loaded, by the day of loading
//   DIR/rejected/            refused, each with NAME.why beside it saying why
//   DIR/conflicts/           a run loaded before with other content, with NAME.why as rejected/
// Only regular files are ever opened: whatever else has a record's name is refused unread (moving
// it by rename does not open it).
namespace Collector {

class DropFolder {
public:
    explicit DropFolder(const QString& root);

    QString root() const { return m_root; }
    // The computer's name, as the claim folders carry it.
    QString host() const { return m_host; }
    // This process's claim folder.
    QString claimFolder() const { return m_claims; }

    // Returns to the drop folder what collectors on this computer that are no longer running had
    // claimed, so that it is loaded now. Returns how many files went back.
    int returnStaleClaims();

    // The files waiting, oldest first (by modification time, then path), at most `limit`: the
    // whole folder is listed, subfolders included (not .claimed/, loaded/, rejected/, conflicts/).
    // Heartbeats are no records: they are listed apart.
    struct Listing {
        QStringList records;    // at most `limit`
        int recordsFound = 0;   // all the records the folder holds
        QStringList heartbeats; // by path
    };
    Listing list(int limit = INT_MAX) const;
    QStringList waiting(int limit = INT_MAX) const { return list(limit).records; }
    // How many times waiting() listed the folder (a listing costs a look at every file there).
    int listings() const { return m_listings; }
    // Files this process claimed and has not finished, oldest first.
    QStringList claimed() const;

    // Removes this process's claim folder if it is empty (what the database could not take yet
    // stays claimed, for returnStaleClaims() of the next collector).
    void releaseClaimFolder();

    // Moves `path` into the claim folder; the claimed path, or empty when another collector took
    // it first (or it went away). It may run on another thread than the moves below. No move of
    // this class ever replaces a file, not even one another collector moves there at the same
    // moment: a name that is taken gets ".2", ".3", ... before its extension.
    QString claim(const QString& path);

    // Moves a claimed file to loaded/<day>/ and returns its new path.
    QString markLoaded(const QString& claimedPath, const QDate& day);
    // Moves a claimed file to rejected/, or conflicts/, with the reason beside it as NAME.why;
    // returns its new path. The reason is written (and synced) under a name of its own first, so
    // that the file is never there without it; neither a file nor a reason of that name is
    // replaced. Empty when the reason cannot be written or the file is gone: it stays claimed.
    QString markRejected(const QString& claimedPath, const QString& why);
    QString markConflict(const QString& claimedPath, const QString& why);

    struct Removed {
        int files = 0;
        int folders = 0;
    };
    // Deletes, with all they hold, the folders loaded/YYYY-MM-DD/ whose name is a date before
    // `day`. Links are removed, never followed; a folder with another name is left alone.
    Removed removeLoadedBefore(const QDate& day);

private:
    // Makes `folder` unless this process made or found it before.
    void makeFolder(const QString& folder);
    // Forgets that `folder` was made (it went away) and makes it again; whether it is there.
    bool makeFolderAgain(const QString& folder);
    // Moves `path` into `folder` under a free name; the new path, or empty when it is gone.
    QString moveInto(const QString& path, const QString& folder);
    // Moves `path` into `folder` under a free name with its reason beside it (markRejected()).
    QString moveWithReason(const QString& path, const QString& folder, const QString& why);

    QString m_root;
    QString m_host;
    QString m_claims;
    QSet<QString> m_made;  // folders this process made or found
    std::mutex m_madeLock; // claims and moves may come from two threads
    mutable std::atomic<int> m_listings{0};
};

} // namespace Collector
