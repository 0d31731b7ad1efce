// Start-up, the two guards of the actions, the information box and the message panes.

#include "station.h"

#include "app/stationlog.h"
#include "base/catchall.h"

#include <QPointer>
#include <QRegularExpression>

// Exercises the station's main window through its public calls and real button clicks, then reads
// the result back from the widgets. Apart from the last test, each one builds its own Station and
// opens a window from it, so no log lines, devices or settings carry over. The station is declared
// before the window and therefore outlives it. Several tests set inTestProgress by hand to stand
// for a running test, or wait for it to drop after a click that starts a real run.
class WindowTest : public QObject {
    Q_OBJECT
private slots:
    void firstNoticeWithoutConfig();
    void deviceCheckRouting_data();
    void deviceCheckRouting();
    void busyCheckLogsThenShowsBox();
    void deviceCheckComesBeforeBusyCheck();
    void boxOpensOverTheWindowAndReturns();
    void noticeLine();
    void receivedDataPruning();
    void logPruning();
    void testActionPrunesBeforeItsRun();
    void clearButton();
    void closingEndsTheEventLoop();
    void failureEndsOnlyItsOperation();
};

// Compares the whole log, not just its last line, so an additional start-up notice would fail this
// too.
void WindowTest::firstNoticeWithoutConfig() {
    Station station;
    auto window = station.openWindow();
    QCOMPARE(logTexts(*window), QStringList{QStringLiteral("初始化结束")});
    QCOMPARE(ui(*window).allDeviceTestItemLW->count(), 0);
    QCOMPARE(ui(*window).deviceTestTable->rowCount(), 0);
    QCOMPARE(window->AdbDeviceCount(), 0);
    QCOMPARE(ui(*window).adbConnectedLabel->text(), QStringLiteral("无设备连接"));
}

// Qt Test pairs this with deviceCheckRouting by the _data suffix and runs that test once per row.
// Each device count comes with popups on and off: the refusal text stays the same and only the
// place where it appears changes.
void WindowTest::deviceCheckRouting_data() {
    QTest::addColumn<int>("devices");
    QTest::addColumn<bool>("popups");
    QTest::addColumn<QString>("refusal"); // empty: the check passes

    QTest::newRow("none, popups on") << 0 << true << QStringLiteral("请先连接设备");
    QTest::newRow("none, popups off") << 0 << false << QStringLiteral("请先连接设备");
    QTest::newRow("one, popups on") << 1 << true << QString();
    QTest::newRow("one, popups off") << 1 << false << QString();
    QTest::newRow("two, popups on") << 2 << true << QStringLiteral("连接的设备超过一台");
    QTest::newRow("two, popups off") << 2 << false << QStringLiteral("连接的设备超过一台");
}

void WindowTest::deviceCheckRouting() {
    QFETCH(int, devices);
    QFETCH(bool, popups);
    QFETCH(QString, refusal);

    Station station;
    auto window = station.openWindow();
    QVERIFY(attachDevices(station, *window, devices));
    ui(*window).popupNoticeCB->setChecked(popups);
    PopupCloser closer(*window);
    // Start-up has already written to the log, so the count is taken after all preparation;
    // mid(logBefore) then holds only what DeviceCheck adds.
    const int logBefore = ui(*window).logInfoEdit->count();

    QCOMPARE(window->DeviceCheck(), refusal.isEmpty());
    const QStringList newNotices = logTexts(*window).mid(logBefore);
    if (refusal.isEmpty()) {
        QVERIFY(newNotices.isEmpty());
        QVERIFY(closer.texts.isEmpty());
    } else if (popups) {
        // In a box and not in the log.
        QCOMPARE(closer.texts, QStringList{refusal});
        QCOMPARE(closer.titles, QStringList{QStringLiteral("提示")});
        QVERIFY(newNotices.isEmpty());
    } else {
        QCOMPARE(newNotices, QStringList{refusal});
        QVERIFY(closer.texts.isEmpty());
    }
}

