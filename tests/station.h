#pragma once

// A station folder for one test: a temporary program folder with config.ini and the fake adb
// (tools/fake-adb) in bin/, the process-wide paths pointed at it, and helpers to drive and read
// the real window: config.ini's texts, what the operator sees change, and Debian's adb on a
// server of its own.

#include "app/globals.h"
#include "app/mainwindow.h"
#include "base/logfile.h"
#include "base/platform.h"
#include "records/runrecord.h"
#include "runs/runners.h"

#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>

// Qt Network, for the private adb server's free port: the native tests link it; the benchmark,
// which includes this fixture too, and the Windows build (whose Qt has no Network) go without
// that server.
#if __has_include(<QTcpServer>)
#include <QTcpServer>
#define ORVANE_FREE_PORT_PROBE 1
#endif

#if defined(Q_OS_WIN)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

// Builders of the fake adb's script; tools/fake-adb/main.cpp documents its format. A rule acts on
// the calls whose arguments, joined by blanks, are `call` (with a trailing *, on every call that
// begins so); of the rules that match a call, the first one alone acts. A call no rule matches
// gets adb's answers: "devices" prints the file "devices", "get-state" prints "device".
namespace FakeAdb {

// A rule and its actions, one a line ("line TEXT", "wait FILE", "exit 1", ...).
inline QByteArray rule(const QByteArray& call, const QList<QByteArray>& actions = {}) {
    QByteArray text = "when " + call + "\n";
    for (const QByteArray& action : actions)
        text += "  " + action + "\n";
    return text;
}

// The speaker prints these lines, each ending as the stations' Windows adb client ends it
// (CR CR LF).
inline QByteArray prints(const QByteArray& call, const QList<QByteArray>& lines) {
    QList<QByteArray> actions;
    for (const QByteArray& line : lines)
        actions.append("line " + line);
    return rule(call, actions);
}

// adb's answer when it cannot reach the speaker: the error on standard error, status 1.
inline QByteArray fails(const QByteArray& call, const QByteArray& error) {
    return rule(call, {"err " + error + "\\n", "exit 1"});
}

// The call writes its process id to the file "pid" (see Station::fakeAdbPid), prints the lines and
// never ends.
inline QByteArray hangs(const QByteArray& call, const QList<QByteArray>& lines = {}) {
    QList<QByteArray> actions{"pid pid"};
    for (const QByteArray& line : lines)
        actions.append("line " + line);
    actions.append("hang");
    return rule(call, actions);
}

} // namespace FakeAdb

// config.ini's two groups as a station engineer writes them. An entry of the catalogue is the
// text after "ItemK=" as it stands in the file ("name, mode, command, judge method", with any
// quotes and blanks), so that an entry reads back exactly as the test wrote it.
inline QByteArray numberedGroup(const QByteArray& header, const QByteArray& countKey,
                                const QList<QByteArray>& values) {
    QByteArray text =
        "[" + header + "]\n" + countKey + "=" + QByteArray::number(values.size()) + "\n";
    for (int i = 0; i < values.size(); ++i)
        text += "Item" + QByteArray::number(i) + "=" + values.at(i) + "\n";
    return text;
}

// The catalogue [AllTestItem]: TestItemNumber and one ItemK a test.
inline QByteArray catalogueOf(const QList<QByteArray>& entries) {
    return numberedGroup("AllTestItem", "TestItemNumber", entries);
}

// The plan [CurrentTestItem]: ItemNumber and the tests' names in their order.
inline QByteArray planOf(const QList<QByteArray>& names) {
    return numberedGroup("CurrentTestItem", "ItemNumber", names);
}

// The line the received-data pane shows after each test's output.
const QString sep = QString(39, QLatin1Char('+'));

// The window's widgets, found by their names in the form: what a test clicks, types into and
// reads.
struct Form {
    explicit Form(const QWidget& window) : m_window(window) {}
    template <class Widget> Widget* find(const char* name) const {
        auto* widget = m_window.findChild<Widget*>(QLatin1String(name));
        if (!widget)
            qFatal("the window has no widget %s", name);
        return widget;
    }

