// The station as a process among others: its adb children end with it, however it ends, and
// one station folder has one running station.

#include "station.h"

#include "app/stationlife.h"
#include "app/stationlock.h"
#include "base/childprocess.h"
#include "device/adbprocess.h"
#include "device/devicepoller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdio>
#include <thread>

#if defined(Q_OS_LINUX)
#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Whether a process is still there. On Linux the test process adopts the orphans of the tools
// it starts (see initTestCase), so an adb child that ended after its tool is reaped here.
bool running(qint64 pid) {
#if defined(Q_OS_LINUX)
    if (::waitpid(pid_t(pid), nullptr, WNOHANG) == pid)
        return false;
#endif
    return processRuns(pid);
}

// Kills a child that is still there and, on Linux, reaps it.
void endChild(qint64 pid) {
    killProcess(pid);
#if defined(Q_OS_LINUX)
    ::waitpid(pid_t(pid), nullptr, 0);
#endif
}

#if defined(Q_OS_LINUX)
// The processes whose parent is the given one, each with its state as the system shows it ('T':
// stopped).
QMap<qint64, char> childrenOf(qint64 parent) {
    QMap<qint64, char> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        // "PID (NAME) STATE PPID ...": the name may hold blanks and parentheses.
        const QByteArray stat = Station::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == parent)
            children.insert(pid, fields[0].isEmpty() ? '?' : fields[0][0]);
    }
    return children;
}
#endif

// A copy of the built tool in a station folder of its own (the program folder is the folder of
// the executable), with the fake adb as bin/adb.
class StationTool {
public:
    StationTool() {
        const QString program = m_station.folder() + QStringLiteral("/orvane");
        const QString built = Station::builtProgram(QStringLiteral(ORVANE_EXE));
        QVERIFY(QFile::copy(built, program));
        QFile(program).setPermissions(QFile(built).permissions());
    }
    ~StationTool() {
        for (QProcess* process : m_processes) {
            process->kill();
            process->waitForFinished(10000);
        }
        qDeleteAll(m_processes);
        // A child that a failing check left behind.
        for (qint64 pid : m_children)
            if (running(pid))
                endChild(pid);
    }

    Station& station() { return m_station; }
    QString program() const { return m_station.folder() + QStringLiteral("/orvane"); }

    // Starts the tool offscreen; the fake adb it calls records in fakeDir.
    QProcess& start(const QString& fakeDir) {
        auto* process = new QProcess;
        m_processes.append(process);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("FAKE_ADB_DIR"), fakeDir);
        process->setProcessEnvironment(environment);
        process->start(program(), QStringList());
        return *process;
    }
    QProcess& start() { return start(m_station.fakeDir()); }

    // Whether a tool polled the devices through the fake adb that records in fakeDir: the
    // window is up and its poll runs.
    bool pollsWithin(const QString& fakeDir, int timeoutMs) {
        return QTest::qWaitFor([&] { return pollCount(fakeDir) > 0; }, timeoutMs);
    }
    int pollCount(const QString& fakeDir) const {
        QFile calls(fakeDir + QStringLiteral("/calls"));
        if (!calls.open(QIODevice::ReadOnly))
            return 0;
        return calls.readAll().count("devices\t-l\n");
    }

    QString lockPath() const {
        return QDir::toNativeSeparators(m_station.folder() + QStringLiteral("/orvane.lock"));
    }

    void watchChild(qint64 pid) { m_children.append(pid); }
    void forget(QProcess& process) {
        process.kill();
        process.waitForFinished(10000);
        m_processes.removeOne(&process);
        delete &process;
    }

private:
    Station m_station;
    QList<QProcess*> m_processes;
    QList<qint64> m_children;
};

// Child mode: a station as the entry point runs it, in the folder given, with its speaker attached
// and "测试所有" clicked, until it is asked to end.
int runStationUntilEnded(const QString& folder) {
    useBuiltForwarding();
    g_exeFileDir = QDir::toNativeSeparators(folder);
    g_adbExePath = Platform::adbExecutable(g_exeFileDir);
    StationLock lock(g_exeFileDir);
    if (lock.take() != StationLock::Outcome::Taken)
        return 3;
    auto window = std::make_unique<MainWindow>();
    presentMainWindow(*window);
    MainWindow* const station = window.get();
    station->runContext().pauseSecondMs = 5;
    ui(*station).popupNoticeCB->setChecked(false);
    QTimer launch;
    QObject::connect(&launch, &QTimer::timeout, [&] {
        if (station->AdbDeviceCount() != 1)
            return;
        launch.stop();
        pollTimer(*station)->stop();
        ui(*station).testAllBtn->click();
    });
    launch.start(20);
    return liveUntilEnd(std::move(window), lock);
}

