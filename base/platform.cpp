#include "base/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#if defined(Q_OS_WIN)
#include <QAbstractNativeEventFilter>
#elif defined(Q_OS_UNIX)
#include <QSocketNotifier>
#include <csignal>
#endif

#if defined(Q_OS_WIN)
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(__GLIBC__)
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#elif defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace Platform {

QString programFolder(const QString& executablePath) {
    const QString absolute = QDir::cleanPath(QFileInfo(executablePath).absoluteFilePath());
    return QDir::toNativeSeparators(QFileInfo(absolute).path());
}

QString stationPath(const QString& folder, const QString& relativePath) {
    return QDir::toNativeSeparators(QDir::fromNativeSeparators(folder) + QLatin1Char('/') +
                                    relativePath);
}

QString adbExecutable(const QString& folder) {
#if defined(Q_OS_WIN)
    return stationPath(folder, QStringLiteral("bin/ADB.exe"));
#else
    return stationPath(folder, QStringLiteral("bin/adb"));
#endif
}

QString soundFile(const QString& folder) {
    return stationPath(folder, QStringLiteral("SoundFile/rectest_400hz.wav"));
}

QString stackTrace() {
#if defined(__GLIBC__)
    void* frames[64];
    const int depth = backtrace(frames, 64);
    char** symbols = backtrace_symbols(frames, depth);
    if (!symbols)
        return {};
    QString trace;
    for (int i = 1; i < depth; ++i) { // frame 0 is this function
        // "binary(mangled+0x1e2) [0x...]": the function's name is made readable.
        QString frame = QString::fromLocal8Bit(symbols[i]);
        const int open = frame.indexOf(QLatin1Char('('));
        const int plus = frame.indexOf(QLatin1Char('+'), open);
        if (open >= 0 && plus > open + 1) {
            int status = 0;
            const QByteArray mangled = frame.mid(open + 1, plus - open - 1).toLatin1();
            if (char* name = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status)) {
                frame.replace(open + 1, plus - open - 1, QString::fromLatin1(name));
                std::free(name);
            }
        }
        trace += QStringLiteral("  #%1 %2\n").arg(i - 1).arg(frame);
    }
    std::free(symbols);
    return trace;
#elif defined(Q_OS_WIN)
    // No symbols on a station: each frame as its module and the offset in it, which a map file
    // or the build's debug information turns back into a function.
    void* frames[64];
    const USHORT depth = ::RtlCaptureStackBackTrace(1, 64, frames, nullptr);
    QString trace;
    for (USHORT i = 0; i < depth; ++i) {
        HMODULE module = nullptr;
        wchar_t name[MAX_PATH] = L"?";
        if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                     GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCWSTR>(frames[i]), &module))
            ::GetModuleFileNameW(module, name, MAX_PATH);
        trace += QStringLiteral("  #%1 %2+0x%3\n")
                     .arg(i)
                     .arg(QFileInfo(QString::fromWCharArray(name)).fileName())
                     .arg(quintptr(frames[i]) - quintptr(module), 0, 16);
    }
    return trace;
#else
    return {};
#endif
}

QByteArray textLineEnd() {
#if defined(Q_OS_WIN)
    return QByteArrayLiteral("\r\n");
#else
    return QByteArrayLiteral("\n");
#endif
}

Qt::CaseSensitivity iniNameCase() {
#if defined(Q_OS_WIN)
    return Qt::CaseInsensitive;
#else
    return Qt::CaseSensitive;
#endif
}

bool syncToDisk(int fileDescriptor) {
    if (fileDescriptor < 0)
        return false;
#if defined(Q_OS_WIN)
    return ::_commit(fileDescriptor) == 0;
#else
    return ::fsync(fileDescriptor) == 0;
#endif
}

qint64 appendToFile(const QString& path, const QByteArray& bytes, QString* why) {
    qint64 done = 0;
#if defined(Q_OS_WIN)
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end as it is then, whatever
    // another process appended meanwhile. Not inherited by the children the station starts.
    const HANDLE handle = ::CreateFileW(
        reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(path).utf16()),
        FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *why = QStringLiteral("open: %1").arg(qt_error_string(int(::GetLastError())));
        return 0;
    }
    while (done < bytes.size()) {
        DWORD written = 0;
        const DWORD piece = DWORD(qMin<qint64>(bytes.size() - done, 1 << 20));
        if (!::WriteFile(handle, bytes.constData() + done, piece, &written, nullptr) ||
            written == 0) {
            const DWORD error = ::GetLastError();
            *why = QStringLiteral("write: %1")
                       .arg(qt_error_string(error ? int(error) : int(ERROR_DISK_FULL)));
            break;
        }
        done += written;
    }
    ::CloseHandle(handle);
#else
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        *why = QStringLiteral("open: %1").arg(qt_error_string(errno));
        return 0;
    }
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *why = QStringLiteral("write: %1").arg(qt_error_string(n < 0 ? errno : ENOSPC));
            break;
        }
        done += n;
    }
    ::close(fd);
#endif
    return done;
}

bool renameReplacing(const QString& from, const QString& to, QString* why) {
#if defined(Q_OS_WIN)
    if (::MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(from).utf16()),
                      reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(to).utf16()),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *why = QStringLiteral("rename: %1").arg(qt_error_string(int(::GetLastError())));
    return false;
#else
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *why = QStringLiteral("rename: %1").arg(qt_error_string(errno));
    return false;
#endif
}

namespace {

// The files this process holds, by absolute path.
QSet<QString>& filesHeldHere() {
    static QSet<QString> held;
    return held;
}
QMutex& filesHeldHereMutex() {
    static QMutex mutex;
    return mutex;
}

} // namespace

