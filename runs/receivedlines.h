#pragma once

#include <QMetaType>
#include <QMutex>
#include <QStringList>
#include <memory>

// Device output lines on their way from a run to the received-data pane, travelling together in
// one notification. The runner sends the group with its first line and goes on appending to it
// until the window takes it or the runner sends anything else (a notice, a box, a table change),
// so that every notification keeps its place among the lines. A pane keeps only its last 201
// lines, so a group holds no more than that and the count of all its lines: memory does not grow
// with the length of the output however far the window falls behind.
class ReceivedLines {
public:
    // The most lines the received-data pane holds (the window checks that the two agree).
    static constexpr int kept = 201;

    // On the runner's thread; false once the window has taken the group.
    bool append(const QString& line);
    // `count` lines at once, of which only the last ones are given (at least the last
    // min(count, kept)): the others could never be shown.
    bool append(qint64 count, const QStringList& lastLines);

    struct Taken {
        qint64 count = 0;
        QStringList lastLines; // the last min(count, kept) lines, oldest first
    };
    // On the GUI thread, once: the group is closed to further lines.
    Taken take();

private:
    QMutex m_mutex;
    bool m_taken = false;
    Taken m_lines;
};

using ReceivedLinesPtr = std::shared_ptr<ReceivedLines>;
Q_DECLARE_METATYPE(ReceivedLinesPtr)
