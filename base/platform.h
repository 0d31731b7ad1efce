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

#include <QProcess>

namespace Platform {

// The process every adb child runs in: it does not outlive the station, however the station
// ends (closed, crashed, killed from outside). A child that outlived it would go on holding the
// speaker's shell and the device's output while a new station starts on the same speaker.
// On Linux the child asks the kernel for SIGKILL when its parent goes; on Windows each child is
// put in a job object of the station's that the system closes, killing what is in it, when the
// station ends. The adb server that an adb client starts is not held this way: it outlives the
// station by design, as other programs may be using it.
class ChildProcess : public QProcess {
public:
    explicit ChildProcess(QObject* parent = nullptr);

#if defined(Q_OS_LINUX)
    // Before the start: the child's standard output goes to this descriptor (see OutputReader).
    void setOutputDescriptor(int descriptor) {
        m_outputDescriptor = descriptor;
    }

protected:
    void setupChildProcess() override;

private:
    // The station's own process id, taken before the fork: the child compares it with its
    // parent's to see whether the station is already gone.
    qint64 m_stationPid;
    int m_outputDescriptor = -1;
#endif
};

// Sets up an adb child: standard input a pipe that is never written, standard output and
// standard error each a pipe of its own. The caller reads both as they come, so that neither can
// fill up and hold adb back; standard error only ever reaches the diagnostics and the log.
// On Windows, Qt starts a console program such as adb.exe without a console window of its own
// when the station's window has none, so nothing more is needed there.
void prepareChild(QProcess& child);

// Reads a child's standard output as it comes, in pieces as large as have arrived. On Linux the
// output is read straight from a pipe of the reader's own, in pieces of up to 256 KB, so that
// a device that floods costs a few reads and no copies on the way; elsewhere it is read through
// QProcess. QProcess starts and ends the child either way, and reads its standard error.
class OutputReader {
public:
    // Made before the child starts: it sets up where the child's standard output goes.
    explicit OutputReader(ChildProcess& child);
    ~OutputReader();
    OutputReader(const OutputReader&) = delete;
    OutputReader& operator=(const OutputReader&) = delete;

    // Once the child has started.
    void started();
    // Waits up to waitMs for output or the child's end, and returns what has come; the bytes stay
    // valid until the next call. Standard error is read (QProcess's readyReadStandardError)
    // while it waits.
    QByteArray read(int waitMs);
    // The child has ended and its output has been read to the end.
    bool ended() const { return m_ended; }

private:
    ChildProcess& m_child;
    bool m_ended = false;
#if defined(Q_OS_LINUX)
    int m_pipe[2] = {-1, -1};
    bool m_outputEnded = false;
    bool m_errorsRead = false; // standard error came while QProcess looked at the child
    QMetaObject::Connection m_errorsSeen;
    QByteArray m_buffer;
    // Reads what is in the pipe, up to the buffer's size, and marks the end of the output.
    int readAvailable();
#endif
};

} // namespace Platform
