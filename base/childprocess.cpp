#include "base/childprocess.h"

#include <atomic>
#include <utility>

#if defined(ORVANE_CHILD_OWN_FORK)
#include <QAbstractEventDispatcher>
#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace Platform {

namespace {

std::atomic<int> testStop{int(ChildProcess::TestStop::None)};

} // namespace

void ChildProcess::stopChildrenForTest(TestStop where) {
    testStop = int(where);
}

void ChildProcess::setProcessEnvironment(const QProcessEnvironment& environment) {
    m_environment = environment;
    m_environmentSet = true;
}

void ChildProcess::setWorkingDirectory(const QString& folder) {
    m_workingDirectory = folder;
}

void ChildProcess::setOutputInPieces(bool inPieces) {
    m_inPieces = inPieces;
}

#if defined(ORVANE_CHILD_OWN_FORK)

namespace {

// The most read at once: four pipe buffers, some thousands of lines of a flood.
constexpr int pieceBytes = 256 * 1024;

// Without a pidfd (kernels before 5.3), how often a running child is looked at.
constexpr int endLookMs = 20;

// What a child that could not start tells the station through its report pipe.
struct StartFailure {
    int error;
    char step[8];
};

// All a forked child needs, made before the fork: from the fork on, the child calls only what is
// async-signal-safe (no allocation, no lock: another thread of the station may have held one).
struct Launch {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* folder; // or null
    int input, output, errors, report;
    pid_t station;
    sigset_t mask; // the starting thread's, for the child's program
    int stop;
};

[[noreturn]] void failInChild(int report, const char* step) {
    StartFailure failure = {errno, {}};
    std::strncpy(failure.step, step, sizeof failure.step - 1);
    [[maybe_unused]] const ssize_t written = ::write(report, &failure, sizeof failure);
    ::_exit(127);
}

[[noreturn]] void becomeChild(const Launch& launch) {
    if (launch.stop == int(ChildProcess::TestStop::AtFork))
        ::kill(::getpid(), SIGSTOP);
    // Before anything else: SIGKILL when the thread that forked this child ends. Then whether the
    // station is still there: if it went before the line above, no signal will come, and this
    // process (now another's child) is no longer the station's.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != launch.station)
        ::_exit(127);
    if (launch.stop == int(ChildProcess::TestStop::BeforeExec))
        ::kill(::getpid(), SIGSTOP);
    // Every signal is blocked since the fork. The station's handlers must not run in this copy
    // of it, and what the station ignores (SIGPIPE) the child's program does not.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action = {};
        if (::sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_DFL ||
            (action.sa_handler == SIG_IGN && sig != SIGPIPE))
            continue;
        action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &launch.mask, nullptr);
    // The pipes' ends are above the standard three, so none is overwritten here; dup2 makes
    // the copies inheritable.
    if (::dup2(launch.input, STDIN_FILENO) < 0 || ::dup2(launch.output, STDOUT_FILENO) < 0 ||
        ::dup2(launch.errors, STDERR_FILENO) < 0)
        failInChild(launch.report, "dup2");
#if defined(SYS_close_range)
    // Nothing else of the station's reaches the child's program, whoever opened it and however
    // (CLOSE_RANGE_CLOEXEC; a kernel before 5.11 refuses, and Qt's own are close-on-exec).
    ::syscall(SYS_close_range, 3u, ~0u, 4u);
#endif
    if (launch.folder && ::chdir(launch.folder) != 0)
        failInChild(launch.report, "chdir");
    ::execve(launch.path, launch.argv, launch.envp);
    failInChild(launch.report, "execve");
}

