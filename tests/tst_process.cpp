// The station as a process among others: its adb children end with it, however it ends.

#include "station.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <csignal>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace {

// Whether a process is still there. The test process adopts the orphans of the tools it
// starts (see initTestCase), so an adb child that ended after its tool is reaped here.
bool running(pid_t pid) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid)
        return false;
    return ::kill(pid, 0) == 0;
}

// A copy of the built tool in a station folder of its own (the program folder is the folder of
// the executable), with the fake adb as bin/adb.
class StationTool {
public:
    StationTool() {
        const QString program = m_station.folder() + QStringLiteral("/orvane");
        QFile::copy(QStringLiteral(ORVANE_EXE), program);
        QFile(program).setPermissions(QFile(QStringLiteral(ORVANE_EXE)).permissions());
    }
    ~StationTool() {
        for (QProcess* process : m_processes) {
            process->kill();
            process->waitForFinished(10000);
        }
        qDeleteAll(m_processes);
        // A child that a failing check left behind.
        for (pid_t pid : m_children)
            if (running(pid))
                ::kill(pid, SIGKILL);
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
        return calls.readAll().count("devices\n");
    }

    void watchChild(pid_t pid) { m_children.append(pid); }

private:
    Station m_station;
    QList<QProcess*> m_processes;
    QList<pid_t> m_children;
};

} // namespace

class ProcessTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void adbChildDiesWithTheTool();
};

void ProcessTest::initTestCase() {
    // A child left behind by a killed tool comes to this process rather than to the system's
    // first process, so that the test can see it end (and reap it).
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

void ProcessTest::adbChildDiesWithTheTool() {
    StationTool tool;
    // The poll's adb stays until it is killed; exec keeps the process the tool started.
    tool.station().answer(
        "if [ \"$1\" = devices ]; then echo $$ >\"$FAKE_ADB_DIR/pid\"; exec sleep 600; fi");
    QProcess& process = tool.start();
    QTRY_VERIFY_WITH_TIMEOUT(tool.station().fakeAdbPid() > 0, 20000);
    const pid_t adb = pid_t(tool.station().fakeAdbPid());
    tool.watchChild(adb);
    QVERIFY(running(adb));

    process.kill(); // SIGKILL: nothing of the tool runs any more
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    QTRY_VERIFY_WITH_TIMEOUT(!running(adb), 10000);
}

QTEST_MAIN(ProcessTest)
#include "tst_process.moc"
