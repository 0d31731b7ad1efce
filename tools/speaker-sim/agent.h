#pragma once

#include <QDir>
#include <QList>
#include <QSet>
#include <QString>
#include <QTextStream>

// The speaker's side: its factory agent behind the "fa" command, its shell's answer to anything
// else, and the folder its pushed files land in. Nothing it is sent is ever run on the PC.
class Agent {
public:
    struct Line {
        int delayMs; // after the line before
        QByteArray text;
    };

    Agent(const QString& dataDir, QSet<QString> failing, double pace, QTextStream& log);

    // What the speaker prints for a shell command, line by line, each ending in LF.
    QList<Line> run(const QString& command);

    // Where a file pushed to the speaker's path is kept; empty for a path that leaves the
    // speaker's folder.
    QString localPath(const QString& speakerPath) const;

    void note(const QString& event);

private:
    bool fails(const QString& test) const;

    QDir m_dataDir;
    QSet<QString> m_failing;
    double m_pace;
    QTextStream& m_log;
};