void closeDescriptor(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// A close-on-exec pipe whose ends are above the standard three (a station started with one of
// them closed would get it back here).
bool makePipe(int ends[2]) {
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    for (int i = 0; i < 2; ++i) {
        if (ends[i] > STDERR_FILENO)
            continue;
        const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(ends[i]);
        ends[i] = moved;
    }
    if (ends[0] >= 0 && ends[1] >= 0)
        return true;
    const int error = errno;
    closeDescriptor(ends[0]);
    closeDescriptor(ends[1]);
    errno = error;
    return false;
}

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what the descriptor holds into `into`, up to size bytes, without waiting for more; ended
// at the end of the stream (or at a failure other than an interruption).
int readUpTo(int fd, char* into, int size, bool& ended) {
    int got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, into + got, size_t(size - got));
        if (n > 0) {
            got += int(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ended = true;
            break;
        } else if (errno == EAGAIN) {
            break;
        }
    }
    return got;
}

// Appends what the descriptor holds, up to maxBytes; ended at the end of the stream.
int readInto(int fd, QByteArray& buffer, int maxBytes, bool& ended) {
    int got = 0;
    while (got < maxBytes) {
        const int want = qMin(maxBytes - got, 64 * 1024);
        const int old = buffer.size();
        buffer.resize(old + want);
        const int n = readUpTo(fd, buffer.data() + old, want, ended);
        buffer.resize(old + n);
        got += n;
        if (n < want)
            break; // nothing more for now, or the end
    }
    return got;
}

// A write to a child that has gone must fail, not end the station: SIGPIPE is ignored, as
// QProcess does.
void ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action = {};
        if (::sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

} // namespace

ChildProcess::ChildProcess(QObject* parent) : QIODevice(parent) {}

template <typename Serve>
void ChildProcess::watch(int fd, QSocketNotifier*& notifier, int type, Serve serve) {
    notifier = new QSocketNotifier(fd, QSocketNotifier::Type(type), this);
    connect(notifier, &QSocketNotifier::activated, this, serve);
}

template <typename Done> bool ChildProcess::serveUntil(int msecs, Done done) {
    const QDeadlineTimer deadline(msecs < 0 ? qint64(-1) : qint64(msecs));
    while (!done()) {
        if (m_state == QProcess::NotRunning || deadline.hasExpired())
            return done();
        serve(int(qMin<qint64>(deadline.remainingTime(), INT_MAX)));
    }
    return true;
}

ChildProcess::~ChildProcess() {
    blockSignals(true);
    if (m_pid > 0) {
        kill();
        serveUntil(3000, [] { return false; });
    }
    closeAll();
}

