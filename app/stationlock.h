#pragma once

#include "base/platform.h"

#include <QString>

// One station folder, one running station: two copies of the tool on one folder would undo each
// other's plan edits in config.ini and drive the one speaker at the same time. The station holds
// orvane.lock in the program folder for the life of its process (config.ini.lock belongs to the
// config saves). The hold belongs to the station's process and ends with it, however it ends: a
// lock file left by a killed or crashed station is taken over by the next start, and no adb child
// of the station can keep it (see Platform::FileHold). The file names its holder (process id,
// program, computer) for the start it turns away.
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
    // Gives the folder back and removes the file; also when the lock goes.
    void release() { m_file.release(); }

    QString path() const { return m_path; }
    // The process id of the station that holds the folder, after HeldElsewhere; 0 if unknown.
    qint64 holderPid() const { return m_holderPid; }
    // The computer it runs on, after HeldElsewhere: another one's name when the folder is shared.
    QString holderHost() const { return m_holderHost; }
    bool heldFromAnotherComputer() const;
    // After Unavailable: the step that failed and the system's reason.
    QString why() const { return m_why; }
    // One line for the log on what the last take() found, when it did not take the lock.
    QString diagnostic() const { return m_diagnostic; }

    // This computer's name, as a lock file gives it.
    static QString thisComputer();

private:
    Outcome held();
    Outcome unavailable(const QString& why);

    QString m_path;
    Platform::FileHold m_file;
    qint64 m_holderPid = 0;
    QString m_holderHost;
    QString m_diagnostic;
    QString m_why;
};

// Takes the station folder for this station, before its window is built. When it cannot (another
// running station holds it, or the lock cannot be taken at all), logs why (standard error and the
// station's log file), says it in an information box, and returns false: this station must not
// start. A station never runs unlocked.
bool admitStation(StationLock& lock);

// The box's text for what take() found.
QString admissionRefusal(const StationLock& lock, StationLock::Outcome outcome);
