// The plan edits alone: what each edit makes of a plan, with no window and no file (this test links
// plan/ and what lies below it, nothing more). tst_plan drives the same edits through the window.

#include "base/catchall.h"
#include "plan/planedits.h"

#include <QTest>

namespace {

// An entry of a test named `name`; the command tells apart entries that share a name.
TestItem entry(const QString& name, const QString& command = QStringLiteral("c")) {
    // The mode and the last field are the same for every entry built here, and texts() does not
    // print them, so these tests would not notice an edit that altered either.
    return TestItem({name, automaticMode(), command, QStringLiteral("j")});
}

// Plans are written as "name" or "name:command" texts, in order.
TestItemList items(const QStringList& texts) {
    TestItemList list;
    for (const QString& text : texts) {
        const QStringList parts = text.split(QLatin1Char(':'));
        // A text without a colon gets the command "c": "mic" becomes name mic, command c, while
        // "led:1" becomes name led, command 1. split() gives at least one part even for an empty
        // text, so at(0) is valid.
        list.append(entry(parts.at(0), parts.value(1, QStringLiteral("c"))));
    }
    return list;
}

// The reverse of items(): the command is left out when it is "c", so "mic" and "led:1" come back
// as they were written and results can be compared with the plain lists in the tables. "led:c"
// would come back as "led".
QStringList texts(const TestItemList& list) {
    QStringList result;
    for (const TestItem& item : list)
        result.append(item.command() == QLatin1String("c") ? item.name()
                                                           : item.name() + ':' + item.command());
    return result;
}

// Row numbers in the tables below count from 0 in this list: mic is 0, wifi is 4, and 5 is the
// first row outside it. addEntries() uses the same list as its catalogue.
const QStringList fivePlan = {"mic", "spk", "led", "key", "wifi"};

} // namespace

// Qt Test runs each private slot as a test, first calling the slot of the same name with _data,
// where there is one, to fill its table; the test then runs once per row. A new test needs both
// names to match, and QFETCH needs the variable to be named after its column.
class PlanEditsTest : public QObject {
    Q_OBJECT
private slots:
    void planFromNames_data();
    void planFromNames();
    void addEntries_data();
    void addEntries();
    void unreadableEntryKeepsItsFailure();
    void removeRows_data();
    void removeRows();
    void moveRow_data();
    void moveRow();
    void swapRows_data();
    void swapRows();
};

void PlanEditsTest::planFromNames_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("catalogue");
    QTest::addColumn<QStringList>("plan");

    // The two led entries stand apart, with key between them, so a lookup that stopped at the
    // first match or took only neighbours would fail.
    const QStringList catalogue = {"mic", "spk", "led:1", "key", "led:2"};
    QTest::newRow("in the plan's order")
        << QStringList{"key", "mic"} << catalogue << QStringList{"key", "mic"};
    QTest::newRow("a name twice gives two rows")
        << QStringList{"spk", "spk"} << catalogue << QStringList{"spk", "spk"};
    // Two names give three rows: key gives one, then led gives led:1 and led:2. The order of the
    // names comes first, the catalogue's order only within one name.
    QTest::newRow("a name of two entries gives both, in catalogue order")
        << QStringList{"key", "led"} << catalogue << QStringList{"key", "led:1", "led:2"};
    // The unknown name and the empty one are passed over without ending the edit, so spk between
    // them still gets its row.
    QTest::newRow("a name that matches nothing gives no row")
        << QStringList{"bt", "spk", ""} << catalogue << QStringList{"spk"};
    // Neither case nor surrounding blanks are evened out, so all three names miss.
    QTest::newRow("names compare exactly")
        << QStringList{"MIC", "mic ", " spk"} << catalogue << QStringList();
    QTest::newRow("no names") << QStringList() << catalogue << QStringList();
    QTest::newRow("no catalogue") << QStringList{"mic"} << QStringList() << QStringList();
}

void PlanEditsTest::planFromNames() {
    QFETCH(QStringList, names);
    QFETCH(QStringList, catalogue);
    QFETCH(QStringList, plan);
    QCOMPARE(texts(PlanEdits::planFromNames(names, items(catalogue))), plan);
}