    const QWidget& m_window;
    QListWidget* const receivedDataWin = find<QListWidget>("receivedDataWin");
    QPushButton* const clearDataWinBtn = find<QPushButton>("clearDataWinBtn");
    QListWidget* const logInfoEdit = find<QListWidget>("logInfoEdit");
    QTableWidget* const deviceTestTable = find<QTableWidget>("deviceTestTable");
    QPushButton* const removeItemBtn = find<QPushButton>("removeItemBtn");
    QPushButton* const moveItemDownBtn = find<QPushButton>("moveItemDownBtn");
    QPushButton* const moveItemUpBtn = find<QPushButton>("moveItemUpBtn");
    QPushButton* const testSelectedBtn = find<QPushButton>("testSelectedBtn");
    QPushButton* const testAllBtn = find<QPushButton>("testAllBtn");
    QPushButton* const resetDeviceBtn = find<QPushButton>("resetDeviceBtn");
    QPushButton* const manualTestBtn = find<QPushButton>("manualTestBtn");
    QCheckBox* const popupNoticeCB = find<QCheckBox>("popupNoticeCB");
    QCheckBox* const autoResetMachineCB = find<QCheckBox>("autoResetMachineCB");
    QLabel* const adbConnectedLabel = find<QLabel>("adbConnectedLabel");
    QListWidget* const allDeviceTestItemLW = find<QListWidget>("allDeviceTestItemLW");
    QPushButton* const addSelectedItemBtn = find<QPushButton>("addSelectedItemBtn");
    QWidget* const centralwidget = find<QWidget>("centralwidget");
};

inline Form ui(const QWidget& window) {
    return Form(window);
}

// The window's one-second poll timer.
inline QTimer* pollTimer(const QWidget& window) {
    return window.findChild<QTimer*>(QStringLiteral("pollTimer"));
}

// A file system of its own, loop-mounted in a temporary folder, that can be frozen: a write to it
// then hangs inside the kernel, as on a share that stops answering. It takes root and a loop
// device: ready() says whether it could be made, why() why not.
class FrozenShare {
public:
    FrozenShare() {
#if defined(Q_OS_LINUX)
        if (::geteuid() != 0) {
            m_why = QStringLiteral("freezing a file system takes root");
            return;
        }
        const QString image = m_dir.filePath(QStringLiteral("share.img"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(16 << 20)) {
            m_why = QStringLiteral("cannot make the image: ") + file.errorString();
            return;
        }
        file.close();
        QDir().mkpath(path());
        if (QProcess::execute(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), image}) != 0 ||
            QProcess::execute(QStringLiteral("mount"),
                              {QStringLiteral("-o"), QStringLiteral("loop"), image, path()}) != 0) {
            m_why = QStringLiteral("cannot loop-mount a file system here");
            return;
        }
        m_mounted = true;
#else
        m_why = QStringLiteral("freezing a file system is Linux's");
#endif
    }
    ~FrozenShare() {
        if (!m_mounted)
            return;
        thaw();
        QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), path()});
    }
    bool ready() const {
        return m_mounted;
    }
    QString why() const {
        return m_why;
    }
    QString path() const {
        return m_dir.filePath(QStringLiteral("share"));
    }
    bool freeze() {
        return QProcess::execute(QStringLiteral("fsfreeze"), {"-f", path()}) == 0;
    }
    bool thaw() {
        return QProcess::execute(QStringLiteral("fsfreeze"), {"-u", path()}) == 0;
    }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_why;
};

// A final record of format version 2 for the records folder, as a finished run leaves it.
inline QByteArray finalRecord(const QString& runId, const QString& station) {
    return "{\"format\": \"orvane-test-record\", \"version\": 2, \"runId\": \"" + runId.toUtf8() +
           "\",\n\"station\": {\"name\": \"" + station.toUtf8() +
           "\", \"line\": \"L3\"},\n\"run\": {\"station\": \"PC7\", \"verdict\": \"passed\"},\n"
           "\"tests\": []}\n";
}

