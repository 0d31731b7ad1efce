#pragma once

// Debian's chromium, headless, driven through its DevTools protocol over a pair of pipes
// (--remote-debugging-pipe: it reads NUL-terminated JSON commands on its fd 3 and writes replies
// and events on its fd 4), for the tests of the board's pages. One browser, one page.
//
// Everything the page reports that a working page never does is kept as a problem: an uncaught
// exception, console.error, an error logged by the browser (a Content-Security-Policy violation,
// a resource that failed) and a JavaScript dialog (accepted at once, so the page goes on; on a
// page that shows hostile data it means that script got in).

#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <sys/types.h>

class QSocketNotifier;

class Chromium : public QObject {
    Q_OBJECT

public:
    Chromium();
    ~Chromium() override;
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Starts the browser and opens its page; false (with error()) when it cannot.
    bool start();
    QString error() const { return m_error; }

    // A protocol command to the page's session (or to the browser with `browser`); its
    // "result", or an empty object with error() set when it failed or no reply came in time.
    QJsonObject call(const QString& method, const QJsonObject& params = {}, bool browser = false,
                     int timeoutMs = 15000);

    // Loads `url` (returns once the browser has started it; wait on the page for more).
    bool navigate(const QString& url);
    // The value of a JavaScript expression (awaited when a promise), as JSON gives it; an
    // invalid QVariant with error() set when it threw.
    QVariant evaluate(const QString& expression);
    // Whether `expression` is true now (false too when it threw).
    bool isTrue(const QString& expression) { return evaluate(expression).toBool(); }

    // The problems reported since the last clearProblems(), one line each.
    QStringList problems() const { return m_problems; }
    // Of those, the JavaScript dialogs opened (their messages).
    QStringList dialogs() const { return m_dialogs; }
    void clearProblems() {
        m_problems.clear();
        m_dialogs.clear();
    }
    // The browser's own log (its stderr), for a failure's message.
    QString log() const;

private:
    void readReplies();
    void handle(const QJsonObject& message);
    bool send(QJsonObject message);
    void stop();

    QTemporaryDir m_profile;
    pid_t m_pid = -1;
    int m_toBrowser = -1;
    int m_fromBrowser = -1;
    QSocketNotifier* m_notifier = nullptr;
    QByteArray m_buffer;
    bool m_ended = false;
    int m_nextId = 0;
    QHash<int, QJsonObject> m_replies;
    QString m_session;
    QString m_error;
    QStringList m_problems;
    QStringList m_dialogs;
};
