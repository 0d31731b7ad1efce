// The test catalogue and plan in config.ini: loading, saving, and the operator's plan edits,
// against real files written as a person writes them.

#include "station.h"

#include "plan/configfile.h"
#include "plan/initext.h"

#include <QElapsedTimer>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QTextCodec>

#if defined(Q_OS_LINUX)
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// A catalogue as a station engineer writes it: Chinese names and modes, blanks after commas,
// a command that holds a quoted comma.
const QByteArray catalogue = catalogueOf({
    "麦克风测试, 自动测试, \"mic_test --rate 16000,mono\", 录音比对",
    "喇叭测试, 自动测试, spk_test, 人工",
    "数码管测试, 手动测试, led_test, 目测",
    "按键测试, 手动测试, key_test, 按键",
    "WIFI测试,自动测试,wifi_test,信号",
});

// Row order is kept, so comparing the result with an expected list checks the entries, their
// number and their order at once.
QStringList listNames(const MainWindow& window) {
    QStringList names;
    for (int i = 0; i < ui(window).allDeviceTestItemLW->count(); ++i)
        names.append(ui(window).allDeviceTestItemLW->item(i)->text());
    return names;
}

// Each plan row as "name/mode"; the plan's records must agree with the rows.
QStringList planRows(const MainWindow& window) {
    // A mismatch comes back as a one-entry list rather than a failed check: QCOMPARE returns from
    // the function it stands in without a value, so it cannot be used in a helper that returns
    // something. The caller's comparison with the expected rows then fails and prints the reason.
    QStringList rows;
    for (int row = 0; row < ui(window).deviceTestTable->rowCount(); ++row)
        rows.append(cellText(window, row, 0) + QLatin1Char('/') + cellText(window, row, 1));
    QStringList records;
    for (const TestItem& item : window.Plan())
        records.append(item.name() + QLatin1Char('/') + item.mode());
    return rows == records ? rows : QStringList{QStringLiteral("rows and records disagree")};
}

// A store that has never seen these bytes: what it reads from them, every key with its value.
QMap<QString, QVariant> freshParse(const QByteArray& bytes) {
    // One scratch folder serves the calls of the whole process and goes with it at exit. The
    // counter gives each call a path of its own (parse-1.ini, parse-2.ini), because QSettings
    // objects on the same path share one cache and a reused name could answer with earlier bytes.
    static QTemporaryDir scratch;
    static int files = 0;
    const QString path = scratch.path() + QStringLiteral("/parse-%1.ini").arg(++files);
    QFile file(path);
    // A file that cannot be opened gives an empty map, the same answer as for a file without keys.
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(bytes);
    // Closing writes out what QFile still buffers. Without it the store below could read a file
    // that is cut short.
    file.close();
    QSettings store(path, QSettings::IniFormat);
    // The codec has to be set before a key is read. QSettings with no codec takes the bytes of an
    // INI file as Latin-1, and the Chinese names would come out garbled.
    store.setIniCodec("UTF-8");
    QMap<QString, QVariant> values;
    for (const QString& key : store.allKeys())
        values.insert(key, store.value(key));
    return values;
}

// The file as it stands on disk, parsed afresh (a second store on the same path in this process
// would answer from the first one's cache).
QMap<QString, QVariant> fileValues(const Station& station) {
    return freshParse(station.config());
}

// Follows the count in the file: with ItemNumber=2 it returns Item0 and Item1 and says nothing of
// an Item2 that may still be there; planKeys is the check for that. A missing or non-numeric count
// reads as 0 and gives an empty list, while a missing name within the count gives an empty string.
QStringList savedPlan(const Station& station) {
    const auto values = fileValues(station);
    QStringList names;
    const int count = values.value(QStringLiteral("CurrentTestItem/ItemNumber")).toInt();
    for (int i = 0; i < count; ++i)
        names.append(values.value(QStringLiteral("CurrentTestItem/Item%1").arg(i)).toString());
    return names;
}

// The keys come out of a QMap and so are sorted as text, not as numbers: Item0, Item1, then
// ItemNumber, since digits sort before letters. Expected lists must be written in that order; an
// Item10 would stand between Item1 and Item2.
QStringList planKeys(const Station& station) {
    QStringList keys;
    for (const QString& key : fileValues(station).keys())
        if (key.startsWith(QLatin1String("CurrentTestItem/")))
            keys.append(key);
    return keys;
}

// The rows are selected one at a time in the order given, which need not be the list's order.
// addInSelectionOrder depends on this: {3, 0, 1} must reach the window as three selections in that
// order. The current item is left alone.
void selectCatalogueRows(MainWindow& window, const QList<int>& rows) {
    ui(window).allDeviceTestItemLW->clearSelection();
    for (int row : rows)
        ui(window).allDeviceTestItemLW->selectionModel()->select(
            ui(window).allDeviceTestItemLW->model()->index(row, 0), QItemSelectionModel::Select);
}

