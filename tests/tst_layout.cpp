// The fixed window: every widget where the operator expects it, with its text, font and the
// properties that decide what can be done with it.

#include "station.h"

#include <QCheckBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTableWidget>

// Compares the real station window with a fixed description of its layout. A table of expected
// values drives one check per widget, with the row's tag serving as the object name to look up.
// The remaining tests look at what a single row cannot express: sibling order, window and table
// properties, and how the lists react to a double click. Each test, and each row of the table,
// opens its own window from its own Station, so nothing carries over between them.
class LayoutTest : public QObject {
    Q_OBJECT
private slots:
    void widgets_data();
    void widgets();
    void creationOrder();
    void windowAndTable();
    void editingAndDragging();
};

// Tags must equal the widgets' object names, since widgets() searches by them. A widget added to
// the window is not covered until it has a row here, and creationOrder() keeps its own lists of
// names.
void LayoutTest::widgets_data() {
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry"); // relative to the parent
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("fontSize"); // 0: the application's default font
    QTest::addColumn<bool>("bold");

    // The defaults describe a plain widget: no text, the application's font, not bold. A text
    // given for a frame, list or table would go unchecked, because widgets() compares text for
    // buttons and labels alone.
    auto row = [](const char* name, const char* cls, const char* parent, QRect g,
                  const char* text = "", int fontSize = 0, bool bold = false) {
        // Class and object names are ASCII, so Latin-1 is enough for them; the captions are
        // Chinese and need UTF-8.
        QTest::newRow(name) << QString::fromLatin1(cls) << QString::fromLatin1(parent) << g
                            << QString::fromUtf8(text) << fontSize << bold;
    };
    row("frame", "QFrame", "centralwidget", {6, 60, 322, 364});
    row("label_6", "QLabel", "frame", {10, 8, 48, 12}, "数据接收");
    row("receivedDataWin", "QListWidget", "frame", {6, 26, 310, 330});
    row("clearDataWinBtn", "QPushButton", "frame", {256, 2, 61, 24}, "清空显示");
    row("frame_3", "QFrame", "centralwidget", {7, 428, 320, 157});
    row("label_2", "QLabel", "frame_3", {5, -1, 48, 23}, "提示信息");
    row("logInfoEdit", "QListWidget", "frame_3", {5, 20, 308, 130});
    row("frame_5", "QFrame", "centralwidget", {330, 6, 562, 579});
    row("deviceTestTable", "QTableWidget", "frame_5", {5, 56, 550, 516});
    // The three narrow buttons touch without overlapping: 448 + 36 = 484 and 484 + 36 = 520.
    // Moving or widening one means changing its neighbours' rows too.
    row("removeItemBtn", "QPushButton", "frame_5", {520, 4, 36, 51}, "删除", 10);
    row("moveItemDownBtn", "QPushButton", "frame_5", {484, 4, 36, 51}, "下移", 10);
    row("moveItemUpBtn", "QPushButton", "frame_5", {448, 4, 36, 51}, "上移", 10);
    row("testSelectedBtn", "QPushButton", "frame_5", {85, 3, 80, 52}, "测试选中", 10);
    row("testAllBtn", "QPushButton", "frame_5", {4, 3, 80, 52}, "测试所有", 10);
    row("resetDeviceBtn", "QPushButton", "frame_5", {357, 3, 90, 52}, "恢复出厂设置", 10);
    row("manualTestBtn", "QPushButton", "frame_5", {180, 3, 80, 52}, "手动测试", 10);
    row("popupNoticeCB", "QCheckBox", "frame_5", {262, 10, 71, 16}, "弹窗提示");
    row("autoResetMachineCB", "QCheckBox", "frame_5", {262, 30, 95, 16}, "自动恢复出厂");
    row("frame_2", "QFrame", "centralwidget", {7, 6, 321, 51});
    row("adbConnectedLabel", "QLabel", "frame_2", {7, 7, 306, 39}, "无设备连接", 20, true);
    row("frame_4", "QFrame", "centralwidget", {895, 6, 144, 578});
    row("allDeviceTestItemLW", "QListWidget", "frame_4", {5, 56, 133, 515});
    row("addSelectedItemBtn", "QPushButton", "frame_4", {4, 4, 134, 51}, "添加选中的测试项", 10);
}

