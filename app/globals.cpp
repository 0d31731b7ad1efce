#include "app/globals.h"

QString g_exeFileDir;
QString g_adbExePath;
MainWindow* g_mainWindow = nullptr;