// The Rows flag widens each index to its whole row, which selectedRows() needs, as it reports only
// rows selected across their full width. The current cell does not change here; tests of the move
// buttons set it separately, because those buttons go by the current row and not by the selection.
void selectPlanRows(MainWindow& window, const QList<int>& rows) {
    ui(window).deviceTestTable->clearSelection();
    for (int row : rows)
        ui(window).deviceTestTable->selectionModel()->select(
            ui(window).deviceTestTable->model()->index(row, 0),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// What the store's own INI writer puts after "k=" for this text.
QByteArray storesOwnEscaping(const QString& text) {
    // Lets QSettings write one key and cuts its value out of the file. For the text a;b with LF
    // line ends the file is [G], a line end, k="a;b" and a line end, 12 bytes. The head takes 6
    // and the last line end 1, so the 5 bytes "a;b" come back, quotes included.
    static QTemporaryDir scratch;
    static int files = 0;
    const QString path = scratch.path() + QStringLiteral("/write-%1.ini").arg(++files);
    {
        // The inner block ends the store's life before the file is read: QSettings writes its
        // pending changes at the latest in its destructor.
        QSettings store(path, QSettings::IniFormat);
        store.setIniCodec("UTF-8");
        store.setValue(QStringLiteral("G/k"), text);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "(not written)";
    const QByteArray written = file.readAll();
    // The cut below is right only for exactly this layout. A file that looks different is returned
    // whole behind a marker, so that the failing comparison shows what was written.
    const QByteArray head = "[G]" + Platform::textLineEnd() + "k=";
    if (!written.startsWith(head) || !written.endsWith(Platform::textLineEnd()))
        return "(unexpected layout) " + written;
    return written.mid(head.size(), written.size() - head.size() - Platform::textLineEnd().size());
}

// Takes UTF-8 source text to the bytes of another encoding. For the UTF-16 codecs the result
// begins with a two-byte order mark, which rows that want none strip with mid(2). The codec name
// must be one Qt knows, since codecForName returns null for others.
QByteArray encoded(const char* codec, const QByteArray& utf8) {
    return QTextCodec::codecForName(codec)->fromUnicode(QString::fromUtf8(utf8));
}

// A file whose UTF-16 form holds no byte that is wrong in UTF-8: only its NUL bytes tell.
const QByteArray asciiFile =
    catalogueOf({"wifi, auto, wifi_test, ng", "bt, auto, bt_test, ng"}) + planOf({"wifi", "bt"});

// The same sentence is the notice at load and the refusal of a later edit, which is why the rows
// of filesNeverWritten_data give it twice.
const QString notUtf8 = QStringLiteral("配置文件不是UTF-8编码，测试计划不能修改");

// Needs at least one row in the log: with an empty log the index would be -1 and item() would
// return null.
QColor lastLogColour(const MainWindow& window) {
    return ui(window).logInfoEdit->item(ui(window).logInfoEdit->count() - 1)->background().color();
}

#if defined(Q_OS_LINUX)
// A file system of its own for one test: 64 KB of memory mounted on a temporary folder (root
// only), filled on request to its last 4 KB page; unmounted when it goes.
class SmallFileSystem {
public:
    // A failure to mount is not an error of the test. The object stays usable, mounted() answers
    // false, and `why` holds the reason for the caller to skip with.
    SmallFileSystem() {
        if (::geteuid() != 0) {
            why = QStringLiteral("mounting needs root");
            return;
        }
        // 64 KB is 16 pages of 4 KB: room for the configuration file of a few KB, yet quickly
        // filled.
        if (::mount("orvane-test", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0,
                    "size=64k") != 0) {
            why = QStringLiteral("tmpfs not mounted: %1")
                      .arg(QString::fromLocal8Bit(strerror(errno)));
            return;
        }
        m_mounted = true;
    }
    // The body runs before the members are destroyed, so the mount is gone when m_dir removes its
    // folder. MNT_DETACH takes the mount off the tree even if something in it is still open.
    ~SmallFileSystem() {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString path() const { return m_dir.path(); }

    // Fills the file system with one file, then gives back one page of it.
    bool fillButOnePage() {
        // Plain system calls are used so that each write is seen at once as whole, short or
        // failed; a buffered file class could report the lack of room later.
        const QByteArray filler = QFile::encodeName(fillerPath());
        const int fd = ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        const QByteArray page(4096, 'x');
        off_t size = 0;
        // Stops at the first page that does not go in whole. `size` counts complete pages alone,
        // so a short last write is not in it.
        while (::write(fd, page.constData(), size_t(page.size())) == page.size())
            size += page.size();
        // Cutting to one page less than was counted frees that page and also drops the tail of a
        // short write. If 14 pages went in, size is 57344 and the file is cut to 53248. When not
        // even one page fitted there is nothing to give back, and the result is false.
        const bool cut = size >= page.size() && ::ftruncate(fd, size - page.size()) == 0;
        ::close(fd);
        return cut;
    }
    // Harmless when no filler was made, as in the file-size case of fullDiskLeavesTheFileAsItWas:
    // removing a missing file just fails, and the result is not used.
    void emptyFiller() { QFile::remove(fillerPath()); }

    // Empty while the mount stands; otherwise the text a skipped test shows.
    QString why;

private:
    QString fillerPath() const { return m_dir.path() + QStringLiteral("/filler"); }
    // Owns the mount point. Before the mount it is an ordinary temporary folder, and it is that
    // again after the unmount in the destructor.
    QTemporaryDir m_dir;
    // Set only after mount() succeeded, so the destructor never tries to unmount a folder that was
    // not mounted.
    bool m_mounted = false;
};

// While it lives, no file this process writes may grow past `bytes`: a write that would is cut
// short or fails (EFBIG) instead of the process being ended.
class FileSizeLimit {
public:
    // Keeps the old limit and the old signal handler so that the destructor can put both back. The
    // limit holds for the process as a whole, test output to a file included, so the object should
    // live no longer than the save it is meant to disturb.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // Comes before the limit is lowered: the default action of SIGXFSZ ends the process, and
        // there must be no moment with the low limit and that action together.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Starting from the old values leaves the hard limit as it was. Only the soft limit goes
        // down, and a process may raise that again up to the hard one without special rights.
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the steps in reverse: first the old limit, then the old handler, so a write in
    // between cannot end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
};
#endif

} // namespace

// Qt Test runs the private slots as tests, in the order declared; a slot named like another with
// _data added supplies that one's rows. The window tests follow one path: write a config.ini, open
// a window on it, act through its widgets, then compare the rows, the log and the file's bytes or
// freshly parsed values. Each such test makes its own Station. The slots from utf8Text on call the
// IniText functions directly on bytes instead.
class PlanTest : public QObject {
    Q_OBJECT
private slots:
    void loading_data();
    void loading();
    void loadedRecordsKeepEveryText();
    void shrinkingPlanLeavesNoStaleKeys();
    void removingEveryRow();
    void saveKeepsOtherGroups();
    void missingFileIsCreatedWithThePlanAlone();
    void failedSaveIsReported();
    void fullDiskLeavesTheFileAsItWas_data();
    void fullDiskLeavesTheFileAsItWas();
    void fileWithByteOrderMark();
    void addInSelectionOrder();
    void addTakesTheFilesEntry();
    void unreadableEntryEndsTheAdd();
    void removeRowsOneAndThree();
    void removeFirstAndOnlyRow();
    void movesAtTheEndsSaveNothing();
    void moveTakesTextsNotColours();
    void editsRefusedDuringRun();
    void swapOutOfRange();

    // Encodings, awkward names, the rest of the file, the lock.
    void filesNeverWritten_data();
    void filesNeverWritten();
    void timeLimitsNotUnderstood();
    void fileReplacedAfterLoading();
    void awkwardNamesRoundTrip();
    void saveLeavesTheRestByteForByte_data();
    void saveLeavesTheRestByteForByte();
    void saveWaitsForTheLockWithinItsBound_data();
    void saveWaitsForTheLockWithinItsBound();

    // config.ini as bytes.
    void utf8Text_data();
    void utf8Text();
    void escapedValue_data();
    void escapedValue();
    void supplementaryCharactersWrittenWhole();
    void lineEnd_data();
    void lineEnd();
    void replaceGroup_data();
    void replaceGroup();
};

// Each row gives a file and what the window must make of it. The rows draw one line between the
// two counts: a catalogue count that contradicts the entries is told to the operator, while a plan
// count or plan name that leads nowhere is passed over in silence.
void PlanTest::loading_data() {
    QTest::addColumn<QByteArray>("file"); // empty: no config.ini at all
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("notice"); // in light red before "初始化结束", if any

    // The count is taken as text because the notice quotes it as the file has it, even when it is
    // no number: differ("five", 0) yields TestItemNumber=five and 0 entries.
    const auto differ = [](const char* count, int entries) {
        return QStringLiteral("配置文件中测试项数量（TestItemNumber=%1）与测试项（%2项）不一致，"
                              "测试计划不能修改")
            .arg(QLatin1String(count))
            .arg(entries);
    };
    const QStringList all = {"麦克风测试", "喇叭测试", "数码管测试", "按键测试", "WIFI测试"};
    QTest::newRow("no file") << QByteArray() << QStringList() << QStringList() << QString();
    QTest::newRow("catalogue and plan")
        << catalogue + planOf({"按键测试", "麦克风测试", "WIFI测试"}) << all
        << QStringList{"按键测试/手动测试", "麦克风测试/自动测试", "WIFI测试/自动测试"}
        << QString();
    QTest::newRow("plan names a test twice")
        << catalogue + planOf({"喇叭测试", "喇叭测试"}) << all
        << QStringList{"喇叭测试/自动测试", "喇叭测试/自动测试"} << QString();
    // The unknown name is left out and the rest of the plan still loads. No notice is expected.
    QTest::newRow("name that matches nothing")
        << catalogue + planOf({"蓝牙测试", "喇叭测试"}) << all << QStringList{"喇叭测试/自动测试"}
        << QString();
    // Item1 and Item2 are missing. The plan is simply shorter, without the notice that a catalogue
    // count too large would bring.
    QTest::newRow("plan count larger than its names")
        << catalogue + QByteArray("[CurrentTestItem]\nItemNumber=3\nItem0=喇叭测试\n") << all
        << QStringList{"喇叭测试/自动测试"} << QString();
    // One plan name brings in each catalogue entry that bears it, so a single "a" becomes two
    // rows, in catalogue order.
    QTest::newRow("two entries share a name")
        << catalogueOf({"a, 自动测试, x, y", "a, 手动测试, z, y"}) + planOf({"a"})
        << QStringList{"a", "a"} << QStringList{"a/自动测试", "a/手动测试"} << QString();
    // An absent, empty, zero or negative catalogue count means no tests at all, although Item0 is
    // there; the plan then finds nothing to match. None of these four gives a notice, unlike the
    // word "five" further down.
    QTest::newRow("catalogue count absent")
        << QByteArray("[AllTestItem]\nItem0=a, 自动测试, x, y\n") + planOf({"a"}) << QStringList()
        << QStringList() << QString();
    QTest::newRow("catalogue count empty")
        << QByteArray("[AllTestItem]\nTestItemNumber=\nItem0=a, 自动测试, x, y\n") + planOf({"a"})
        << QStringList() << QStringList() << QString();
    QTest::newRow("catalogue count zero")
        << QByteArray("[AllTestItem]\nTestItemNumber=0\nItem0=a, 自动测试, x, y\n") + planOf({"a"})
        << QStringList() << QStringList() << QString();
    QTest::newRow("catalogue count negative")
        << QByteArray("[AllTestItem]\nTestItemNumber=-2\nItem0=a, 自动测试, x, y\n") + planOf({"a"})
        << QStringList() << QStringList() << QString();
    QTest::newRow("catalogue count not a number")
        << QByteArray("[AllTestItem]\nTestItemNumber=five\nItem0=a, 自动测试, x, y\n") +
               planOf({"a"})
        << QStringList() << QStringList() << differ("five", 0);
    // "2x" is not taken as 2: a count with anything after its digits counts as no plan, so the
    // valid Item0 is not shown either.
    QTest::newRow("plan count not a number")
        << catalogue + QByteArray("[CurrentTestItem]\nItemNumber=2x\nItem0=喇叭测试\n") << all
        << QStringList() << QString();
    QTest::newRow("plan count absent")
        << catalogue + QByteArray("[CurrentTestItem]\nItem0=喇叭测试\n") << all << QStringList()
        << QString();
    QTest::newRow("catalogue count larger than its entries")
        << QByteArray("[AllTestItem]\nTestItemNumber=4\nItem0=a, 自动测试, x, y\n"
                      "Item1=b, 自动测试, x, y\n") +
               planOf({"a"})
        << QStringList{"a", "b"} << QStringList{"a/自动测试"} << differ("4", 2);
    // The one entry must still be found and the plan built from it. A loader that simply ran up to
    // the count would go through two billion keys before the window came up.
    QTest::newRow("catalogue count far larger than its entries")
        << QByteArray("[AllTestItem]\nTestItemNumber=2000000000\nItem0=a, 自动测试, x, y\n") +
               planOf({"a"})
        << QStringList{"a"} << QStringList{"a/自动测试"} << differ("2000000000", 1);
    // The gap does not end the reading: "c" after it is still listed. The empty entry is not
    // counted, hence 3 against 2 in the notice.
    QTest::newRow("empty entry") << catalogueOf({"a, 自动测试, x, y", "", "c, 自动测试, x, y"}) +
                                        planOf({"a"})
                                 << QStringList{"a", "c"} << QStringList{"a/自动测试"}
                                 << differ("3", 2);
    // A count below the number of entries is taken at its word and brings no notice. Entry "b"
    // stays out of the list, so the plan's "b" matches nothing and is dropped as well.
    QTest::newRow("entries past the count are not read")
        << QByteArray("[AllTestItem]\nTestItemNumber=1\nItem0=a, 自动测试, x, y\n"
                      "Item1=b, 自动测试, x, y\n") +
               planOf({"a", "b"})
        << QStringList{"a"} << QStringList{"a/自动测试"} << QString();
    // Short entries are accepted. A text that is missing reads as empty, which is why the first
    // row is "only/" with no mode after the slash.
    QTest::newRow("entries of one, two and three texts")
        << catalogueOf({"only", "two, 自动测试", "three, 自动测试, x"}) +
               planOf({"only", "two", "three"})
        << QStringList{"only", "two", "three"}
        << QStringList{"only/", "two/自动测试", "three/自动测试"} << QString();
}

// With an empty `file` no config.ini is written, and the window must come up on a folder without
// one.
void PlanTest::loading() {
    QFETCH(QByteArray, file);
    QFETCH(QStringList, list);
    QFETCH(QStringList, rows);
    QFETCH(QString, notice);
    Station station;
    if (!file.isEmpty())
        station.writeConfig(file);
    auto window = station.openWindow();
    QCOMPARE(listNames(*window), list);
    QCOMPARE(planRows(*window), rows);
    QCOMPARE(window->Catalogue().size(), list.size());
    // Whatever loading met, the window came up; only a catalogue it did not understand is told.
    QStringList notices{QStringLiteral("初始化结束")};
    if (!notice.isEmpty())
        notices.prepend(notice);
    QCOMPARE(logTexts(*window), notices);
    if (!notice.isEmpty())
        QCOMPARE(ui(*window).logInfoEdit->item(0)->background().color(), Colors::failed());
    // Loading never writes the file.
    QCOMPARE(station.config(), file);
    // The result column must have no item at all after loading, which is stricter than a cell with
    // empty text.
    for (int row = 0; row < ui(*window).deviceTestTable->rowCount(); ++row)
        QVERIFY(!ui(*window).deviceTestTable->item(row, 2));
}

// The quoted comma must not split the command: the first entry has four texts, not five. The
// plan's record has to equal the catalogue's as a whole, not in the name and mode alone, which are
// what the table shows.
void PlanTest::loadedRecordsKeepEveryText() {
    Station station;
    station.writeConfig(catalogue + planOf({"麦克风测试"}));
    auto window = station.openWindow();
    QCOMPARE(window->Catalogue().first().texts(),
             (QStringList{"麦克风测试", "自动测试", "mic_test --rate 16000,mono", "录音比对"}));
    QCOMPARE(window->Plan(), TestItemList{window->Catalogue().first()});
}

void PlanTest::shrinkingPlanLeavesNoStaleKeys() {
    Station station;
    station.writeConfig(catalogue +
                        planOf({"麦克风测试", "喇叭测试", "数码管测试", "按键测试", "WIFI测试"}));
    auto window = station.openWindow();
    // The last two of five go, so Item3 and Item4 are the keys a careless save would leave behind.
    selectPlanRows(*window, {3, 4});
    ui(*window).removeItemBtn->click();
    QCOMPARE(savedPlan(station), (QStringList{"麦克风测试", "喇叭测试", "数码管测试"}));
    // Looks at the keys themselves, because savedPlan stops at ItemNumber=3 and would not notice a
    // leftover Item3.
    QCOMPARE(planKeys(station),
             (QStringList{"CurrentTestItem/Item0", "CurrentTestItem/Item1", "CurrentTestItem/Item2",
                          "CurrentTestItem/ItemNumber"}));
    // The name has to stand in the file as readable UTF-8, not as escapes, so that a person can go
    // on editing it.
    QVERIFY(QString::fromUtf8(station.config()).contains(QStringLiteral("Item0=麦克风测试\n")));
}

void PlanTest::removingEveryRow() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "按键测试"}));
    auto window = station.openWindow();
    selectPlanRows(*window, {0, 1});
    // The click also prints the plan that remains; an empty one prints as a pair of brackets.
    const QString printed = printedOn(1, [&] { ui(*window).removeItemBtn->click(); });
    QCOMPARE(printed, QStringLiteral("[]\n"));
    QCOMPARE(ui(*window).deviceTestTable->rowCount(), 0);
    QVERIFY(ui(*window).deviceTestTable->selectionModel()->selectedRows().isEmpty());
    QCOMPARE(planKeys(station), QStringList{"CurrentTestItem/ItemNumber"});
    QVERIFY(station.config().contains("[CurrentTestItem]\nItemNumber=0\n"));
}