void LayoutTest::widgets() {
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(int, fontSize);
    QFETCH(bool, bold);

    Station station;
    auto window = station.openWindow();
    // The search goes through all descendants, so the name alone does not prove where the widget
    // sits; the parent is compared separately below.
    auto* widget = window->findChild<QWidget*>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(widget);
    // The meta-object gives the exact class, where a cast would also accept a subclass.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->parentWidget()->objectName(), parentName);
    QCOMPARE(widget->geometry(), geometry);

    // A QCheckBox is a QAbstractButton too, so this branch covers the check boxes as well as the
    // push buttons.
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        QCOMPARE(button->text(), text);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        QCOMPARE(label->text(), text);

    // With size 0 the whole font must equal the application's, so the row's bold flag is not
    // looked at. Any other size also demands the one family that all sized widgets share.
    if (fontSize == 0) {
        QCOMPARE(widget->font(), QApplication::font());
    } else {
        QCOMPARE(widget->font().family(), QStringLiteral("宋体"));
        QCOMPARE(widget->font().pointSize(), fontSize);
        QCOMPARE(widget->font().bold(), bold);
        // Weights are on Qt 5's scale, where 50 is normal and 75 is bold.
        QCOMPARE(widget->font().weight(), bold ? 75 : 50);
    }
    // QLabel, QListWidget and QTableWidget derive from QFrame, so the cast succeeds for them too;
    // the class name limits the box border check to the plain frames.
    if (auto* frame = qobject_cast<QFrame*>(widget);
        frame && className == QLatin1String("QFrame")) {
        QCOMPARE(frame->frameShape(), QFrame::Box);
        QCOMPARE(frame->frameShadow(), QFrame::Sunken);
        QCOMPARE(frame->lineWidth(), 2);
    }
}

void LayoutTest::creationOrder() {
    // Creation order is stacking order: the frames and each frame's children in this order.
    Station station;
    auto window = station.openWindow();
    // children() lists a parent's objects in the order they were added, and may include layouts or
    // other helpers, so only widgets are kept. Raising or lowering a widget also changes its place
    // in this list.
    auto names = [](QWidget* parent) {
        QStringList list;
        for (QObject* child : parent->children())
            if (child->isWidgetType())
                list.append(child->objectName());
        return list;
    };
    QCOMPARE(names(ui(*window).centralwidget),
             (QStringList{"frame", "frame_3", "frame_5", "frame_2", "frame_4"}));
    QCOMPARE(names(ui(*window).find<QFrame>("frame")),
             (QStringList{"label_6", "receivedDataWin", "clearDataWinBtn"}));
    QCOMPARE(names(ui(*window).find<QFrame>("frame_5")),
             (QStringList{"deviceTestTable", "removeItemBtn", "moveItemDownBtn", "moveItemUpBtn",
                          "testSelectedBtn", "testAllBtn", "resetDeviceBtn", "manualTestBtn",
                          "popupNoticeCB", "autoResetMachineCB"}));
    // The central widget starts at the window's origin and has its full size, so the outer frames'
    // coordinates are also window coordinates.
    QCOMPARE(ui(*window).centralwidget->geometry(), QRect(0, 0, 1043, 588));
}