void ChildProcess::start(const QString& program, const QStringList& arguments, OpenMode mode) {
    if (m_state != QProcess::NotRunning) {
        qWarning("ChildProcess::start: the child is still running");
        return;
    }
    closeAll();
    m_outputBuffer.clear();
    m_outputTotal = 0;
    m_errorsBuffer.clear();
    m_inputBuffer.clear();
    m_closeInputWhenWritten = false;
    m_error = QProcess::UnknownError;
    m_exitCode = 0;
    m_exitStatus = QProcess::NormalExit;
    m_startedPid = 0;
    setErrorString(QString());
    ignoreBrokenPipes();
    if (isOpen())
        QIODevice::close();
    QIODevice::open(mode | QIODevice::Unbuffered);

    // The program as QProcess finds it: a name without a folder is looked for on the PATH.
    QString found = program;
    if (!program.contains(QLatin1Char('/'))) {
        const QString onPath = QStandardPaths::findExecutable(program);
        if (!onPath.isEmpty())
            found = onPath;
    }
    const QByteArray path = QFile::encodeName(found);
    QList<QByteArray> argumentBytes;
    for (const QString& argument : arguments)
        argumentBytes.append(QFile::encodeName(argument));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.constData()));
    for (const QByteArray& argument : argumentBytes)
        argv.push_back(const_cast<char*>(argument.constData()));
    argv.push_back(nullptr);
    QList<QByteArray> environmentBytes;
    std::vector<char*> envp;
    if (m_environmentSet) {
        for (const QString& entry : m_environment.toStringList())
            environmentBytes.append(entry.toLocal8Bit());
        for (const QByteArray& entry : environmentBytes)
            envp.push_back(const_cast<char*>(entry.constData()));
        envp.push_back(nullptr);
    }
    const QByteArray folder = QFile::encodeName(m_workingDirectory);

    int input[2] = {-1, -1}, output[2] = {-1, -1}, errors[2] = {-1, -1}, report[2] = {-1, -1};
    if (!makePipe(input) || !makePipe(output) || !makePipe(errors) || !makePipe(report)) {
        const int error = errno;
        for (int* ends : {input, output, errors, report}) {
            closeDescriptor(ends[0]);
            closeDescriptor(ends[1]);
        }
        failStart(QStringLiteral("pipe: %1").arg(qt_error_string(error)));
        return;
    }

    Launch launch = {};
    launch.path = path.constData();
    launch.argv = argv.data();
    launch.envp = m_environmentSet ? envp.data() : environ;
    launch.folder = m_workingDirectory.isEmpty() ? nullptr : folder.constData();
    launch.input = input[0];
    launch.output = output[1];
    launch.errors = errors[1];
    launch.report = report[1];
    launch.station = ::getpid();
    launch.stop = testStop;
    // No signal reaches the child before it has reset the handlers; the parent's thread has its
    // mask back at once.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &launch.mask);
    const pid_t pid = ::fork();
    if (pid == 0)
        becomeChild(launch);
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &launch.mask, nullptr);

    closeDescriptor(input[0]);
    closeDescriptor(output[1]);
    closeDescriptor(errors[1]);
    closeDescriptor(report[1]);
    m_input = input[1];
    m_output = output[0];
    m_errors = errors[0];
    m_report = report[0];
    if (pid < 0) {
        closeAll();
        failStart(QStringLiteral("fork: %1").arg(qt_error_string(forkError)));
        return;
    }
    m_pid = pid;
    m_startedPid = pid;
    for (int fd : {m_input, m_output, m_errors, m_report})
        setNonBlocking(fd);
#if defined(SYS_pidfd_open)
    m_end = int(::syscall(SYS_pidfd_open, pid, 0)); // close-on-exec as every pidfd
#endif
    m_state = QProcess::Starting;

    if (m_inPieces || !QAbstractEventDispatcher::instance())
        return;
    watch(m_report, m_reportNotifier, QSocketNotifier::Read, [this] { readReport(); });
    watch(m_output, m_outputNotifier, QSocketNotifier::Read, [this] { readOutput(pieceBytes); });
    watch(m_errors, m_errorsNotifier, QSocketNotifier::Read, [this] { readErrors(pieceBytes); });
    if (m_end >= 0) {
        watch(m_end, m_endNotifier, QSocketNotifier::Read, [this] { lookForEnd(); });
    } else {
        m_endTimer = new QTimer(this);
        connect(m_endTimer, &QTimer::timeout, this, [this] { lookForEnd(); });
        m_endTimer->start(endLookMs);
    }
}

