/*
 * Spawns a headless browser with two pipes and talks to it in NUL-terminated JSON messages.
 * start() must succeed first: it launches the process, opens a page and keeps the session id that
 * later commands carry. call() sends a numbered command and then polls the pipe itself until the
 * reply with that number turns up. Whatever arrives goes through readReplies() to handle(), which
 * files replies in m_replies and turns certain events into problems. The same reading is triggered
 * by a socket notifier whenever the Qt event loop runs, so events are also collected between
 * calls. stop() shuts the browser down and reaps it.
 */
#include "chromium.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// `fd` moved to a number of 10 or more (so that it cannot be one of the child's 3 and 4 before
// they are set), close-on-exec; the old number closed.
int high(int fd) {
    // F_DUPFD_CLOEXEC takes the lowest free descriptor from 10 up and sets close-on-exec in the
    // same step.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

// A string comes back bare; anything else is wrapped in an array, because a QJsonDocument holds
// only an array or an object. The brackets stay: the number 5 gives "[5]".
QString text(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

} // namespace

Chromium::Chromium() = default;

Chromium::~Chromium() {
    // The browser has to be gone before the members are destroyed, since m_profile then removes
    // the folder it works in.
    stop();
}

QString Chromium::log() const {
    QFile file(m_profile.filePath(QStringLiteral("chromium.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray all = file.readAll();
    // The last 4000 bytes, not characters, so the cut can fall inside a multi-byte character.
    return QString::fromUtf8(all.right(4000));
}

bool Chromium::start() {
    if (!m_profile.isValid()) {
        m_error = QStringLiteral("no temporary folder for the browser's profile");
        return false;
    }
    int toBrowser[2];
    int fromBrowser[2];
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) {
        m_error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Element 0 of a pipe is its read end and element 1 its write end, so each side keeps one end
    // of each pipe.
    const int childReads = high(toBrowser[0]);
    m_toBrowser = high(toBrowser[1]);
    m_fromBrowser = high(fromBrowser[0]);
    const int childWrites = high(fromBrowser[1]);

    const QByteArray profile = "--user-data-dir=" + QFile::encodeName(m_profile.path());
    const QByteArray logFile =
        QFile::encodeName(m_profile.filePath(QStringLiteral("chromium.log")));
    // Headless as root needs --no-sandbox; no GPU, no first-run or background traffic.
    QList<QByteArray> args{"chromium",
                           "--headless=new",
                           "--no-sandbox",
                           "--disable-gpu",
                           profile,
                           "--remote-debugging-pipe",
                           "--no-first-run",
                           "--no-default-browser-check",
                           "--disable-extensions",
                           "--disable-background-networking",
                           "--disable-component-update",
                           "--disable-sync",
                           "--disable-dev-shm-usage",
                           "--window-size=1280,900",
                           "about:blank"};
    // These pointers lead into the buffers of `args`, which must stay alive and unchanged until
    // the spawn has returned.
    QVector<char*> argv;
    for (QByteArray& arg : args)
        argv.append(arg.data());
    // The argument vector must end with a null pointer.
    argv.append(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made at 3 and 4 do not inherit close-on-exec, so they survive into the browser,
    // while the pipe ends numbered 10 and up close there.
    posix_spawn_file_actions_adddup2(&actions, childReads, 3);
    posix_spawn_file_actions_adddup2(&actions, childWrites, 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error goes to the file that log() reads back; it is truncated at each start.
    posix_spawn_file_actions_addopen(&actions, 2, logFile.constData(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // A process group of its own: its helpers (renderers, the zygote) end with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and a blocked one stays blocked. The browser
    // therefore gets SIGPIPE at its default and an empty mask, whatever the test program has set.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Zero makes the child's own pid the group's id, which is why stop() can signal the group as
    // -m_pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETSIGDEF);
    const int spawned =
        posix_spawnp(&m_pid, "chromium", &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(childReads);
    ::close(childWrites);
    // posix_spawnp returns the error number itself, so the message is made from `spawned` and not
    // from errno.
    if (spawned != 0) {
        m_pid = -1;
        m_error = QStringLiteral("cannot start chromium: %1")
                      .arg(QString::fromLocal8Bit(strerror(spawned)));
        return false;
    }
    // readReplies() reads until nothing is left; on a blocking descriptor its last read would
    // hang.
    fcntl(m_fromBrowser, F_SETFL, fcntl(m_fromBrowser, F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(m_fromBrowser, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &Chromium::readReplies);

    // A page of our own, its session, and the reports wanted from it.
    const QJsonObject target =
        call(QStringLiteral("Target.createTarget"), {{"url", "about:blank"}}, true, 60000);
    // This first command also waits out the browser's startup, within a limit of 60 seconds where
    // other calls have 15 by default.
    if (target.isEmpty())
        return false;
    const QJsonObject attached =
        call(QStringLiteral("Target.attachToTarget"),
             {{"targetId", target.value("targetId")}, {"flatten", true}}, true);
    // With "flatten", the page's messages travel over this same pipe and are told apart by their
    // session id, so no second connection is needed.
    m_session = attached.value("sessionId").toString();
    if (m_session.isEmpty())
        return false;
    // Events of a domain are reported only after it is enabled; without these, handle() would see
    // no exceptions, console calls, log entries or dialogs.
    for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"})
        if (call(QString::fromLatin1(domain)).isEmpty() && !m_error.isEmpty())
            return false;
    return true;
}

bool Chromium::send(QJsonObject message) {
    // The NUL ends the message. Compact JSON cannot contain one itself, as control characters are
    // escaped inside strings.
    const QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\0';
    qsizetype written = 0;
    while (written < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from `written` until the
        // terminator is out too.
        const ssize_t n = ::write(m_toBrowser, bytes.constData() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_error = QStringLiteral("the browser stopped reading");
            return false;
        }
        written += n;
    }
    return true;
}

QJsonObject Chromium::call(const QString& method, const QJsonObject& params, bool browser,
                           int timeoutMs) {
    // m_pid is negative before a successful start and after stop(); m_ended is set once the
    // browser's pipe has reached its end.
    if (m_pid < 0 || m_ended) {
        m_error = QStringLiteral("the browser is not running");
        return {};
    }
    // Ids only grow, and handle() draws from the same counter, so a reply that comes after its
    // call timed out cannot be taken for a later call's.
    const int id = ++m_nextId;
    QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
    // Before start() has a session, commands go to the browser even without `browser`.
    if (!browser && !m_session.isEmpty())
        message.insert("sessionId", m_session);
    if (!send(message))
        return {};
    QElapsedTimer timer;
    timer.start();
    while (!m_replies.contains(id) && !m_ended) {
        // The limit covers the whole wait, so unrelated events do not extend it: with 15000 ms and
        // 4000 gone, the next poll waits at most 11000.
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0)
            break;
        pollfd readable{m_fromBrowser, POLLIN, 0};
        if (::poll(&readable, 1, int(left)) > 0)
            readReplies();
    }
    // The reply is looked for before m_ended is considered, so one that arrived just ahead of the
    // browser's end still counts.
    if (!m_replies.contains(id)) {
        m_error = m_ended
                      ? QStringLiteral("the browser ended during %1").arg(method)
                      : QStringLiteral("no reply to %1 within %2 ms").arg(method).arg(timeoutMs);
        return {};
    }
    const QJsonObject reply = m_replies.take(id);
    if (reply.contains("error")) {
        m_error = method + QStringLiteral(": ") + text(reply.value("error"));
        return {};
    }
    // Clearing the error on success lets callers tell an old failure from a new one.
    m_error.clear();
    const QJsonObject result = reply.value("result").toObject();
    // An empty result is a success too: say so with a marker the callers can test.
    return result.isEmpty() ? QJsonObject{{"ok", true}} : result;
}

// Drains the pipe into m_buffer, then handles each complete message. It never waits, so both the
// notifier and the polling loops can call it.
void Chromium::readReplies() {
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(m_fromBrowser, chunk, sizeof chunk);
        if (n > 0) {
            m_buffer.append(chunk, int(n));
            continue;
        }
        if (n == 0) {
            // A read of 0 means that no write end is open any more; start() closed its own copy,
            // so the browser's side is gone. The descriptor would stay readable, and an enabled
            // notifier would fire over and over.
            m_ended = true;
            if (m_notifier)
                m_notifier->setEnabled(false);
        } else if (errno == EINTR) {
            continue;
        }
        break;
    }
    // An incomplete message stays in the buffer for the next read. With {"id":7}, a NUL and {"me
    // buffered, `end` is 8, nine bytes are removed, and {"me waits for its rest.
    int end;
    while ((end = m_buffer.indexOf('\0')) >= 0) {
        const QJsonDocument document = QJsonDocument::fromJson(m_buffer.left(end));
        m_buffer.remove(0, end + 1);
        if (document.isObject())
            handle(document.object());
    }
}

void Chromium::handle(const QJsonObject& message) {
    // Only replies carry an "id"; events have a "method" and no id.
    if (message.contains("id")) {
        m_replies.insert(message.value("id").toInt(), message);
        return;
    }
    const QString method = message.value("method").toString();
    const QJsonObject params = message.value("params").toObject();
    if (method == QLatin1String("Runtime.exceptionThrown")) {
        const QJsonObject details = params.value("exceptionDetails").toObject();
        const QString description =
            details.value("exception").toObject().value("description").toString();
        m_problems.append(
            QStringLiteral("exception: %1 %2 (%3:%4)")
                .arg(details.value("text").toString(), description, details.value("url").toString())
                .arg(details.value("lineNumber").toInt()));
    } else if (method == QLatin1String("Runtime.consoleAPICalled")) {
        const QString type = params.value("type").toString();
        // Other console calls, such as log or warning, are not problems and are dropped.
        if (type == QLatin1String("error") || type == QLatin1String("assert")) {
            QStringList args;
            for (const QJsonValue& arg : params.value("args").toArray()) {
                const QJsonObject object = arg.toObject();
                // Primitive arguments carry a "value", objects usually just a "description".
                // console.error("bad", 5) is kept as "console.error: bad [5]".
                args.append(object.contains("value") ? text(object.value("value"))
                                                     : object.value("description").toString());
            }
            m_problems.append(QStringLiteral("console.%1: %2").arg(type, args.join(' ')));
        }
    } else if (method == QLatin1String("Log.entryAdded")) {
        const QJsonObject entry = params.value("entry").toObject();
        if (entry.value("level").toString() == QLatin1String("error"))
            m_problems.append(QStringLiteral("log (%1): %2 %3")
                                  .arg(entry.value("source").toString(),
                                       entry.value("text").toString(),
                                       entry.value("url").toString()));
    } else if (method == QLatin1String("Page.javascriptDialogOpening")) {
        const QString text = params.value("message").toString();
        m_dialogs.append(text);
        m_problems.append(
            QStringLiteral("dialog (%1): %2").arg(params.value("type").toString(), text));
        // Accepted at once, so that the page goes on (its reply is not waited for).
        QJsonObject accept{{"id", ++m_nextId},
                           {"method", "Page.handleJavaScriptDialog"},
                           {"params", QJsonObject{{"accept", true}}},
                           {"sessionId", m_session}};
        // Uses send() and not call(), because this can run inside the wait of another call(). An
        // evaluation that opened the dialog gets its reply only after the dialog is closed.
        send(accept);
    } else if (method == QLatin1String("Inspector.detached") ||
               method == QLatin1String("Target.targetCrashed")) {
        m_problems.append(QStringLiteral("%1: %2").arg(method, text(params)));
    }
}

bool Chromium::navigate(const QString& url) {
    const QJsonObject result = call(QStringLiteral("Page.navigate"), {{"url", url}});
    if (result.isEmpty())
        return false;
    // A load that fails, for example on a refused connection, still gets a successful protocol
    // reply; only "errorText" tells.
    if (result.contains("errorText")) {
        m_error = QStringLiteral("%1: %2").arg(url, result.value("errorText").toString());
        return false;
    }
    return true;
}

QVariant Chromium::evaluate(const QString& expression) {
    const QJsonObject result =
        call(QStringLiteral("Runtime.evaluate"),
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (result.isEmpty())
        return QVariant();
    // A thrown exception also arrives as a successful reply, so call() has left the error empty
    // and it is set here.
    if (result.contains("exceptionDetails")) {
        const QJsonObject details = result.value("exceptionDetails").toObject();
        const QString description =
            details.value("exception").toObject().value("description").toString();
        m_error = description.isEmpty() ? details.value("text").toString() : description;
        return QVariant();
    }
    // An expression that gives undefined has no "value" and also yields an invalid QVariant, but
    // with error() empty.
    return result.value("result").toObject().value("value").toVariant();
}

void Chromium::stop() {
    if (m_pid < 0)
        return;
    // Asked first; whatever is left of its process group then ends for sure.
    if (!m_ended)
        call(QStringLiteral("Browser.close"), {}, true, 5000);
    // After the close command the browser gets up to 10 seconds to end by itself, seen as the end
    // of its pipe. Reading goes on meanwhile, so it cannot block on a full pipe.
    QElapsedTimer timer;
    timer.start();
    while (!m_ended && timer.elapsed() < 10000) {
        pollfd readable{m_fromBrowser, POLLIN, 0};
        if (::poll(&readable, 1, 10000 - int(timer.elapsed())) > 0)
            readReplies();
    }
    ::kill(-m_pid, SIGKILL);
    int status = 0;
    // Reaps the child, trying again when a signal interrupts the wait. The kill comes before this,
    // while the pid cannot yet have been given to another process.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    // The notifier goes before the descriptor it watches is closed.
    delete m_notifier;
    m_notifier = nullptr;
    ::close(m_toBrowser);
    ::close(m_fromBrowser);
}