// The other groups hold both kinds of comma: Operator is quoted and reads as one string, while the
// catalogue entries are unquoted and read as lists. A save that wrote these values back in another
// form could change either.
void PlanTest::saveKeepsOtherGroups() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试"}) +
                        "[Station]\nLine=3号线\nOperator=\"张三, 李四\"\n");
    // Taken from the disk before the window exists, so it shows the file as written by the test.
    const auto before = fileValues(station);
    auto window = station.openWindow();
    selectCatalogueRows(*window, {4});
    ui(*window).addSelectedItemBtn->click();
    auto after = fileValues(station);
    QCOMPARE(savedPlan(station), (QStringList{"喇叭测试", "WIFI测试"}));
    for (const QString& key : before.keys())
        if (!key.startsWith(QLatin1String("CurrentTestItem/")))
            QCOMPARE(after.value(key), before.value(key));
    // Entry 0 is a list of texts; its third one, index 2, must still be a single text with the
    // comma inside.
    QCOMPARE(after.value("AllTestItem/Item0").toStringList().at(2),
             QStringLiteral("mic_test --rate 16000,mono"));
}

void PlanTest::missingFileIsCreatedWithThePlanAlone() {
    Station station;
    auto window = station.openWindow();
    ui(*window).addSelectedItemBtn->click(); // nothing selected: the plan is saved as it is
    // With no file there is no line end to go by, so the platform's own is expected. A file that
    // exists keeps its own, as saveLeavesTheRestByteForByte checks with CR LF.
    const QByteArray end = Platform::textLineEnd();
    QCOMPARE(station.config(), "[CurrentTestItem]" + end + "ItemNumber=0" + end);
}

void PlanTest::failedSaveIsReported() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "按键测试"}));
    auto window = station.openWindow();
    // The file can no longer be written: a folder stands where it was.
    QFile::remove(station.configPath());
    // A folder of that name blocks the save even for root, whom a write-protected file would not
    // stop.
    QDir().mkpath(station.configPath());
    selectPlanRows(*window, {0});
    ui(*window).removeItemBtn->click();
    QCOMPARE(logTexts(*window).last(), QStringLiteral("保存配置失败"));
    QCOMPARE(
        ui(*window).logInfoEdit->item(ui(*window).logInfoEdit->count() - 1)->background().color(),
        QColor(244, 115, 120));
    // The edit stands in the window; the operator can put the file right and edit again.
    QCOMPARE(planRows(*window), QStringList{"按键测试/手动测试"});
}

// Two ways to run out of room: a disk with one page left, which needs a mount, and a size limit on
// the files of this process, which does not.
void PlanTest::fullDiskLeavesTheFileAsItWas_data() {
    QTest::addColumn<QString>("limit");
    QTest::newRow("file system full but one page") << QStringLiteral("full");
    QTest::newRow("file-size limit") << QStringLiteral("size");
}

void PlanTest::fullDiskLeavesTheFileAsItWas() {
#if defined(Q_OS_LINUX)
    QFETCH(QString, limit);
    Station station;
    // Made in both cases but used only for "full". In the other case a failed mount does not
    // matter, as `mounted` is never asked.
    SmallFileSystem small;
    if (limit == QStringLiteral("full")) {
        if (!small.mounted())
            QSKIP(qPrintable(small.why));
        // Has to happen before the window opens and before configPath is put together, since both
        // go by this folder.
        g_exeFileDir = small.path();
    }
    const QString configPath = g_exeFileDir + QStringLiteral("/config.ini");
    // Larger than the page that is left: its replacement cannot be written whole.
    const QByteArray file =
        catalogue + planOf({"喇叭测试", "按键测试"}) + "; " + QByteArray(6000, '-') + "\n";
    // The original is written while there is still room; the disk is filled or the limit set only
    // afterwards.
    Station::writeFile(configPath, file);
    auto window = station.openWindow();
    {
        // The limit must end with this block. It would otherwise also hit writes that follow, such
        // as the test's own output, and the later save that has to succeed.
        std::unique_ptr<FileSizeLimit> sizeLimit;
        if (limit == QStringLiteral("full"))
            QVERIFY(small.fillButOnePage());
        else
            sizeLimit = std::make_unique<FileSizeLimit>(4096);
        // Row 0 goes from the window's plan although the save fails, leaving one row for the
        // second attempt. The new file would be over 6000 bytes, more than the 4096 that either
        // obstacle allows.
        selectPlanRows(*window, {0});
        ui(*window).removeItemBtn->click();
    }
    QCOMPARE(logTexts(*window).last(), QStringLiteral("保存配置失败"));
    QCOMPARE(lastLogColour(*window), QColor(244, 115, 120));
    QCOMPARE(Station::readFile(configPath), file);
    // Nothing of the failed save is left beside it.
    QCOMPARE(QDir(g_exeFileDir).entryList({QStringLiteral("config.ini*")}, QDir::Files),
             QStringList{QStringLiteral("config.ini")});

    // With room again, the next edit saves the plan as the window holds it.
    small.emptyFiller();
    // A save that works says nothing, so the number of log rows must not change.
    const int notices = ui(*window).logInfoEdit->count();
    // What is row 0 now was the second row. Removing it empties the plan, and ItemNumber=0 in the
    // file shows that the edit whose save failed went in along with this one.
    selectPlanRows(*window, {0});
    ui(*window).removeItemBtn->click();
    QCOMPARE(ui(*window).logInfoEdit->count(), notices);
    QVERIFY(Station::readFile(configPath).contains("[CurrentTestItem]\nItemNumber=0\n"));
#else
    QSKIP("a full disk and a file-size limit are made here on Linux only");
#endif
}