void ChildProcess::closeChannel(int& fd, QSocketNotifier*& notifier) {
    if (notifier) {
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    closeDescriptor(fd);
}

void ChildProcess::closeAll() {
    closeChannel(m_report, m_reportNotifier);
    closeChannel(m_input, m_inputNotifier);
    closeChannel(m_output, m_outputNotifier);
    closeChannel(m_errors, m_errorsNotifier);
    closeChannel(m_end, m_endNotifier);
    delete m_endTimer;
    m_endTimer = nullptr;
}

void ChildProcess::failStart(const QString& why) {
    closeAll();
    m_state = QProcess::NotRunning;
    m_error = QProcess::FailedToStart;
    setErrorString(why);
    emit errorOccurred(QProcess::FailedToStart);
}

void ChildProcess::announceStart() {
    closeChannel(m_report, m_reportNotifier);
    m_state = QProcess::Running;
    emit started();
}

void ChildProcess::readReport() {
    if (m_report < 0)
        return;
    StartFailure failure = {};
    ssize_t n;
    do
        n = ::read(m_report, &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return; // not yet past its exec
    if (n != ssize_t(sizeof failure)) {
        announceStart(); // the exec closed the pipe
        return;
    }
    // The child ends at once after its report.
    if (m_pid > 0) {
        pid_t reaped;
        do
            reaped = ::waitpid(pid_t(m_pid), nullptr, 0);
        while (reaped < 0 && errno == EINTR);
        m_pid = 0;
    }
    failure.step[sizeof failure.step - 1] = 0;
    failStart(
        QStringLiteral("%1: %2").arg(QLatin1String(failure.step), qt_error_string(failure.error)));
}

void ChildProcess::readOutput(int maxBytes) {
    if (m_output < 0)
        return;
    bool streamEnded = false;
    const int got = readInto(m_output, m_outputBuffer, maxBytes, streamEnded);
    m_outputTotal += got;
    if (streamEnded)
        closeChannel(m_output, m_outputNotifier);
    if (got > 0) {
        emit readyReadStandardOutput();
        emit readyRead();
    }
    if (streamEnded)
        emit readChannelFinished();
}

void ChildProcess::readErrors(int maxBytes) {
    if (m_errors < 0)
        return;
    bool streamEnded = false;
    const int got = readInto(m_errors, m_errorsBuffer, maxBytes, streamEnded);
    if (streamEnded)
        closeChannel(m_errors, m_errorsNotifier);
    if (got > 0)
        emit readyReadStandardError();
}

void ChildProcess::writeInput() {
    while (m_input >= 0 && !m_inputBuffer.isEmpty()) {
        ssize_t n;
        do
            n = ::write(m_input, m_inputBuffer.constData(), size_t(m_inputBuffer.size()));
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN)
            return; // the notifier stays on
        if (n < 0) {
            const int error = errno;
            m_inputBuffer.clear();
            closeChannel(m_input, m_inputNotifier);
            m_error = QProcess::WriteError;
            setErrorString(qt_error_string(error));
            emit errorOccurred(QProcess::WriteError);
            return;
        }
        m_inputBuffer.remove(0, int(n));
        emit bytesWritten(n);
    }
    if (m_inputNotifier)
        m_inputNotifier->setEnabled(false);
    if (m_closeInputWhenWritten)
        closeChannel(m_input, m_inputNotifier);
}

void ChildProcess::lookForEnd() {
    if (m_pid <= 0)
        return;
    int status = 0;
    pid_t reaped;
    do
        reaped = ::waitpid(pid_t(m_pid), &status, WNOHANG);
    while (reaped < 0 && errno == EINTR);
    if (reaped == 0)
        return;
    m_pid = 0;
    // Reaped elsewhere (ECHILD): nothing more is known of it.
    ended(reaped < 0 ? 0 : status);
}

void ChildProcess::ended(int status) {
    if (m_state == QProcess::Starting) {
        // A failure to start was written before the child ended; no report is an exec (or an
        // end before it).
        readReport();
        if (m_state == QProcess::NotRunning)
            return;
        if (m_state == QProcess::Starting)
            announceStart();
    }
    // What the pipes hold now is the rest: a process that the child started and that still holds
    // them is not waited for. Standard output in pieces is readPiece's to finish.
    if (!m_inPieces) {
        readOutput(4 * pieceBytes);
        if (m_output >= 0) {
            closeChannel(m_output, m_outputNotifier);
            emit readChannelFinished();
        }
    }
    readErrors(4 * pieceBytes);
    closeChannel(m_errors, m_errorsNotifier);
    closeChannel(m_input, m_inputNotifier);
    m_inputBuffer.clear();
    closeChannel(m_end, m_endNotifier);
    delete m_endTimer;
    m_endTimer = nullptr;

    m_state = QProcess::NotRunning;
    if (WIFEXITED(status)) {
        m_exitStatus = QProcess::NormalExit;
        m_exitCode = WEXITSTATUS(status);
    } else {
        m_exitStatus = QProcess::CrashExit;
        m_exitCode = WIFSIGNALED(status) ? WTERMSIG(status) : status;
        m_error = QProcess::Crashed;
        setErrorString(QStringLiteral("Process crashed"));
        emit errorOccurred(QProcess::Crashed);
    }
    emit finished(m_exitCode, m_exitStatus);
}

void ChildProcess::serve(int waitMs, bool* outputReady) {
    enum Role { Report, Output, Errors, Input, End };
    pollfd fds[5];
    Role roles[5];
    int count = 0;
    auto add = [&](int fd, short events, Role role) {
        fds[count] = {fd, events, 0};
        roles[count++] = role;
    };
    if (m_report >= 0)
        add(m_report, POLLIN, Report);
    if (m_output >= 0 && (outputReady || !m_inPieces))
        add(m_output, POLLIN, Output);
    if (m_errors >= 0)
        add(m_errors, POLLIN, Errors);
    if (m_input >= 0 && !m_inputBuffer.isEmpty())
        add(m_input, POLLOUT, Input);
    if (m_end >= 0 && m_pid > 0)
        add(m_end, POLLIN, End);
    if (m_pid > 0 && m_end < 0 && (waitMs < 0 || waitMs > endLookMs))
        waitMs = endLookMs;
    if (count == 0 && waitMs < 0)
        return; // nothing could ever come
    if (::poll(fds, nfds_t(count), waitMs) <= 0)
        count = 0; // timed out, or a signal came: nothing is ready
    for (int i = 0; i < count; ++i) {
        if (!fds[i].revents)
            continue;
        switch (roles[i]) {
        case Report:
            readReport();
            break;
        case Output:
            if (outputReady)
                *outputReady = true;
            else
                readOutput(pieceBytes);
            break;
        case Errors:
            readErrors(pieceBytes);
            break;
        case Input:
            writeInput();
            break;
        case End:
            lookForEnd();
            break;
        }
    }
    if (m_end < 0)
        lookForEnd();
}

QProcess::ProcessState ChildProcess::state() const {
    return m_state;
}

qint64 ChildProcess::processId() const {
    return m_startedPid;
}

QProcess::ProcessError ChildProcess::error() const {
    return m_error;
}

int ChildProcess::exitCode() const {
    return m_exitCode;
}

QProcess::ExitStatus ChildProcess::exitStatus() const {
    return m_exitStatus;
}

void ChildProcess::kill() {
    if (m_pid > 0)
        ::kill(pid_t(m_pid), SIGKILL);
}

void ChildProcess::terminate() {
    if (m_pid > 0)
        ::kill(pid_t(m_pid), SIGTERM);
}

void ChildProcess::closeWriteChannel() {
    m_closeInputWhenWritten = true;
    if (m_inputBuffer.isEmpty())
        closeChannel(m_input, m_inputNotifier);
}

QByteArray ChildProcess::readAllStandardOutput() {
    return std::exchange(m_outputBuffer, QByteArray());
}

QByteArray ChildProcess::readAllStandardError() {
    return std::exchange(m_errorsBuffer, QByteArray());
}

bool ChildProcess::waitForStarted(int msecs) {
    if (m_state == QProcess::Starting)
        serveUntil(msecs, [&] { return m_state != QProcess::Starting; });
    return m_state == QProcess::Running;
}

bool ChildProcess::waitForReadyRead(int msecs) {
    if (m_inPieces)
        return false;
    const qint64 before = m_outputTotal;
    return serveUntil(msecs, [&] { return m_outputTotal > before; });
}

bool ChildProcess::waitForBytesWritten(int msecs) {
    if (m_inputBuffer.isEmpty())
        return false;
    return serveUntil(msecs, [&] { return m_inputBuffer.isEmpty(); }) && m_input >= 0;
}

bool ChildProcess::waitForFinished(int msecs) {
    if (m_state == QProcess::NotRunning)
        return false;
    return serveUntil(msecs, [&] { return m_state == QProcess::NotRunning; });
}

QByteArray ChildProcess::readPiece(int waitMs) {
    if (m_output < 0) {
        if (m_state != QProcess::NotRunning)
            serveUntil(waitMs, [] { return false; });
        return QByteArray();
    }
    bool ready = false;
    if (m_state != QProcess::NotRunning)
        serve(waitMs, &ready);
    const bool childEnded = m_state == QProcess::NotRunning;
    int got = 0;
    if (ready || childEnded) {
        if (m_piece.size() != pieceBytes)
            m_piece.resize(pieceBytes);
        bool streamEnded = false;
        got = readUpTo(m_output, m_piece.data(), pieceBytes, streamEnded);
        // Once the child has ended, a piece that is not full was the rest of its output.
        if (streamEnded || (childEnded && got < pieceBytes))
            closeChannel(m_output, m_outputNotifier);
    }
    return QByteArray::fromRawData(m_piece.constData(), got);
}

bool ChildProcess::outputEnded() const {
    return m_output < 0 && m_state == QProcess::NotRunning;
}

qint64 ChildProcess::bytesAvailable() const {
    return m_outputBuffer.size() + QIODevice::bytesAvailable();
}

qint64 ChildProcess::bytesToWrite() const {
    return m_inputBuffer.size();
}

bool ChildProcess::canReadLine() const {
    return m_outputBuffer.contains('\n') || QIODevice::canReadLine();
}

void ChildProcess::close() {
    if (m_pid > 0) {
        kill();
        waitForFinished(3000);
    }
    QIODevice::close();
}

qint64 ChildProcess::readData(char* data, qint64 maxSize) {
    const int n = int(qMin<qint64>(maxSize, m_outputBuffer.size()));
    std::memcpy(data, m_outputBuffer.constData(), size_t(n));
    m_outputBuffer.remove(0, n);
    return n;
}

qint64 ChildProcess::writeData(const char* data, qint64 size) {
    if (m_input < 0 || m_closeInputWhenWritten)
        return -1;
    m_inputBuffer.append(data, int(size));
    if (m_state == QProcess::NotRunning || m_inPieces || !QAbstractEventDispatcher::instance())
        return size; // written by the wait functions
    if (!m_inputNotifier)
        watch(m_input, m_inputNotifier, QSocketNotifier::Write, [this] { writeInput(); });
    m_inputNotifier->setEnabled(true);
    return size;
}

#else // QProcess starts the child

#if defined(Q_OS_WIN)

namespace {

// The job that holds the station's children, made on first use and never closed by the station:
// the system closes its one handle when the station ends, however it ends, and the children
// still in the job are killed then. A process that a child starts is not put in the job (silent
// breakaway), so the adb server that the adb client starts outlives the station as it is meant
// to. Null if the job could not be made: the children then run as before.
HANDLE childJob() {
    static const HANDLE job = [] {
        HANDLE handle = ::CreateJobObjectW(nullptr, nullptr);
        if (!handle)
            return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags =
            JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
        if (!::SetInformationJobObject(handle, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits)) {
            ::CloseHandle(handle);
            return HANDLE(nullptr);
        }
        return handle;
    }();
    return job;
}

} // namespace

#endif

ChildProcess::ChildProcess(QObject* parent) : QIODevice(parent), m_process(new QProcess(this)) {
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setReadChannel(QProcess::StandardOutput);
    connect(m_process, &QProcess::started, this, [this] {
#if defined(Q_OS_WIN)
        // Each child goes into the job once it has started. A child that fails to join (it has
        // ended already, or the station runs in a job that allows no nested one) runs as before.
        if (const HANDLE job = childJob()) {
            const HANDLE process = ::OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
                                                 DWORD(m_process->processId()));
            if (process) {
                ::AssignProcessToJobObject(job, process);
                ::CloseHandle(process);
            }
        }
#endif
        emit started();
    });
    connect(m_process, &QProcess::readyReadStandardOutput, this, [this] {
        emit readyReadStandardOutput();
        emit readyRead();
    });
    connect(m_process, &QProcess::readyReadStandardError, this,
            &ChildProcess::readyReadStandardError);
    connect(m_process, &QProcess::bytesWritten, this, &ChildProcess::bytesWritten);
    connect(m_process, &QProcess::readChannelFinished, this, &ChildProcess::readChannelFinished);
    connect(m_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            &ChildProcess::finished);
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        setErrorString(m_process->errorString());
        emit errorOccurred(error);
    });
}

