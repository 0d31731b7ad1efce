/*
 * Defines both logging categories once for all files that declare them.
 */
#include "records/recordlog.h"

Q_LOGGING_CATEGORY(lcRecords, "orvane.records")
Q_LOGGING_CATEGORY(lcForward, "orvane.forward")
