// The forwarding of finished records to the line's drop folder (this test links records/ and what
// lies below it): what is sent and under which name, the ledger across restarts, a drop folder
// that is missing and appears later, and a copy that fails half-way.

#include "records/forwarder.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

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
            RecordForwarder forwarder(records.path(), drop.path(), 60000);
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
        RecordForwarder forwarder(records.path(), drop.path(), 60000);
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
        {
            QFile older(records.filePath("b.json"));
            QVERIFY(older.open(QIODevice::ReadWrite));
            QVERIFY(older.setFileTime(QDateTime::currentDateTime().addSecs(-60),
                                      QFileDevice::FileModificationTime));
        }
        RecordForwarder forwarder(records.path(), drop, 100);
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

    // A copy that fails half-way leaves nothing under the final name; the record goes out later.
    void failedCopyLeavesNoFileUnderTheFinalName() {
        QTemporaryDir records, drop;
        write(records.filePath("a.json"), record("failed", kRunA));
        // Where the copy is to be written, a folder stands: the write fails.
        const QString temporary = drop.filePath(".LINE3_ST_7_" + kRunA + ".json.part");
        QVERIFY(QDir().mkpath(temporary + "/blocked"));
        RecordForwarder forwarder(records.path(), drop.path(), 100);
        QSignalSpy failing(&forwarder, &RecordForwarder::failing);
        QSignalSpy drained(&forwarder, &RecordForwarder::drained);
        QTRY_COMPARE(failing.count(), 1);
        QCOMPARE(dropFiles(drop.path()), QStringList());
        QVERIFY(!QFileInfo::exists(drop.filePath("LINE3_ST_7_" + kRunA + ".json")));

        QVERIFY(QDir(temporary).removeRecursively());
        QTRY_COMPARE(drained.count(), 1);
        QCOMPARE(dropFiles(drop.path()), QStringList{"LINE3_ST_7_" + kRunA + ".json"});
    }
};

QTEST_GUILESS_MAIN(ForwarderTest)
#include "tst_forwarder.moc"
