#pragma once

#include <QLockFile>
#include <QString>

// One station folder, one running station: two copies of the tool on one folder would undo each
// other's plan edits in config.ini and drive the one speaker at the same time. The station holds
// orvane.lock in the program folder for the life of its process (config.ini.lock belongs to the
// config saves). The lock never goes stale with age, as a station may run all shift: only a lock
// whose process is gone is stale, so a lock left by a killed or crashed station does not block
// the next start.
class StationLock {
public:
    enum class Outcome {
        Taken,         // this station holds the folder
        HeldElsewhere, // another running station holds it
        Unavailable,   // it cannot be taken at all (a read-only folder, say)
    };

    explicit StationLock(const QString& programFolder);

    // Tries once, without waiting.
    Outcome take();

    QString path() const { return m_path; }
    // The process id of the station that holds the folder, after HeldElsewhere.
    qint64 holderPid() const { return m_holderPid; }
    // One line for standard error on what the last take() found, when it did not take the lock.
    QString diagnostic() const { return m_diagnostic; }

private:
    Outcome held(qint64 pid);
    Outcome unavailable(const QString& why);

    QString m_path;
    QLockFile m_file;
    qint64 m_holderPid = 0;
    QString m_diagnostic;
};

// Takes the station folder for this station, before its window is built. When another running
// station holds it, says so on standard error and in an information box, and returns false: this
// station must not start. A lock that cannot be taken at all is reported on standard error, and
// the station starts without it rather than keep the operator out.
bool admitStation(StationLock& lock);
