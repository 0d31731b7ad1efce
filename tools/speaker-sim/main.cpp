// speaker-sim: one simulated speaker that adb reaches over TCP after "adb connect
// 127.0.0.1:PORT". It shows as a device, answers the factory agent's commands and keeps the
// files pushed to it.

#include "adbtransport.h"
#include "agent.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <cstdio>

// Sets up in order of dependence: the log file, the stream on it, the agent that keeps a reference
// to the stream, then the server. They are locals of main, so they last as long as the event loop
// that exec() runs. Failing to open the log or to listen returns 2.
int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    options.setApplicationDescription(QStringLiteral("A simulated speaker behind adb."));
    options.addHelpOption();
    options.addOption({QStringLiteral("port"),
                       QStringLiteral("TCP port on 127.0.0.1; 0 picks a free one."),
                       QStringLiteral("port"), QStringLiteral("0")});
    options.addOption({QStringLiteral("data"),
                       QStringLiteral("Folder that holds the files pushed to the speaker."),
                       QStringLiteral("folder"), QStringLiteral("speaker-data")});
    options.addOption({QStringLiteral("fail"),
                       QStringLiteral("Tests that print [NG], comma-separated (version, speaker, "
                                      "mic, wifi, bt, led, digits, keys)."),
                       QStringLiteral("tests")});
    options.addOption({QStringLiteral("pace"),
                       QStringLiteral("Factor on the time between output lines."),
                       QStringLiteral("factor"), QStringLiteral("1")});
    options.addOption(
        {QStringLiteral("log"),
         QStringLiteral("File for the log of services asked for (default: standard error)."),
         QStringLiteral("file")});
    // Ends the program itself for --help or an unknown option, so nothing below runs then.
    options.process(app);

    QFile logFile;
    if (options.isSet(QStringLiteral("log"))) {
        logFile.setFileName(options.value(QStringLiteral("log")));
        if (!logFile.open(QIODevice::WriteOnly | QIODevice::Append)) {
            std::fprintf(stderr, "speaker-sim: cannot write the log %s\n",
                         qPrintable(logFile.fileName()));
            return 2;
        }
    } else {
        logFile.open(stderr, QIODevice::WriteOnly);
    }
    QTextStream log(&logFile);

    QSet<QString> failing;
    // Names are trimmed, so "mic, wifi" gives mic and wifi; without the option the set stays
    // empty.
    for (const QString& name :
         options.value(QStringLiteral("fail")).split(QLatin1Char(','), Qt::SkipEmptyParts))
        failing.insert(name.trimmed());
    Agent agent(options.value(QStringLiteral("data")), failing,
                options.value(QStringLiteral("pace")).toDouble(), log);

    QTcpServer server;
    // Port 0 lets the system choose, which is why serverPort() is asked for the number below.
    if (!server.listen(QHostAddress::LocalHost,
                       quint16(options.value(QStringLiteral("port")).toUInt()))) {
        std::fprintf(stderr, "speaker-sim: cannot listen: %s\n", qPrintable(server.errorString()));
        return 2;
    }
    // One signal may stand for several waiting connections, hence the loop. Each gets its own
    // transport, which deletes itself on disconnect, while all share the one agent with its log
    // and folder.
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = server.nextPendingConnection())
            new AdbTransport(socket, agent, &app);
    });
    agent.note(QStringLiteral("listening on 127.0.0.1:%1").arg(server.serverPort()));
    // The port, alone on the first line of standard output, for whoever started us.
    std::printf("%u\n", server.serverPort());
    // Standard output into a pipe is normally buffered in full, so without the flush a program
    // reading the port could wait as long as exec() runs.
    std::fflush(stdout);

    return app.exec();
}
