#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// How one adb command ended, whichever way the station ran it (blocking, streamed or polled).
// Callers decide from this value alone; an empty output says nothing about whether the speaker
// answered: adb reports a missing, offline or unauthorised speaker only through its exit status
// and its standard error.
struct AdbResult {
    enum Outcome {
        Finished,       // adb ended by itself, with exitCode
        FailedToStart,  // adb could not be started at all
        Crashed,        // adb died of a signal or crashed
        TimedOut,       // the command's bound ran out; adb was killed
        Cancelled,      // the station is closing; adb was killed
        OutputTooLarge, // adb printed more than its caller can use; adb was killed
    };

    QStringList arguments;
    Outcome outcome = Finished;
    int exitCode = 0;
    int timeoutMs = -1;       // the bound that applied, for the description
    QString startError;       // why adb could not be started
    QByteArray errorLine;     // adb's own first line on standard error, if any
    QList<QByteArray> output; // standard output's raw lines, where the caller keeps them

    // Ended by itself with status 0.
    bool succeeded() const { return outcome == Finished && exitCode == 0; }

    // adb's own first error line when it gave one, otherwise what became of the command: the
    // short reason given to the operator ("设备连接异常：error: device offline").
    QString reason() const;
    // The command, what became of it and adb's error line, for the diagnostics.
    QString description() const;
};

Q_DECLARE_METATYPE(AdbResult)
