#pragma once

#include <QString>
#include <QStringList>

// The one unit a run is pinned to: every adb call of the run names it, so that the run's commands
// reach that unit and no other. adb takes "-s SERIAL" for the unit and "-t N" for one connection
// of it: where the listing gave a transport id, a unit that dropped off and came back, or another
// unit that took its place, answers no call of the run. An older adb lists no transport id; the
// serial alone is used then. With no serial at all (nothing was listed) the calls name no unit,
// and adb answers for the one device, whichever it is.
struct UnitAddress {
    QString serial;
    qint64 transportId = 0; // 0: none known

    // adb's global options naming the unit, to go before the command.
    QStringList options() const {
        QStringList options;
        if (!serial.isEmpty())
            options << QStringLiteral("-s") << serial;
        if (transportId > 0)
            options << QStringLiteral("-t") << QString::number(transportId);
        return options;
    }
    // The command's arguments addressed to the unit.
    QStringList on(const QStringList& arguments) const { return options() + arguments; }
};