// Unlike the device check, which uses either the box or the log, this refusal is logged in both
// settings and the checkbox decides only whether a box follows.
void WindowTest::busyCheckLogsThenShowsBox() {
    Station station;
    auto window = station.openWindow();
    PopupCloser closer(*window);
    QVERIFY(window->BusyCheck());

    // Marks a run as active without starting one, so no device or plan is needed.
    window->runContext().inTestProgress = true;
    QVERIFY(!window->BusyCheck());
    QCOMPARE(logTexts(*window).last(), QStringLiteral("正在测试中，请稍后"));
    QCOMPARE(closer.texts, QStringList{QStringLiteral("正在测试中，请稍后")});
    // The box opened when the notice was already in the log.
    QCOMPARE(closer.logCountAtOpen.first(), ui(*window).logInfoEdit->count());

    // With popups off the second refusal adds a log line but no box: the box count stays at 1
    // while the notice count goes to 2.
    ui(*window).popupNoticeCB->setChecked(false);
    QVERIFY(!window->BusyCheck());
    QCOMPARE(closer.texts.size(), 1);
    QCOMPARE(logTexts(*window).count(QStringLiteral("正在测试中，请稍后")), 2);
    window->runContext().inTestProgress = false;
}

// Sets up a state that both guards would refuse, with no device and a run in progress. The last
// log line shows which guard answered; popups are off so that the device refusal lands in the log.
void WindowTest::deviceCheckComesBeforeBusyCheck() {
    Station station;
    auto window = station.openWindow();
    ui(*window).popupNoticeCB->setChecked(false);
    window->runContext().inTestProgress = true;
    ui(*window).testAllBtn->click();
    QCOMPARE(logTexts(*window).last(), QStringLiteral("请先连接设备"));
    window->runContext().inTestProgress = false;
}

// Relies on popups being on from the start. DeviceCheck has to return while its box is still open.
void WindowTest::boxOpensOverTheWindowAndReturns() {
    Station station;
    auto window = station.openWindow();
    // A box that waited in an event loop of its own would serve this there, and be closed.
    bool returned = false;
    // Queued before the call, so it can fire during DeviceCheck only if that runs an event loop.
    // It would then close the box, making the checks below fail instead of leaving the test stuck.
    QTimer::singleShot(0, window.get(), [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            if (!returned)
                box->done(QMessageBox::Ok);
    });
    QVERIFY(!window->DeviceCheck());
    // The timer is still pending and fires in the wait further down; this flag makes it do nothing
    // there.
    returned = true;

    // QPointer turns null when the box is deleted, which lets the wait below observe the deletion
    // without touching a dangling pointer.
    QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    QVERIFY(box);
    QCOMPARE(box->text(), QStringLiteral("请先连接设备"));
    QCOMPARE(box->parentWidget(), window.get());
    QCOMPARE(box->windowModality(), Qt::WindowModal);
    box->done(QMessageBox::Ok);
    QTRY_VERIFY(!box); // gone once closed
    QVERIFY(!QApplication::activeModalWidget());
}

void WindowTest::noticeLine() {
    Station station;
    auto window = station.openWindow();
    window->UpdateLog(QStringLiteral("全部测试完毕，存在失败项，不通过"), Notice::Failure);
    window->UpdateLog(QString());

    QListWidget* log = ui(*window).logInfoEdit;
    // Checks only the shape of the time, two digits in each place, and captures what follows the
    // bar.
    const QRegularExpression stamped(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\|(.*)$"));
    QVERIFY(stamped.match(log->item(1)->text()).hasMatch());
    QCOMPARE(stamped.match(log->item(1)->text()).captured(1),
             QStringLiteral("全部测试完毕，存在失败项，不通过"));
    QCOMPARE(log->item(1)->background().color(), QColor(244, 115, 120));
    // An empty notice is the time stamp and the bar alone, on white.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\|$"))
                .match(log->item(2)->text())
                .hasMatch());
    QCOMPARE(log->item(2)->background().color(), QColor(255, 255, 255));
    QCOMPARE(log->item(0)->background().color(), QColor(255, 255, 255));
    QVERIFY(!(log->item(2)->flags() & Qt::ItemIsEditable));
    // The newest line becomes both current and selected.
    QCOMPARE(log->currentRow(), 2);
    QVERIFY(log->item(2)->isSelected());
}

