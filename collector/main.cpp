#include "collector/collector.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTextStream>
#include <atomic>
#include <csignal>
#include <cstdio>

// orvane-collector serve --drop DIR [--conninfo-file FILE] [--once] [--keep-loaded-days N]
//                        [--keep-months N]
//   Loads the run records the stations drop into DIR into the line's database, as a role that may
//   load and read (orvane_loader); it never changes the schema. The connection is libpq's: PG*
//   environment variables, ~/.pg_service.conf or PGSERVICEFILE, ~/.pgpass or PGPASSFILE;
//   --conninfo-file names a file holding a connection string or URI to use on top.
//   --once: one pass over the folder, then exit (0 when the database took the records it was
//   given, 1 when they wait: the database is unreachable, or its loads met a lock held elsewhere).
//   --keep-loaded-days N (at least 1, 30 if not given): DIR/loaded/'s day folders more than N
//   days old are deleted at the start and then once a day.
//   --keep-months N (at least 1; none if not given): the database's months older than N are
//   pruned at the start and then once a day, as with `prune`.
// orvane-collector migrate [--conninfo-file FILE]
//   Brings the database's schema up to this collector's version, as the role that owns it.
// orvane-collector prune --keep-months N [--conninfo-file FILE]
//   Drops the database's months that began more than N months before the current one (1 keeps
//   the current month only), after rolling their days up.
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
    std::fprintf(
        stderr,
        "usage: orvane-collector serve --drop DIR [--conninfo-file FILE] [--once]\n"
        "                              [--keep-loaded-days N] [--keep-months N]\n"
        "       orvane-collector migrate [--conninfo-file FILE]\n"
        "       orvane-collector prune --keep-months N [--conninfo-file FILE]\n"
        "  --drop DIR              the drop folder the stations copy their records to\n"
        "  --conninfo-file FILE    a libpq connection string to use on top of PG*\n"
        "                          variables and libpq's files\n"
        "  --once                  one pass over the folder, then exit\n"
        "  --keep-loaded-days N    delete DIR/loaded/'s day folders older than N days\n"
        "                          (N >= 1; 30 if not given), at the start and daily\n"
        "  --keep-months N         drop the database's months older than N months (N >= 1),\n"
        "                          after rolling them up; with serve, at the start and daily\n"
        "  migrate                 bring the schema up to date (as the database's owner)\n");
    return 2;
}

// A whole number of at least 1, or 0.
int positive(const QString& text) {
    bool number = false;
    const int value = text.toInt(&number);
    return number && value >= 1 ? value : 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const QString command = args.isEmpty() ? QString() : args.takeFirst();
    if (command != QLatin1String("serve") && command != QLatin1String("migrate") &&
        command != QLatin1String("prune"))
        return usage();
    const bool serving = command == QLatin1String("serve");
    QString drop, conninfoFile;
    bool once = false;
    int keepLoadedDays = 30;
    int keepMonths = 0;
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == QLatin1String("--conninfo-file") && !args.isEmpty())
            conninfoFile = args.takeFirst();
        else if (arg == QLatin1String("--keep-months") && !args.isEmpty() &&
                 command != QLatin1String("migrate")) {
            if (!(keepMonths = positive(args.takeFirst())))
                return usage();
        } else if (serving && arg == QLatin1String("--drop") && !args.isEmpty())
            drop = args.takeFirst();
        else if (serving && arg == QLatin1String("--once"))
            once = true;
        else if (serving && arg == QLatin1String("--keep-loaded-days") && !args.isEmpty()) {
            if (!(keepLoadedDays = positive(args.takeFirst())))
                return usage();
        } else
            return usage();
    }
    if ((serving && drop.isEmpty()) || (command == QLatin1String("prune") && keepMonths == 0))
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
    if (command == QLatin1String("migrate")) {
        if (!database.migrate()) {
            log(database.lastError());
            return 1;
        }
        log(QStringLiteral("the schema is at version %1").arg(Collector::Database::kSchemaVersion));
        return 0;
    }
    Collector::Collector collector(drop, database, log);
    if (command == QLatin1String("prune"))
        return collector.pruneMonths(keepMonths) ? 0 : 1;
    if (once) {
        collector.folder().returnStaleClaims();
        collector.removeLoaded(keepLoadedDays);
        if (keepMonths > 0 && !collector.pruneMonths(keepMonths))
            return 1;
        const Collector::Collector::Pass pass = collector.runOnce();
        collector.folder().releaseClaimFolder();
        return pass.unreachable || pass.waiting ? 1 : 0;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    collector.serve([] { return stopping.load(); }, keepLoadedDays, keepMonths);
    collector.folder().releaseClaimFolder();
    return 0;
}
