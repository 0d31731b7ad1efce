// The station folder's log file: the reasons of a record that cannot be written and of a drop
// folder that is not there, through the real window and the fake adb; the file's lines, its days
// and their retention, a queue that fills and a file that cannot be written.

#include "station.h"

#include "app/stationlog.h"
#include "base/catchall.h"
#include "base/logfile.h"
#include "records/forwarder.h"
#include "records/recordwriter.h"

#include <QRegularExpression>

#if !defined(Q_OS_WIN)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const QByteArray catalogue =
    catalogueOf({"喇叭测试, 自动测试, spk_test, 人工"}) + planOf({"喇叭测试"});
const QByteArray speaker = FakeAdb::prints("shell spk_test", {"level 82dB [OK]"});

const QRegularExpression stamp(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )"));

// The bytes of every log file of the folder, oldest day first.
QByteArray logBytes(const QString& stationFolder) {
    const QDir logs(LogFile::folderPath(stationFolder));
    QByteArray bytes;
    for (const QString& name : logs.entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name))
        bytes += Station::readFile(logs.filePath(name));
    return bytes;
}

// Each line's level, category and message, without its time; the further lines of a message
// (a stack trace) left out.
QStringList logEntries(const QString& stationFolder) {
    QStringList entries;
    const QString text = QString::fromUtf8(logBytes(stationFolder));
    for (const QString& line :
         text.split(QString::fromLatin1(Platform::textLineEnd()), Qt::SkipEmptyParts))
        if (stamp.match(line).hasMatch())
            entries.append(line.section(QLatin1Char(' '), 2));
    return entries;
}

// The window with one speaker attached and no boxes.
std::unique_ptr<MainWindow> openQuiet(Station& station) {
    auto window = openAttached(station);
    if (window)
        ui(*window).popupNoticeCB->setChecked(false);
    return window;
}

} // namespace

class LogFileTest : public QObject {
    Q_OBJECT
private slots:
    void linesOfTheDay();
    void oldDaysRemoved();
    void fullQueueDropsAndCounts();
    void unwritableFileIsSaidOnceAndTriedAgain();
    void hungFileHoldsNoOne();
    void recordThatCannotBeWritten();
    void dropFolderThatIsNotThere();
};

void LogFileTest::linesOfTheDay() {
    // A folder name outside any ANSI code page: the path is formed natively, and the file is
    // UTF-8.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/站 一-XXXXXX"));
    QVERIFY(folder.isValid());
    const QDate today = QDate::currentDate();
    QCOMPARE(
        LogFile::filePath(folder.path(), QDate(2026, 12, 16)),
        QDir::toNativeSeparators(folder.path() + QStringLiteral("/logs/orvane-2026-12-16.log")));
    {
        LogFile log(folder.path());
        log.install();
        log.start();
        const QString printed = printedOn(2, [] {
            catchAll(lcStation(), "MoveItemDown",
                     [] { throw Failure(QStringLiteral("行 7 不在计划中")); });
            qWarning("a warning of Qt's own");
        });
        // Standard error is as it was (in the local 8-bit encoding, which on Windows may have no
        // Chinese).
        QVERIFY2(printed.startsWith(QStringLiteral("orvane: MoveItemDown failed: ")),
                 qPrintable(printed));
        QVERIFY2(printed.endsWith(QStringLiteral("a warning of Qt's own\n")), qPrintable(printed));
        QVERIFY(log.flush(10000));
    }
    const QByteArray bytes = Station::readFile(LogFile::filePath(folder.path(), today));
    const QByteArray end = Platform::textLineEnd();
    QVERIFY(bytes.endsWith(end));
    if (end == "\r\n")
        QVERIFY(!QByteArray(bytes).replace("\r\n", "").contains('\n'));
    const QStringList lines = QString::fromUtf8(bytes).split(QString::fromLatin1(end));
    QVERIFY2(stamp.match(lines.first()).hasMatch(), qPrintable(lines.first()));
    QCOMPARE(lines.first().left(10), today.toString(QStringLiteral("yyyy-MM-dd")));
    QCOMPARE(lines.first().mid(24),
             QStringLiteral("warning orvane.station orvane: MoveItemDown failed: 行 7 不在计划中"));
    // The stack follows the message's first line, where the platform gives one.
    QCOMPARE(logEntries(folder.path()),
             (QStringList{QStringLiteral("warning orvane.station orvane: MoveItemDown failed: "
                                         "行 7 不在计划中"),
                          QStringLiteral("warning default a warning of Qt's own")}));
}

