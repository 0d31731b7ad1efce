/*
 * Writes a line and its newline in one call under a process-wide lock, then flushes it.
 */
#include "board/log.h"

#include <cstdio>
#include <mutex>

namespace Board {

void logLine(const QString& line) {
    static std::mutex mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace Board