// Holds a lock file from outside this process, with the content given, as a station on another
// computer holds it through a share: on Linux a child of the test that takes the record lock and
// waits; on Windows the file opened as a station opens it. Let go when it goes.
class ForeignHold {
public:
    ForeignHold(const QString& path, const QByteArray& content) {
#if defined(Q_OS_LINUX)
        const QByteArray name = QFile::encodeName(path);
        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        m_pid = ::fork();
        if (m_pid == 0) { // only async-signal-safe calls from here
            const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            struct flock whole = {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            if (fd < 0 || ::write(fd, content.constData(), size_t(content.size())) < 0 ||
                ::fcntl(fd, F_SETLK, &whole) != 0)
                ::_exit(1);
            const char byte = 'h';
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool held = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        QVERIFY(held);
#elif defined(Q_OS_WIN)
        m_handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()),
                                 GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(m_handle != INVALID_HANDLE_VALUE);
        DWORD written = 0;
        QVERIFY(
            ::WriteFile(m_handle, content.constData(), DWORD(content.size()), &written, nullptr));
#endif
    }
    ~ForeignHold() {
#if defined(Q_OS_LINUX)
        if (m_pid > 0)
            endChild(m_pid);
#elif defined(Q_OS_WIN)
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
#endif
    }

private:
#if defined(Q_OS_LINUX)
    pid_t m_pid = -1;
#elif defined(Q_OS_WIN)
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#endif
};

// Child mode: a station's window whose children stop themselves where they are told (the first
// one the first device poll starts), until the station is killed.
int runStationStoppingChildren(const QString& where, const QString& folder) {
    Platform::ChildProcess::stopChildrenForTest(where == QStringLiteral("at-fork")
                                                    ? Platform::ChildProcess::TestStop::AtFork
                                                    : Platform::ChildProcess::TestStop::BeforeExec);
    g_exeFileDir = QDir::toNativeSeparators(folder);
    g_adbExePath = Platform::adbExecutable(g_exeFileDir);
    MainWindow window;
    presentMainWindow(window);
    return QApplication::exec();
}

// Child mode: adb commands one after the other without end, on the GUI thread as the device poll
// runs them and on a thread of its own as a run does, until the process is killed.
int runCommandsWithoutEnd(const QString& adb) {
    std::thread runner([&] {
        for (;;)
            Adb::discard(adb, {QStringLiteral("devices")});
    });
    runner.detach();
    DevicePoller poller;
    QObject::connect(&poller, &DevicePoller::polled, [&] { poller.start(adb, 10000); });
    poller.start(adb, 10000);
    return QApplication::exec();
}

} // namespace

class ProcessTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void adbChildDiesWithTheTool();
    void noChildLeftWhenKilledAtAFork_data();
    void noChildLeftWhenKilledAtAFork();
    void noChildLeftWhenKilledAtRandomMoments();
    void childUsedAsQProcess();
    void secondStartOnTheFolderIsTurnedAway();
    void lockOfAKilledToolDoesNotBlock();
    void lockOfAToolKilledDuringAForkDoesNotBlock();
    void simultaneousStartsGiveOneWindow();
    void lockThatCannotBeTakenRefusesTheStart();
    void endRequestedFromOutside();
    void lockIsHeldUntilItsOwnerEnds();
    void hungDropFolderHoldsNothing();
    void leftoverLockDoesNotBlock_data();
    void leftoverLockDoesNotBlock();
    void lockThatCannotBeTaken_data();
    void lockThatCannotBeTaken();
    void admitStation_data();
    void admitStation();
};

void ProcessTest::initTestCase() {
    qRegisterMetaType<QProcess::ProcessError>();
    qRegisterMetaType<QProcess::ExitStatus>();
    // A child left behind by a killed tool comes to this process rather than to the system's
    // first process, so that the test can see it end (and reap it).
#if defined(Q_OS_LINUX)
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
#endif
}

