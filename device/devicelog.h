#pragma once

#include <QLoggingCategory>

// adb and the speaker: a poll or a command that failed, and why.
Q_DECLARE_LOGGING_CATEGORY(lcDevice)
