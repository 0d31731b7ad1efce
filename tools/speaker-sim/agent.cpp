/*
 * Works out what the simulated speaker prints and where its files live. run() splits a command
 * into words, asks fails() once whether the named test should go wrong, and returns the whole
 * output as timed lines; it does not wait itself, since the caller plays the lines back. Pushed
 * files, the mic test and the "fail" switch meet in the data folder, so a push can change what a
 * later test prints.
 */
#include "agent.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

Agent::Agent(const QString& dataDir, QSet<QString> failing, double pace, QTextStream& log)
    : m_dataDir(dataDir), m_failing(std::move(failing)), m_pace(pace), m_log(log) {
    m_dataDir.mkpath(QStringLiteral("."));
}

void Agent::note(const QString& event) {
    m_log << QDateTime::currentDateTime().toString(Qt::ISODateWithMs) << ' ' << event << '\n';
    m_log.flush();
}

bool Agent::fails(const QString& test) const {
    if (m_failing.contains(test))
        return true;
    // The demo can make a test fail while it runs: one test name a line in the file "fail".
    QFile switchFile(m_dataDir.filePath(QStringLiteral("fail")));
    // The file is read afresh for each test, so an edit takes effect with the next command;
    // without it only the names given at the start count.
    if (!switchFile.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& name : switchFile.readAll().split('\n'))
        if (QString::fromUtf8(name.trimmed()) == test)
            return true;
    return false;
}

QString Agent::localPath(const QString& speakerPath) const {
    const QString clean = QDir::cleanPath(QStringLiteral("/") + speakerPath);
    // cleanPath resolves inner steps, so "/userdata/x/../a.wav" becomes "/userdata/a.wav"; a ".."
    // still left would climb above the folder. Callers must treat the empty result as a failure.
    if (clean.contains(QLatin1String("/../")) || clean.endsWith(QLatin1String("/..")))
        return {};
    return m_dataDir.absolutePath() + clean;
}

QList<Agent::Line> Agent::run(const QString& command) {
    const QStringList words = command.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    auto at = [this](int ms, const char* text) {
        // A pace of 0.5 turns 200 ms into 100. The text is copied, so the temporary strings whose
        // constData() is passed below need only last for the call.
        return Line{int(ms * m_pace), QByteArray(text) + '\n'};
    };
    if (words.isEmpty())
        return {};
    if (words.first() != QLatin1String("fa"))
        return {Line{0, "/system/bin/sh: " + words.first().toUtf8() + ": not found\n"}};

    // For "fa" alone this is empty and ends in the unknown test branch.
    const QString test = words.value(1);
    if (test == QLatin1String("start") || test == QLatin1String("stop")) {
        note(QStringLiteral("agent %1").arg(test));
        return {};
    }
    const bool ng = fails(test);
    QList<Line> lines;
    if (test == QLatin1String("version")) {
        lines = {at(200, "firmware ORV-SPK 2.4.1 build 20261102"), at(150, "serial SPK2612160042")};
        lines << (ng ? at(100, "[NG] version mismatch: expected 2.4.2") : at(100, "[OK] version"));
    } else if (test == QLatin1String("speaker")) {
        lines = {at(300, "play sine 1000Hz at 80%"), at(700, "loopback level 82.4dB")};
        lines << (ng ? at(500, "THD 7.9% over limit 3%") : at(500, "THD 0.8%"));
        lines << (ng ? at(100, "[NG] speaker") : at(100, "[OK] speaker"));
    } else if (test == QLatin1String("mic")) {
        const QString file = words.value(2, QStringLiteral("/userdata/rectest_400hz.wav"));
        // The tone must have been pushed beforehand: without the file the test prints [NG] even
        // when it is not set to fail.
        if (!QFileInfo::exists(localPath(file)))
            return {
                at(200,
                   ("open " + file.toUtf8() + " failed: No such file or directory").constData()),
                at(100, "[NG] mic")};
        lines = {at(300, ("play " + file.toUtf8()).constData()), at(900, "record 3s on 4 mics"),
                 at(600, "mic0 400Hz -31.8dB"), at(150, "mic1 400Hz -32.0dB"),
                 at(150, "mic2 400Hz -31.9dB")};
        lines << (ng ? at(150, "mic3 400Hz -71.4dB below -45dB") : at(150, "mic3 400Hz -32.2dB"));
        lines << (ng ? at(100, "[NG] mic") : at(100, "[OK] mic"));
    } else if (test == QLatin1String("wifi")) {
        lines = {at(300, "wlan0 up"), at(1200, "scan: 12 networks")};
        lines << (ng ? at(200, "best rssi -88dBm below -70dBm") : at(200, "best rssi -41dBm"));
        lines << (ng ? at(100, "[NG] wifi") : at(100, "[OK] wifi"));
    } else if (test == QLatin1String("bt")) {
        lines = {at(300, "hci0 up"), at(1000, "scan: 5 devices")};
        lines << (ng ? at(100, "[NG] bt") : at(100, "[OK] bt"));
    } else if (test == QLatin1String("led")) {
        lines = {at(300, "led ring: red"), at(400, "led ring: green"), at(400, "led ring: blue")};
        lines << (ng ? at(100, "[NG] led driver timeout") : at(100, "[OK] led"));
    } else if (test == QLatin1String("digits")) {
        lines = {at(300, ("digits show " + words.value(2).toUtf8()).constData())};
        lines << (ng ? at(100, "[NG] digits driver") : at(100, "[OK] digits"));
    } else if (test == QLatin1String("keys")) {
        lines = {at(300, "waiting for keys"), at(1200, "key VOL+ pressed"),
                 at(900, "key VOL- pressed"), at(900, "key MUTE pressed")};
        // At pace 1 the failing line comes after 1.5 s, though its text speaks of 15 s.
        lines << (ng ? at(1500, "key PLAY not pressed within 15s") : at(900, "key PLAY pressed"));
        lines << (ng ? at(100, "[NG] keys") : at(100, "[OK] keys"));
    } else {
        // at() is not used here, so the LF is written out and the pace does not apply.
        lines = {Line{0, "fa: unknown test '" + test.toUtf8() + "'\n"}};
    }
    return lines;
}