void PlanTest::fileWithByteOrderMark() {
    // Windows editors may put a byte order mark before the first group.
    Station station;
    // The mark stands directly before the first group header. If it were read as part of that
    // line, the catalogue group would not be found and the plan would come up empty.
    station.writeConfig("\xef\xbb\xbf" + catalogue + planOf({"喇叭测试"}));
    auto window = station.openWindow();
    QCOMPARE(planRows(*window), QStringList{"喇叭测试/自动测试"});
    selectCatalogueRows(*window, {4});
    ui(*window).addSelectedItemBtn->click();
    QCOMPARE(logTexts(*window).last(), QStringLiteral("添加 WIFI测试"));
    QCOMPARE(savedPlan(station), (QStringList{"喇叭测试", "WIFI测试"}));
}

void PlanTest::addInSelectionOrder() {
    Station station;
    station.writeConfig(catalogue);
    auto window = station.openWindow();
    // Picked out of list order on purpose: the plan must follow 3, 0, 1 and not 0, 1, 3.
    selectCatalogueRows(*window, {3, 0, 1});
    ui(*window).addSelectedItemBtn->click();
    // The same test again: a second copy joins the plan rather than being refused.
    selectCatalogueRows(*window, {1});
    ui(*window).addSelectedItemBtn->click();
    QCOMPARE(planRows(*window), (QStringList{"按键测试/手动测试", "麦克风测试/自动测试",
                                             "喇叭测试/自动测试", "喇叭测试/自动测试"}));
    // mid(1) leaves out the first log line, the one that ends the start-up.
    QCOMPARE(logTexts(*window).mid(1),
             (QStringList{"添加 按键测试", "添加 麦克风测试", "添加 喇叭测试", "添加 喇叭测试"}));
    QCOMPARE(savedPlan(station), (QStringList{"按键测试", "麦克风测试", "喇叭测试", "喇叭测试"}));
    // The record added carries the full texts of the entry, not just the two the table shows.
    QCOMPARE(window->Plan().at(1).command(), QStringLiteral("mic_test --rate 16000,mono"));
}

void PlanTest::addTakesTheFilesEntry() {
    Station station;
    station.writeConfig(catalogue);
    auto window = station.openWindow();
    // The file changed since start-up: entry 1 is another test now.
    station.writeConfig(
        QByteArray(catalogue).replace("Item1=喇叭测试, 自动测试, spk_test, 人工",
                                      "Item1=蓝牙测试, 自动测试, bt_test --scan, 人工"));
    // The selection gives no more than an index. The test added is what the file holds at Item1 at
    // the time of the click, which is no longer what the list shows in that row.
    selectCatalogueRows(*window, {1});
    ui(*window).addSelectedItemBtn->click();
    QCOMPARE(listNames(*window).at(1), QStringLiteral("喇叭测试")); // the list stays as loaded
    QCOMPARE(planRows(*window), QStringList{"蓝牙测试/自动测试"});
    QCOMPARE(window->Plan().first().command(), QStringLiteral("bt_test --scan"));
    QCOMPARE(logTexts(*window).last(), QStringLiteral("添加 蓝牙测试"));
}

void PlanTest::unreadableEntryEndsTheAdd() {
    Station station;
    station.writeConfig(catalogue + planOf({"WIFI测试"}));
    auto window = station.openWindow();
    // Only Item0 is left in this version of the file, while the window still lists five tests. The
    // comment at the end would betray a save that touches more than the plan.
    const QByteArray changed =
        catalogueOf({"麦克风测试, 自动测试, m, j"}) + planOf({"WIFI测试"}) + "; edited by hand\n";
    station.writeConfig(changed);
    // Order matters here: 0 can be read, 2 cannot, and 1 comes after the failure.
    selectCatalogueRows(*window, {0, 2, 1});
    ui(*window).addSelectedItemBtn->click();
    // Row 0 went in; entry 2 is gone from the file, so it and everything after it did not, and
    // nothing was saved.
    QCOMPARE(planRows(*window), (QStringList{"WIFI测试/自动测试", "麦克风测试/自动测试"}));
    QCOMPARE(logTexts(*window).last(), QStringLiteral("添加 麦克风测试"));
    QCOMPARE(station.config(), changed);
}

void PlanTest::removeRowsOneAndThree() {
    Station station;
    station.writeConfig(catalogue +
                        planOf({"麦克风测试", "喇叭测试", "数码管测试", "按键测试", "WIFI测试"}));
    auto window = station.openWindow();
    // Marks the last row as failed, so that its cell can be followed: with rows 1 and 3 gone, row
    // 4 moves up two places to row 2.
    window->ApplyTableChange({TableChange::SetResult, 4, false});
    // Two rows that are not neighbours, with rows below them. Taking row 1 out first turns row 3
    // into row 2, so a removal that did not allow for the shift would take the wrong test.
    selectPlanRows(*window, {1, 3});
    const QString printed = printedOn(1, [&] { ui(*window).removeItemBtn->click(); });

    QCOMPARE(planRows(*window),
             (QStringList{"麦克风测试/自动测试", "数码管测试/手动测试", "WIFI测试/自动测试"}));
    QCOMPARE(savedPlan(station), (QStringList{"麦克风测试", "数码管测试", "WIFI测试"}));
    // After a removal the first row is the current one and the only one selected, wherever the
    // removed rows stood.
    QCOMPARE(ui(*window).deviceTestTable->currentRow(), 0);
    QCOMPARE(ui(*window).deviceTestTable->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(ui(*window).deviceTestTable->selectionModel()->selectedRows().first().row(), 0);
    // The remaining rows keep their cells, result colours included.
    QCOMPARE(cellText(*window, 2, 2), QStringLiteral("失败"));
    QCOMPARE(ui(*window).deviceTestTable->item(2, 2)->background().color(), QColor(244, 115, 120));
    // The printed list holds the full records in plan order, each text in single quotes. The comma
    // inside the command does not divide it.
    QCOMPARE(printed, QStringLiteral("[['麦克风测试', '自动测试', 'mic_test --rate 16000,mono', "
                                     "'录音比对'], ['数码管测试', '手动测试', 'led_test', '目测'], "
                                     "['WIFI测试', '自动测试', 'wifi_test', '信号']]\n"));
}

void PlanTest::removeFirstAndOnlyRow() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "按键测试"}));
    auto window = station.openWindow();
    selectPlanRows(*window, {0});
    // printedOn is used here to catch the printed list; its text is not checked in this test.
    printedOn(1, [&] { ui(*window).removeItemBtn->click(); });
    QCOMPARE(planRows(*window), QStringList{"按键测试/手动测试"});
    QCOMPARE(ui(*window).deviceTestTable->currentRow(), 0);
    // The first row is selected as well as current, so a second click would remove it too. The
    // test clears the selection below for that reason.
    QVERIFY(ui(*window).deviceTestTable->item(0, 0)->isSelected());

    // Nothing selected: nothing removed, the plan saved as it is.
    ui(*window).deviceTestTable->clearSelection();
    // The click still goes through with nothing selected: the plan is left as it is and a save
    // follows.
    printedOn(1, [&] { ui(*window).removeItemBtn->click(); });
    QCOMPARE(planRows(*window), QStringList{"按键测试/手动测试"});
    QCOMPARE(savedPlan(station), QStringList{"按键测试"});
}

void PlanTest::movesAtTheEndsSaveNothing() {
    Station station;
    // Hand-written layout: any save would rewrite it in the store's own form.
    const QByteArray file = catalogue + "\n[CurrentTestItem]\nItemNumber = 3\nItem0 = 喇叭测试\n"
                                        "Item1 = 按键测试\nItem2 = WIFI测试\n";
    station.writeConfig(file);
    auto window = station.openWindow();
    // After loading no row is current, so the two clicks that follow have nothing to move.
    QCOMPARE(ui(*window).deviceTestTable->currentRow(), -1);
    ui(*window).moveItemUpBtn->click();
    ui(*window).moveItemDownBtn->click();
    // Then the two ends: the first row cannot go up and the last, row 2, cannot go down.
    ui(*window).deviceTestTable->setCurrentCell(0, 0);
    ui(*window).moveItemUpBtn->click();
    ui(*window).deviceTestTable->setCurrentCell(2, 0);
    ui(*window).moveItemDownBtn->click();
    // Equal bytes prove that no save took place: a save would have turned "Item0 = " into
    // "Item0=".
    QCOMPARE(station.config(), file);
    QCOMPARE(planRows(*window),
             (QStringList{"喇叭测试/自动测试", "按键测试/手动测试", "WIFI测试/自动测试"}));

    // The current row moves, not the selection; the moved row alone is selected afterwards and a
    // further click moves it again.
    selectPlanRows(*window, {0, 1});
    // NoUpdate makes row 0 current without touching the selection of rows 0 and 1, so the two
    // disagree and the test can tell which of them the button follows.
    ui(*window).deviceTestTable->selectionModel()->setCurrentIndex(
        ui(*window).deviceTestTable->model()->index(0, 0), QItemSelectionModel::NoUpdate);
    // First click: 按键, 喇叭, WIFI. Second: 按键, WIFI, 喇叭. The second one works without selecting
    // again because the current row went along from 0 to 1 to 2.
    ui(*window).moveItemDownBtn->click();
    ui(*window).moveItemDownBtn->click();
    QCOMPARE(planRows(*window),
             (QStringList{"按键测试/手动测试", "WIFI测试/自动测试", "喇叭测试/自动测试"}));
    QCOMPARE(ui(*window).deviceTestTable->currentRow(), 2);
    QCOMPARE(ui(*window).deviceTestTable->selectionModel()->selectedRows().size(), 1);
    QCOMPARE(savedPlan(station), (QStringList{"按键测试", "WIFI测试", "喇叭测试"}));
    ui(*window).moveItemUpBtn->click();
    QCOMPARE(savedPlan(station), (QStringList{"按键测试", "喇叭测试", "WIFI测试"}));
    QCOMPARE(ui(*window).deviceTestTable->currentRow(), 1);
}