ChildProcess::~ChildProcess() {
    blockSignals(true);
    m_process->blockSignals(true);
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(3000);
    }
}

void ChildProcess::start(const QString& program, const QStringList& arguments, OpenMode mode) {
    if (m_environmentSet)
        m_process->setProcessEnvironment(m_environment);
    m_process->setWorkingDirectory(m_workingDirectory);
    setErrorString(QString());
    if (isOpen())
        QIODevice::close();
    QIODevice::open(mode | QIODevice::Unbuffered);
    m_process->start(program, arguments, mode);
}

QProcess::ProcessState ChildProcess::state() const {
    return m_process->state();
}

qint64 ChildProcess::processId() const {
    return m_process->processId();
}

QProcess::ProcessError ChildProcess::error() const {
    return m_process->error();
}

int ChildProcess::exitCode() const {
    return m_process->exitCode();
}

QProcess::ExitStatus ChildProcess::exitStatus() const {
    return m_process->exitStatus();
}

void ChildProcess::kill() {
    m_process->kill();
}

void ChildProcess::terminate() {
    m_process->terminate();
}

void ChildProcess::closeWriteChannel() {
    m_process->closeWriteChannel();
}

QByteArray ChildProcess::readAllStandardOutput() {
    return m_process->readAllStandardOutput();
}

