#pragma once

#include <QtGlobal>

// The rules that keep the two message panes small: before every entry a pane over its limit is
// emptied whole, so the received-data pane holds at most 201 entries and the log at most 101.
namespace Panes {

constexpr int receivedDataLimit = 200;
constexpr int logLimit = 100;

// What appending lines one by one, each after the pruning, does to a pane that held `before`
// entries: whether it is emptied on the way, and how many of the last lines it holds at the end
// (all of them when it is not emptied). The count kept is never over limit + 1.
struct Appended {
    bool emptied = false;
    int kept = 0;
};
Appended appendLines(int before, qint64 lines, int limit = receivedDataLimit);

} // namespace Panes
