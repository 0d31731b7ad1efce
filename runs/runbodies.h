#pragma once

#include "plan/testitem.h"
#include "runs/runhost.h"

#include <QList>

// The bodies of the three kinds of run, and of the factory reset. Each throws on a failure (a plan
// record that cannot be run, the station closing); the runner reports it and ends the run. A test
// passes only when its command ran to its end on the speaker, printed no "[NG]", and the speaker
// was still there after it.
namespace Runs {

// Every row of the plan, from the first to the last.
void fullPlan(RunHost& host, const TestItemList& plan, int rowCount);

// The selected rows, in the order in which they were selected.
void selectedItems(RunHost& host, const TestItemList& plan, const QList<int>& selectedRows);

// One selected row whose mode is manual, with its operator prompt.
void manualTest(RunHost& host, const TestItemList& plan, const QList<int>& selectedRows);

// The speaker's factory reset ("fa stop"). The notice follows once adb has ended: that the speaker
// was reset, or, when adb did not run the command to its end on it, that the reset failed and why.
void factoryReset(RunHost& host);

// The line shown in the received-data pane after each executed test.
QString separatorLine();

} // namespace Runs