void ProcessTest::adbChildDiesWithTheTool() {
    StationTool tool;
    // The poll's adb stays until it is killed.
    tool.station().script(FakeAdb::hangs("devices -l"));
    QProcess& process = tool.start();
    QTRY_VERIFY_WITH_TIMEOUT(tool.station().fakeAdbPid() > 0, 20000);
    const qint64 adb = tool.station().fakeAdbPid();
    tool.watchChild(adb);
    QVERIFY(running(adb));

    process.kill(); // SIGKILL: nothing of the tool runs any more
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QTRY_VERIFY_WITH_TIMEOUT(!running(adb), 10000);
}

// The tool killed between the fork of a child and its exec: the child's program never runs, and
// the child does not stay. Its children stop themselves there, so that the moment is exact: at the
// fork itself (the child then goes on with the tool gone) and just before the exec.
void ProcessTest::noChildLeftWhenKilledAtAFork_data() {
    QTest::addColumn<QString>("where");
    QTest::newRow("at the fork") << QStringLiteral("at-fork");
    QTest::newRow("before the exec") << QStringLiteral("before-exec");
}

void ProcessTest::noChildLeftWhenKilledAtAFork() {
#if defined(ORVANE_CHILD_OWN_FORK)
    QFETCH(QString, where);
    Station station;
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    tool.setProcessEnvironment(environment);
    tool.start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--station-stopping-children"), where, station.folder()});
    QVERIFY(tool.waitForStarted(10000));
    const qint64 toolPid = tool.processId();
    // The first device poll's child, stopped.
    qint64 child = 0;
    QTRY_VERIFY_WITH_TIMEOUT((child = childrenOf(toolPid).key('T', 0)) > 0, 20000);
    const auto cleanup = qScopeGuard([&] {
        if (running(child))
            endChild(child);
    });

    tool.kill(); // SIGKILL: nothing of the tool runs any more
    QVERIFY(tool.waitForFinished(10000));
    if (where == QStringLiteral("at-fork"))
        ::kill(pid_t(child), SIGCONT);
    QTRY_VERIFY_WITH_TIMEOUT(!running(child), 10000);
    // It never became adb: the fake adb records every call.
    QVERIFY(!QFile::exists(station.fakeDir() + QStringLiteral("/calls")));
#else
    QSKIP("only the station's own fork (Linux) has a moment before the exec to stop at");
#endif
}

// The fault as it was met: a tool killed at random moments while it starts adb children on two
// threads, many times over; after each kill, no process of it may be left. Slow: it runs only
// when ORVANE_RANDOM_KILLS gives the number of kills (a few hundred).
void ProcessTest::noChildLeftWhenKilledAtRandomMoments() {
#if defined(Q_OS_LINUX)
    const int kills = qEnvironmentVariableIntValue("ORVANE_RANDOM_KILLS");
    if (kills <= 0)
        QSKIP("set ORVANE_RANDOM_KILLS to the number of kills to run this");
    Station station;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QStringList left;
    for (int kill = 0; kill < kills; ++kill) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--commands-without-end"), g_adbExePath});
        QVERIFY(tool.waitForStarted(10000));
        // Once its first adb has been called, at a random moment among its forks.
        QTRY_VERIFY(QFile::exists(station.fakeDir() + QStringLiteral("/calls")));
        QTest::qWait(QRandomGenerator::global()->bounded(1, 40));
        tool.kill();
        QVERIFY(tool.waitForFinished(10000));
        QFile::remove(station.fakeDir() + QStringLiteral("/calls"));
        // The orphans come to this process (see initTestCase); an adb that was running ends by
        // itself within moments, a child that never reached its exec never does.
        const QMap<qint64, char> orphans = childrenOf(QCoreApplication::applicationPid());
        for (auto orphan = orphans.begin(); orphan != orphans.end(); ++orphan) {
            if (!QTest::qWaitFor([&] { return !running(orphan.key()); }, 2000)) {
                left << QStringLiteral("kill %1: process %2 (%3)")
                            .arg(kill)
                            .arg(orphan.key())
                            .arg(QString::fromLocal8Bit(Station::readFile(
                                QStringLiteral("/proc/%1/wchan").arg(orphan.key()))));
                endChild(orphan.key());
            }
        }
    }
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char('\n'))));
#else
    QSKIP("the moment between a fork and its exec is Linux's");
#endif
}