void LogFileTest::oldDaysRemoved() {
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("logs")));
    const QDate today = QDate::currentDate();
    const auto dayFile = [&](int daysAgo) {
        return LogFile::filePath(folder.path(), today.addDays(-daysAgo));
    };
    for (int daysAgo : {31, 30, 29})
        Station::writeFile(dayFile(daysAgo), "old\n");
    const QString notes = LogFile::folderPath(folder.path()) + QStringLiteral("/orvane-notes.log");
    Station::writeFile(notes, "kept\n");

    LogFile log(folder.path());
    log.start();
    log.add(QtWarningMsg, "orvane.runs", QStringLiteral("today"));
    QVERIFY(log.flush(10000));
    QVERIFY(!QFileInfo::exists(dayFile(31)));
    QVERIFY(QFileInfo::exists(dayFile(30)));
    QVERIFY(QFileInfo::exists(dayFile(29)));
    QVERIFY(QFileInfo::exists(dayFile(0)));

    // Two days later the day has changed: its lines go to its own file, and the files of more
    // than 30 days before it go.
    log.add(QtWarningMsg, "orvane.runs", QStringLiteral("later"),
            QDateTime(today.addDays(2), QTime(0, 0, 1)));
    QVERIFY(log.flush(10000));
    QVERIFY(QFileInfo::exists(dayFile(-2)));
    QVERIFY(!QFileInfo::exists(dayFile(30)));
    QVERIFY(!QFileInfo::exists(dayFile(29)));
    QVERIFY(QFileInfo::exists(dayFile(0)));
    QVERIFY(QFileInfo::exists(notes)); // not a day's file
    QVERIFY(Station::readFile(dayFile(-2)).contains(" warning orvane.runs later"));
}

void LogFileTest::fullQueueDropsAndCounts() {
    QTemporaryDir folder;
    LogFile::Options options;
    options.queueLimit = 3;
    LogFile log(folder.path(), options);
    // The writer has not started: the lines wait, and those beyond the queue's bound are dropped.
    for (int i = 1; i <= 10; ++i)
        log.add(QtWarningMsg, "orvane.runs", QStringLiteral("line %1").arg(i));
    log.start();
    QVERIFY(log.flush(10000));
    log.add(QtWarningMsg, "orvane.runs", QStringLiteral("line 11"));
    QVERIFY(log.flush(10000));
    QCOMPARE(logEntries(folder.path()),
             (QStringList{"warning orvane.runs line 1", "warning orvane.runs line 2",
                          "warning orvane.runs line 3", "warning orvane.log 7 lines dropped",
                          "warning orvane.runs line 11"}));
}

void LogFileTest::unwritableFileIsSaidOnceAndTriedAgain() {
    QTemporaryDir folder;
    // Where the logs folder should be, a file stands.
    const QString blocker = LogFile::folderPath(folder.path());
    Station::writeFile(blocker, "not a folder");
    LogFile::Options options;
    options.retryMs = 20;
    LogFile log(folder.path(), options);
    log.start();
    const QString printed = printedOn(2, [&] {
        log.add(QtWarningMsg, "orvane.records", QStringLiteral("first"));
        QTRY_VERIFY_WITH_TIMEOUT(log.failedWrites() >= 3, 10000);
        log.add(QtWarningMsg, "orvane.records", QStringLiteral("second"));
        QVERIFY(!log.flush(0));
    });
    QCOMPARE(printed.count(QStringLiteral("cannot be written")), 1);
    QVERIFY2(printed.contains(LogFile::filePath(folder.path(), QDate::currentDate())),
             qPrintable(printed));

    // The folder can be made again: the lines kept go in, and the file says when it could not be
    // written.
    QVERIFY(QFile::remove(blocker));
    QVERIFY(log.flush(10000));
    const QStringList entries = logEntries(folder.path());
    QCOMPARE(entries.mid(0, 2),
             (QStringList{"warning orvane.records first", "warning orvane.records second"}));
    QCOMPARE(entries.size(), 3);
    QVERIFY2(
        entries.last().startsWith("warning orvane.log the log file could not be written from "),
        qPrintable(entries.last()));
}