FileHold::Outcome FileHold::failed(const char* step, int error) {
    m_why = QStringLiteral("%1: %2").arg(QLatin1String(step), qt_error_string(error));
    return Outcome::Failed;
}

FileHold::Outcome FileHold::take(const QString& path, const QByteArray& content) {
    release();
    m_heldHere = false;
    m_holderPid = 0;
    m_why.clear();
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QMutexLocker locker(&filesHeldHereMutex());
    if (filesHeldHere().contains(absolute)) {
        m_heldHere = true;
        m_holderPid = QCoreApplication::applicationPid();
        return Outcome::Held;
    }
#if defined(Q_OS_WIN)
    // Others may read it (to name the holder), never write or delete it while it is held. A handle
    // made without security attributes is not inherited by the children the station starts.
    const HANDLE handle =
        ::CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(absolute).utf16()),
                      GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION)
            return Outcome::Held;
        return failed("open", int(error));
    }
    // The content replaces what a holder that is gone left: cut to nothing, written whole, synced.
    // A full disk shows at WriteFile (ERROR_DISK_FULL) or at the flush.
    const char* step = nullptr;
    DWORD written = 0;
    if (::SetFilePointer(handle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !::SetEndOfFile(handle))
        step = "truncate";
    else if (!::WriteFile(handle, content.constData(), DWORD(content.size()), &written, nullptr) ||
             written != DWORD(content.size()))
        step = "write";
    else if (!::FlushFileBuffers(handle))
        step = "sync";
    if (step) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        ::DeleteFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(absolute).utf16()));
        return failed(step, error ? int(error) : int(ERROR_DISK_FULL));
    }
    m_handle = handle;
#else
    const QByteArray name = QFile::encodeName(absolute);
    // A holder that ends removes the file while it still holds it. A start that opened the file
    // before that and locks it after holds a file that is no longer the lock: it looks again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0)
            return failed("open", errno);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET; // from the start to the end, however long it grows
        if (::fcntl(fd, F_SETLK, &whole) != 0) {
            const int error = errno;
            struct flock probe = {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            if ((error == EAGAIN || error == EACCES) && ::fcntl(fd, F_GETLK, &probe) == 0 &&
                probe.l_type != F_UNLCK)
                m_holderPid = probe.l_pid;
            ::close(fd);
            if (error == EAGAIN || error == EACCES)
                return Outcome::Held;
            return failed("lock", error);
        }
        struct stat opened = {};
        struct stat named = {};
        if (::fstat(fd, &opened) != 0 || ::stat(name.constData(), &named) != 0 ||
            opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
            ::close(fd);
            continue;
        }
        // The content replaces what a holder that is gone left: cut to nothing, written whole
        // with each write checked, synced. A full disk shows as ENOSPC at a write (a short
        // write first, when part of it fitted) or at the sync.
        const char* step = nullptr;
        int error = 0;
        if (::ftruncate(fd, 0) != 0) {
            step = "truncate";
            error = errno;
        }
        for (qint64 done = 0; !step && done < content.size();) {
            const ssize_t n = ::pwrite(fd, content.constData() + done,
                                       size_t(content.size() - done), off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                step = "write";
                error = n < 0 ? errno : ENOSPC;
            }
            done += n > 0 ? n : 0;
        }
        if (!step && ::fsync(fd) != 0) {
            step = "sync";
            error = errno;
        }
        if (step) {
            ::unlink(name.constData());
            ::close(fd);
            return failed(step, error);
        }
        m_fd = fd;
        break;
    }
    if (m_fd < 0)
        return failed("open", EAGAIN);
#endif
    m_path = absolute;
    filesHeldHere().insert(absolute);
    return Outcome::Taken;
}

void FileHold::release() {
    if (m_path.isEmpty())
        return;
#if defined(Q_OS_WIN)
    // Closed first, then removed: should another station open it in between, the removal fails
    // against its hold and the file stays its lock.
    ::CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
    ::DeleteFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(m_path).utf16()));
#else
    // Removed while still held, then closed: see take().
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
#endif
    QMutexLocker locker(&filesHeldHereMutex());
    filesHeldHere().remove(m_path);
    m_path.clear();
}

#if defined(Q_OS_WIN)

namespace {

class SessionEndFilter : public QAbstractNativeEventFilter {
public:
    explicit SessionEndFilter(std::function<void()> endNow) : m_endNow(std::move(endNow)) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, long*) override {
        if (eventType != "windows_generic_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        // Sent to each top-level window; wParam false when the session does not end after all.
        if (msg->message == WM_ENDSESSION && msg->wParam && !m_ended) {
            m_ended = true;
            m_endNow();
        }
        return false; // Qt goes on to its own handling: aboutToQuit, then quit
    }

private:
    std::function<void()> m_endNow;
    bool m_ended = false;
};

} // namespace

void watchEndRequests(const std::function<void()>&, const std::function<void()>& endNow) {
    // Never removed: it serves until the process ends.
    QCoreApplication::instance()->installNativeEventFilter(new SessionEndFilter(endNow));
}

#elif defined(Q_OS_UNIX)

namespace {

// The write end of the pipe that wakes the event loop; the signal handler's only business.
int endPipeWrite = -1;

void onEndSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(endPipeWrite, &byte, 1);
    errno = savedErrno;
}

} // namespace

void watchEndRequests(const std::function<void()>& endSoon, const std::function<void()>&) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    endPipeWrite = ends[1];
    auto* notifier =
        new QSocketNotifier(ends[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd = ends[0], endSoon] {
        char bytes[16];
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        endSoon();
    });
    struct sigaction action = {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

#else

void watchEndRequests(const std::function<void()>&, const std::function<void()>&) {}

#endif

} // namespace Platform
