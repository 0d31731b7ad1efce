#include "board/log.h"
#include "board/pool.h"
#include "board/server.h"
#include "board/statics.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

// orvane-board [--listen ADDR:PORT] [--conninfo-file FILE] [--pool N] [--statement-timeout MS]
//   Serves the line's board: its pages and a read-only JSON API over the line's database. The
//   connection is libpq's: PG* environment variables, ~/.pg_service.conf or PGSERVICEFILE,
//   ~/.pgpass or PGPASSFILE; --conninfo-file names a file holding a connection string or URI to
//   use on top.
namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: orvane-board [--listen ADDR:PORT] [--conninfo-file FILE] [--pool N]\n"
                 "                    [--statement-timeout MS]\n"
                 "  --listen ADDR:PORT       where to serve (127.0.0.1:8470 if not given;\n"
                 "                           port 0: any free port, named in the log)\n"
                 "  --conninfo-file FILE     a libpq connection string to use on top of PG*\n"
                 "                           variables and libpq's files\n"
                 "  --pool N                 database connections at most (1..64, 4 if not given)\n"
                 "  --statement-timeout MS   a query's longest time (100..600000, 10000 if not\n"
                 "                           given)\n");
    return 2;
}

// A whole number in min..max, or -1.
int bounded(const QString& text, int min, int max) {
    bool number = false;
    const int value = text.toInt(&number);
    return number && value >= min && value <= max ? value : -1;
}

} // namespace

int main(int argc, char** argv) {
    Q_INIT_RESOURCE(pages);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    Board::PoolSettings pool;
    Board::ServerSettings server;
    server.chartJsFolder = QString::fromLatin1(Board::kChartJsFolder);
    QString conninfoFile;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (args.isEmpty())
            return usage();
        const QString value = args.takeFirst();
        if (arg == QLatin1String("--listen")) {
            static const QRegularExpression shape(
                QStringLiteral("^(\\[[0-9A-Fa-f:.]+\\]|[^:\\[\\]]+):([0-9]{1,5})$"));
            const QRegularExpressionMatch match = shape.match(value);
            if (!match.hasMatch() || (server.port = bounded(match.captured(2), 0, 65535)) < 0)
                return usage();
            server.host = match.captured(1);
            if (server.host.startsWith(QLatin1Char('[')))
                server.host = server.host.mid(1, server.host.size() - 2);
        } else if (arg == QLatin1String("--conninfo-file")) {
            conninfoFile = value;
        } else if (arg == QLatin1String("--pool")) {
            if ((pool.size = bounded(value, 1, 64)) < 0)
                return usage();
        } else if (arg == QLatin1String("--statement-timeout")) {
            if ((pool.statementTimeoutMs = bounded(value, 100, 600000)) < 0)
                return usage();
        } else {
            return usage();
        }
    }
    if (!conninfoFile.isEmpty()) {
        QFile file(conninfoFile);
        if (!file.open(QIODevice::ReadOnly)) {
            Board::logLine(
                QStringLiteral("cannot read %1: %2").arg(conninfoFile, file.errorString()));
            return 1;
        }
        pool.conninfo = QString::fromUtf8(file.readAll()).trimmed();
    }

    // SIGTERM and SIGINT end the server from a thread of their own, never inside a handler; the
    // worker threads inherit the mask and so never take them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Board::Pool connections(pool);
    Board::Server board(connections, server);
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        board.stop();
    });
    bool served = board.bind();
    if (served) {
        Board::logLine(QStringLiteral("serving on %1:%2").arg(server.host).arg(board.port()));
        served = board.serve();
    } else {
        Board::logLine(board.error());
    }
    // The stopper waits for a signal that may never come now: send it one.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return served ? 0 : 1;
}
