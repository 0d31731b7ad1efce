#pragma once

#include "plan/testitem.h"

#include <QList>
#include <QStringList>
#include <exception>
#include <functional>

// The operator's edits of the plan, each a function from the plan as it is to the plan after the
// edit and what the window makes current. The window shows the result in its table and saves it;
// nothing here touches a widget or a file.
namespace PlanEdits {

// The plan as loaded: for each of the plan's names in turn, every catalogue entry of that name, in
// catalogue order. A name that matches no entry gives no row; names compare exactly.
TestItemList planFromNames(const QStringList& names, const TestItemList& catalogue);

// Catalogue entries added to the end of the plan, in the order they were selected. Each entry is
// read by entryAt(index) at the moment it is added (the window reads config.ini as it is then,
// not the catalogue it loaded). An entry that cannot be read (entryAt throws) ends the add: the
// entries before it stay added; it and those after it are neither read nor added.
struct Addition {
    TestItemList plan;          // the plan with the added entries at its end
    TestItemList added;         // the entries added, in order
    std::exception_ptr failure; // what ended the add early; null when every entry was added
};
Addition addEntries(const TestItemList& plan, const QList<int>& catalogueIndexes,
                    const std::function<TestItem(int index)>& entryAt);

// Rows taken out of the plan. Rows outside the plan, and a row named twice, count once or not at
// all.
struct Removal {
    TestItemList plan;
    // The rows taken out, the last first, so that each row's number still holds when its turn
    // comes.
    QList<int> removedRows;
    // The row that then becomes the current and only selected one: the row before the first one
    // removed, or row 0. -1 when there is none to choose: nothing was removed, or nothing is left.
    int currentRow = -1;
};
Removal removeRows(const TestItemList& plan, const QList<int>& rows);

// The current row moved one place up or down: the two rows swap, and the moved row becomes the
// current one. No current row, or one at the end it would move past, moves nothing.
enum class Direction { Up, Down };
struct Move {
    int fromRow = -1;
    int toRow = -1; // the row's new place, the new current row
    bool moves() const { return fromRow >= 0; }
};
Move moveRow(const TestItemList& plan, int currentRow, Direction direction);

// The plan with the records of two rows swapped; as it was when either row is outside it.
TestItemList swapRows(const TestItemList& plan, int first, int second);

} // namespace PlanEdits
