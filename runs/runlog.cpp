/*
 * Defines the logging category that the runs' diagnostics are sent to.
 */
#include "runs/runlog.h"

Q_LOGGING_CATEGORY(lcRuns, "orvane.runs")
