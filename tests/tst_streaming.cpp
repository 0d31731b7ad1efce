// Output lines that travel in groups end exactly as if each had been delivered on its own: the
// same pane, log and table, in the same order, whatever the grouping.

#include "app/panes.h"
#include "device/adbprocess.h"
#include "device/escape.h"
#include "runs/receivedlines.h"
#include "station.h"

namespace {

// The pane rule applied line by line, as a list.
void appendOne(QStringList& pane, const QString& line) {
    if (pane.size() > Panes::receivedDataLimit)
        pane.clear();
    pane.append(line);
}

// Drives a window through a script of "lines N", "notices N" and "clear", one line at a time or
// with each "lines N" as one group.
void play(MainWindow& window, const QStringList& script, bool grouped) {
    int line = 0;
    int notice = 0;
    for (const QString& step : script) {
        const QString what = step.section(QLatin1Char(' '), 0, 0);
        const int n = step.section(QLatin1Char(' '), 1, 1).toInt();
        if (what == QLatin1String("lines")) {
            auto group = std::make_shared<ReceivedLines>();
            for (int i = 0; i < n; ++i) {
                const QString text = QStringLiteral("b'line %1'").arg(line++);
                if (grouped)
                    QVERIFY(group->append(text));
                else
                    window.UpdateReceivedData(text);
            }
            if (grouped)
                window.UpdateReceivedLines(group);
        } else if (what == QLatin1String("notices")) {
            for (int i = 0; i < n; ++i)
                window.UpdateLog(QStringLiteral("notice %1").arg(notice++));
        } else {
            window.ClearReceivedDataWin();
        }
    }
}

QList<int> selectedRows(const QListWidget& list) {
    QList<int> rows;
    for (const QModelIndex& index : list.selectionModel()->selectedIndexes())
        rows.append(index.row());
    return rows;
}

// What the operator can see of both panes, apart from the time stamps.
QStringList panesOf(const MainWindow& window) {
    QStringList state = paneLines(window);
    for (int i = 0; i < ui(window).receivedDataWin->count(); ++i)
        if (!(ui(window).receivedDataWin->item(i)->flags() & Qt::ItemIsEditable))
            state << QStringLiteral("entry %1 not editable").arg(i);
    state << QStringLiteral("pane current %1").arg(ui(window).receivedDataWin->currentRow());
    for (int row : selectedRows(*ui(window).receivedDataWin))
        state << QStringLiteral("pane selected %1").arg(row);
    state << logTexts(window);
    state << QStringLiteral("log current %1").arg(ui(window).logInfoEdit->currentRow());
    return state;
}

const QByteArray floodConfig = catalogueOf({"flood, 自动测试, flood, none"}) + planOf({"flood"});

} // namespace

class StreamingTest : public QObject {
    Q_OBJECT
private slots:
    void paneArithmetic();
    void groupedEqualsOneByOne_data();
    void groupedEqualsOneByOne();
    void batchesEqualOneByOne();
    void notificationsKeepTheirPlaceAmongLines();
    void floodThroughTheRunner();
    void floodsStayBounded_data();
    void floodsStayBounded();
};

// What a group does to the pane, against the rule applied line by line, for every pane the
// window can hold and groups of up to three times its size.
void StreamingTest::paneArithmetic() {
    for (int before = 0; before <= Panes::receivedDataLimit + 1; ++before) {
        QStringList reference;
        for (int i = 0; i < before; ++i)
            reference.append(QString());
        QStringList pane = reference;
        bool emptied = false;
        for (int lines = 1; lines <= 3 * (Panes::receivedDataLimit + 1) + 5; ++lines) {
            if (pane.size() > Panes::receivedDataLimit)
                emptied = true;
            appendOne(pane, QStringLiteral("new"));
            const Panes::Appended appended = Panes::appendLines(before, lines);
            QCOMPARE(appended.emptied, emptied);
            QCOMPARE(appended.kept, emptied ? pane.size() : lines);
        }
        QCOMPARE(Panes::appendLines(before, 0).kept, 0);
    }
    // The count kept stays within the pane however long the output.
    const Panes::Appended huge = Panes::appendLines(37, Q_INT64_C(5000000000));
    QVERIFY(huge.emptied);
    QVERIFY(huge.kept >= 1 && huge.kept <= Panes::receivedDataLimit + 1);
}

