#pragma once

#include "plan/testitem.h"

#include <QSettings>
#include <QStringList>
#include <functional>
#include <memory>

// config.ini beside the executable: group AllTestItem holds the test catalogue and is only ever
// read; group CurrentTestItem holds the operator's plan, by test name, and is rewritten at every
// plan edit. Every operation opens a store of its own and drops it when done.
namespace ConfigFile {

QString path(const QString& programFolder);

// A settings store on the file, INI format, UTF-8 texts.
std::unique_ptr<QSettings> open(const QString& filePath);

// Catalogue entry k as the file holds it now. Throws Failure when the entry is absent or empty.
TestItem readCatalogueEntry(QSettings& store, int index);

// Hands every catalogue entry, in index order, to onEntry. An absent or empty count means no
// catalogue. Throws Failure on a count that is not a whole number, or at the first entry that is
// absent or empty: the entries before it have been handed on.
void readCatalogue(QSettings& store, const std::function<void(const TestItem&)>& onEntry);

// The plan's test names, in order; a name the file lacks reads as empty. An absent or empty count
// means no plan. Throws Failure on a count that is not a whole number.
QStringList readPlanNames(QSettings& store);

// Replaces the plan group with these names and writes the file. Returns false when the file
// could not be written.
bool writePlanNames(QSettings& store, const QStringList& names);

// The plan as one diagnostic line: [['name', 'mode', 'command', 'judge'], ...].
QString planListing(const TestItemList& plan);

} // namespace ConfigFile