void LayoutTest::windowAndTable() {
    Station station; // no config.ini
    auto window = station.openWindow();
    QCOMPARE(window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Orvane-V0.2.2"));
    // Equal size, minimum and maximum are what keep the operator from resizing the window.
    QCOMPARE(window->size(), QSize(1043, 588));
    QCOMPARE(window->minimumSize(), QSize(1043, 588));
    QCOMPARE(window->maximumSize(), QSize(1043, 588));
    // menuWidget() only reports; menuBar() would create an empty bar when there is none.
    QVERIFY(!window->menuWidget());

    // Without a configuration file these are the defaults: notices on, automatic reset off.
    QVERIFY(ui(*window).popupNoticeCB->isChecked());
    QVERIFY(!ui(*window).autoResetMachineCB->isChecked());

    QTableWidget* table = ui(*window).deviceTestTable;
    QCOMPARE(table->columnCount(), 3);
    QCOMPARE(table->rowCount(), 0);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("测试项"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("测试类别"));
    QCOMPARE(table->horizontalHeaderItem(2)->text(), QStringLiteral("测试结果"));
    QCOMPARE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(table->dragDropMode(), QAbstractItemView::NoDragDrop);
    QVERIFY(!table->dragEnabled());
    QVERIFY(!table->dragDropOverwriteMode());
    QCOMPARE(table->defaultDropAction(), Qt::MoveAction);
    QVERIFY(!table->autoFillBackground());
    QCOMPARE(table->sizeAdjustPolicy(), QAbstractScrollArea::AdjustIgnored);
    QCOMPARE(table->horizontalHeader()->defaultSectionSize(), 80);
    QVERIFY(table->horizontalHeader()->stretchLastSection());
    // Only the first two widths are fixed; the last column stretches over whatever remains, so its
    // width is not compared.
    QCOMPARE(table->columnWidth(0), 200);
    QCOMPARE(table->columnWidth(1), 120);
    // isHidden() tells whether the header itself was hidden, whatever the visibility of the window
    // around it.
    QVERIFY(!table->verticalHeader()->isHidden());
    QCOMPARE(table->verticalHeader()->defaultSectionSize(), 20);
    QCOMPARE(table->verticalHeader()->minimumSectionSize(), 20);

    QCOMPARE(ui(*window).receivedDataWin->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(ui(*window).receivedDataWin->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(ui(*window).logInfoEdit->focusPolicy(), Qt::NoFocus);
    QCOMPARE(ui(*window).logInfoEdit->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(ui(*window).allDeviceTestItemLW->selectionMode(),
             QAbstractItemView::ExtendedSelection);
    QVERIFY(ui(*window).allDeviceTestItemLW->isSelectionRectVisible());
    QCOMPARE(ui(*window).clearDataWinBtn->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(ui(*window).clearDataWinBtn->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
}

void LayoutTest::editingAndDragging() {
    Station station;
    station.writeConfig(catalogueOf({"a, 自动测试, echo, x"}) + planOf({"a"}));
    auto window = station.openWindow();
    // The row must exist first: without it the cell's rectangle would be empty, and the missing
    // editor below would prove nothing.
    QCOMPARE(ui(*window).deviceTestTable->rowCount(), 1);

    // A plan cell opens no editor on a double click; a received line does.
    QTableWidget* table = ui(*window).deviceTestTable;
    const QRect cell = table->visualRect(table->model()->index(0, 0));
    // Item rectangles are in viewport coordinates, so the clicks go to the viewport and not to the
    // table.
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, cell.center());
    // Qt's default editor for text is a QLineEdit created under the viewport, and the recursive
    // search finds it there.
    QVERIFY(!table->findChild<QLineEdit*>());

    window->UpdateReceivedData(QStringLiteral("b'line'"));
    QListWidget* pane = ui(*window).receivedDataWin;
    // Relies on the line being in the list as soon as UpdateReceivedData returns; no event loop
    // runs in between.
    const QRect line = pane->visualItemRect(pane->item(0));
    QTest::mouseClick(pane->viewport(), Qt::LeftButton, {}, line.center());
    QTest::mouseDClick(pane->viewport(), Qt::LeftButton, {}, line.center());
    QVERIFY(pane->findChild<QLineEdit*>());
}

QTEST_MAIN(LayoutTest)
#include "tst_layout.moc"
