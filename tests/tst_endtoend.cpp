// End to end through Debian's real adb: a private adb server, the simulated speaker connected
// to it over the adb protocol, and the real window driving both.

#include "station.h"

#include <QProcess>
#include <QtEndian>
#include <cmath>

namespace {

// A speaker reached through an adb server of its own; both are stopped when the test ends.
class SimulatedLine {
public:
    explicit SimulatedLine(const QStringList& simulatorOptions) {
        if (m_server.adbPath().isEmpty())
            return;
        m_simulator.setProgram(QStringLiteral(SPEAKER_SIM));
        m_simulator.setArguments(
            QStringList{"--port", "0", "--data", dataDir(), "--log", logPath()} + simulatorOptions);
        m_simulator.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_simulator.start();
        if (!m_simulator.waitForStarted() || !m_simulator.waitForReadyRead(10000))
            return;
        const QByteArray port = m_simulator.readLine().trimmed();
        m_server.adb({"start-server"});
        const QByteArray answer =
            m_server.adb({"connect", "127.0.0.1:" + QString::fromLatin1(port)});
        m_serial = "127.0.0.1:" + port;
        m_ready =
            answer.contains("connected to") &&
            QTest::qWaitFor(
                [&] { return m_server.adb({"devices"}).contains(m_serial + "\tdevice"); }, 15000);
    }
    ~SimulatedLine() {
        m_server.stop();
        m_simulator.kill();
        m_simulator.waitForFinished();
    }

    bool ready() const { return m_ready; }
    // The speaker goes away, as when its cable is pulled.
    void unplug() {
        m_simulator.kill();
        m_simulator.waitForFinished();
    }
    QString adbPath() const { return m_server.adbPath(); }
    QString dataDir() const { return m_dir.path() + QStringLiteral("/speaker"); }
    QString logPath() const { return m_dir.path() + QStringLiteral("/speaker.log"); }
    QByteArray log() const { return Station::readFile(logPath()); }

    // bin/adb of the station: Debian's adb on the private server.
    QByteArray adbWrapper() const { return m_server.wrapperScript(); }

private:
    QTemporaryDir m_dir;
    PrivateAdbServer m_server;
    QByteArray m_serial;
    QProcess m_simulator;
    bool m_ready = false;
};

// A 16-bit mono WAV of a 400 Hz tone.
QByteArray toneWav() {
    const int rate = 16000, samples = rate;
    QByteArray pcm(samples * 2, '\0');
    for (int i = 0; i < samples; ++i)
        qToLittleEndian(qint16(12000 * std::sin(2 * M_PI * 400 * i / rate)), pcm.data() + 2 * i);
    auto u32 = [](quint32 v) {
        QByteArray b(4, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    auto u16 = [](quint16 v) {
        QByteArray b(2, '\0');
        qToLittleEndian(v, b.data());
        return b;
    };
    return "RIFF" + u32(36 + pcm.size()) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) +
           u32(rate * 2) + u16(2) + u16(16) + "data" + u32(pcm.size()) + pcm;
}

QByteArray sampleConfig() {
    return Station::readFile(QStringLiteral(SAMPLE_CONFIG));
}

// Sets up the station folder on the simulated line and opens the window with its timer running.
std::unique_ptr<MainWindow> openStation(Station& station, const SimulatedLine& line,
                                        const QByteArray& config) {
    station.writeFile(g_adbExePath, line.adbWrapper());
    QDir(station.folder()).mkpath(QStringLiteral("SoundFile"));
    station.writeFile(Platform::soundFile(station.folder()), toneWav());
    station.writeConfig(config);
    auto window = station.openWindow();
    window->waits().pollTimeoutMs = 20000;
    pollTimer(*window)->start(1000);
    ui(*window).popupNoticeCB->setChecked(false);
    return window;
}

} // namespace

class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void fullRunOnTheSimulatedSpeaker();
    void automaticAndManualReset();
    void speakerUnpluggedMidRun();
};

