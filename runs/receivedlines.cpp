/*
 * Gathers lines under one mutex until take() closes the group; both append() forms then return
 * false and the caller's lines are not added.
 */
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

bool ReceivedLines::append(qint64 count, const QStringList& lastLines) {
    QMutexLocker lock(&m_mutex);
    if (m_taken)
        return false;
    m_lines.count += count;
    if (lastLines.size() >= kept) {
        m_lines.lastLines = lastLines.mid(lastLines.size() - kept);
        return true;
    }
    // With 150 lines held and 100 new, 49 old ones go and 201 remain. Fewer than `kept` are new
    // here, so this never exceeds what is held.
    const int dropped = m_lines.lastLines.size() + lastLines.size() - kept;
    if (dropped > 0)
        m_lines.lastLines.erase(m_lines.lastLines.begin(), m_lines.lastLines.begin() + dropped);
    m_lines.lastLines.append(lastLines);
    return true;
}