// The limit is tested before a line is added: with 200 lines present the next makes 201, and the
// one after that finds more than 200, clears the pane and is left alone in it.
void WindowTest::receivedDataPruning() {
    Station station;
    auto window = station.openWindow();
    QListWidget* pane = ui(*window).receivedDataWin;
    for (int i = 0; i < 200; ++i)
        window->UpdateReceivedData(QStringLiteral("line %1").arg(i));
    QCOMPARE(pane->count(), 200);
    window->UpdateReceivedData(QStringLiteral("line 200"));
    QCOMPARE(pane->count(), 201); // 200 are left alone
    window->UpdateReceivedData(QStringLiteral("after"));
    QCOMPARE(pane->count(), 1);
    QCOMPARE(pane->item(0)->text(), QStringLiteral("after"));
    QVERIFY(pane->item(0)->flags() & Qt::ItemIsEditable);
    QCOMPARE(pane->currentRow(), 0);
    // A style of zero is Qt::NoBrush: device lines get no background of their own, while notices
    // have an explicit colour.
    QVERIFY(!pane->item(0)->background().style());
}

void WindowTest::logPruning() {
    Station station;
    auto window = station.openWindow();
    QListWidget* log = ui(*window).logInfoEdit;
    // The start-up notice counts as the first line, so this adds 99.
    while (log->count() < 100)
        window->UpdateLog(QStringLiteral("n"));
    window->UpdateLog(QStringLiteral("101st"));
    QCOMPARE(log->count(), 101);
    // A device line prunes the log too, and adds nothing to it.
    window->UpdateReceivedData(QStringLiteral("b'x'"));
    QCOMPARE(log->count(), 0);
    while (log->count() < 101)
        window->UpdateLog(QStringLiteral("n"));
    window->UpdateLog(QStringLiteral("fresh"));
    QCOMPARE(logTexts(*window), QStringList{QStringLiteral("fresh")});
}

void WindowTest::testActionPrunesBeforeItsRun() {
    Station station;
    auto window = station.openWindow();
    // Without exactly one device the click would be refused by the device check and no run would
    // start.
    QVERIFY(attachDevices(station, *window, 1));
    ui(*window).popupNoticeCB->setChecked(false);
    for (int i = 0; i < 200; ++i)
        window->UpdateReceivedData(QStringLiteral("old"));
    // The click returns before the run's first notice is served: what the pane holds then is
    // what the launch left.
    ui(*window).testAllBtn->click(); // an empty plan: the run ends at once
    QCOMPARE(ui(*window).receivedDataWin->count(), 200);
    // The second click needs the first run finished, or the busy check would turn it away.
    QTRY_VERIFY(!window->runContext().inTestProgress);
    window->UpdateReceivedData(QStringLiteral("201st"));
    ui(*window).testAllBtn->click();
    // Zero and not one, because the launch clears the pane without adding a line itself.
    QCOMPARE(ui(*window).receivedDataWin->count(), 0);
    QTRY_VERIFY(!window->runContext().inTestProgress);
}

void WindowTest::clearButton() {
    Station station;
    auto window = station.openWindow();
    window->UpdateReceivedData(QStringLiteral("b'a'"));
    ui(*window).clearDataWinBtn->click();
    QCOMPARE(ui(*window).receivedDataWin->count(), 0);
    QCOMPARE(logTexts(*window).last(), QStringLiteral("清空数据显示"));
}

void WindowTest::closingEndsTheEventLoop() {
    Station station;
    auto window = station.openWindow();
    // Queued before exec(), so the close happens inside the running loop; exec() returns only if
    // closing the window ends it.
    QTimer::singleShot(0, window.get(), [&] { window->close(); });
    QCOMPARE(qApp->exec(), 0);
}

void WindowTest::failureEndsOnlyItsOperation() {
    bool reachedEnd = false;
    // Captures what is written to descriptor 2, standard error. A failing QVERIFY inside these
    // lambdas returns only from the lambda, so the checks after it still run.
    const QString diagnostic = printedOn(2, [&] {
        QVERIFY(!catchAll(lcStation(), "MoveItemDown", [&] {
            throw Failure(QStringLiteral("row 7 is not in the plan"));
            reachedEnd = true;
        }));
    });
    QVERIFY(!reachedEnd);
    QVERIFY(diagnostic.startsWith(
        QStringLiteral("orvane: MoveItemDown failed: row 7 is not in the plan\n")));
    QVERIFY(diagnostic.contains(QStringLiteral("#0 ")));
    // A failure from outside the station's code is caught too.
    QVERIFY(!catchAll(lcStation(), "UpdateLog", [] { throw std::bad_alloc(); }));
    // The counterpart: a body that finishes normally yields true.
    QVERIFY(catchAll(lcStation(), "UpdateLog", [] {}));
}

// Supplies main() and the application object that the widgets and qApp need. The moc include has
// to follow because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(WindowTest)
#include "tst_window.moc"