// The records in a drop folder, by name: its JSON files but the stations' heartbeats
// (STATION.status.json); with `hidden`, hidden files too.
inline QStringList dropRecords(const QString& folder, bool hidden = false) {
    QStringList records;
    for (const QString& name :
         QDir(folder).entryList({QStringLiteral("*.json")},
                                hidden ? QDir::Files | QDir::Hidden : QDir::Files, QDir::Name))
        if (!name.endsWith(QLatin1String(".status.json")) || name.startsWith(QLatin1Char('.')))
            records.append(name);
    return records;
}

// A program of the build: a full path as it is; a file name alone lies beside the test (the
// Windows build, whose tests may run where the build machine's paths mean nothing).
inline QString builtProgram(const QString& path) {
    return QFileInfo(path).isAbsolute()
               ? path
               : QDir(QCoreApplication::applicationDirPath()).filePath(path);
}

// A test program is not the station's, and cannot stand in for its forwarding process: records
// are forwarded by the built station program.
inline void useBuiltForwarding() {
    g_forwardingProgram = builtProgram(QStringLiteral(ORVANE_EXE));
}

class Station {
public:
    Station() {
        QDir(folder()).mkpath(QStringLiteral("bin"));
        QDir(folder()).mkpath(QStringLiteral("fake"));
        QDir(folder()).mkpath(QStringLiteral("SoundFile"));
        writeFile(Platform::soundFile(folder()), "RIFF");
        g_exeFileDir = QDir::toNativeSeparators(folder());
        g_adbExePath = Platform::adbExecutable(g_exeFileDir);
        useBuiltForwarding();
        g_mainWindow = nullptr;
        installFakeAdb(g_adbExePath);
        qputenv("FAKE_ADB_DIR", fakeDir().toLocal8Bit());
    }
    ~Station() { g_mainWindow = nullptr; }

    // The built fake adb, put at `path` (bin/adb, or bin\ADB.exe on Windows) in place of what
    // was there.
    static void installFakeAdb(const QString& path) {
        const QString fake = builtProgram(QStringLiteral(FAKE_ADB));
        QFile::remove(path);
        QVERIFY(QFile::copy(fake, path));
        QVERIFY(QFile(path).setPermissions(QFile(fake).permissions() | QFile::ExeOwner));
    }

    static QString builtProgram(const QString& path) { return ::builtProgram(path); }

    QString folder() const { return m_dir.path(); }
    // The folder of this month's run records, in the default records folder.
    QString monthRecords() const {
        return Records::monthFolder(folder() + QStringLiteral("/records"), QDate::currentDate());
    }
    QString fakeDir() const { return m_dir.path() + QStringLiteral("/fake"); }
    QString configPath() const { return m_dir.path() + QStringLiteral("/config.ini"); }

    static void writeFile(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // The file's bytes; empty if there is none.
    static QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The process id the fake adb wrote to "pid" (its actions "pid pid" and "hang" do); 0 if none.
    qint64 fakeAdbPid() const {
        return readFile(fakeDir() + QStringLiteral("/pid")).trimmed().toLongLong();
    }
    void writeConfig(const QByteArray& text) const { writeFile(configPath(), text); }
    QByteArray config() const { return readFile(configPath()); }

    // What "adb devices" prints: the header, one line a device, an empty line, as today's adb.
    void listDevices(int count) const {
        QByteArray listing = "List of devices attached\n";
        for (int i = 0; i < count; ++i)
            listing += "SPK" + QByteArray::number(i) + "\tdevice\n";
        devicesAnswer(listing + "\n");
    }
    // What "adb devices" prints, byte for byte.
    void devicesAnswer(const QByteArray& listing) const {
        writeFile(fakeDir() + QStringLiteral("/devices"), listing);
    }
    // The units attached, one "SERIAL STATE TRANSPORT-ID" a line, in place of the answer above:
    // the fake adb lists them in both forms and addresses every call against them as adb does.
    void attachUnits(const QByteArray& units) const {
        writeFile(fakeDir() + QStringLiteral("/units"), units);
    }
    // The fake adb's script (see FakeAdb above): every later call reads it afresh.
    void script(const QByteArray& text) const {
        writeFile(fakeDir() + QStringLiteral("/script"), text + "\n");
    }
    // Every call but the device polls ("devices", "devices -l"), each as its list of arguments.
    // The check after each test that the speaker is still there is a call like any other.
    QList<QStringList> calls(bool withPolls = false) const {
        QList<QStringList> result;
        const QString text = QString::fromUtf8(readFile(fakeDir() + QStringLiteral("/calls")));
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList arguments = line.split(QLatin1Char('\t'));
            const bool poll = !arguments.isEmpty() && arguments.first() == QLatin1String("devices");
            if (withPolls || !poll)
                result.append(arguments);
        }
        return result;
    }