// The way to start any program as a child that never outlives the station is used as QProcess
// is: input written as it comes, output and errors read as they come, the end told by signal.
void ProcessTest::childUsedAsQProcess() {
    Platform::ChildProcess echo;
    QSignalSpy started(&echo, &Platform::ChildProcess::started);
    QSignalSpy finished(&echo, &Platform::ChildProcess::finished);
    echo.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--echo-input")});
    QTRY_COMPARE(started.count(), 1);
    QCOMPARE(echo.state(), QProcess::Running);
    QVERIFY(echo.processId() > 0);
    echo.write("one\n");
    QTRY_VERIFY(echo.canReadLine());
    QCOMPARE(echo.readLine(), QByteArray("one\n"));
    echo.write("two\n");
    echo.closeWriteChannel();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first().value(0).toInt(), 7);
    QCOMPARE(finished.first().value(1).value<QProcess::ExitStatus>(), QProcess::NormalExit);
    QCOMPARE(echo.readAll(), QByteArray("two\n"));
    QCOMPARE(echo.readAllStandardError(), QByteArray("input ended\n"));

    // Killed, it ends as a crash, as with QProcess.
    Platform::ChildProcess killed;
    killed.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--echo-input")});
    QVERIFY(killed.waitForStarted(10000));
    killed.kill();
    QVERIFY(killed.waitForFinished(10000));
    QCOMPARE(killed.exitStatus(), QProcess::CrashExit);

    QTemporaryDir folder;
    Platform::ChildProcess missing;
    QSignalSpy failed(&missing, &Platform::ChildProcess::errorOccurred);
    missing.start(folder.filePath(QStringLiteral("no-such-program")), {});
    QTRY_COMPARE(failed.count(), 1);
    QCOMPARE(failed.first().value(0).value<QProcess::ProcessError>(), QProcess::FailedToStart);
    QCOMPARE(missing.state(), QProcess::NotRunning);
    QVERIFY(!missing.errorString().isEmpty());
}

// What a tool has written on standard error so far, read until it holds the text.
static bool waitForDiagnostic(QProcess& process, QString& printed, const QString& text) {
    return QTest::qWaitFor(
        [&] {
            printed += QString::fromLocal8Bit(process.readAllStandardError());
            return printed.contains(text);
        },
        20000);
}

void ProcessTest::secondStartOnTheFolderIsTurnedAway() {
    StationTool tool;
    const QString fakeDir = tool.station().fakeDir();
    QProcess& first = tool.start();
    QVERIFY(tool.pollsWithin(fakeDir, 20000));

    // The second start records its adb calls apart, so that its polls would show.
    QTemporaryDir secondFake;
    QProcess& second = tool.start(secondFake.path());
    QString printed;
    QVERIFY2(waitForDiagnostic(second, printed, QStringLiteral("this one does not start")),
             qPrintable(printed));
    QVERIFY2(printed.contains(QStringLiteral("in use by another Orvane (process %1, lock file %2)")
                                  .arg(first.processId())
                                  .arg(tool.lockPath())),
             qPrintable(printed));
    // The station folder's log has the reason too: a Windows station has no standard error.
    const QString log = LogFile::filePath(tool.station().folder(), QDate::currentDate());
    QTRY_VERIFY_WITH_TIMEOUT(Station::readFile(log).contains(
                                 " warning orvane.station orvane: the station folder is in use"),
                             20000);
    // It waits in its information box and its window never comes up: over three more polls of
    // the first station (two seconds at least), it has not polled once.
    const int polls = tool.pollCount(fakeDir);
    QTRY_VERIFY_WITH_TIMEOUT(tool.pollCount(fakeDir) >= polls + 3, 20000);
    QCOMPARE(tool.pollCount(secondFake.path()), 0);
    QCOMPARE(second.state(), QProcess::Running);
    QCOMPARE(first.state(), QProcess::Running);

    // A station on another folder is not affected.
    StationTool other;
    QProcess& third = other.start();
    QVERIFY(other.pollsWithin(other.station().fakeDir(), 20000));
    QVERIFY(QFile::exists(other.lockPath()));
    const QString thirdPrinted = QString::fromLocal8Bit(third.readAllStandardError());
    QVERIFY2(!thirdPrinted.contains(QStringLiteral("orvane:")), qPrintable(thirdPrinted));
}

void ProcessTest::lockOfAKilledToolDoesNotBlock() {
    StationTool tool;
    QProcess& first = tool.start();
    QVERIFY(tool.pollsWithin(tool.station().fakeDir(), 20000));
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    QVERIFY(QFile::exists(tool.lockPath())); // left behind, naming a process that is gone

    QTemporaryDir nextFake;
    QProcess& next = tool.start(nextFake.path());
    QVERIFY(tool.pollsWithin(nextFake.path(), 20000));
    QCOMPARE(next.state(), QProcess::Running);
    const QString printed = QString::fromLocal8Bit(next.readAllStandardError());
    QVERIFY2(!printed.contains(QStringLiteral("orvane:")), qPrintable(printed));
}

