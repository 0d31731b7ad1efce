#pragma once

#include <QLoggingCategory>

// The run records: a record, a summary line or a repair that could not be written.
Q_DECLARE_LOGGING_CATEGORY(lcRecords)
// The records' way to the line's drop folder: why copying them fails.
Q_DECLARE_LOGGING_CATEGORY(lcForward)
