#pragma once

#include <QString>

namespace Board {

// One line to stderr (the journal under systemd), whole even when threads log at once.
void logLine(const QString& line);

} // namespace Board
