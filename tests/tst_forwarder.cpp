// The forwarding of finished records to the line's drop folder (this test links records/ and what
// lies below it): what is sent and under which name, the ledgers across restarts, months and the
// flat folder of old, a drop folder that is missing and appears later, a copy that fails
// half-way, and the station's heartbeat file beside the records. The forwarding process is this
// test program itself, started with the forwarding argument, as the station starts itself.

#include "records/forwarder.h"
#include "records/forwarding.h"
#include "records/runrecord.h"
#include "records/stationstatus.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>

#if defined(Q_OS_UNIX)
#include <sys/stat.h>
#endif

namespace {

QByteArray record(const QString& verdict, const QString& runId = QString(),
                  const QString& station = QStringLiteral("LINE3 ST/7")) {
    QByteArray bytes = "{\"format\": \"orvane-test-record\", \"version\": " +
                       QByteArray(runId.isEmpty() ? "1" : "2") + ",\n";
    if (!runId.isEmpty())
        bytes += "\"runId\": \"" + runId.toUtf8() + "\", \"station\": {\"name\": \"" +
                 station.toUtf8() + "\", \"line\": \"L3\"},\n";
    bytes += "\"run\": {\"station\": \"PC7\", \"verdict\": \"" + verdict.toUtf8() + "\"},\n";
    return bytes + "\"tests\": []}\n";
}

void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList dropFiles(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

const RecordForwarder::Process forwarding() {
    return {QCoreApplication::applicationFilePath(), {Forwarding::processArgument()}};
}

// A file's modification time set back, so that the order of sending is known.
void age(const QString& path, int seconds) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-seconds),
                             QFileDevice::FileModificationTime));
}

QString runId(int n) {
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

const QString kRunA = QStringLiteral("0f8a4c52-7a39-4d0e-9c41-2b6d8e1f3a57");
const QString kRunB = QStringLiteral("9d3e6b21-54c8-4f7a-a1b0-6e2c9f8d4b13");

} // namespace

class ForwarderTest : public QObject {
    Q_OBJECT

private slots:
    // Final records go out under the station's name and run id (a version 1 record under its
    // own name), a run under way does not, a file already there stays as it is; the ledger keeps
    // a restarted forwarder from sending again, and a run that ends later is sent then.
    void sendsFinalRecordsOnce() {
        QTemporaryDir records, drop;
        write(records.filePath("a.json"), record("failed", kRunA));
        write(records.filePath("open.json"), record("open", kRunB));
        write(records.filePath("v1.json"), record("passed"));
        write(records.filePath("2026-12-16.csv"), "not a record");
        const QString takenName = drop.filePath("PC7_v1.json");
        write(takenName, "already there");
        {
            RecordForwarder forwarder(forwarding(), records.path(), drop.path(), 60000);
            QSignalSpy sent(&forwarder, &RecordForwarder::sent);
            QTRY_COMPARE(sent.count(), 2);
        }
        QCOMPARE(dropFiles(drop.path()),
                 (QStringList{"LINE3_ST_7_" + kRunA + ".json", "PC7_v1.json"}));
        QCOMPARE(read(drop.filePath("LINE3_ST_7_" + kRunA + ".json")),
                 read(records.filePath("a.json")));
        QCOMPARE(read(takenName), QByteArray("already there"));
        QCOMPARE(read(records.filePath(RecordForwarder::ledgerName())),
                 QByteArray("a.json\nv1.json\n"));

        QFile::remove(drop.filePath("LINE3_ST_7_" + kRunA + ".json"));
        RecordForwarder forwarder(forwarding(), records.path(), drop.path(), 60000);
        QSignalSpy sent(&forwarder, &RecordForwarder::sent);
        write(records.filePath("open.json"), record("aborted", kRunB));
        forwarder.recordFinal(records.filePath("open.json"));
        QTRY_COMPARE(sent.count(), 1);
        QCOMPARE(sent.first().at(0).toString(), QStringLiteral("open.json"));
        QCOMPARE(dropFiles(drop.path()),
                 (QStringList{"LINE3_ST_7_" + kRunB + ".json", "PC7_v1.json"}));
    }

