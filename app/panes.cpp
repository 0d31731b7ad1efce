#include "app/panes.h"

#include <algorithm>

namespace Panes {

Appended appendLines(int before, qint64 lines, int limit) {
    // Line k is appended after a pruning that sees before + k entries, until the first pruning
    // that empties the pane; from then on the pane is emptied every limit + 1 lines.
    const qint64 firstEmptying = std::max<qint64>(0, qint64(limit) + 1 - before);
    Appended result;
    if (lines <= firstEmptying) {
        result.kept = int(lines);
        return result;
    }
    const qint64 period = qint64(limit) + 1;
    const qint64 lastEmptying = firstEmptying + (lines - 1 - firstEmptying) / period * period;
    result.emptied = true;
    result.kept = int(lines - lastEmptying);
    return result;
}

} // namespace Panes
