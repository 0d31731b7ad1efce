/*
 * Puts an AdbResult into words. Both methods work from the outcome text, but reason() uses it only
 * when adb gave no error line, while description() puts the command before it and adds the error
 * line when there is one.
 */
#include "device/adbresult.h"

namespace {

QString outcomeText(const AdbResult& result) {
    switch (result.outcome) {
    case AdbResult::Finished:
        return QStringLiteral("adb exited with status %1").arg(result.exitCode);
    case AdbResult::FailedToStart:
        return QStringLiteral("adb could not be started: %1").arg(result.startError);
    case AdbResult::Crashed:
        return QStringLiteral("adb crashed");
    case AdbResult::TimedOut:
        return QStringLiteral("adb did not end within %1 ms and was killed").arg(result.timeoutMs);
    case AdbResult::Cancelled:
        return QStringLiteral("adb was stopped: the station is closing");
    case AdbResult::OutputTooLarge:
        return QStringLiteral("adb printed more than the station can use and was killed");
    }
    // Reached only with a value outside the enumerators, since every case above returns.
    return QString();
}

} // namespace

QString AdbResult::reason() const {
    if (!errorLine.isEmpty())
        return QString::fromUtf8(errorLine);
    return outcomeText(*this);
}

QString AdbResult::description() const {
    // Both texts go in with one arg call, so a "%1" inside an adb argument is not taken for a
    // placeholder.
    QString text =
        QStringLiteral("adb %1: %2").arg(arguments.join(QLatin1Char(' ')), outcomeText(*this));
    if (!errorLine.isEmpty())
        text += QStringLiteral(": ") + QString::fromUtf8(errorLine);
    return text;
}