    // The share is not there: one failing notice however many records wait; once it is back,
    // they go out oldest first and one drained notice follows.
    void missingDropFolderAppearsLater() {
        QTemporaryDir records, base;
        const QString drop = base.filePath("share");
        write(records.filePath("b.json"), record("passed", kRunB));
        write(records.filePath("a.json"), record("failed", kRunA));
        age(records.filePath("b.json"), 60);
        RecordForwarder forwarder(forwarding(), records.path(), drop, 100);
        QSignalSpy failing(&forwarder, &RecordForwarder::failing);
        QSignalSpy drained(&forwarder, &RecordForwarder::drained);
        QSignalSpy sent(&forwarder, &RecordForwarder::sent);
        QTRY_COMPARE(failing.count(), 1);
        QVERIFY(failing.first().at(0).toString().contains("share"));
        forwarder.recordFinal(records.filePath("a.json"));
        QVERIFY(!drained.wait(500));
        QCOMPARE(failing.count(), 1);
        QVERIFY(!QFileInfo::exists(drop));

        QVERIFY(QDir().mkpath(drop));
        QTRY_COMPARE(drained.count(), 1);
        QCOMPARE(failing.count(), 1);
        QCOMPARE(sent.count(), 2);
        QCOMPARE(sent.at(0).at(0).toString(), QStringLiteral("b.json"));
        QCOMPARE(sent.at(1).at(0).toString(), QStringLiteral("a.json"));
    }

    // Whatever a station is named, its copies go under names the collector loads (never hidden,
    // never a Windows device), and the record itself keeps the station's own name.
    void namesTheCollectorLoads_data() {
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("hidden") << ".hidden"
                                << "_hidden_";
        QTest::newRow("dot") << "."
                             << "__";
        QTest::newRow("dot dot") << ".."
                                 << "___";
        QTest::newRow("a parent's path") << "../x"
                                         << "_._x_";
        QTest::newRow("device") << "CON"
                                << "_CON_";
        QTest::newRow("device with an extension") << "NUL.1"
                                                  << "_NUL.1_";
        QTest::newRow("numbered device") << "com1.x"
                                         << "_com1.x_";
        QTest::newRow("a device's name inside") << "CONSOLE"
                                                << "CONSOLE_";
    }
    void namesTheCollectorLoads() {
        QFETCH(QString, station);
        QFETCH(QString, prefix);
        QTemporaryDir records, drop;
        write(records.filePath("a.json"), record("passed", kRunA, station));
        RecordForwarder forwarder(forwarding(), records.path(), drop.path(), 60000);
        QSignalSpy settled(&forwarder, &RecordForwarder::settled);
        QVERIFY(settled.wait());
        QCOMPARE(dropFiles(drop.path()), QStringList{prefix + kRunA + ".json"});
        QCOMPARE(read(drop.filePath(prefix + kRunA + ".json")), read(records.filePath("a.json")));
    }