void PlanTest::moveTakesTextsNotColours() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "按键测试"}));
    auto window = station.openWindow();
    // Gives row 0 the text and the colour of a failed result, so that the move has both to deal
    // with.
    window->ApplyTableChange({TableChange::SetResult, 0, false});
    ui(*window).deviceTestTable->setCurrentCell(0, 0);
    ui(*window).moveItemDownBtn->click();
    QCOMPARE(cellText(*window, 0, 2), QString());
    QCOMPARE(cellText(*window, 1, 2), QStringLiteral("失败"));
    // The result text went to row 1 with its test, but neither row has a background now. Both
    // result cells exist after the move, even the one whose text is empty.
    for (int row = 0; row < 2; ++row)
        QCOMPARE(ui(*window).deviceTestTable->item(row, 2)->background().style(), Qt::NoBrush);
    QCOMPARE(planRows(*window), (QStringList{"按键测试/手动测试", "喇叭测试/自动测试"}));
}

void PlanTest::editsRefusedDuringRun() {
    Station station;
    const QByteArray file = catalogue + planOf({"喇叭测试", "按键测试"});
    station.writeConfig(file);
    auto window = station.openWindow();
    // Gathers the texts of the popups that the refusals bring up.
    PopupCloser closer(*window);
    // The flag alone stands in for a run; no test is started. It is taken back before the checks.
    window->runContext().inTestProgress = true;
    selectCatalogueRows(*window, {0});
    selectPlanRows(*window, {1});
    // Makes row 1 current so that the move up could change the plan. The move down could not,
    // since row 1 is the last, and yet it has to be refused: the busy check comes before the check
    // of the ends.
    ui(*window).deviceTestTable->setCurrentCell(1, 0);
    ui(*window).addSelectedItemBtn->click();
    ui(*window).removeItemBtn->click();
    ui(*window).moveItemUpBtn->click();
    // From here on a refusal goes to the log without a popup, which is why four log lines stand
    // against three popup texts below.
    ui(*window).popupNoticeCB->setChecked(false);
    ui(*window).moveItemDownBtn->click();
    window->runContext().inTestProgress = false;

    QCOMPARE(logTexts(*window).mid(1),
             QStringList(QVector<QString>(4, QStringLiteral("正在测试中，请稍后")).toList()));
    QCOMPARE(closer.texts,
             QStringList(QVector<QString>(3, QStringLiteral("正在测试中，请稍后")).toList()));
    QCOMPARE(planRows(*window), (QStringList{"喇叭测试/自动测试", "按键测试/手动测试"}));
    QCOMPARE(station.config(), file);
}

void PlanTest::swapOutOfRange() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试"}));
    auto window = station.openWindow();
    // The plan has a single row, so row 1 does not exist. The call must print its message and
    // leave the row in place.
    const QString printed = printedOn(1, [&] { window->SwapDeviceTestListRow(0, 1); });
    QCOMPARE(printed, QStringLiteral("SwapRegListRow 行号超出范围\n"));
    QCOMPARE(planRows(*window), QStringList{"喇叭测试/自动测试"});
}

// Files the station did not wholly understand: not UTF-8 text, or a catalogue whose count and
// entries differ.
void PlanTest::filesNeverWritten_data() {
    // Each file stays partly or wholly unread, and a save from the window's view of it could lose
    // what was not understood. Hence the same demand for each row: show what can be read, refuse
    // the edits, keep the bytes.
    QTest::addColumn<QByteArray>("file");
    // What the window could read: catalogue entries and plan rows.
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("loadNotice");
    QTest::addColumn<QString>("refusal"); // of each plan edit

    const QByteArray file = catalogue + planOf({"喇叭测试", "按键测试"});
    // The structure of a GBK file is ASCII and still readable, so entries and rows are found
    // though the names are garbled. Plan and catalogue are garbled alike, and the names still
    // match. In UTF-16 the structure is lost too, hence 0 and 0 in the rows below.
    QTest::newRow("GBK") << encoded("GBK", file) << 5 << 2 << notUtf8 << notUtf8;
    QTest::newRow("UTF-16 LE with byte order mark")
        << encoded("UTF-16LE", file) << 0 << 0 << notUtf8 << notUtf8;
    QTest::newRow("UTF-16 BE with byte order mark")
        << encoded("UTF-16BE", file) << 0 << 0 << notUtf8 << notUtf8;
    // mid(2) takes off the mark that `encoded` puts in front, so the text has to be recognised as
    // foreign without it.
    QTest::newRow("UTF-16 without byte order mark")
        << encoded("UTF-16LE", file).mid(2) << 0 << 0 << notUtf8 << notUtf8;
    QTest::newRow("UTF-16 without byte order mark, ASCII alone")
        << encoded("UTF-16LE", asciiFile).mid(2) << 0 << 0 << notUtf8 << notUtf8;
    QTest::newRow("stray bytes in UTF-8")
        << QByteArray(file).replace("led_test", "led\xb2\xe2test") << 5 << 2 << notUtf8 << notUtf8;
    // The refusal is shorter than the notice at load: it does not repeat the two numbers.
    const QString countDiffers =
        QStringLiteral("配置文件中测试项数量与测试项不一致，测试计划不能修改");
    QTest::newRow("catalogue count one higher")
        << QByteArray(file).replace("TestItemNumber=5", "TestItemNumber=6") << 5 << 2
        << QStringLiteral("配置文件中测试项数量（TestItemNumber=6）与测试项（5项）不一致，"
                          "测试计划不能修改")
        << countDiffers;
}

void PlanTest::filesNeverWritten() {
    QFETCH(QByteArray, file);
    QFETCH(int, entries);
    QFETCH(int, rows);
    QFETCH(QString, loadNotice);
    QFETCH(QString, refusal);
    Station station;
    station.writeConfig(file);
    auto window = station.openWindow();
    // The window shows what could be read, and says at once that the plan cannot change.
    QCOMPARE(ui(*window).allDeviceTestItemLW->count(), entries);
    QCOMPARE(ui(*window).deviceTestTable->rowCount(), rows);
    QCOMPARE(logTexts(*window), (QStringList{loadNotice, QStringLiteral("初始化结束")}));
    QCOMPARE(ui(*window).logInfoEdit->item(0)->background().color(), Colors::failed());
    const QStringList shown = planRows(*window);

    // Each edit is refused, set up (where the plan has rows) so that it would change the plan.
    if (entries > 0)
        selectCatalogueRows(*window, {0});
    ui(*window).addSelectedItemBtn->click();
    // With no plan rows index(0, 0) is invalid and selects nothing. The click must be refused all
    // the same.
    selectPlanRows(*window, {0});
    ui(*window).removeItemBtn->click();
    // Row 1 up and row 0 down are each real moves where the plan has two rows, so an unchanged
    // plan is due to the refusal and not to an end of the table.
    ui(*window).deviceTestTable->setCurrentCell(1, 0);
    ui(*window).moveItemUpBtn->click();
    ui(*window).deviceTestTable->setCurrentCell(0, 0);
    ui(*window).moveItemDownBtn->click();
    // mid(2) skips the notice and the end of start-up. What is left must be one refusal for each
    // of the four clicks and nothing more.
    QCOMPARE(logTexts(*window).mid(2), QStringList(QVector<QString>(4, refusal).toList()));
    for (int i = 2; i < ui(*window).logInfoEdit->count(); ++i)
        QCOMPARE(ui(*window).logInfoEdit->item(i)->background().color(), Colors::failed());
    QCOMPARE(planRows(*window), shown);
    QCOMPARE(station.config(), file);

    // During a run the busy check answers first.
    ui(*window).popupNoticeCB->setChecked(false);
    window->runContext().inTestProgress = true;
    ui(*window).removeItemBtn->click();
    window->runContext().inTestProgress = false;
    QCOMPARE(logTexts(*window).last(), QStringLiteral("正在测试中，请稍后"));
    // Still four: the click made during the run brought the busy notice and no fifth refusal.
    QCOMPARE(logTexts(*window).mid(2).count(refusal), 4);
}