// The station forks for every adb command. A station killed between such a fork and the child's
// exec leaves the child holding every descriptor the station had: the folder is still free.
void ProcessTest::lockOfAToolKilledDuringAForkDoesNotBlock() {
#if defined(Q_OS_LINUX)
    QTemporaryDir folder;
    int report[2];
    QCOMPARE(::pipe(report), 0);
    const pid_t station = ::fork();
    if (station == 0) {
        StationLock lock(folder.path());
        if (lock.take() != StationLock::Outcome::Taken)
            ::_exit(1);
        const pid_t child = ::fork();
        if (child == 0) { // an adb child, stopped before its exec
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        if (::write(report[1], &child, sizeof child) != sizeof child)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(report[1]);
    pid_t child = 0;
    const bool reported = ::read(report[0], &child, sizeof child) == sizeof child;
    ::close(report[0]);
    QVERIFY(reported);
    QVERIFY(child > 0);
    endChild(station); // kill -9, the child left behind between fork and exec
    QVERIFY(running(child));

    StationLock next(folder.path());
    const StationLock::Outcome outcome = next.take();
    endChild(child);
    QVERIFY2(outcome == StationLock::Outcome::Taken, qPrintable(next.diagnostic()));
#else
    QSKIP("a station's children on Windows inherit no handle of its lock");
#endif
}

// Two stations started at the same moment on one folder: one window, and one start turned away.
void ProcessTest::simultaneousStartsGiveOneWindow() {
    StationTool tool;
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTemporaryDir fakes[2];
        QProcess* starts[2] = {&tool.start(fakes[0].path()), &tool.start(fakes[1].path())};
        QString printed[2];
        int window = -1;
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (int i = 0; i < 2; ++i)
                    printed[i] += QString::fromLocal8Bit(starts[i]->readAllStandardError());
                for (int i = 0; i < 2; ++i)
                    if (tool.pollCount(fakes[i].path()) > 0 &&
                        printed[1 - i].contains(QStringLiteral("this one does not start")))
                        window = i;
                return window >= 0;
            },
            20000));
        const int refused = 1 - window;
        QVERIFY2(printed[refused].contains(QStringLiteral("in use by another Orvane (process %1,")
                                               .arg(starts[window]->processId())),
                 qPrintable(printed[refused]));
        QVERIFY2(!printed[window].contains(QStringLiteral("orvane:")), qPrintable(printed[window]));
        QCOMPARE(tool.pollCount(fakes[refused].path()), 0);
        QCOMPARE(starts[refused]->state(), QProcess::Running); // in its box
        tool.forget(*starts[0]);
        tool.forget(*starts[1]);
    }
}

void ProcessTest::lockThatCannotBeTakenRefusesTheStart() {
    StationTool tool;
    // As root no permission stops a write: a folder in the lock file's place does.
    QVERIFY(QDir(tool.station().folder()).mkdir(QStringLiteral("orvane.lock")));
    QProcess& process = tool.start();
    QString printed;
    QVERIFY2(waitForDiagnostic(process, printed, QStringLiteral("this one does not start")),
             qPrintable(printed));
    QVERIFY(printed.contains(tool.lockPath() + QStringLiteral(" cannot be taken")));
    // It waits in its box; no window came up and nothing was polled.
    QCOMPARE(process.state(), QProcess::Running);
    QCOMPARE(tool.pollCount(tool.station().fakeDir()), 0);
}

