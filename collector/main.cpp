#include "collector/collector.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTextStream>
#include <atomic>
#include <csignal>
#include <cstdio>

// orvane-collector serve --drop DIR [--conninfo-file FILE] [--once] [--keep-loaded-days N]
//   Loads the run records the stations drop into DIR into the line's database. The connection is
//   libpq's: PG* environment variables, ~/.pg_service.conf or PGSERVICEFILE, ~/.pgpass or
//   PGPASSFILE; --conninfo-file names a file holding a connection string or URI to use on top.
//   --once: one pass over the folder, then exit (0 when the database was reachable).
//   --keep-loaded-days N (at least 1, 30 if not given): DIR/loaded/'s day folders more than N
//   days old are deleted at the start and then once a day.
namespace {

std::atomic<bool> stopping{false};

void onSignal(int) {
    stopping = true;
}

void log(const QString& line) {
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
}

int usage() {
    std::fprintf(stderr,
                 "usage: orvane-collector serve --drop DIR [--conninfo-file FILE] [--once]\n"
                 "                              [--keep-loaded-days N]\n"
                 "  --drop DIR              the drop folder the stations copy their records to\n"
                 "  --conninfo-file FILE    a libpq connection string to use on top of PG*\n"
                 "                          variables and libpq's files\n"
                 "  --once                  one pass over the folder, then exit\n"
                 "  --keep-loaded-days N    delete DIR/loaded/'s day folders older than N days\n"
                 "                          (N >= 1; 30 if not given), at the start and daily\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || args.takeFirst() != QLatin1String("serve"))
        return usage();
    QString drop, conninfoFile;
    bool once = false;
    int keepLoadedDays = 30;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == QLatin1String("--drop") && !args.isEmpty())
            drop = args.takeFirst();
        else if (arg == QLatin1String("--conninfo-file") && !args.isEmpty())
            conninfoFile = args.takeFirst();
        else if (arg == QLatin1String("--once"))
            once = true;
        else if (arg == QLatin1String("--keep-loaded-days") && !args.isEmpty()) {
            bool number = false;
            keepLoadedDays = args.takeFirst().toInt(&number);
            if (!number || keepLoadedDays < 1)
                return usage();
        } else
            return usage();
    }
    if (drop.isEmpty())
        return usage();
    QString conninfo;
    if (!conninfoFile.isEmpty()) {
        QFile file(conninfoFile);
        if (!file.open(QIODevice::ReadOnly)) {
            log(QStringLiteral("cannot read %1: %2").arg(conninfoFile, file.errorString()));
            return 1;
        }
        conninfo = QString::fromUtf8(file.readAll()).trimmed();
    }

    Collector::Database database(conninfo);
    Collector::Collector collector(drop, database, log);
    if (once) {
        collector.folder().returnStaleClaims();
        collector.removeLoaded(keepLoadedDays);
        const Collector::Collector::Pass pass = collector.runOnce();
        collector.folder().releaseClaimFolder();
        return pass.unreachable ? 1 : 0;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    collector.serve([] { return stopping.load(); }, keepLoadedDays);
    collector.folder().releaseClaimFolder();
    return 0;
}