void PlanEditsTest::addEntries_data() {
    QTest::addColumn<QStringList>("plan");
    QTest::addColumn<QList<int>>("selected");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<QList<int>>("read");
    QTest::addColumn<bool>("failed");

    // The catalogue as the file holds it at the moment of the add: entries 0 to 4; 5 is absent.
    QTest::newRow("in selection order, to the end of the plan")
        << QStringList{"wifi"} << QList<int>{3, 0, 1} << QStringList{"key", "mic", "spk"}
        << QList<int>{3, 0, 1} << false;
    // The repeated index is expected twice in the reads as well: the entry is read again for the
    // second row.
    QTest::newRow("an entry twice") << QStringList() << QList<int>{1, 1}
                                    << QStringList{"spk", "spk"} << QList<int>{1, 1} << false;
    QTest::newRow("nothing selected")
        << QStringList{"wifi"} << QList<int>() << QStringList() << QList<int>() << false;
    // Entry 0 is read and stays added, 5 is read and fails, and 1 is never asked for. The plan
    // therefore ends as wifi, mic.
    QTest::newRow("an unreadable entry ends the add")
        << QStringList{"wifi"} << QList<int>{0, 5, 1} << QStringList{"mic"} << QList<int>{0, 5}
        << true;
    QTest::newRow("the first entry unreadable")
        << QStringList{"wifi"} << QList<int>{5, 0} << QStringList() << QList<int>{5} << true;
}

void PlanEditsTest::addEntries() {
    QFETCH(QStringList, plan);
    QFETCH(QList<int>, selected);
    QFETCH(QStringList, added);
    QFETCH(QList<int>, read);
    QFETCH(bool, failed);

    const TestItemList catalogue = items(fivePlan);
    QList<int> reads;
    const PlanEdits::Addition addition =
        PlanEdits::addEntries(items(plan), selected, [&](int index) {
            // Noted before the range check, so that the index whose read fails is also in the list
            // compared below.
            reads.append(index);
            if (index >= catalogue.size())
                throw Failure(QStringLiteral("entry %1 is absent").arg(index));
            return catalogue.at(index);
        });
    QCOMPARE(texts(addition.added), added);
    // What the plan held before must come first and unchanged, with the additions after it.
    QCOMPARE(texts(addition.plan), plan + added);
    QCOMPARE(reads, read);
    QCOMPARE(bool(addition.failure), failed);
}

// The window reports the failure that ended an add as it was raised, stack and all.
void PlanEditsTest::unreadableEntryKeepsItsFailure() {
    // The return type has to be spelled out: the body only throws, so it would otherwise be
    // deduced as void.
    const PlanEdits::Addition addition = PlanEdits::addEntries({}, {0}, [](int) -> TestItem {
        throw Failure(QStringLiteral("catalogue entry AllTestItem/Item0 is absent or empty"));
    });
    // Rethrowing a null exception pointer is undefined, so this check has to come first.
    QVERIFY(addition.failure);
    try {
        std::rethrow_exception(addition.failure);
    } catch (const Failure& failure) {
        QCOMPARE(QString::fromUtf8(failure.what()),
                 QStringLiteral("catalogue entry AllTestItem/Item0 is absent or empty"));
        return;
    } catch (...) {
    }
    // Reached when the rethrown exception is of another type, which the empty handler above
    // swallows; a match has already returned.
    QFAIL("the failure is not the one raised");
}

void PlanEditsTest::removeRows_data() {
    QTest::addColumn<QList<int>>("rows"); // of fivePlan, as selected
    QTest::addColumn<QStringList>("plan");
    QTest::addColumn<QList<int>>("removed");
    // The expected row is the one before the lowest removed row, but not below 0: removing 2, 3
    // and 4 gives 1, removing 0 gives 0. It is -1 when nothing is removed or the plan ends up
    // empty.
    QTest::addColumn<int>("current");

    QTest::newRow("rows one and three")
        << QList<int>{1, 3} << QStringList{"mic", "led", "wifi"} << QList<int>{3, 1} << 0;
    QTest::newRow("selected in any order")
        << QList<int>{2, 4, 3} << QStringList{"mic", "spk"} << QList<int>{4, 3, 2} << 1;
    QTest::newRow("the first row")
        << QList<int>{0} << QStringList{"spk", "led", "key", "wifi"} << QList<int>{0} << 0;
    QTest::newRow("the last row") << QList<int>{4} << QStringList{"mic", "spk", "led", "key"}
                                  << QList<int>{4} << 3;
    QTest::newRow("every row") << QList<int>{0, 1, 2, 3, 4} << QStringList()
                               << QList<int>{4, 3, 2, 1, 0} << -1;
    QTest::newRow("nothing selected") << QList<int>() << fivePlan << QList<int>() << -1;
    // Rows 7 and -1 are ignored and the second 2 counts once; removing row 2 twice would also take
    // key, which moves up into its place.
    QTest::newRow("a row twice, rows outside the plan")
        << QList<int>{2, 7, 2, -1} << QStringList{"mic", "spk", "key", "wifi"} << QList<int>{2}
        << 1;
}