// SIGTERM ends the station as closing its window does: the run under way is closed as aborted,
// its record written, and the folder given back.
void ProcessTest::endRequestedFromOutside() {
#if defined(Q_OS_UNIX)
    {
        StationTool tool;
        QProcess& idle = tool.start();
        QVERIFY(tool.pollsWithin(tool.station().fakeDir(), 20000));
        QVERIFY(QFile::exists(tool.lockPath()));
        ::kill(pid_t(idle.processId()), SIGTERM);
        QVERIFY(idle.waitForFinished(20000));
        QCOMPARE(idle.exitStatus(), QProcess::NormalExit);
        QCOMPARE(idle.exitCode(), 0);
        QVERIFY(!QFile::exists(tool.lockPath()));
    }

    Station station;
    station.writeConfig(
        catalogueOf({"喇叭测试, 自动测试, spk_test, 人工", "WIFI测试, 自动测试, wifi_test, 信号"}) +
        planOf({"喇叭测试", "WIFI测试"}));
    station.script(FakeAdb::hangs("shell wifi_test", {"scanning"}) +
                   FakeAdb::prints("shell spk_test", {"level 82dB [OK]"}));
    station.listDevices(1);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--station-until-ended"), station.folder()});
    // The run hangs in its second test.
    QTRY_VERIFY_WITH_TIMEOUT(station.fakeAdbPid() > 0, 20000);
    const QString lock = station.folder() + QStringLiteral("/orvane.lock");
    QVERIFY(QFile::exists(lock));
    ::kill(pid_t(child.processId()), SIGTERM);
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QVERIFY(!QFile::exists(lock));

    const QDir records(station.monthRecords());
    const QStringList files = records.entryList({QStringLiteral("*.json")}, QDir::Files);
    QCOMPARE(files.size(), 1);
    const QJsonObject record =
        QJsonDocument::fromJson(Station::readFile(records.filePath(files.first()))).object();
    QCOMPARE(record.value("run")["verdict"].toString(), QStringLiteral("aborted"));
    QVERIFY(!record.value("run")["end"].toString().isEmpty());
    QCOMPARE(records.entryList({QStringLiteral("*.csv")}, QDir::Files).size(), 1);
#else
    QSKIP("signals are Linux's; a Windows session's end cannot be made here");
#endif
}

// A drop folder on a file system that stops answering (frozen, as a hung share behaves): the copy
// hangs in the forwarding process, and the station does not. An end asked for from outside ends
// it within 5 s with its lock, and the next start comes up at once, twice over. Once the file
// system answers again the record arrives, once, under its one name.
void ProcessTest::hungDropFolderHoldsNothing() {
#if defined(Q_OS_LINUX)
    FrozenShare share;
    if (!share.ready())
        QSKIP(qPrintable(share.why()));
    const QString drop = share.path() + QStringLiteral("/drop");
    QVERIFY(QDir().mkpath(drop));
    StationTool tool;
    tool.station().writeConfig("[Upload]\nFolder=" + drop.toUtf8() + "\n");
    const QString runId = QStringLiteral("0f8a4c52-7a39-4d0e-9c41-2b6d8e1f3a57");
    QVERIFY(QDir().mkpath(tool.station().monthRecords()));
    tool.station().writeFile(tool.station().monthRecords() + QStringLiteral("/r.json"),
                             finalRecord(runId, QStringLiteral("ST1")));
    QVERIFY(share.freeze());

    for (int start = 0; start < 2; ++start) {
        const int polls = tool.pollCount(tool.station().fakeDir());
        QProcess& station = tool.start();
        QVERIFY(QTest::qWaitFor([&] { return tool.pollCount(tool.station().fakeDir()) > polls; },
                                20000));
        // The forwarding process is held in its write.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QByteArray children = Station::readFile(
                    QStringLiteral("/proc/%1/task/%1/children").arg(station.processId()));
                for (const QByteArray& child : children.split(' ')) {
                    const QByteArray stat =
                        Station::readFile(QStringLiteral("/proc/%1/stat").arg(child.toInt()));
                    if (stat.mid(stat.lastIndexOf(')') + 2, 1) == "D")
                        return true;
                }
                return false;
            },
            20000));
        ::kill(pid_t(station.processId()), SIGTERM);
        QVERIFY2(station.waitForFinished(5000), "the station did not end within 5 s");
        QCOMPARE(station.exitCode(), 0);
        QVERIFY(!QFile::exists(tool.lockPath()));
        tool.forget(station);
    }
    QCOMPARE(dropRecords(drop), QStringList());

    QVERIFY(share.thaw());
    QProcess& station = tool.start();
    const QString sent = QStringLiteral("ST1_") + runId + QStringLiteral(".json");
    QTRY_COMPARE_WITH_TIMEOUT(dropRecords(drop), QStringList{sent}, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(
        Station::readFile(tool.station().monthRecords() + QStringLiteral("/forwarded.txt")),
        QByteArray("r.json\n"), 30000);
    ::kill(pid_t(station.processId()), SIGTERM);
    QVERIFY(station.waitForFinished(5000));
    // Nothing the held processes had under way landed after them.
    QCOMPARE(dropRecords(drop, true), QStringList{sent});
    QCOMPARE(Station::readFile(drop + QLatin1Char('/') + sent),
             finalRecord(runId, QStringLiteral("ST1")));
#else
    QSKIP("freezing a file system is Linux's");
#endif
}