// A time limit the station cannot read is said once, at load, for each test that has one; the
// test keeps its place and runs without a limit.
void PlanTest::timeLimitsNotUnderstood() {
    // The fifth text of an entry is its limit in seconds. 30 and 86400 are taken; 0, -5, 2.5, 2s,
    // abc and 86401 are not, so the limit must be a whole number from 1 to 86400. Entry "i" has no
    // fifth text, which is no mistake and brings no notice.
    Station station;
    station.writeConfig(catalogueOf({
                            "a, 自动测试, x, y, 30",
                            "b, 自动测试, x, y, 0",
                            "c, 自动测试, x, y, -5",
                            "d, 自动测试, x, y, 2.5",
                            "e, 自动测试, x, y, 2s",
                            "f, 自动测试, x, y, abc",
                            "g, 自动测试, x, y, 86400",
                            "h, 自动测试, x, y, 86401",
                            "i, 自动测试, x, y",
                        }) +
                        planOf({"b", "a"}));
    auto window = station.openWindow();
    QStringList expected;
    // Each pair is a test's name and the limit as the file has it; the notice quotes both, in
    // catalogue order. Only "b" of these is in the plan, so the notices do not depend on the plan.
    for (const char* limit : {"b:0", "c:-5", "d:2.5", "e:2s", "f:abc", "h:86401"}) {
        const QStringList parts = QString::fromUtf8(limit).split(QLatin1Char(':'));
        expected << QStringLiteral("测试项“%1”的时限“%2”无法识别，该测试将不限时运行")
                        .arg(parts.at(0), parts.at(1));
    }
    expected << QStringLiteral("初始化结束");
    QCOMPARE(logTexts(*window), expected);
    // Stops one short of the end: the last line is the end of start-up and not a notice.
    for (int i = 0; i + 1 < expected.size(); ++i)
        QCOMPARE(ui(*window).logInfoEdit->item(i)->background().color(), Colors::failed());
    QCOMPARE(window->Catalogue().size(), 9);
    // The plan begins with "b", whose limit 0 was refused and which therefore runs without one; 0
    // stands for no limit. "a" comes last with its 30 seconds.
    QCOMPARE(window->Plan().first().timeLimitSeconds(), 0);
    QCOMPARE(window->Plan().last().timeLimitSeconds(), 30);
    QCOMPARE(window->Catalogue().at(6).timeLimitSeconds(), 86400);
}

void PlanTest::fileReplacedAfterLoading() {
    Station station;
    station.writeConfig(catalogue + planOf({"喇叭测试", "按键测试"}));
    auto window = station.openWindow();
    // The same content in another encoding: the window loaded a good file, and only the save can
    // find out that it has changed.
    const QByteArray gbk = encoded("GBK", catalogue + planOf({"喇叭测试", "按键测试"}));
    station.writeConfig(gbk);
    selectPlanRows(*window, {0});
    // The first edit is not refused, since nothing was known to be wrong when it was made. It
    // takes effect in the window, and then the save fails and leaves the file alone.
    const QString diagnostic = printedOn(2, [&] { ui(*window).removeItemBtn->click(); });
    QCOMPARE(logTexts(*window).last(), QStringLiteral("保存配置失败"));
    QCOMPARE(lastLogColour(*window), Colors::failed());
    QVERIFY2(diagnostic.contains(QStringLiteral("not UTF-8")), qPrintable(diagnostic));
    QCOMPARE(station.config(), gbk);
    QCOMPARE(planRows(*window), QStringList{"按键测试/手动测试"});
    // From now on the edits are refused.
    ui(*window).deviceTestTable->setCurrentCell(0, 0);
    // Nothing is selected in the catalogue, yet the refusal comes: the failed save is remembered,
    // and an edit is now answered before its details are looked at.
    ui(*window).addSelectedItemBtn->click();
    QCOMPARE(logTexts(*window).last(), notUtf8);
    QCOMPARE(station.config(), gbk);
}

void PlanTest::awkwardNamesRoundTrip() {
    // Names as a station engineer may write them in the catalogue, each in the file's own form.
    const QByteArray awkward = catalogueOf({
        "\xf0\xa0\x80\x80测试, 自动测试, c, j",
        "喇叭\xf0\x9f\x98\x80, 自动测试, c, j",
        "\"WIFI, 5G\", 自动测试, c, j",
        "say \\\"hi\\\", 自动测试, c, j",
        "C:\\\\dir\\\\, 自动测试, c, j",
        "\"a;b\", 自动测试, c, j",
        "\"a=b\", 自动测试, c, j",
        "\" lead\", 自动测试, c, j",
        "\"trail \", 自动测试, c, j",
        "@mic, 自动测试, c, j",
        "tab\\there, 手动测试, c, j",
        "\"\xf0\x9f\x98\x80, \\\"\xf0\xa0\x80\x80\\\"; \", 自动测试, c, j",
        "@@Invalid(), 自动测试, c, j",
    });
    // What the entries above must read as, in the same order. Quotes and escapes belong to the
    // file's form: \"hi\" loses its backslashes, " lead" keeps its blank because it was quoted,
    // and @@Invalid() loses one @, since a text that begins with @ is written with two.
    const QStringList names = {QString::fromUtf8("\xf0\xa0\x80\x80测试"),
                               QString::fromUtf8("喇叭\xf0\x9f\x98\x80"),
                               "WIFI, 5G",
                               "say \"hi\"",
                               "C:\\dir\\",
                               "a;b",
                               "a=b",
                               " lead",
                               "trail ",
                               "@mic",
                               "tab\there",
                               QString::fromUtf8("\xf0\x9f\x98\x80, \"\xf0\xa0\x80\x80\"; "),
                               "@Invalid()"};
    Station station;
    station.writeConfig(awkward);
    {
        auto window = station.openWindow();
        QCOMPARE(listNames(*window), names);
        selectCatalogueRows(*window, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        ui(*window).addSelectedItemBtn->click();
        QCOMPARE(logTexts(*window).last(), "添加 " + names.last());
    }
    // The catalogue keeps its bytes, including forms a writer would choose differently; the plan
    // follows after it.
    QVERIFY(station.config().startsWith(awkward));
    QCOMPARE(savedPlan(station), names);

    // A window opened afresh finds every name in the catalogue again.
    auto window = station.openWindow();
    // A plan name is matched with the catalogue by its text, so a single character lost in saving
    // would cost a row here.
    QCOMPARE(ui(*window).deviceTestTable->rowCount(), names.size());
    for (int row = 0; row < names.size(); ++row)
        QCOMPARE(cellText(*window, row, 0), names.at(row));
    // And saves them as it found them.
    ui(*window).deviceTestTable->setCurrentCell(0, 0);
    // Down and up again gives the old order with two saves on the way, so names read back from a
    // saved plan are written once more.
    ui(*window).moveItemDownBtn->click();
    ui(*window).moveItemUpBtn->click();
    QCOMPARE(savedPlan(station), names);
}

void PlanTest::saveLeavesTheRestByteForByte_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    // Same catalogue with CR LF: the new plan lines have to take the line end the file already
    // uses, on whatever platform the test runs.
    const QByteArray crlfCatalogue = QByteArray(catalogue).replace("\n", "\r\n");
    const QByteArray stationGroup = "; 以下为工位信息\r\n[Station]\r\nLine=3号线\r\n"
                                    "Operator=\"张三, 李四\"\r\n";
    // The plan group is rewritten, so the blanks around its equals signs go. The mark, the
    // comments, the blank lines and the group after the plan stay as they are.
    QTest::newRow("CR LF, byte order mark, comments, a group after the plan")
        << "\xef\xbb\xbf; 工位配置\r\n" + crlfCatalogue +
               "\r\n[CurrentTestItem]\r\nItemNumber = 1\r\nItem0 = 按键测试\r\n\r\n" + stationGroup
        << "\xef\xbb\xbf; 工位配置\r\n" + crlfCatalogue +
               "\r\n[CurrentTestItem]\r\nItemNumber=2\r\nItem0=按键测试\r\nItem1=喇叭测试\r\n\r\n" +
               stationGroup;
    // Line=3号线 has no line end. It gets one, then an empty line sets the new group apart.
    QTest::newRow("LF, no plan group, no final line end")
        << catalogue + "[Station]\nLine=3号线"
        << catalogue + "[Station]\nLine=3号线\n\n" + planOf({"喇叭测试"});
    // The store reads the two copies as one group, the later key winning: the plan the window
    // shows goes into the first copy and the second one goes.
    QTest::newRow("the plan group first, a second copy at the end")
        << planOf({"按键测试"}) + "\n" + catalogue + "\n" + planOf({"WIFI测试"})
        << planOf({"WIFI测试", "喇叭测试"}) + "\n" + catalogue + "\n";
}

void PlanTest::saveLeavesTheRestByteForByte() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    Station station;
    station.writeConfig(before);
    auto window = station.openWindow();
    // Row 1 is 喇叭测试, the name that each expected file has gained at the end of its plan.
    selectCatalogueRows(*window, {1});
    ui(*window).addSelectedItemBtn->click();
    QCOMPARE(logTexts(*window).last(), QStringLiteral("添加 喇叭测试"));
    QCOMPARE(station.config(), after);
}

