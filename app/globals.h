#pragma once

#include <QString>

class MainWindow;

// The program folder: where the executable, config.ini, bin/ and SoundFile/ lie.
extern QString g_exeFileDir;
// The adb beside the executable.
extern QString g_adbExePath;
// The program run as the forwarding process (Forwarding::processMain); empty for this program
// itself.
extern QString g_forwardingProgram;
// The one window; empty until its construction has returned.
extern MainWindow* g_mainWindow;