// Two locks of one folder in one process stand for two stations.
void ProcessTest::lockIsHeldUntilItsOwnerEnds() {
    QTemporaryDir folder;
    auto owner = std::make_unique<StationLock>(folder.path());
    QCOMPARE(owner->take(), StationLock::Outcome::Taken);

    StationLock second(folder.path());
    QCOMPARE(second.take(), StationLock::Outcome::HeldElsewhere);
    QCOMPARE(second.holderPid(), QCoreApplication::applicationPid());
    QVERIFY(second.diagnostic().contains(second.path()));
    QVERIFY(QFile::exists(second.path())); // the holder's file was left alone

    // A station that ends normally gives the folder back at once.
    owner.reset();
    QVERIFY(!QFile::exists(second.path()));
    QCOMPARE(second.take(), StationLock::Outcome::Taken);
    QVERIFY(second.diagnostic().isEmpty());
}

void ProcessTest::leftoverLockDoesNotBlock_data() {
    QTest::addColumn<QByteArray>("contents");
    // A start cut short between making the file and writing it.
    QTest::newRow("names no station") << QByteArray();
    // A killed station's process id, taken since by a program that is no station (this one).
    QTest::newRow("process id reused")
        << QByteArray::number(QCoreApplication::applicationPid()) + "\norvane\n\n";
}

void ProcessTest::leftoverLockDoesNotBlock() {
    QFETCH(QByteArray, contents);
    QTemporaryDir folder;
    StationLock lock(folder.path());
    QFile leftover(lock.path());
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.write(contents);
    leftover.close();

    QCOMPARE(lock.take(), StationLock::Outcome::Taken);
    QVERIFY(StationLock(folder.path()).take() == StationLock::Outcome::HeldElsewhere);
}

void ProcessTest::lockThatCannotBeTaken_data() {
    QTest::addColumn<QString>("within");     // the program folder, under a temporary folder
    QTest::addColumn<QString>("makeFolder"); // a folder to make there first, if any
    QTest::newRow("program folder gone") << QStringLiteral("gone") << QString();
    QTest::newRow("folder in the lock's place") << QString() << QStringLiteral("orvane.lock");
    QTest::newRow("read-only folder") << QStringLiteral("read-only") << QString();
    QTest::newRow("full disk") << QStringLiteral("full") << QString();
}

