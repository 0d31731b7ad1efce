#include "runs/receivedlines.h"

bool ReceivedLines::append(const QString& line) {
    QMutexLocker lock(&m_mutex);
    if (m_taken)
        return false;
    ++m_lines.count;
    if (m_lines.lastLines.size() == kept)
        m_lines.lastLines.removeFirst();
    m_lines.lastLines.append(line);
    return true;
}

ReceivedLines::Taken ReceivedLines::take() {
    QMutexLocker lock(&m_mutex);
    m_taken = true;
    return std::move(m_lines);
}