    // The window as the entry point builds it, with its poll timer stopped so that the tests
    // decide when the devices are polled.
    std::unique_ptr<MainWindow> openWindow() const {
        auto window = std::make_unique<MainWindow>();
        presentMainWindow(*window);
        pollTimer(*window)->stop();
        return window;
    }

private:
    QTemporaryDir m_dir;
};

// The calls of a run on the unit the station lists as SPK0 (Station::listDevices): each addressed
// to it, by its serial alone, as the "devices" answer gives no transport id.
inline QList<QStringList> onSpk0(const QList<QStringList>& calls) {
    QList<QStringList> addressed;
    for (const QStringList& call : calls)
        addressed.append(QStringList{QStringLiteral("-s"), QStringLiteral("SPK0")} + call);
    return addressed;
}

// The notices of the log without their time stamps.
inline QStringList logTexts(const MainWindow& window) {
    QStringList texts;
    for (int i = 0; i < ui(window).logInfoEdit->count(); ++i)
        texts.append(ui(window).logInfoEdit->item(i)->text().section(QLatin1Char('|'), 1));
    return texts;
}

inline QStringList paneLines(const MainWindow& window) {
    QStringList lines;
    for (int i = 0; i < ui(window).receivedDataWin->count(); ++i)
        lines.append(ui(window).receivedDataWin->item(i)->text());
    return lines;
}

inline QString cellText(const MainWindow& window, int row, int column) {
    const QTableWidgetItem* cell = ui(window).deviceTestTable->item(row, column);
    return cell ? cell->text() : QString();
}

// The result column, row by row.
inline QStringList cells(const MainWindow& window) {
    QStringList texts;
    for (int row = 0; row < ui(window).deviceTestTable->rowCount(); ++row)
        texts.append(cellText(window, row, 2));
    return texts;
}

// Polls the fake adb until the window counts the given number of devices.
inline bool attachDevices(Station& station, MainWindow& window, int count) {
    station.listDevices(count);
    // Returns once a poll has counted them; no poll is under way then.
    return QTest::qWaitFor(
        [&] {
            if (window.AdbDeviceCount() == count)
                return true;
            window.UpdateAdbDevices(); // skipped while a poll is under way
            return false;
        },
        10000);
}

// The window with one speaker attached and a run's pauses of a second cut to 5 ms; null if the
// speaker was not counted.
inline std::unique_ptr<MainWindow> openAttached(Station& station) {
    auto window = station.openWindow();
    window->runContext().pauseSecondMs = 5;
    if (!attachDevices(station, *window, 1))
        return nullptr;
    return window;
}

// Waits until the run has ended and everything it sent has been served.
inline void finishRun(MainWindow& window) {
    QTRY_VERIFY_WITH_TIMEOUT(!window.runContext().inTestProgress, 60000);
    for (RunnerThread* runner : window.findChildren<RunnerThread*>())
        runner->wait();
    QCoreApplication::sendPostedEvents();
}

