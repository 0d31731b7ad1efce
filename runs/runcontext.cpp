/*
 * Waits in short sleeps, so that a closing station ends the pause early by a throw.
 */
#include "runs/runcontext.h"

#include "base/catchall.h"

#include <QDeadlineTimer>
#include <QThread>
#include <algorithm>

void RunContext::pause(int seconds) const {
    const QDeadlineTimer deadline(qint64(seconds) * pauseSecondMs.load());
    while (!deadline.hasExpired()) {
        if (closing)
            throw Failure(QStringLiteral("run stopped: the station is closing"));
        // At least 1 ms, so that a remaining time of 0 does not spin.
        QThread::msleep(std::min<qint64>(20, std::max<qint64>(1, deadline.remainingTime())));
    }
}
