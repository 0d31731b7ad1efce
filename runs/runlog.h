#pragma once

#include <QLoggingCategory>

// The runs: a failure that ended a run or one of its steps.
Q_DECLARE_LOGGING_CATEGORY(lcRuns)
