/*
 * Holds process-wide state; the program folder and adb path must be set before MainWindow's
 * constructor copies them.
 */
#include "app/globals.h"

QString g_exeFileDir;
QString g_adbExePath;
QString g_forwardingProgram;
MainWindow* g_mainWindow = nullptr;
