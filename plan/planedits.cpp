/*
 * Computes plan edits on copies, so the caller's plan stays as it was and no state is kept between
 * calls. Row numbers are checked against the plan passed in, and those outside it are ignored. A
 * move takes two steps: moveRow only picks the rows, and swapRows exchanges them.
 */
#include "plan/planedits.h"

#include <algorithm>

namespace PlanEdits {

namespace {

bool inPlan(const TestItemList& plan, int row) {
    return row >= 0 && row < plan.size();
}

} // namespace

TestItemList planFromNames(const QStringList& names, const TestItemList& catalogue) {
    TestItemList plan;
    for (const QString& name : names) {
        for (const TestItem& entry : catalogue) {
            if (entry.name() == name)
                plan.append(entry);
        }
    }
    return plan;
}

Addition addEntries(const TestItemList& plan, const QList<int>& catalogueIndexes,
                    const std::function<TestItem(int index)>& entryAt) {
    Addition addition;
    addition.plan = plan;
    try {
        for (int index : catalogueIndexes) {
            const TestItem entry = entryAt(index);
            addition.plan.append(entry);
            addition.added.append(entry);
        }
    } catch (...) {
        // Keeps the exception for the caller, since rethrowing here would lose the entries already
        // appended.
        addition.failure = std::current_exception();
    }
    return addition;
}

Removal removeRows(const TestItemList& plan, const QList<int>& rows) {
    Removal removal;
    removal.plan = plan;
    for (int row : rows) {
        if (inPlan(plan, row) && !removal.removedRows.contains(row))
            removal.removedRows.append(row);
    }
    // Highest first, as each removal shifts later rows down: removing 1 before 3 would take out
    // the original row 4.
    std::sort(removal.removedRows.begin(), removal.removedRows.end(), std::greater<int>());
    for (int row : qAsConst(removal.removedRows))
        removal.plan.removeAt(row);
    // The last element is the smallest row: removing 3 and 1 gives 0, and removing 0 is clamped to
    // 0.
    if (!removal.removedRows.isEmpty() && !removal.plan.isEmpty())
        removal.currentRow = std::max(removal.removedRows.last() - 1, 0);
    return removal;
}

Move moveRow(const TestItemList& plan, int currentRow, Direction direction) {
    const int toRow = direction == Direction::Up ? currentRow - 1 : currentRow + 1;
    // Both rows need the check: from -1, Down gives 0, which may be a valid row.
    if (!inPlan(plan, currentRow) || !inPlan(plan, toRow))
        return {};
    return {currentRow, toRow};
}

TestItemList swapRows(const TestItemList& plan, int first, int second) {
    TestItemList swapped = plan;
    if (inPlan(plan, first) && inPlan(plan, second))
        swapped.swapItemsAt(first, second);
    return swapped;
}

} // namespace PlanEdits