void PlanTest::saveWaitsForTheLockWithinItsBound_data() {
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<bool>("saved");
    QTest::newRow("a folder named config.ini.lock") << "folder" << false;
    QTest::newRow("a lock another writer holds") << "held" << false;
    QTest::newRow("the lock of a process that has ended") << "stale" << true;
}

void PlanTest::saveWaitsForTheLockWithinItsBound() {
    QFETCH(QString, obstacle);
    QFETCH(bool, saved);
    Station station;
    const QByteArray file = catalogue + planOf({"喇叭测试", "按键测试", "WIFI测试"});
    station.writeConfig(file);
    auto window = station.openWindow();
    // Keeps the two failing cases short. The bound of 5000 ms further down leaves wide room for a
    // slow machine and still catches a save that waits on and on.
    window->waits().configLockTimeoutMs = 300;
    // Written with the platform's separators because the diagnostic is searched for exactly this
    // path.
    const QString lockPath =
        QDir::toNativeSeparators(station.configPath() + QStringLiteral(".lock"));

    // Creating the object takes no lock; that happens only in the "held" case.
    QLockFile otherWriter(lockPath);
    if (obstacle == "folder") {
        QVERIFY(QDir().mkpath(lockPath));
    } else if (obstacle == "held") {
        // Does not wait, as nobody else should hold the lock yet. It is held by this same process,
        // but a QLockFile is not shared between objects, so the window's save is shut out as by
        // another program.
        QVERIFY(otherWriter.tryLock(0));
    } else {
        // The lock file as a writer leaves it when it dies holding the lock.
        QProcess ended;
        // Any program that ends at once: the fake adb without its folder.
        ended.setProcessEnvironment(QProcessEnvironment());
        ended.start(Station::builtProgram(QStringLiteral(FAKE_ADB)), QStringList());
        QVERIFY(ended.waitForStarted());
        // Has to be read while the process is known to Qt as started: after it has finished,
        // processId() returns 0.
        const qint64 pid = ended.processId();
        QVERIFY(ended.waitForFinished());
        // The host as a lock file names it: Windows' QLockFile writes the computer's NetBIOS
        // name, elsewhere the host name.
#if defined(Q_OS_WIN)
        const QByteArray host = qgetenv("COMPUTERNAME");
#else
        // The name must be this machine's. QLockFile checks whether the owner still runs only if
        // the lock was made on the same host, and would otherwise not see that it is stale.
        const QByteArray host = QSysInfo::machineHostName().toUtf8();
#endif
        // The layout QLockFile uses: process id, application name and host name, one to a line.
        // The id belongs to a process that has ended, so the lock may be taken over.
        station.writeFile(lockPath, QByteArray::number(pid) + "\norvane\n" + host + "\n");
    }

    selectPlanRows(*window, {0});
    QElapsedTimer clock;
    clock.start();
    const QString diagnostic = printedOn(2, [&] { ui(*window).removeItemBtn->click(); });
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    // The edit stands in the window either way.
    QCOMPARE(planRows(*window), (QStringList{"按键测试/手动测试", "WIFI测试/自动测试"}));
    // A stale lock costs nothing: the plan is saved, no failure is told, and the lock file is gone
    // again afterwards.
    if (saved) {
        QCOMPARE(savedPlan(station), (QStringList{"按键测试", "WIFI测试"}));
        QVERIFY(!logTexts(*window).contains(QStringLiteral("保存配置失败")));
        QVERIFY(!QFileInfo::exists(lockPath));
        return;
    }
    QCOMPARE(logTexts(*window).last(), QStringLiteral("保存配置失败"));
    QCOMPARE(lastLogColour(*window), Colors::failed());
    QVERIFY2(diagnostic.contains(lockPath), qPrintable(diagnostic));
    QCOMPARE(station.config(), file);

    // Once the way is clear, the next edit saves the plan as it stands.
    if (obstacle == "folder")
        QVERIFY(QDir().rmdir(lockPath));
    else
        otherWriter.unlock();
    // Moves WIFI测试 above 按键测试. The saved plan has two names and not three, so the removal whose
    // save failed is now in the file too.
    ui(*window).deviceTestTable->setCurrentCell(1, 0);
    ui(*window).moveItemUpBtn->click();
    QCOMPARE(savedPlan(station), (QStringList{"WIFI测试", "按键测试"}));
    QCOMPARE(logTexts(*window).last(), QStringLiteral("保存配置失败")); // nothing new
}

// The second column says whether the bytes pass as UTF-8 text. Rejected are not just broken
// sequences but also NUL bytes, which are valid UTF-8 and yet the one sign of ASCII text stored as
// UTF-16.
void PlanTest::utf8Text_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("text");

    const QByteArray file = catalogue + planOf({"喇叭测试"});
    QTest::newRow("UTF-8") << file << true;
    QTest::newRow("UTF-8 with byte order mark") << "\xef\xbb\xbf" + file << true;
    QTest::newRow("outside the Basic Multilingual Plane")
        << QByteArray("\xf0\xa0\x80\x80 \xf0\x9f\x98\x80") << true;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("GBK") << encoded("GBK", file) << false;
    QTest::newRow("UTF-16 LE with byte order mark") << encoded("UTF-16LE", file) << false;
    QTest::newRow("UTF-16 BE with byte order mark") << encoded("UTF-16BE", file) << false;
    QTest::newRow("UTF-16 without byte order mark") << encoded("UTF-16LE", file).mid(2) << false;
    QTest::newRow("UTF-16 without byte order mark, ASCII alone")
        << encoded("UTF-16LE", asciiFile).mid(2) << false;
    // The length is given because a QByteArray made from a plain literal would end at the NUL: 4
    // bytes for the header line and 6 for the other.
    QTest::newRow("NUL byte") << QByteArray("[A]\nk=a\0b\n", 10) << false;
    QTest::newRow("stray byte") << QByteArray(file).replace("spk_test", "spk\xfftest") << false;
    QTest::newRow("lone continuation byte") << QByteArray("a\x80") << false;
    // E6 opens a sequence of three bytes and only two are there.
    QTest::newRow("sequence cut off at the end") << QByteArray("a\xe6\xb5") << false;
    // The literal is in two parts because C++ would take the "a" as a further hex digit of \xb5.
    QTest::newRow("sequence cut off by ASCII") << QByteArray("\xe6\xb5"
                                                             "a")
                                               << false;
    // Two bytes for U+002F, which fits in one; UTF-8 allows the shortest form alone.
    QTest::newRow("overlong form") << QByteArray("\xc0\xaf") << false;
    // These bytes would be U+D800, a surrogate, which has no place in UTF-8.
    QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80") << false;
    // Would be U+110000, the first value past the end of Unicode.
    QTest::newRow("past U+10FFFF") << QByteArray("\xf4\x90\x80\x80") << false;
}

void PlanTest::utf8Text() {
    QFETCH(QByteArray, bytes);
    QFETCH(bool, text);
    QCOMPARE(IniText::isUtf8Text(bytes), text);
}

void PlanTest::escapedValue_data() {
    QTest::addColumn<QString>("text");
    // Added to the texts as a character, where a literal would be harder to read: \0 followed by a
    // digit is taken as one octal escape.
    const QChar nul(0);
    QTest::newRow("plain") << QStringLiteral("麦克风测试");
    QTest::newRow("empty") << QString();
    QTest::newRow("comma") << QStringLiteral("mic, mono");
    // Unquoted, the semicolon would begin a comment and the equals sign or comma of the
    // neighbouring rows could be read as syntax.
    QTest::newRow("semicolon") << QStringLiteral("a;b");
    QTest::newRow("equals") << QStringLiteral("a=b");
    QTest::newRow("quotes and backslash") << QStringLiteral("say \"hi\" C:\\dir\\");
    QTest::newRow("leading blank") << QStringLiteral(" lead");
    QTest::newRow("trailing blank") << QStringLiteral("trail ");
    QTest::newRow("a blank alone") << QStringLiteral(" ");
    QTest::newRow("tab, line ends, bell") << QStringLiteral("a\tb\nc\rd\ae\bf\fg\vh");
    // In the file a \x escape runs on as long as hex digits follow. The letters after it must
    // therefore be escaped as well, or \x1 and "ab1" would read back as one number. The literal is
    // split for the same reason in C++.
    QTest::newRow("control character before hex digits") << QStringLiteral("\x01"
                                                                           "ab1g");
    QTest::newRow("NUL before a digit")
        << QString(QStringLiteral("a") + nul + QStringLiteral("1b"));
    // QSettings marks special values with a leading @, as in @ByteArray(...) or @Invalid(). A text
    // that begins with one needs a second @ to be read as plain text, which this row and the three
    // after it cover.
    QTest::newRow("leading @") << QStringLiteral("@mic");
    QTest::newRow("leading @@") << QStringLiteral("@@mic");
    QTest::newRow("looks like a byte array") << QStringLiteral("@ByteArray(x)");
    QTest::newRow("looks like an empty list") << QStringLiteral("@Invalid()");
    QTest::newRow("DEL and C1 controls")
        << QString(QStringLiteral("x") + QChar(0x7f) + QChar(0x85) + QStringLiteral("1"));
    QTest::newRow("everything at once") << QStringLiteral(" @\"a\\b\", c;d=e\t\x1f"
                                                          "f ");
}

