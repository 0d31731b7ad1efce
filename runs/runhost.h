#pragma once

#include <QColor>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <functional>

namespace Colors {
inline QColor white() {
    return QColor(255, 255, 255);
}
inline QColor passed() {
    return QColor(0, 255, 0);
}
inline QColor failed() {
    return QColor(244, 115, 120);
}
} // namespace Colors

// A change to the plan table that a run asks of the window.
struct TableChange {
    enum Kind { ClearSelection, HighlightRow, EmptyResult, SetResult };
    Kind kind = ClearSelection;
    int row = -1;
    bool passed = false;
};
Q_DECLARE_METATYPE(TableChange)

// Everything a run's body does to the world goes through here: the window's panes and table,
// the check boxes, adb and the pauses. The station's runners are the real host; the tests give
// the bodies a recording one.
class RunHost {
public:
    virtual ~RunHost() = default;

    // A line for the received-data pane.
    virtual void UpdateReceivedData(const QString& line) = 0;
    // A notice for the log, on its background colour.
    virtual void UpdateLog(const QString& text, const QColor& bgColor = Colors::white()) = 0;
    // An information box; the run does not wait for it to be closed.
    virtual void ShowPopup(const QString& text) = 0;
    virtual void ChangeTable(const TableChange& change) = 0;

    // The check boxes, as they stand at the moment of asking.
    virtual bool IsPopupNoticeChecked() = 0;
    virtual bool IsAutoResetChecked() = 0;

    // One adb command whose output the run does not use; a failure is reported and the run goes
    // on as if it had returned.
    virtual void ExecuteAdbCmd(const QStringList& arguments) = 0;
    // A test's command on the speaker; every output line, escaped, in the order it arrives.
    // Throws when the command cannot be run.
    virtual void StreamShellCmd(const QString& command,
                                const std::function<void(const QString& escapedLine)>& onLine) = 0;
    virtual void Pause(int seconds) = 0;

    // The station folder, where the sound file lies.
    virtual QString ProgramFolder() = 0;
};