void LogFileTest::hungFileHoldsNoOne() {
#if defined(Q_OS_WIN)
    QSKIP("a FIFO stands for a file system that stopped answering on Linux alone");
#else
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("logs")));
    // A FIFO that no one reads: the writer's open waits in the kernel, as a write to a file system
    // that stopped answering does.
    const QByteArray fifo =
        QFile::encodeName(LogFile::filePath(folder.path(), QDate::currentDate()));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    LogFile::Options options;
    options.queueLimit = 3;
    options.exitWaitMs = 100;
    auto log = std::make_unique<LogFile>(folder.path(), options);
    log->start();
    // The callers go on: their lines wait, and beyond the queue's bound are dropped.
    for (int i = 1; i <= 10; ++i)
        log->add(QtWarningMsg, "orvane.runs", QStringLiteral("line %1").arg(i));
    QVERIFY(!log->flush(0));
    // The end does not wait for it either (a hang here would end the suite by its time limit).
    log.reset();

    // The file system answers again: the writer's thread, left behind, writes what it held, the
    // count of lines dropped last, and ends. The reading end stays open until the process ends,
    // so that no late write meets a closed pipe.
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    QByteArray written;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            char buffer[4096];
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0)
                written.append(buffer, int(n));
            return written.contains(" warning orvane.log ") && written.contains(" lines dropped");
        }(),
        10000);
    QVERIFY2(written.startsWith(QDate::currentDate().toString(Qt::ISODate).toLatin1()) &&
                 written.contains(" warning orvane.runs line 1"),
             written.constData());
#endif
}

void LogFileTest::recordThatCannotBeWritten() {
    Station station;
    // Where the records folder should be, a file stands.
    station.writeFile(station.folder() + "/blocked", "not a folder");
    station.writeConfig(catalogue + "[Records]\nFolder=blocked/records\n");
    station.script(speaker);
    LogFile log(station.folder());
    log.install();
    log.start();
    auto window = openQuiet(station);
    QVERIFY(window);
    // The reason as the writer gives it, taken on this thread.
    QString why;
    connect(
        window->findChild<RecordWriter*>(), &RecordWriter::failed, window.get(),
        [&why](quint64, const QString& reason) { why = reason; }, Qt::QueuedConnection);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    QTRY_VERIFY(!why.isEmpty());
    QVERIFY(log.flush(10000));

    QVERIFY2(why.contains(QDir::toNativeSeparators(station.folder() + "/blocked/records")),
             qPrintable(why));
    const QStringList entries = logEntries(station.folder());
    QVERIFY2(entries.contains("warning orvane.records orvane: saving a test record failed: " + why),
             qPrintable(entries.join('\n')));
}

void LogFileTest::dropFolderThatIsNotThere() {
    Station station;
    station.writeConfig(catalogue + "[Upload]\nFolder=line3\n");
    station.script(speaker);
    LogFile log(station.folder());
    log.install();
    log.start();
    auto window = openQuiet(station);
    QVERIFY(window);
    // The reason as the forwarder gives it, taken on this thread.
    QString why;
    connect(
        window->findChild<RecordForwarder*>(), &RecordForwarder::failing, window.get(),
        [&why](const QString& reason) { why = reason; }, Qt::QueuedConnection);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    QTRY_VERIFY_WITH_TIMEOUT(!why.isEmpty(), 10000);
    QVERIFY(logTexts(*window).contains(QStringLiteral("测试记录上传失败，稍后重试")));
    QVERIFY(log.flush(10000));

    const QStringList entries = logEntries(station.folder());
    QVERIFY2(entries.contains("warning orvane.forward orvane: copying records to the drop folder "
                              "failed, tried again later: " +
                              why),
             qPrintable(entries.join('\n')));
}

QTEST_MAIN(LogFileTest)
#include "tst_logfile.moc"
