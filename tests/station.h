#pragma once

// A station folder for one test: a temporary program folder with config.ini and a fake adb in
// bin/, the process-wide paths pointed at it, and helpers to drive and read the real window.

#include "app/globals.h"
#include "app/mainwindow.h"
#include "device/platform.h"
#include "runs/runners.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <unistd.h>

class Station {
public:
    explicit Station(const QString& adbSource = QStringLiteral(FAKE_ADB)) {
        QDir(folder()).mkpath(QStringLiteral("bin"));
        QDir(folder()).mkpath(QStringLiteral("fake"));
        QDir(folder()).mkpath(QStringLiteral("SoundFile"));
        writeFile(Platform::soundFile(folder()), "RIFF");
        g_exeFileDir = QDir::toNativeSeparators(folder());
        g_adbExePath = Platform::adbExecutable(g_exeFileDir);
        g_mainWindow = nullptr;
        QFile::copy(adbSource, g_adbExePath);
        QFile(g_adbExePath).setPermissions(QFile(adbSource).permissions() | QFile::ExeOwner);
        qputenv("FAKE_ADB_DIR", fakeDir().toLocal8Bit());
    }
    ~Station() { g_mainWindow = nullptr; }

    QString folder() const { return m_dir.path(); }
    QString fakeDir() const { return m_dir.path() + QStringLiteral("/fake"); }
    QString configPath() const { return m_dir.path() + QStringLiteral("/config.ini"); }

    void writeFile(const QString& path, const QByteArray& bytes) const {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    QByteArray readFile(const QString& path) const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The process id the fake adb wrote to "pid" (answer scripts do so with echo $$); 0 if none.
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
        writeFile(fakeDir() + QStringLiteral("/devices"), listing + "\n");
    }
    // A bash fragment that answers the calls; "$@" are adb's arguments. Unless it exits,
    // "devices" goes on to print the devices file.
    void answer(const QByteArray& script) const {
        writeFile(fakeDir() + QStringLiteral("/answer.sh"), script + "\n");
    }
    // Every call but the device polls, each as its list of arguments. The check after each test
    // that the speaker is still there is a call like any other.
    QList<QStringList> calls(bool withPolls = false) const {
        QList<QStringList> result;
        const QString text = QString::fromUtf8(readFile(fakeDir() + QStringLiteral("/calls")));
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList arguments = line.split(QLatin1Char('\t'));
            if (withPolls || arguments != QStringList{QStringLiteral("devices")})
                result.append(arguments);
        }
        return result;
    }

    // The window as the entry point builds it, with its poll timer stopped so that the tests
    // decide when the devices are polled.
    std::unique_ptr<MainWindow> openWindow() const {
        auto window = std::make_unique<MainWindow>();
        presentMainWindow(*window);
        window->m_timer.stop();
        return window;
    }

private:
    QTemporaryDir m_dir;
};

// The notices of the log without their time stamps.
inline QStringList logTexts(const MainWindow& window) {
    QStringList texts;
    for (int i = 0; i < window.logInfoEdit->count(); ++i)
        texts.append(window.logInfoEdit->item(i)->text().section(QLatin1Char('|'), 1));
    return texts;
}

inline QStringList paneLines(const MainWindow& window) {
    QStringList lines;
    for (int i = 0; i < window.receivedDataWin->count(); ++i)
        lines.append(window.receivedDataWin->item(i)->text());
    return lines;
}

inline QString cellText(const MainWindow& window, int row, int column) {
    const QTableWidgetItem* cell = window.deviceTestTable->item(row, column);
    return cell ? cell->text() : QString();
}

// Polls the fake adb until the window counts the given number of devices.
inline bool attachDevices(Station& station, MainWindow& window, int count) {
    station.listDevices(count);
    // Returns once a poll has counted them; no poll is under way then.
    return QTest::qWaitFor(
        [&] {
            if (window.m_adbDeviceCount == count)
                return true;
            window.UpdateAdbDevices(); // skipped while a poll is under way
            return false;
        },
        10000);
}

// Waits until the run has ended and everything it sent has been served.
inline void finishRun(MainWindow& window) {
    QTRY_VERIFY_WITH_TIMEOUT(!window.m_inTestProgress, 60000);
    for (QThread* runner : {static_cast<QThread*>(window.testAllThread.get()),
                            static_cast<QThread*>(window.startTestThread.get()),
                            static_cast<QThread*>(window.manualTestThread.get())})
        if (runner)
            runner->wait();
    QCoreApplication::sendPostedEvents();
}

// Closes every information box as it opens and remembers its text, and how many notices the
// log held when it opened.
class PopupCloser : public QObject {
public:
    explicit PopupCloser(MainWindow& window) : m_window(window) {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            texts.append(box->text());
            titles.append(box->windowTitle());
            logCountAtOpen.append(m_window.logInfoEdit->count());
            box->done(QMessageBox::Ok);
        });
        m_timer.start(10);
    }
    QStringList texts;
    QStringList titles;
    QList<int> logCountAtOpen;

private:
    MainWindow& m_window;
    QTimer m_timer;
};

// What the code under test writes on standard output (1) or standard error (2) while it runs.
template <class Body> QString printedOn(int fd, Body&& body) {
    QTemporaryFile capture;
    capture.open();
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved = dup(fd);
    dup2(capture.handle(), fd);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, fd);
    close(saved);
    capture.seek(0);
    return QString::fromUtf8(capture.readAll());
}
