#include "app/globals.h"
#include "app/mainwindow.h"
#include "app/stationlock.h"
#include "device/platform.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    // The program folder comes from the first argument, before the application object exists.
    g_exeFileDir = Platform::programFolder(argc > 0 ? QString::fromLocal8Bit(argv[0]) : QString());
    g_adbExePath = Platform::adbExecutable(g_exeFileDir);

    QApplication app(argc, argv);
    // One station folder, one running station: held until the process ends.
    StationLock lock(g_exeFileDir);
    if (!admitStation(lock))
        return 1;

    MainWindow window;
    presentMainWindow(window);
    return app.exec();
}