// Remembers every box as it opens: an information box's text and title, and how many notices the
// log held then; a question box's (one with the button "正常") text in `questions`; and the most
// dialogs that were open at once. A moment later, as the operator would, it closes the box on top:
// an information box with OK, a question with the button named `answer`, or without any button
// when `answer` names none.
class PopupCloser : public QObject {
public:
    explicit PopupCloser(MainWindow& window, QString answer = QStringLiteral("正常"))
        : m_window(window), m_answer(std::move(answer)) {
        qApp->installEventFilter(this);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            if (!isQuestion(*box))
                box->done(QMessageBox::Ok);
            else if (QAbstractButton* chosen = buttonNamed(*box, m_answer))
                chosen->click();
            else
                box->reject();
        });
        m_timer.start(10);
    }
    QStringList texts;
    QStringList titles;
    QList<int> logCountAtOpen;
    QStringList questions;
    int mostOpenAtOnce = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (event->type() == QEvent::Show && box && box->isWindow())
            opened(*box);
        return false;
    }

private:
    void opened(const QMessageBox& box) {
        int open = 0;
        for (const QWidget* widget : QApplication::topLevelWidgets())
            if (qobject_cast<const QDialog*>(widget) && (widget == &box || widget->isVisible()))
                ++open;
        mostOpenAtOnce = qMax(mostOpenAtOnce, open);
        if (isQuestion(box)) {
            questions.append(box.text());
            return;
        }
        texts.append(box.text());
        titles.append(box.windowTitle());
        logCountAtOpen.append(ui(m_window).logInfoEdit->count());
    }
    static bool isQuestion(const QMessageBox& box) {
        return buttonNamed(box, QStringLiteral("正常")) != nullptr;
    }
    static QAbstractButton* buttonNamed(const QMessageBox& box, const QString& text) {
        for (QAbstractButton* button : box.buttons())
            if (button->text() == text)
                return button;
        return nullptr;
    }

    MainWindow& m_window;
    const QString m_answer;
    QTimer m_timer;
};

// What the operator sees change, one line an event, in the order the window shows them: every
// notice added to the log ("log TEXT", or "red TEXT" on the failure colour), every line added to
// the received-data pane ("pane TEXT"), every result cell set ("cell ROW 'TEXT'"), the plan row
// that becomes current ("highlight ROW") and the plan's selection emptied ("clear").
class Observer : public QObject {
public:
    QStringList seen;

    explicit Observer(MainWindow& window) {
        QListWidget* log = ui(window).logInfoEdit;
        connect(log->model(), &QAbstractItemModel::rowsInserted, this,
                [this, log](const QModelIndex&, int first, int last) {
                    for (int row = first; row <= last; ++row) {
                        const QListWidgetItem* entry = log->item(row);
                        const bool red = entry->background().color() == QColor(244, 115, 120);
                        seen << (red ? "red " : "log ") +
                                    entry->text().section(QLatin1Char('|'), 1);
                    }
                });
        QListWidget* pane = ui(window).receivedDataWin;
        connect(pane->model(), &QAbstractItemModel::rowsInserted, this,
                [this, pane](const QModelIndex&, int first, int last) {
                    for (int row = first; row <= last; ++row)
                        seen << "pane " + pane->item(row)->text();
                });
        QTableWidget* table = ui(window).deviceTestTable;
        connect(table->model(), &QAbstractItemModel::dataChanged, this,
                [this, table](const QModelIndex& index) {
                    if (index.column() == 2)
                        seen << QStringLiteral("cell %1 '%2'")
                                    .arg(index.row())
                                    .arg(table->item(index.row(), 2)->text());
                });
        connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
                [this](const QModelIndex& current) {
                    seen << QStringLiteral("highlight %1").arg(current.row());
                });
        connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this, table] {
                    if (!table->selectionModel()->hasSelection())
                        seen << QStringLiteral("clear");
                });
    }
};

// Debian's adb on an adb server of its own, on a port that was free, so that no other adb server
// is touched; the server is stopped when this goes. Where Debian's adb is not installed, and in
// a Windows build (a station's bin/adb here is a shell script), adbPath() is empty and the tests
// that need it skip.
class PrivateAdbServer {
public:
    PrivateAdbServer() {
#if !defined(Q_OS_WIN) && defined(ORVANE_FREE_PORT_PROBE)
        m_adb = QStandardPaths::findExecutable(QStringLiteral("adb"));
        if (m_adb.isEmpty())
            return;
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, 0))
            m_port = QString::number(probe.serverPort());