void EndToEndTest::fullRunOnTheSimulatedSpeaker() {
    SimulatedLine line({"--fail", "wifi", "--pace", "0.5"});
    if (line.adbPath().isEmpty())
        QSKIP("Debian's adb is not installed");
    QVERIFY2(line.ready(), line.log().constData());
    Station station;
    auto window = openStation(station, line, sampleConfig());
    QTRY_COMPARE_WITH_TIMEOUT(ui(*window).adbConnectedLabel->text(),
                              QStringLiteral("ADB设备已连接"), 20000);
    QCOMPARE(ui(*window).deviceTestTable->rowCount(), 7);

    ui(*window).testAllBtn->click();
    // The microphone test's lines come one by one while it still runs: its first lines are in
    // the pane before its last one and before its result.
    QTRY_VERIFY_WITH_TIMEOUT(paneLines(*window).contains("b'record 3s on 4 mics\\r\\n'"), 30000);
    QVERIFY(!paneLines(*window).contains("b'[OK] mic\\r\\n'"));
    QCOMPARE(cellText(*window, 2, 2), QString());
    finishRun(*window);

    QCOMPARE(cellText(*window, 2, 2), QStringLiteral("通过"));
    QCOMPARE(cellText(*window, 3, 2), QStringLiteral("失败"));
    QCOMPARE(ui(*window).deviceTestTable->item(3, 2)->background().color(), QColor(244, 115, 120));
    QCOMPARE(cellText(*window, 0, 2), QStringLiteral("通过"));
    QCOMPARE(cellText(*window, 5, 2), QString()); // manual: left for the manual run
    QVERIFY(paneLines(*window).contains("b'[NG] wifi\\r\\n'"));
    QCOMPARE(logTexts(*window).mid(logTexts(*window).size() - 2),
             (QStringList{"全部测试完毕，存在失败项，不通过", "测试结束"}));
    QVERIFY(!line.log().contains("agent stop"));

    // The sound file reached the speaker byte for byte.
    QFile pushed(line.dataDir() + "/userdata/rectest_400hz.wav");
    QVERIFY(pushed.open(QIODevice::ReadOnly));
    QCOMPARE(pushed.readAll(), toneWav());
}

void EndToEndTest::automaticAndManualReset() {
    SimulatedLine line({"--pace", "0.2"});
    if (line.adbPath().isEmpty())
        QSKIP("Debian's adb is not installed");
    QVERIFY2(line.ready(), line.log().constData());
    Station station;
    QByteArray config = sampleConfig();
    config.truncate(config.indexOf("[CurrentTestItem]"));
    config += planOf({"版本检查", "蓝牙测试"});
    auto window = openStation(station, line, config);
    QTRY_COMPARE_WITH_TIMEOUT(window->AdbDeviceCount(), 1, 20000);

    ui(*window).autoResetMachineCB->setChecked(true);
    ui(*window).testAllBtn->click();
    finishRun(*window);
    QCOMPARE(logTexts(*window).mid(logTexts(*window).size() - 2),
             (QStringList{"全部测试完毕，通过，音箱自动恢复出厂设置，请确认", "测试结束"}));
    QTRY_COMPARE(line.log().count("service shell:fa stop"), 1);

    ui(*window).resetDeviceBtn->click();
    QTRY_COMPARE_WITH_TIMEOUT(logTexts(*window).last(), QStringLiteral("音箱恢复出厂设置"), 20000);
    QTRY_COMPARE(line.log().count("service shell:fa stop"), 2);
    QCOMPARE(line.log().count("agent stop"), 2);
    QCOMPARE(cellText(*window, 0, 2), QString());
}

void EndToEndTest::speakerUnpluggedMidRun() {
    // Through Debian's real adb: the speaker goes away while a test's command runs. Whatever
    // adb makes of it, no test after that point may pass and the unit is not reset.
    SimulatedLine line({"--pace", "0.5"});
    if (line.adbPath().isEmpty())
        QSKIP("Debian's adb is not installed");
    QVERIFY2(line.ready(), line.log().constData());
    Station station;
    auto window = openStation(station, line, sampleConfig());
    QTRY_COMPARE_WITH_TIMEOUT(window->AdbDeviceCount(), 1, 20000);
    ui(*window).autoResetMachineCB->setChecked(true);
    ui(*window).testAllBtn->click();
    QTRY_VERIFY_WITH_TIMEOUT(paneLines(*window).contains("b'record 3s on 4 mics\\r\\n'"), 30000);
    line.unplug();
    finishRun(*window);

    QCOMPARE(cellText(*window, 0, 2), QStringLiteral("通过"));
    QCOMPARE(cellText(*window, 2, 2), QStringLiteral("失败")); // the microphone test under way
    for (int row = 3; row < 7; ++row)
        QCOMPARE(cellText(*window, row, 2), QString());
    const QStringList log = logTexts(*window);
    QVERIFY2(log.contains(QStringLiteral("设备连接中断")), qPrintable(log.join('\n')));
    QCOMPARE(log.mid(log.size() - 2),
             (QStringList{"全部测试完毕，存在失败项，不通过", "测试结束"}));
    QVERIFY(!line.log().contains("fa stop"));
}

QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
