#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QtGlobal>
#include <memory>

// The station's log. Every diagnostic of the station goes through Qt's logging (a category per
// concern: orvane.station, orvane.device, orvane.runs, orvane.records, orvane.forward) to the
// message handler installed once at the start, which writes it to standard error as before and
// hands it to the log file of the day in the station folder, logs/orvane-YYYY-MM-DD.log (local
// date): a Windows station has no standard error to read.
//
// A line of the file is the time with milliseconds, the level, the category and the message:
//   2026-12-16 09:41:07.316 warning orvane.records orvane: saving a test record failed: ...
// A message of several lines (a stack trace) keeps its further lines as they are. The file is
// UTF-8 and its lines end as the platform's text files do (CR LF on Windows).
//
// The file is written on a thread of its own: a caller only queues its line, and never waits for
// the disk, however slow or hung. The queue is bounded: a line that finds it full is dropped and
// counted, and "N lines dropped" is written once lines go out again. A file that cannot be written
// is said once on standard error, its lines are kept (up to the queue's bound) and tried again
// every few seconds, the file opened afresh each time. Files of days older than 30 days are
// removed at the start and when the day changes. At the end, what waits gets a short bounded
// chance to be written: a disk that stops answering never holds the station's end.
class LogFile {
public:
    struct Options {
        int queueLimit = 5000;         // lines waiting to be written
        int queueBytesLimit = 4 << 20; // and their size in bytes, about
        int retentionDays = 30;        // a file of a day older than this is removed
        int retryMs = 5000;            // between two tries while the file cannot be written
        int exitWaitMs = 2000;         // what the end waits for the queue to be written
    };

    explicit LogFile(const QString& stationFolder);
    LogFile(const QString& stationFolder, const Options& options);
    // Restores the message handler that was there before, if this log installed one, and gives
    // what is queued exitWaitMs at most to be written; a writer's thread that hangs on the disk
    // is left behind.
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Qt's messages, from any thread, go to standard error and to this log from now on.
    void install();
    // The writer's thread starts: old files are removed and what is queued goes out. Lines queue
    // until then.
    void start();

    // One line, stamped `at`. From any thread; it never waits for the disk.
    void add(QtMsgType type, const char* category, const QString& message,
             const QDateTime& at = QDateTime::currentDateTime());
    // Waits until every line added so far is in the file, timeoutMs at most; returns whether it
    // got there.
    bool flush(int timeoutMs);
    // How many times writing the file has failed so far.
    int failedWrites() const;

    // logs/orvane-YYYY-MM-DD.log in the station folder, with the platform's separators.
    static QString folderPath(const QString& stationFolder);
    static QString filePath(const QString& stationFolder, const QDate& day);

    // The station's message handler: the message on standard error (as it stands for the
    // station's own categories, whose messages name the program; in Qt's form for the others),
    // then to the installed log, if any.
    static void handleMessage(QtMsgType type, const QMessageLogContext& context,
                              const QString& message);
    // flush() of the installed log; true when there is none. For the session's end on Windows.
    static bool flushInstalled(int timeoutMs);

    struct State; // shared with the writer's thread, which may outlive the log

private:
    std::shared_ptr<State> m_state;
    bool m_installed = false;
    QtMessageHandler m_previousHandler = nullptr;
};