void PlanTest::escapedValue() {
    QFETCH(QString, text);
    // Held against two measures: the form the store writes itself, and the text it reads back. For
    // a;b the form is "a;b" in quotes and the text is a;b again.
    const QByteArray escaped = IniText::escapedValue(text);
    // Within the Basic Multilingual Plane the station writes what the store's writer writes...
    QCOMPARE(escaped, storesOwnEscaping(text));
    // ...and a store reads it back unchanged.
    QCOMPARE(freshParse("[G]\nk=" + escaped + "\n").value(QStringLiteral("G/k")).toString(), text);
}

void PlanTest::supplementaryCharactersWrittenWhole() {
    const QString cjkB = QString::fromUtf8("\xf0\xa0\x80\x80");  // U+20000
    const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80"); // U+1F600
    // The expected bytes are spelled out, not taken from storesOwnEscaping, which serves as the
    // measure for characters within the Basic Multilingual Plane. In the fifth case the "a" stays
    // plain although a \x escape came before: the character between them has already ended the
    // escape.
    const QList<QPair<QString, QByteArray>> cases = {
        {cjkB, "\xf0\xa0\x80\x80"},
        {smile + QStringLiteral("测试"), "\xf0\x9f\x98\x80\xe6\xb5\x8b\xe8\xaf\x95"},
        {QStringLiteral("a") + smile + QStringLiteral(", b"), "\"a\xf0\x9f\x98\x80, b\""},
        {QStringLiteral("@") + cjkB, "@@\xf0\xa0\x80\x80"},
        {QStringLiteral("\x01") + smile + QStringLiteral("a"), "\\x1\xf0\x9f\x98\x80"
                                                               "a"},
        // A lone surrogate has no UTF-8 form; it is left out, as the store leaves it out.
        {QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b"), "ab"},
    };
    for (const auto& [text, bytes] : cases) {
        QCOMPARE(IniText::escapedValue(text), bytes);
        // The text with the lone surrogate is left out because it cannot come back: its bytes are
        // "ab", and nothing in them tells that something stood between.
        if (!text.contains(QChar(0xd800)))
            QCOMPARE(freshParse("[G]\nk=" + bytes + "\n").value(QStringLiteral("G/k")).toString(),
                     text);
    }
}

// The two mixed files show that the first line end decides for the whole file. Where there is
// none, the caller's own answer comes back.
void PlanTest::lineEnd_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::newRow("LF") << QByteArray("[A]\nk=1\r\n") << QByteArray("\n");
    QTest::newRow("CR LF") << QByteArray("[A]\r\nk=1\n") << QByteArray("\r\n");
    QTest::newRow("one line") << QByteArray("[A]") << QByteArray("fallback");
    QTest::newRow("empty") << QByteArray() << QByteArray("fallback");
}

void PlanTest::lineEnd() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, lineEnd);
    // "fallback" is no line end, so it can appear in the result only by being passed through.
    QCOMPARE(IniText::lineEndOf(bytes, "fallback"), lineEnd);
}

void PlanTest::replaceGroup_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after"); // "S" stands for the new group
    QTest::addColumn<QByteArray>("lineEnd");
    QTest::addColumn<bool>("caseSensitive");

    const QByteArray bom = "\xef\xbb\xbf";
    // LF and exact case are what most rows need, so both are defaults and a row names them only
    // where it differs.
    auto row = [](const char* name, const QByteArray& before, const QByteArray& after,
                  const QByteArray& lineEnd = "\n", bool caseSensitive = true) {
        QTest::newRow(name) << before << after << lineEnd << caseSensitive;
    };
    // The group ends after its last key. The blank line behind it belongs to what follows and
    // stays.
    row("in the middle",
        "[A]\nk=1\n\n[CurrentTestItem]\nItemNumber=2\nItem0=a\nItem1=b\n\n[B]\nj=2\n",
        "[A]\nk=1\n\nS\n[B]\nj=2\n");
    row("first, after a byte order mark", bom + "[CurrentTestItem]\nItemNumber=0\n[A]\nk=1\n",
        bom + "S[A]\nk=1\n");
    // The new group ends with a line end of its own, even where the old one had none.
    row("last, without a final line end", "[A]\nk=1\n[CurrentTestItem]\nItem0=a", "[A]\nk=1\nS");
    row("CR LF", "[A]\r\nk=1\r\n\r\n[CurrentTestItem]\r\nItem0=a\r\n\r\n[B]\r\n",
        "[A]\r\nk=1\r\n\r\nS\r\n[B]\r\n", "\r\n");
    // The comment on the key's own line goes with the key. What comes after that line, here a
    // comment, might belong to the next group and is kept; of the blank line and the comment
    // nothing but the group before them is replaced.
    row("comments and blank lines after the last key stay",
        "[CurrentTestItem]\nItem0=a ; old plan\n\n; the line's own settings\n[B]\nj=1\n",
        "S\n; the line's own settings\n[B]\nj=1\n");
    // Comments between the header and the last key are inside the part replaced, so they do go.
    row("comments within the group go with it",
        "[CurrentTestItem]\n; old plan\nItemNumber=1\n  ; x\nItem0=a\n[B]\n", "S[B]\n");
    row("indented header, blanks within the brackets",
        "  [ CurrentTestItem ]  ; plan\nItem0=a\n[B]\n", "S[B]\n");
    // The new group takes the place of the first copy. The second is cut by the same rule, from
    // its header to its last key, which leaves "; end" standing.
    row("a second copy is dropped",
        "[CurrentTestItem]\nItem0=a\n[B]\nj=1\n[CurrentTestItem]\nItem1=b\n; end\n",
        "S[B]\nj=1\n; end\n");
    // The quote opened at Item0 closes only after [B]", so that [B] is part of a value and Item1
    // still belongs to the plan. Taking it for a header would leave half a value in the file.
    row("a quoted value runs on over a header line",
        "[CurrentTestItem]\nItem0=\"a\n[B]\"\nItem1=c\n[B]\nj=1\n", "S[B]\nj=1\n");
    row("a header in a comment is none", "[A]\n;[CurrentTestItem]\nk=1\n",
        "[A]\n;[CurrentTestItem]\nk=1\n\nS");
    // A backslash at the end of a line joins the next line to the value. The bracketed text is
    // therefore no group, and the plan is added at the end as if absent.
    row("a header continued from the line before is none", "[A]\nk=a\\\n[CurrentTestItem]\n",
        "[A]\nk=a\\\n[CurrentTestItem]\n\nS");
    row("another group whose name holds it", "[CurrentTestItems]\nk=1\n[My CurrentTestItem]\n",
        "[CurrentTestItems]\nk=1\n[My CurrentTestItem]\n\nS");
    // A group added at the end is set off by one empty line, and just the missing line ends are
    // put in: one here, two when the last line is unfinished, none when an empty line is already
    // there. An empty file gets no empty line before the group.
    row("absent", "[A]\nk=1\n", "[A]\nk=1\n\nS");
    row("absent, no final line end", "[A]\nk=1", "[A]\nk=1\n\nS");
    row("absent, CR LF, no final line end", "[A]\r\nk=1", "[A]\r\nk=1\r\n\r\nS", "\r\n");
    row("absent, the file ends with an empty line", "[A]\nk=1\n\n", "[A]\nk=1\n\nS");
    row("empty file", "", "S");
    row("a byte order mark alone", bom, bom + "S");
    // The same input twice: told apart by case it is another group and stays, with case ignored it
    // is the plan and is replaced, header included.
    row("a name in another case, told apart by case", "[currenttestitem]\nk=1\n",
        "[currenttestitem]\nk=1\n\nS");
    row("a name in another case, case ignored", "[currenttestitem]\nk=1\n[B]\n", "S[B]\n", "\n",
        false);
}

void PlanTest::replaceGroup() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(QByteArray, lineEnd);
    QFETCH(bool, caseSensitive);
    // The caller supplies the group complete with header and final line end; replaceGroup finds
    // its place and does not compose it.
    const QByteArray section =
        "[CurrentTestItem]" + lineEnd + "ItemNumber=1" + lineEnd + "Item0=x" + lineEnd;
    const QByteArray result =
        IniText::replaceGroup(before, QStringLiteral("CurrentTestItem"), section, lineEnd,
                              caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
    // Each capital S in the expected bytes is replaced, so a row's other text must not contain
    // one.
    QCOMPARE(result, QByteArray(after).replace("S", section));

    // The store reads the new plan from the result, and every other key as it read it before.
    if (!caseSensitive || Platform::iniNameCase() == Qt::CaseInsensitive)
        return; // the store of this platform must tell group names apart by case
    // Both files are parsed and stripped of the plan's keys. The maps that remain must be equal:
    // nothing outside the plan was lost, added or read differently.
    auto values = freshParse(result);
    auto others = freshParse(before);
    // keys() hands out a copy of the key list, so entries can be removed from the map while the
    // loop runs over it.
    for (auto* map : {&values, &others})
        for (const QString& key : map->keys())
            if (key.startsWith(QLatin1String("CurrentTestItem/")))
                map->remove(key);
    QCOMPARE(values, others);
    // Parsed again because the plan's keys have just been removed from `values`.
    const auto plan = freshParse(result);
    QCOMPARE(plan.value(QStringLiteral("CurrentTestItem/ItemNumber")).toString(),
             QStringLiteral("1"));
    QCOMPARE(plan.value(QStringLiteral("CurrentTestItem/Item0")).toString(), QStringLiteral("x"));
}

// Supplies main() with an application object, which the widgets need. The .moc file is included
// after it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(PlanTest)
#include "tst_plan.moc"