    // Records in the flat folder of old and in months' folders: what no ledger holds goes once
    // and into its own folder's ledger. An old ledger of many lines is read without sending
    // again what it lists; its last line, torn by a power cut, gets its end before anything is
    // added; a month that is over, all of it sent, is marked so that no start looks through it
    // again. A restart sends nothing again; a record told twice goes once.
    void ledgersAcrossMonthsAndRestarts() {
        QTemporaryDir records, drop;
        const QString month = Records::monthFolder(records.path(), QDate::currentDate());
        const QString past =
            Records::monthFolder(records.path(), QDate::currentDate().addMonths(-1));
        QVERIFY(QDir().mkpath(month));
        QVERIFY(QDir().mkpath(past));
        QByteArray ledger;
        for (int i = 0; i < 200000; ++i)
            ledger += "20250101_SPK" + QByteArray::number(i) + "_000000.json\n";
        write(records.filePath("forwarded.txt"), ledger + "old-0.json\nold-1.js");
        const QList<std::pair<QString, int>> files{
            {records.filePath("old-0.json"), 0}, // listed: sent before
            {records.filePath("old-1.json"), 1}, // its line torn; its copy is in the drop folder
            {records.filePath("old-2.json"), 2},
            {past + "/p-0.json", 3},
            {past + "/p-1.json", 4}, // listed in its month's ledger
            {month + "/m-0.json", 5}};
        for (const auto& file : files) {
            write(file.first, record(file.second % 2 ? "failed" : "passed", runId(file.second)));
            age(file.first, 600 - 10 * file.second);
        }
        write(past + "/forwarded.txt", "p-1.json\n");
        const QString copyOf1 = drop.filePath("LINE3_ST_7_" + runId(1) + ".json");
        write(copyOf1, read(records.filePath("old-1.json")));

        QStringList sentFiles;
        {
            RecordForwarder forwarder(forwarding(), records.path(), drop.path(), 60000);
            QSignalSpy sent(&forwarder, &RecordForwarder::sent);
            QSignalSpy settled(&forwarder, &RecordForwarder::settled);
            QVERIFY(settled.wait());
            for (const QList<QVariant>& each : sent)
                sentFiles.append(QDir::fromNativeSeparators(each.at(0).toString()));
        }
        const QString pastName = QFileInfo(past).fileName();
        const QString monthName = QFileInfo(month).fileName();
        QCOMPARE(sentFiles, (QStringList{"old-1.json", "old-2.json", pastName + "/p-0.json",
                                         monthName + "/m-0.json"}));
        QCOMPARE(dropFiles(drop.path()).size(), 4);
        QVERIFY(read(records.filePath("forwarded.txt"))
                    .endsWith("old-0.json\nold-1.js\nold-1.json\nold-2.json\n"));
        QCOMPARE(read(past + "/forwarded.txt"), QByteArray("p-1.json\np-0.json\n"));
        QCOMPARE(read(month + "/forwarded.txt"), QByteArray("m-0.json\n"));
        const QString mark = Forwarding::Engine::allSentMarkName();
        QVERIFY(QFileInfo::exists(records.filePath(mark)));
        QVERIFY(QFileInfo::exists(past + "/" + mark));
        QVERIFY(!QFileInfo::exists(month + "/" + mark));

        // Restarted, with the drop folder emptied by the collector: nothing goes again but what
        // becomes final now, once however often it is told.
        for (const QString& name : dropFiles(drop.path()))
            QVERIFY(QFile::remove(drop.filePath(name)));
        RecordForwarder forwarder(forwarding(), records.path(), drop.path(), 60000);
        QSignalSpy sent(&forwarder, &RecordForwarder::sent);
        QSignalSpy settled(&forwarder, &RecordForwarder::settled);
        QVERIFY(settled.wait());
        QCOMPARE(sent.count(), 0);
        write(month + "/m-1.json", record("passed", runId(6)));
        forwarder.recordFinal(month + "/m-1.json");
        forwarder.recordFinal(month + "/m-1.json");
        forwarder.recordFinal(month + "/m-0.json");
        // Told last: the forwarding takes what it is told in order, so once this one is sent,
        // every tell before it was taken (however they fell into its passes).
        write(month + "/m-2.json", record("passed", runId(7)));
        forwarder.recordFinal(month + "/m-2.json");
        QTRY_COMPARE(sent.count(), 2);
        QTRY_COMPARE(read(month + "/forwarded.txt"), QByteArray("m-0.json\nm-1.json\nm-2.json\n"));
        QCOMPARE(sent.count(), 2);
        QCOMPARE(dropFiles(drop.path()), (QStringList{"LINE3_ST_7_" + runId(6) + ".json",
                                                      "LINE3_ST_7_" + runId(7) + ".json"}));
    }

    // A ledger that cannot be written or read (a folder in its place; a FIFO, whose read would
    // never end) is reported once and tried again. What its folder held is not taken for unsent
    // meanwhile; a record told meanwhile goes, and its name reaches the ledger once it can.
    void ledgerThatCannotBeWritten_data() {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("a folder") << false;
#if defined(Q_OS_UNIX)
        QTest::newRow("a FIFO") << true;
#endif
    }
    void ledgerThatCannotBeWritten() {
        QFETCH(bool, fifo);
        QTemporaryDir records, drop;
        const QString month = Records::monthFolder(records.path(), QDate::currentDate());
        QVERIFY(QDir().mkpath(month));
        write(month + "/m-0.json", record("passed", runId(0)));
        const QString ledger = month + "/forwarded.txt";
#if defined(Q_OS_UNIX)
        if (fifo)
            QCOMPARE(::mkfifo(QFile::encodeName(ledger).constData(), 0600), 0);
#endif
        if (!fifo)
            QVERIFY(QDir().mkpath(ledger));
        RecordForwarder forwarder(forwarding(), records.path(), drop.path(), 100);
        QSignalSpy failing(&forwarder, &RecordForwarder::ledgerFailing);
        QSignalSpy written(&forwarder, &RecordForwarder::ledgerWritten);
        QSignalSpy sent(&forwarder, &RecordForwarder::sent);
        QVERIFY(failing.wait());
        write(month + "/m-1.json", record("failed", runId(1)));
        forwarder.recordFinal(month + "/m-1.json");
        QTRY_COMPARE(sent.count(), 1);
        QCOMPARE(dropFiles(drop.path()), QStringList{"LINE3_ST_7_" + runId(1) + ".json"});
        QVERIFY(!written.wait(300));
        QCOMPARE(failing.count(), 1);

        // Mended: with no ledger, nothing of the folder was sent, and so its backlog goes.
        QVERIFY(fifo ? QFile::remove(ledger) : QDir(ledger).removeRecursively());
        QVERIFY(written.wait());
        QTRY_COMPARE(sent.count(), 2);
        // The folder's ledger is written after the records of a pass are sent.
        QTRY_COMPARE(read(ledger), QByteArray("m-1.json\nm-0.json\n"));
        QCOMPARE(failing.count(), 1);
    }

