#include "app/stationlife.h"

#include "app/mainwindow.h"
#include "app/stationlock.h"
#include "base/logfile.h"
#include "base/platform.h"
#include "records/recordwriter.h"

#include <QApplication>

int liveUntilEnd(std::unique_ptr<MainWindow> window, StationLock& lock) {
    // Asked from outside, the station leaves its event loop and ends below as a closed window
    // does; a box left open over the window goes with it.
    const auto endSoon = [] { QCoreApplication::quit(); };
    // The session is ending: the process may be ended as soon as this returns, so the window is
    // closed (its run ends as aborted) and what the writer holds is written here; the window
    // itself stays, as this runs inside the event loop's handling of a message.
    const auto endNow = [&window, &lock] {
        if (!window)
            return;
        window->close();
        if (RecordWriter* writer = window->runContext().recordWriter)
            writer->flush(3000);
        LogFile::flushInstalled(1000);
        lock.release();
    };
    Platform::watchEndRequests(endSoon, endNow);

    const int status = QApplication::exec();
    // Closed as the operator closes it (a second close after the operator's changes nothing);
    // the writer puts what it holds on disk as the window goes.
    window->close();
    window.reset();
    lock.release();
    return status;
}