#endif
    }
    ~PrivateAdbServer() {
        stop();
    }
    PrivateAdbServer(const PrivateAdbServer&) = delete;
    PrivateAdbServer& operator=(const PrivateAdbServer&) = delete;

    QString adbPath() const {
        return m_adb;
    }
    // The server's port; empty if no free one was found.
    QString port() const {
        return m_port;
    }

    // bin/adb of a station on this server: Debian's adb with the station's arguments.
    QByteArray wrapperScript() const {
        return "#!/bin/sh\nexec " + m_adb.toLocal8Bit() + " -P " + m_port.toLatin1() + " \"$@\"\n";
    }

    // What adb with these arguments prints on standard output, through this server (the first
    // call starts it).
    QByteArray adb(const QStringList& arguments) const {
        QProcess process;
        process.start(m_adb, QStringList{QStringLiteral("-P"), m_port} + arguments);
        process.waitForFinished(20000);
        return process.readAllStandardOutput();
    }

    // Stops the server; later calls do nothing.
    void stop() {
        if (m_adb.isEmpty() || m_port.isEmpty() || m_stopped)
            return;
        m_stopped = true;
        adb({QStringLiteral("kill-server")});
    }

private:
    QString m_adb;
    QString m_port;
    bool m_stopped = false;
};

// Whether the process with this id is still there (a child that ended but was not yet reaped
// counts as there, on Linux).
inline bool processRuns(qint64 pid) {
    if (pid <= 0)
        return false;
#if defined(Q_OS_WIN)
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return false;
    DWORD status = 0;
    const bool runs = GetExitCodeProcess(process, &status) && status == STILL_ACTIVE;
    CloseHandle(process);
    return runs;
#else
    return ::kill(pid_t(pid), 0) == 0;
#endif
}

// Ends the process with this id at once, whatever it is doing.
inline void killProcess(qint64 pid) {
    if (pid <= 0)
        return;
#if defined(Q_OS_WIN)
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid))) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
#else
    ::kill(pid_t(pid), SIGKILL);
#endif
}

// A field of this process's /proc/self/status in kB (VmRSS: resident memory, VmHWM: its peak
// since the last reset); -1 where there is none.
inline qint64 statusKb(const QByteArray& field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
    return -1;
}

// What the code under test writes on standard output (1) or standard error (2) while it runs,
// its diagnostics written by the station's message handler, as the program installs it (QtTest's
// own would take them into the test's report).
template <class Body> QString printedOn(int fd, Body&& body) {
    QTemporaryFile capture;
    if (!capture.open())
        return QStringLiteral("(no file to capture in)");
    capture.close(); // written through a descriptor of its own, read back by name
#if defined(Q_OS_WIN)
    const int into =
        _wopen(reinterpret_cast<const wchar_t*>(capture.fileName().utf16()), _O_WRONLY | _O_BINARY);
#else
    const int into = ::open(QFile::encodeName(capture.fileName()).constData(), O_WRONLY);
#endif
    if (into < 0)
        return QStringLiteral("(no file to capture in)");
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(Q_OS_WIN)
    const int saved = _dup(fd);
    _dup2(into, fd);
#else
    const int saved = ::dup(fd);
    ::dup2(into, fd);
#endif
    const QtMessageHandler testHandler = qInstallMessageHandler(&LogFile::handleMessage);
    body();
    qInstallMessageHandler(testHandler);
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(Q_OS_WIN)
    _dup2(saved, fd);
    _close(saved);
    _close(into);
#else
    ::dup2(saved, fd);
    ::close(saved);
    ::close(into);
#endif
    QFile captured(capture.fileName());
    return captured.open(QIODevice::ReadOnly) ? QString::fromUtf8(captured.readAll()) : QString();
}