    // A copy that fails half-way leaves nothing under the final name; the record goes out later.
    void failedCopyLeavesNoFileUnderTheFinalName() {
        QTemporaryDir records, drop;
        write(records.filePath("a.json"), record("failed", kRunA));
        // Where the copy is to be written, a folder stands: the write fails.
        const QString temporary = drop.filePath(".LINE3_ST_7_" + kRunA + ".json.part");
        QVERIFY(QDir().mkpath(temporary + "/blocked"));
        RecordForwarder forwarder(forwarding(), records.path(), drop.path(), 100);
        QSignalSpy failing(&forwarder, &RecordForwarder::failing);
        QSignalSpy drained(&forwarder, &RecordForwarder::drained);
        QTRY_COMPARE(failing.count(), 1);
        QCOMPARE(dropFiles(drop.path()), QStringList());
        QVERIFY(!QFileInfo::exists(drop.filePath("LINE3_ST_7_" + kRunA + ".json")));

        QVERIFY(QDir(temporary).removeRecursively());
        QTRY_COMPARE(drained.count(), 1);
        QCOMPARE(dropFiles(drop.path()), QStringList{"LINE3_ST_7_" + kRunA + ".json"});
    }

    // The heartbeat: the status the station gave (before its process had started, so in its
    // settings) with the records that wait and the time, under the station's file-safe name,
    // written again every interval and on each new status. The record that waits for a drop
    // folder that was missing counts until it went; no temporary file stays.
    void heartbeatBesideTheRecords() {
        QTemporaryDir records, base;
        const QString drop = base.filePath("share");
        write(records.filePath("a.json"), record("failed", kRunA));
        Records::StationStatus status;
        status.name = QStringLiteral("LINE3 ST/7");
        status.line = QStringLiteral("L3");
        status.state = Records::StationStatus::State::Running;
        status.serial = QStringLiteral("SPK0");
        status.testName = QStringLiteral("Wifi");
        status.testPosition = 3;
        RecordForwarder forwarder(forwarding(), records.path(), drop, 60000);
        forwarder.setHeartbeatInterval(50);
        forwarder.setStatus(Records::toJson(status));
        QSignalSpy failing(&forwarder, &RecordForwarder::failing);
        QTRY_COMPARE(failing.count(), 1);
        QVERIFY(QDir().mkpath(drop));

        const QString file = drop + "/LINE3_ST_7.status.json";
        const auto beat = [&] { return QJsonDocument::fromJson(read(file)).object(); };
        // On Windows a read that holds the file open makes the replacing rename fail, and the
        // write is tried again within 2 s: under Wine on a busy machine, later than QTRY's 5 s.
        constexpr int kBeatMs = 20000;
        QTRY_VERIFY_WITH_TIMEOUT(!beat().isEmpty(), kBeatMs);
        QJsonObject expected = Records::toJson(status);
        expected.insert("recordsWaiting", 1);
        expected.insert("written", beat().value("written"));
        QCOMPARE(beat(), expected);
        QVERIFY(!read(file).contains('\n'));
        QTRY_VERIFY_WITH_TIMEOUT(beat().value("written") != expected.value("written"), kBeatMs);

        status.state = Records::StationStatus::State::Idle;
        status.lastVerdict = Records::Verdict::Failed;
        status.lastEnd = QDateTime::currentDateTime();
        forwarder.setStatus(Records::toJson(status));
        QTRY_COMPARE_WITH_TIMEOUT(beat().value("state").toString(), QStringLiteral("idle"),
                                  kBeatMs);
        QCOMPARE(beat().value("lastRun")["verdict"].toString(), QStringLiteral("failed"));
        QCOMPARE(beat().value("recordsWaiting").toInt(), 1);

        forwarder.recordFinal(records.filePath("a.json")); // the minute's retry, brought forward
        QTRY_COMPARE_WITH_TIMEOUT(beat().value("recordsWaiting").toInt(-1), 0, kBeatMs);
        // No temporary file stays: between two writes (one may still be under way when the
        // interval grows) the folder holds the status and the record alone.
        forwarder.setHeartbeatInterval(600000);
        const QStringList settled{"LINE3_ST_7.status.json", "LINE3_ST_7_" + kRunA + ".json"};
        QStringList files;
        for (QDeadlineTimer deadline(20000); !deadline.hasExpired(); QTest::qWait(10))
            if ((files = dropFiles(drop)) == settled)
                break;
        QCOMPARE(files, settled);
    }
};

// The test program is also the forwarding process it starts.
int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], Forwarding::processArgument()) == 0)
        return Forwarding::processMain();
    QCoreApplication app(argc, argv);
    ForwarderTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_forwarder.moc"
