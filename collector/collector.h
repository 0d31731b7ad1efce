#pragma once

#include "collector/database.h"
#include "collector/dropfolder.h"

#include <QString>
#include <QStringList>
#include <functional>

// One collector: takes the drop folder's records and loads each into the database (up to a
// hundred share one commit, each record all or nothing), then moves it to loaded/ or rejected/.
// While the database cannot be reached nothing is taken: the files wait where they are.
namespace Collector {

class Collector {
public:
    // `log` receives one line per file and per change of the database's state; never a secret.
    Collector(const QString& dropFolder, Database& database,
              std::function<void(const QString&)> log = {});

    struct Pass {
        int loaded = 0;     // new runs in the database
        int duplicates = 0; // runs that were there already (the file is moved all the same)
        int rejected = 0;
        bool unreachable = false; // the database could not be reached: the rest waits
    };
    // Works through this process's claimed files, then up to `limit` waiting ones.
    Pass runOnce(int limit = 1000);

    // Runs passes until `stop` returns true: every second while the folder is quiet, at once
    // while files keep coming, and with back-off (1 s doubling to 60 s) while the database is
    // down.
    void serve(const std::function<bool()>& stop);

    DropFolder& folder() { return m_folder; }

private:
    // Records loaded with one commit: the database's sync to the disk is shared by them.
    static constexpr int kBatch = 100;

    // Loads claimed files (rejecting those that are no record) in one commit; false when the
    // database could not be reached: the files stay claimed, to be loaded first next time.
    bool processBatch(const QStringList& claimedPaths, Pass& pass);
    // The record of a claimed file, or why it is none.
    static QString read(const QString& claimedPath, ParsedRecord* record);
    void reject(const QString& claimedPath, const QString& why, Pass& pass);

    DropFolder m_folder;
    Database& m_database;
    std::function<void(const QString&)> m_log;
    bool m_reportedDown = false;
};

} // namespace Collector