void StreamingTest::groupedEqualsOneByOne_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<int>("paneCount");
    QTest::addColumn<int>("logCount");
    // The window starts with one notice, "初始化结束".
    QTest::newRow("200, then 1 and 1 across groups")
        << QStringList{"lines 200", "lines 1", "lines 1"} << 1 << 1;
    QTest::newRow("201 in one group") << QStringList{"lines 201"} << 201 << 1;
    QTest::newRow("202 in one group") << QStringList{"lines 202"} << 1 << 1;
    QTest::newRow("200, then a group of 2") << QStringList{"lines 200", "lines 2"} << 1 << 1;
    QTest::newRow("150, then 60 that cross the limit")
        << QStringList{"lines 150", "lines 60"} << 9 << 1;
    QTest::newRow("a group that empties the pane four times")
        << QStringList{"lines 1000"} << 196 << 1;
    QTest::newRow("a log of 101 emptied by a device line")
        << QStringList{"notices 100", "lines 3"} << 3 << 0;
    QTest::newRow("a log of 100 left alone") << QStringList{"notices 99", "lines 3"} << 3 << 100;
    QTest::newRow("清空显示 between groups")
        << QStringList{"lines 50", "clear", "lines 10"} << 10 << 2;
    QTest::newRow("清空显示 between floods")
        << QStringList{"lines 300", "clear", "lines 250"} << 49 << 2;
}

void StreamingTest::groupedEqualsOneByOne() {
    QFETCH(QStringList, script);
    Station station;
    auto oneByOne = station.openWindow();
    auto grouped = station.openWindow();
    play(*oneByOne, script, false);
    play(*grouped, script, true);
    QCOMPARE(panesOf(*grouped), panesOf(*oneByOne));
    QTEST(ui(*grouped).receivedDataWin->count(), "paneCount");
    QTEST(ui(*grouped).logInfoEdit->count(), "logCount");
}

// Lines added to a group a read at a time, each read giving only its last lines, leave the group
// as the lines added one by one do.
void StreamingTest::batchesEqualOneByOne() {
    QStringList all;
    for (int i = 0; i < 1234; ++i)
        all.append(QStringLiteral("b'line %1'").arg(i));
    ReceivedLines oneByOne;
    for (const QString& line : all)
        oneByOne.append(line);
    const ReceivedLines::Taken expected = oneByOne.take();
    for (const int batch : {1, 50, ReceivedLines::kept, 500}) {
        ReceivedLines batched;
        for (int from = 0; from < all.size(); from += batch) {
            const int count = qMin(batch, all.size() - from);
            const int given = qMin(count, ReceivedLines::kept);
            QVERIFY(batched.append(count, all.mid(from + count - given, given)));
        }
        const ReceivedLines::Taken taken = batched.take();
        QCOMPARE(taken.count, expected.count);
        QCOMPARE(taken.lastLines, expected.lastLines);
        QVERIFY(!batched.append(1, {all.first()}));
    }
}

// Through the runner's own sending operations: a notice or a table change sent between two
// lines lands between them, and a line sent after the window has taken a group still shows.
void StreamingTest::notificationsKeepTheirPlaceAmongLines() {
    Station station;
    station.writeConfig(floodConfig);
    auto window = station.openWindow();
    TestAllThread runner(window->runContext(), window->Plan(), 1);
    window->ConnectRunner(runner);
    Observer observer(*window);

    runner.UpdateReceivedData(QStringLiteral("a"));
    runner.UpdateReceivedData(QStringLiteral("b"));
    runner.UpdateLog(QStringLiteral("notice"));
    runner.UpdateReceivedData(QStringLiteral("c"));
    runner.ChangeTable({TableChange::SetResult, 0, true});
    runner.UpdateReceivedData(QStringLiteral("d"));
    QCoreApplication::sendPostedEvents();
    runner.UpdateReceivedData(QStringLiteral("e"));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(observer.seen, (QStringList{"pane a", "pane b", "log notice", "pane c",
                                         "cell 0 '通过'", "pane d", "pane e"}));
}

