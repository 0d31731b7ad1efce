#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// Everything that differs between the Windows stations and the Linux machines we build on lives
// here: the adb file name, how paths are joined, and how a stack trace is taken.
namespace Platform {

// The program folder: the executable's path made absolute and normalised, its file name removed.
QString programFolder(const QString& executablePath);

// A path inside the station folder, joined with the platform's own separators.
QString stationPath(const QString& folder, const QString& relativePath);

// "bin\ADB.exe" on Windows; a Linux station's adb is "bin/adb".
QString adbExecutable(const QString& folder);

// The sound file pushed before the microphone test.
QString soundFile(const QString& folder);

// The stack of the calling thread, one frame a line; empty where the platform gives none.
QString stackTrace();

// The line end of a text file written afresh: CR LF on Windows, LF elsewhere.
QByteArray textLineEnd();

// How the settings store compares the group names of an INI file: regardless of case on Windows.
Qt::CaseSensitivity iniNameCase();

// Puts what was written to the open file descriptor on the disk itself (fsync; FlushFileBuffers on
// Windows). False when the system says it could not: a full disk or a share that went away can
// show only here.
bool syncToDisk(int fileDescriptor);

// Adds bytes to the end of the file at path (made if missing), as one append that writers in
// other processes cannot cut into: O_APPEND on Linux, a handle with append access alone on
// Windows (opened so that others may go on reading, writing and deleting the file). Returns how
// many bytes went in, all of them unless the system refused; then why says what failed. Nothing
// is synced: for a log, not for records.
qint64 appendToFile(const QString& path, const QByteArray& bytes, QString* why);

// Renames the file `from` to `to`, replacing a file already there in one step: a reader finds
// either the old file or the new one, never none. rename() on Linux; MoveFileEx with
// MOVEFILE_REPLACE_EXISTING on Windows (which fails while another program holds the old file
// open without delete sharing). False with `why` when the system refused; `from` stays then.
bool renameReplacing(const QString& from, const QString& to, QString* why);

// A file that this process alone holds for as long as it lives, whatever it starts: the station
// folder's lock. The hold belongs to the process, not to a descriptor that a child could take
// with it, and ends when the process ends, however it ends. On Linux it is a POSIX record lock
// (fcntl) on a descriptor opened close-on-exec: such a lock is never passed to a forked child, so
// an adb child caught between its fork and its exec cannot keep it once the station is gone. On
// Windows it is the file opened without write or delete sharing, through a handle no child
// inherits. On a shared folder the file server keeps the hold.
//
// A POSIX record lock ends when its process closes any descriptor of the file: the holding
// process must not open the file in any other way. A second take of the same file in this
// process therefore counts as held, and reads nothing.
class FileHold {
public:
    enum class Outcome {
        Taken,  // the file is this process's and holds the content, synced to the disk
        Held,   // another process holds it, or this one through another FileHold
        Failed, // it could not be taken or written: why() says
    };

    FileHold() = default;
    ~FileHold() { release(); }
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    // Tries once, without waiting; the file is made if missing. On Taken, content has replaced
    // whatever the file held, each write checked and the file synced.
    Outcome take(const QString& path, const QByteArray& content);
    // Removes the file and lets it go, if held; also on destruction.
    void release();

    // After Held: whether it is this process that holds the file, and the holding process's id
    // as the system reports it, where it does (0 where not: a share, Windows).
    bool heldHere() const { return m_heldHere; }
    qint64 holderPid() const { return m_holderPid; }
    // After Failed: the step that failed and the system's reason.
    QString why() const { return m_why; }

private:
    Outcome failed(const char* step, int error);

    QString m_path; // absolute, while held
#if defined(Q_OS_WIN)
    void* m_handle = nullptr;
#else
    int m_fd = -1;
#endif
    bool m_heldHere = false;
    qint64 m_holderPid = 0;
    QString m_why;
};

// The system asking the station to end from outside. On Linux, SIGTERM or SIGINT: the signal
// only wakes the event loop, which then calls endSoon (the signal handler itself does nothing
// else). On Windows, the session ending (log-off, shutdown): the system may end the process as
// soon as its WM_ENDSESSION has been answered, so endNow is called within that message, once,
// and must have done what has to be done by the time it returns. Installed once, after the
// application object and before its event loop.
void watchEndRequests(const std::function<void()>& endSoon, const std::function<void()>& endNow);

} // namespace Platform
