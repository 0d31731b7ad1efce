#include "app/globals.h"
#include "app/mainwindow.h"
#include "app/stationlife.h"
#include "app/stationlock.h"
#include "base/logfile.h"
#include "base/platform.h"
#include "records/forwarding.h"

#include <QApplication>
#include <cstring>

int main(int argc, char* argv[]) {
    // The same program copies the station's records to the line's drop folder, in a process of
    // its own that the station starts (RecordForwarder): no window, no lock.
    if (argc == 2 && std::strcmp(argv[1], Forwarding::processArgument()) == 0)
        return Forwarding::processMain();
    QApplication app(argc, argv);
    // The program folder is where the executable itself lies, as the system reports it: the 8-bit
    // argv[0] loses every character outside the Windows ANSI code page (a folder named 站 一
    // becomes "? ?"), and then neither config.ini nor adb would be found.
    g_exeFileDir = Platform::programFolder(QCoreApplication::applicationFilePath());
    g_adbExePath = Platform::adbExecutable(g_exeFileDir);
    // From here on every diagnostic goes to standard error and to the station folder's log file
    // of the day; the log ends last, after the window and the lock.
    LogFile log(g_exeFileDir);
    log.install();
    log.start();

    // One station folder, one running station: held until the station ends.
    StationLock lock(g_exeFileDir);
    if (!admitStation(lock))
        return 1;

    auto window = std::make_unique<MainWindow>();
    presentMainWindow(*window);
    return liveUntilEnd(std::move(window), lock);
}
