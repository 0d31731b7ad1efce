#pragma once

#include <QLoggingCategory>

// The station itself: its start, its folder's lock, and the window's operations.
Q_DECLARE_LOGGING_CATEGORY(lcStation)