QByteArray ChildProcess::readAllStandardError() {
    return m_process->readAllStandardError();
}

bool ChildProcess::waitForStarted(int msecs) {
    return m_process->waitForStarted(msecs);
}

bool ChildProcess::waitForReadyRead(int msecs) {
    return m_process->waitForReadyRead(msecs);
}

bool ChildProcess::waitForBytesWritten(int msecs) {
    return m_process->waitForBytesWritten(msecs);
}

bool ChildProcess::waitForFinished(int msecs) {
    return m_process->waitForFinished(msecs);
}

QByteArray ChildProcess::readPiece(int waitMs) {
    // QProcess reads the output into its own buffer, all of it by the time the child has ended.
    if (m_process->state() != QProcess::NotRunning && m_process->bytesAvailable() == 0)
        m_process->waitForReadyRead(waitMs);
    m_piece = m_process->readAllStandardOutput();
    return m_piece;
}

bool ChildProcess::outputEnded() const {
    return m_process->state() == QProcess::NotRunning && m_process->bytesAvailable() == 0;
}

qint64 ChildProcess::bytesAvailable() const {
    return m_process->bytesAvailable() + QIODevice::bytesAvailable();
}

qint64 ChildProcess::bytesToWrite() const {
    return m_process->bytesToWrite();
}

bool ChildProcess::canReadLine() const {
    return m_process->canReadLine() || QIODevice::canReadLine();
}

void ChildProcess::close() {
    m_process->close();
    QIODevice::close();
}

qint64 ChildProcess::readData(char* data, qint64 maxSize) {
    return m_process->read(data, maxSize);
}

qint64 ChildProcess::writeData(const char* data, qint64 size) {
    return m_process->write(data, size);
}

#endif

} // namespace Platform
