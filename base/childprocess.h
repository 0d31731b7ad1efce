#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class QSocketNotifier;
class QTimer;

// The Linux engine is the station's own fork and exec; elsewhere QProcess starts the child.
// ORVANE_CHILD_THROUGH_QPROCESS builds the portable engine on Linux too, to try it there.
#if defined(Q_OS_LINUX) && !defined(ORVANE_CHILD_THROUGH_QPROCESS)
#define ORVANE_CHILD_OWN_FORK 1
#endif

namespace Platform {

// A program the station starts, that never outlives the station, however the station ends
// (closed, crashed, killed from outside) and at whatever moment: before the child's program
// has even been loaded, too. A child that outlived it would go on holding the speaker's shell
// and the device's output while a new station starts on the same speaker.
//
// On Linux the station forks and execs the child itself. The first thing the forked child does,
// before anything that could wait, is ask the kernel for SIGKILL when its parent goes
// (PR_SET_PDEATHSIG, which survives the exec); then it checks that its parent is still the
// station, as the station may have gone just before. Nothing in between can block: the child
// waits for no word from the station (Qt 5's QProcess does, for a QProcess subclass, and a
// station killed at that moment left a copy of itself behind that never ended, holding the
// window's display connection). Every descriptor of the station is closed at the exec, and the
// station's signal handlers never run in the child. The signal comes when the thread that
// started the child ends: a child lives no longer than the thread that started it.
// On Windows each child is put in a job object of the station's that the system closes, killing
// what is in it, when the station ends.
// The adb server that an adb client starts is not held this way: it outlives the station by
// design, as other programs may be using it.
//
// Used as QProcess is: start, then standard output through this device's read functions (or
// readAllStandardOutput), standard input through write, standard error through
// readAllStandardError; the signals as QProcess's. The channels are always separate. By default
// the child is served by the event loop of the thread that started it; the wait functions also
// serve it where no event loop runs.
class ChildProcess : public QIODevice {
    Q_OBJECT
public:
    explicit ChildProcess(QObject* parent = nullptr);
    // A child still running is killed, and waited for a short while.
    ~ChildProcess() override;

    // Before the start: the child's environment (the station's by default) and folder.
    void setProcessEnvironment(const QProcessEnvironment& environment);
    void setWorkingDirectory(const QString& folder);
    // Before the start: standard output is read by readPiece alone, straight from the pipe in
    // pieces as large as have arrived (up to 256 KB on Linux), never through this device's
    // buffer: the way to keep up with a device that floods. The child is then served by the wait
    // functions alone, on the thread that calls them.
    void setOutputInPieces(bool inPieces);

    // Starts program (no shell: the arguments reach it as they are). The outcome comes as
    // started() or errorOccurred(QProcess::FailedToStart), or from waitForStarted.
    void start(const QString& program, const QStringList& arguments, OpenMode mode = ReadWrite);

    QProcess::ProcessState state() const;
    qint64 processId() const;
    QProcess::ProcessError error() const;
    // Once finished: the exit status; CrashExit when the child died of a signal (killed too).
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;

    void kill();
    void terminate();
    // No more input: standard input is closed once what was written has reached the child.
    void closeWriteChannel();

    QByteArray readAllStandardOutput();
    QByteArray readAllStandardError();

    bool waitForStarted(int msecs = 30000);
    bool waitForReadyRead(int msecs = 30000) override;
    bool waitForBytesWritten(int msecs = 30000) override;
    bool waitForFinished(int msecs = 30000);

    // With setOutputInPieces: waits up to waitMs for standard output or the child's end, and
    // returns what has come; the bytes stay valid until the next call. Standard error is read
    // meanwhile. Once the child has ended, what its pipe still holds is the rest of its output: a
    // process that it started and that still holds the pipe is not waited for.
    QByteArray readPiece(int waitMs);
    // The child has ended and its output has been read to the end (or it never started).
    bool outputEnded() const;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    bool canReadLine() const override;
    // Kills a child still running, as QProcess does.
    void close() override;

    // For the tests alone: each child forked from now on stops itself (SIGSTOP) at the given
    // point, so that a test can kill the station exactly there. Linux only.
    enum class TestStop { None, AtFork, BeforeExec };
    static void stopChildrenForTest(TestStop where);

signals:
    void started();
    void readyReadStandardOutput();
    void readyReadStandardError();
    void finished(int exitCode, QProcess::ExitStatus exitStatus);
    void errorOccurred(QProcess::ProcessError error);

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    QProcessEnvironment m_environment;
    bool m_environmentSet = false;
    QString m_workingDirectory;
    bool m_inPieces = false;
    QByteArray m_piece;

#if defined(ORVANE_CHILD_OWN_FORK)
    // One turn of service: waits up to waitMs for any of the child's descriptors and serves
    // those that are ready. With outputReady, standard output is watched too, but left to the
    // caller, who learns whether it can be read.
    void serve(int waitMs, bool* outputReady = nullptr);
    // Serves until done() holds, the child's end or msecs (-1: no bound); whether done() held.
    template <typename Done> bool serveUntil(int msecs, Done done);
    void readReport();
    void readOutput(int maxBytes);
    void readErrors(int maxBytes);
    void announceStart();
    void writeInput();
    void lookForEnd();
    void failStart(const QString& why);
    void ended(int status);
    void closeChannel(int& fd, QSocketNotifier*& notifier);
    template <typename Serve> void watch(int fd, QSocketNotifier*& notifier, int type, Serve serve);
    void closeAll();

    qint64 m_pid = 0; // until reaped
    qint64 m_startedPid = 0;
    QProcess::ProcessState m_state = QProcess::NotRunning;
    QProcess::ProcessError m_error = QProcess::UnknownError;
    int m_exitCode = 0;
    QProcess::ExitStatus m_exitStatus = QProcess::NormalExit;
    int m_report = -1; // closed by the exec; carries errno when the child could not start
    int m_input = -1;
    int m_output = -1;
    int m_errors = -1;
    int m_end = -1; // the child as a descriptor (pidfd), readable when it ends
    QSocketNotifier* m_reportNotifier = nullptr;
    QSocketNotifier* m_inputNotifier = nullptr;
    QSocketNotifier* m_outputNotifier = nullptr;
    QSocketNotifier* m_errorsNotifier = nullptr;
    QSocketNotifier* m_endNotifier = nullptr;
    QTimer* m_endTimer = nullptr; // where the kernel gives no pidfd
    QByteArray m_outputBuffer;
    qint64 m_outputTotal = 0; // bytes read from standard output so far
    QByteArray m_errorsBuffer;
    QByteArray m_inputBuffer;
    bool m_closeInputWhenWritten = false;
#else
    QProcess* m_process;
#endif
};

} // namespace Platform