// A command that prints more than the pane holds, with a failure in the middle, through the real
// runner thread and the fake adb: the pane ends as the rule line by line leaves it, and the
// failure counts although its line was never shown.
void StreamingTest::floodThroughTheRunner() {
    Station station;
    station.writeConfig(floodConfig);
    QList<QByteArray> printed;
    for (int i = 0; i < 1234; ++i)
        printed.append("line " + QByteArray::number(i) + (i == 500 ? " [NG]" : " ok"));
    station.script(FakeAdb::prints("shell flood", printed));
    auto window = openAttached(station);
    QVERIFY(window);
    ui(*window).popupNoticeCB->setChecked(false);
    ui(*window).testAllBtn->click();
    finishRun(*window);

    QStringList expected;
    for (int i = 0; i < 1234; ++i)
        appendOne(expected, escapeDeviceLine(QStringLiteral("line %1 %2\r\r\n")
                                                 .arg(i)
                                                 .arg(i == 500 ? "[NG]" : "ok")
                                                 .toLatin1()));
    appendOne(expected, sep);
    QCOMPARE(paneLines(*window), expected);
    QCOMPARE(ui(*window).receivedDataWin->currentRow(), expected.size() - 1);
    QCOMPARE(selectedRows(*ui(*window).receivedDataWin), QList<int>{expected.size() - 1});
    QCOMPARE(cellText(*window, 0, 2), QStringLiteral("失败"));
    QVERIFY(logTexts(*window).contains(QStringLiteral("全部测试完毕，存在失败项，不通过")));
}

namespace {

bool resetPeakMemory() {
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

} // namespace

void StreamingTest::floodsStayBounded_data() {
    QTest::addColumn<QByteArray>("answer"); // the fake adb's script
    QTest::addColumn<QString>("firstLine"); // of the pane
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QString>("notice");
    const QString kept = "b'" + QString(LineSplitter::defaultKeptBytes, QLatin1Char('a')) + "'";
    const QList<QByteArray> line300MB = {"fill 300000000 a", "out [NG]", "fill 100 b"};
    QTest::newRow("one line of 300 MB without LF, [NG] near its end")
        << FakeAdb::rule("shell flood", line300MB) << kept + "…（后续 299999080 字节未显示）"
        << "失败" << QString();
    QTest::newRow("the same line with its ending")
        << FakeAdb::rule("shell flood", line300MB + QList<QByteArray>{R"(out \r\r\n)"})
        << kept + "…（后续 299999083 字节未显示）"
        << "失败" << QString();
    QTest::newRow("fa start printing without end")
        << FakeAdb::rule("shell fa start", {R"(repeat forever agent ready\n)"}) << QString()
        << QString() << "音箱测试程序启动超时";
}

// Whatever adb prints, the run moves on, its memory stays bounded, and a very long line is
// judged whole but shown cut.
void StreamingTest::floodsStayBounded() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, firstLine);
    QFETCH(QString, cell);
    QFETCH(QString, notice);
    Station station;
    station.writeConfig(floodConfig);
    station.script(answer);
    auto window = openAttached(station);
    QVERIFY(window);
    window->runContext().commandTimeoutMs = 1500;
    ui(*window).popupNoticeCB->setChecked(false);

    QVERIFY(resetPeakMemory());
    const qint64 before = statusKb("VmRSS");
    ui(*window).testAllBtn->click();
    finishRun(*window);
    const qint64 grown = statusKb("VmHWM") - before;
    QVERIFY2(grown < 100 * 1024, qPrintable(QStringLiteral("the peak grew by %1 kB").arg(grown)));

    QCOMPARE(paneLines(*window).value(0), firstLine);
    QCOMPARE(cellText(*window, 0, 2), cell);
    if (!notice.isEmpty())
        QVERIFY(logTexts(*window).contains(notice));
    QVERIFY(logTexts(*window).contains(QStringLiteral("全部测试完毕，存在失败项，不通过")));
}

QTEST_MAIN(StreamingTest)
#include "tst_streaming.moc"
