#pragma once

#include <QDate>
#include <QSet>
#include <QString>
#include <QStringList>
#include <mutex>

// The drop folder the stations copy their finished records into, as the collector works it:
//   DIR/**/*.json            waiting (subfolders included; names starting with '.' are files
//                            still being copied and are left alone)
//   DIR/.claimed/HOST-PID/   taken by one collector process: a file is taken by renaming it
//                            there, which only one of several collectors can do
//   DIR/loaded/YYYY-MM-DD/   loaded, by the day of loading
//   DIR/rejected/            refused, each with NAME.why beside it saying why
namespace Collector {

class DropFolder {
public:
    explicit DropFolder(const QString& root);

    QString root() const { return m_root; }
    // This process's claim folder.
    QString claimFolder() const { return m_claims; }

    // Returns to the drop folder what collectors on this computer that are no longer running had
    // claimed, so that it is loaded now. Returns how many files went back.
    int returnStaleClaims();

    // The files waiting, oldest first (by modification time, then path), at most `limit`.
    QStringList waiting(int limit) const;
    // Files this process claimed and has not finished, oldest first.
    QStringList claimed() const;

    // Removes this process's claim folder if it is empty (what the database could not take yet
    // stays claimed, for returnStaleClaims() of the next collector).
    void releaseClaimFolder();

    // Moves `path` into the claim folder; the claimed path, or empty when another collector took
    // it first (or it went away). It may run on another thread than the moves below. No move of
    // this class ever replaces a file: a name that is taken gets ".2", ".3", ... before its
    // extension.
    QString claim(const QString& path);

    // Moves a claimed file to loaded/<day>/ and returns its new path.
    QString markLoaded(const QString& claimedPath, const QDate& day);
    // Moves a claimed file to rejected/ with the reason beside it; returns its new path.
    QString markRejected(const QString& claimedPath, const QString& why);

private:
    // Moves `path` into `folder` under a free name; the new path, or empty when it is gone.
    QString moveInto(const QString& path, const QString& folder);
    // `folder`/`name`, or with ".2", ".3", ... before the extension while that is taken.
    static QString freeName(const QString& folder, const QString& name);

    QString m_root;
    QString m_claims;
    QSet<QString> m_made;  // folders this process made or found
    std::mutex m_madeLock; // claims and moves may come from two threads
};

} // namespace Collector
