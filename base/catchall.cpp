#include "base/catchall.h"

#include "base/platform.h"

#include <cstdio>

Failure::Failure(const QString& what)
    : std::runtime_error(what.toStdString()), m_trace(Platform::stackTrace()) {}

Caught caughtFailure() noexcept {
    try {
        try {
            throw;
        } catch (const Failure& failure) {
            return {QString::fromUtf8(failure.what()), failure.trace()};
        } catch (const std::exception& e) {
            return {QString::fromLocal8Bit(e.what()), QString()};
        } catch (...) {
            return {QStringLiteral("unknown exception"), QString()};
        }
    } catch (...) {
        return {}; // not even the text could be made
    }
}

void reportFailure(const QLoggingCategory& category, const char* operation, const QString& what,
                   const QString& trace) {
    try {
        // A failure from outside the station's code carries no stack of its own: give at least
        // the stack of the place that caught it.
        const QString stack = trace.isEmpty() ? Platform::stackTrace() : trace;
        qCWarning(category).noquote() << QStringLiteral("orvane: %1 failed: %2\n%3")
                                             .arg(QString::fromLatin1(operation), what, stack);
    } catch (...) {
        std::fputs("orvane: a failure could not be reported\n", stderr);
    }
}
