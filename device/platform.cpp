/*
 * Gathers what depends on the system or on where the program sits: paths below its folder, line
 * ends, the case rule for INI names, a readable stack trace and the channel setup of a child
 * process. The system is chosen at compile time, so callers need no conditions of their own.
 */
#include "device/platform.h"

#include <QDir>
#include <QFileInfo>

#if defined(__GLIBC__)
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#endif

namespace Platform {

QString programFolder(const QString& executablePath) {
    // A relative path is made absolute against the current directory, so the answer for one
    // depends on the directory at the time of the call.
    const QString absolute = QDir::cleanPath(QFileInfo(executablePath).absoluteFilePath());
    return QDir::toNativeSeparators(QFileInfo(absolute).path());
}

QString stationPath(const QString& folder, const QString& relativePath) {
    // Joined with forward slashes and converted once at the end: on Windows "C:\st" and
    // "bin/ADB.exe" give "C:\st\bin\ADB.exe".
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
    // The array and its strings are one allocation: freeing symbols frees them all, and no string
    // may be freed by itself.
    char** symbols = backtrace_symbols(frames, depth);
    if (!symbols)
        return {};
    QString trace;
    for (int i = 1; i < depth; ++i) { // frame 0 is this function
        // "binary(mangled+0x1e2) [0x...]": the function's name is made readable.
        QString frame = QString::fromLocal8Bit(symbols[i]);
        const int open = frame.indexOf(QLatin1Char('('));
        const int plus = frame.indexOf(QLatin1Char('+'), open);
        // A frame without a name, such as "prog(+0x1e2)", has the plus right after the bracket (5
        // > 4 + 1 is false) and stays as it is.
        if (open >= 0 && plus > open + 1) {
            int status = 0;
            const QByteArray mangled = frame.mid(open + 1, plus - open - 1).toLatin1();
            // Null for a name that is not a mangled C++ one, such as a plain C function; the frame
            // then keeps the name it had.
            if (char* name = abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status)) {
                frame.replace(open + 1, plus - open - 1, QString::fromLatin1(name));
                std::free(name);
            }
        }
        trace += QStringLiteral("  #%1 %2\n").arg(i - 1).arg(frame);
    }
    std::free(symbols);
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

} // namespace Platform

#include <QProcess>

namespace Platform {

void prepareChild(QProcess& child) {
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.setReadChannel(QProcess::StandardOutput);
}

} // namespace Platform