void ProcessTest::lockThatCannotBeTaken() {
    QFETCH(QString, within);
    QFETCH(QString, makeFolder);
    QTemporaryDir base;
    const QString folder = within.isEmpty() ? base.path() : base.path() + '/' + within;
    if (!makeFolder.isEmpty())
        QVERIFY(QDir(folder).mkdir(makeFolder));
    const bool mounted = within == QStringLiteral("read-only") || within == QStringLiteral("full");
    if (mounted) {
#if defined(Q_OS_LINUX)
        // As root no permission stops a write: a file system mounted read-only does, and so does
        // one that is full (it still makes the empty file, but takes none of its bytes).
        QVERIFY(QDir(base.path()).mkdir(within));
        const bool readOnly = within == QStringLiteral("read-only");
        if (::mount("orvane-test", QFile::encodeName(folder).constData(), "tmpfs",
                    readOnly ? MS_RDONLY : 0, readOnly ? nullptr : "size=64k") != 0)
            QSKIP("no file system can be mounted here");
        if (!readOnly) {
            QFile filler(folder + QStringLiteral("/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            while (filler.write(QByteArray(4096, 'x')) == 4096) {
            }
        }
#else
        QSKIP("a read-only or full folder is made here on Linux only");
#endif
    }
    const auto unmount = qScopeGuard([&] {
#if defined(Q_OS_LINUX)
        if (mounted)
            ::umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
#endif
    });

    StationLock lock(folder);
    QCOMPARE(lock.take(), StationLock::Outcome::Unavailable);
    QCOMPARE(lock.holderPid(), qint64(0));
    QVERIFY2(lock.diagnostic().contains(lock.path() + QStringLiteral(" cannot be taken")),
             qPrintable(lock.diagnostic()));
    if (!makeFolder.isEmpty())
        QVERIFY(QFileInfo(lock.path()).isDir()); // what was there is left as it was
    else
        QVERIFY(!QFile::exists(lock.path())); // nothing is left that names no station
}

void ProcessTest::admitStation_data() {
    QTest::addColumn<QString>("inTheWay"); // "station": another station holds the folder
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<QStringList>("boxes"); // title and text of each box
    QTest::addColumn<QString>("printed");
    QTest::newRow("free folder") << QString() << true << QStringList() << QString();
    QTest::newRow("another station")
        << QStringLiteral("station") << false
        << QStringList{QStringLiteral("提示"),
                       QStringLiteral("该工作站文件夹中已有一个Orvane正在运行，不能重复启动")}
        << QStringLiteral("in use by another Orvane");
    QTest::newRow("lock cannot be taken")
        << QStringLiteral("folder") << false
        << QStringList{QStringLiteral("提示"),
                       QStringLiteral("无法锁定该工作站文件夹（LOCK：WHY），不能启动。"
                                      "请检查该文件夹是否存在且可写")}
        << QStringLiteral("cannot be taken");
    QTest::newRow("station on another computer")
        << QStringLiteral("computer") << false
        << QStringList{QStringLiteral("提示"),
                       QStringLiteral("该工作站文件夹正被计算机line3-pc上的Orvane（进程4242）使用，"
                                      "不能重复启动。如确认该Orvane已关闭，请删除LOCK后重新启动")}
        << QStringLiteral("in use by another Orvane on computer line3-pc (process 4242,");
}

void ProcessTest::admitStation() {
    QFETCH(QString, inTheWay);
    QFETCH(bool, admitted);
    QFETCH(QStringList, boxes);
    QFETCH(QString, printed);
    QTemporaryDir folder;
    StationLock other(folder.path());
    if (inTheWay == QStringLiteral("station"))
        QCOMPARE(other.take(), StationLock::Outcome::Taken);
    if (inTheWay == QStringLiteral("folder"))
        QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("orvane.lock")));
    std::unique_ptr<ForeignHold> foreign;
    if (inTheWay == QStringLiteral("computer"))
        foreign = std::make_unique<ForeignHold>(other.path(), "4242\norvane\nline3-pc\n");

    // Each box is closed as it opens, as the operator would.
    QStringList seen;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen << box->windowTitle() << box->text();
            box->done(QMessageBox::Ok);
        }
    });
    closer.start(10);

    StationLock lock(folder.path());
    bool result = !admitted;
    const QString written = printedOn(2, [&] { result = ::admitStation(lock); });
    QCOMPARE(result, admitted);
    boxes.replaceInStrings(QStringLiteral("LOCK"), lock.path());
    boxes.replaceInStrings(QStringLiteral("WHY"), lock.why());
    QCOMPARE(seen, boxes);
    if (printed.isEmpty()) {
        QCOMPARE(written, QString());
    } else {
        // One line of the station's own, naming the lock file (the box may add a warning of Qt's
        // offscreen platform).
        const QStringList own =
            written.split(QLatin1Char('\n')).filter(QRegularExpression("^orvane: "));
        QCOMPARE(own.size(), 1);
        QVERIFY2(own.first().contains(printed) && own.first().contains(lock.path()),
                 qPrintable(written));
        QVERIFY(written.contains(own.first() + QLatin1Char('\n')));
    }
}

int main(int argc, char** argv) {
    // Child mode: standard input copied to standard output line by line, then a word on standard
    // error, and status 7.
    if (argc == 2 && QByteArray(argv[1]) == "--echo-input") {
#if defined(Q_OS_WIN)
        // Byte for byte, as on Linux: no CR added before each LF.
        _setmode(_fileno(stdin), _O_BINARY);
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
#endif
        char line[4096];
        while (std::fgets(line, sizeof line, stdin)) {
            std::fputs(line, stdout);
            std::fflush(stdout);
        }
        std::fputs("input ended\n", stderr);
        return 7;
    }
    QApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--station-until-ended")
        return runStationUntilEnded(QString::fromLocal8Bit(argv[2]));
    if (argc == 4 && QByteArray(argv[1]) == "--station-stopping-children")
        return runStationStoppingChildren(QString::fromLocal8Bit(argv[2]),
                                          QString::fromLocal8Bit(argv[3]));
    if (argc == 3 && QByteArray(argv[1]) == "--commands-without-end")
        return runCommandsWithoutEnd(QString::fromLocal8Bit(argv[2]));
    ProcessTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_process.moc"