void PlanEditsTest::removeRows() {
    QFETCH(QList<int>, rows);
    QFETCH(QStringList, plan);
    QFETCH(QList<int>, removed);
    QFETCH(int, current);

    const PlanEdits::Removal removal = PlanEdits::removeRows(items(fivePlan), rows);
    QCOMPARE(texts(removal.plan), plan);
    QCOMPARE(removal.removedRows, removed);
    QCOMPARE(removal.currentRow, current);

    // Taking the rows out one by one in the order given leaves the same plan.
    TestItemList oneByOne = items(fivePlan);
    // This works only from the highest row down. For rows 1 and 3, taking 3 then 1 leaves mic,
    // led, wifi; taking 1 first would shift the rest, and 3 would then remove wifi instead of key.
    for (int row : removal.removedRows)
        oneByOne.removeAt(row);
    QCOMPARE(texts(oneByOne), plan);
}

void PlanEditsTest::moveRow_data() {
    QTest::addColumn<int>("current"); // in fivePlan
    QTest::addColumn<bool>("up");
    QTest::addColumn<int>("from"); // -1: nothing moves
    QTest::addColumn<int>("to");

    QTest::newRow("up") << 2 << true << 2 << 1;
    QTest::newRow("down") << 2 << false << 2 << 3;
    QTest::newRow("the last row up") << 4 << true << 4 << 3;
    QTest::newRow("the first row down") << 0 << false << 0 << 1;
    // No wrapping round: at either end the move is refused rather than carried to the other end.
    QTest::newRow("the first row up") << 0 << true << -1 << -1;
    QTest::newRow("the last row down") << 4 << false << -1 << -1;
    QTest::newRow("no current row, up") << -1 << true << -1 << -1;
    QTest::newRow("no current row, down") << -1 << false << -1 << -1;
    // One step up from 5 would be row 4, which exists, so checking the target alone is not enough;
    // the current row must be in the plan too. The same goes for -1 moved down to 0.
    QTest::newRow("a current row outside the plan") << 5 << true << -1 << -1;
}

void PlanEditsTest::moveRow() {
    QFETCH(int, current);
    QFETCH(bool, up);
    QFETCH(int, from);
    QFETCH(int, to);

    const PlanEdits::Move move = PlanEdits::moveRow(
        items(fivePlan), current, up ? PlanEdits::Direction::Up : PlanEdits::Direction::Down);
    // moves() must agree with the rows: true exactly when the table expects a real row to move
    // from.
    QCOMPARE(move.moves(), from >= 0);
    QCOMPARE(move.fromRow, from);
    QCOMPARE(move.toRow, to);
}

void PlanEditsTest::swapRows_data() {
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<QStringList>("plan");

    QTest::newRow("neighbours") << 1 << 2 << QStringList{"mic", "led", "spk", "key", "wifi"};
    // The higher row is given first, so the order of the two must not matter; the three rows
    // between keep their places.
    QTest::newRow("the ends") << 4 << 0 << QStringList{"wifi", "spk", "led", "key", "mic"};
    QTest::newRow("a row with itself") << 3 << 3 << fivePlan;
    // One valid row is not enough: with 5 outside the plan, row 4 must stay where it is.
    QTest::newRow("a row past the end") << 4 << 5 << fivePlan;
    QTest::newRow("a row before the start") << -1 << 0 << fivePlan;
}

void PlanEditsTest::swapRows() {
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(QStringList, plan);
    QCOMPARE(texts(PlanEdits::swapRows(items(fivePlan), first, second)), plan);
}

QTEST_GUILESS_MAIN(PlanEditsTest)
#include "tst_planedits.moc"
