#pragma once

#include "plan/testitem.h"

#include <QSettings>
#include <QStringList>
#include <functional>
#include <memory>

// config.ini beside the executable: group AllTestItem holds the test catalogue and is only ever
// read; group CurrentTestItem holds the operator's plan, by test name, and is rewritten at every
// plan edit. Reading goes through a settings store, each operation with a store of its own;
// the plan group is written by the station itself.
namespace ConfigFile {

QString path(const QString& programFolder);

// A settings store on the file, INI format, UTF-8 texts.
std::unique_ptr<QSettings> open(const QString& filePath);

// Catalogue entry k as the file holds it now. Throws Failure when the entry is absent or empty.
TestItem readCatalogueEntry(QSettings& store, int index);

// The catalogue as loaded: the entries the count names that the file holds.
struct Catalogue {
    TestItemList entries;
    QString countText; // TestItemNumber as the file writes it
    // Whether the count and the entries agree: the count is absent, empty or a whole number, and
    // no entry below it is absent or empty. A catalogue that did not load cleanly must never be
    // written back: the file holds something the station did not understand.
    bool clean = true;
};

// Every catalogue entry below the count that is there, in index order; an absent or empty entry
// is passed over and makes the catalogue not clean. An absent or empty count means no catalogue;
// a count that is not a whole number reads no entry and is not clean.
Catalogue readCatalogue(QSettings& store);

// The plan's test names, in order; a name the file lacks reads as empty. An absent or empty count
// means no plan. Throws Failure on a count that is not a whole number.
QStringList readPlanNames(QSettings& store);

// Where the run records go: key Folder of group Records, a folder of its own or one relative to
// the program folder (a share is written with forward slashes, or backslashes doubled, as the
// store reads a backslash as an escape). Absent or empty: records/ in the program folder.
QString readRecordsFolder(QSettings& store, const QString& programFolder);

// The station's name and line as its records give them: keys Name and Line of group Station,
// trimmed. An absent or empty Name is the computer's name; Line may be empty.
QString readStationName(QSettings& store);
QString readStationLine(QSettings& store);

// Where finished records are copied for the line's database: key Folder of group Upload, a
// folder of its own or one relative to the program folder, written as Records/Folder is. Absent
// or empty: an empty string, and nothing is copied.
QString readUploadFolder(QSettings& store, const QString& programFolder);

// Whether the file may be rewritten: it is absent, or it is UTF-8 text. A file that cannot be
// read is not judged here: its save fails and says why.
bool mayBeWritten(const QString& filePath);

// The plan group as the station writes it: its header, the count and the names in order, each
// line ended by lineEnd, every name in the form the store reads back unchanged.
QByteArray planSection(const QStringList& names, const QByteArray& lineEnd);

struct SaveResult {
    enum Outcome { Saved, NotUtf8, Failed };
    Outcome outcome = Saved;
    QString why; // for the diagnostic, when not saved
};

// Replaces the plan group with these names and leaves every other byte of the file as it was,
// line ends included (a new file gets the platform's). The store is not used for this: it would
// rewrite the whole file in its own form and lose every character outside the Basic Multilingual
// Plane. The file's lock (the one the store takes too) is held meanwhile; when it cannot be taken
// within lockTimeoutMs, or the file cannot be read or written, nothing is written (Failed): the
// file is replaced only once its new bytes are whole on the disk, so a full disk leaves it byte
// for byte as it was. A file that is not UTF-8 text is never written (NotUtf8).
SaveResult writePlanNames(const QString& filePath, const QStringList& names, int lockTimeoutMs);

// The plan as one diagnostic line: [['name', 'mode', 'command', 'judge'], ...].
QString planListing(const TestItemList& plan);

} // namespace ConfigFile
