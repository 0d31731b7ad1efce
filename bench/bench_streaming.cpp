// How the station keeps up with a device that floods its output. The driver runs each
// measurement in a child process of its own (so that one's peak memory does not hide another's),
// prints one table and writes it to the performance page:
//
//   throughput     the streaming phase of one automatic item (from the command's start to its
//                  result cell being set, every line shown before it) against the same command's
//                  output read by a bare pipe (`adb shell flood | cat > /dev/null`), by a bare
//                  QProcess to its end, and by a plain Python loop that reads, splits into lines,
//                  escapes and searches "[NG]"; the four take turns, and each is the median of its
//                  turns;
//   forwarding     the streaming phase alone, with the station forwarding each finished record
//                  to a drop folder and without, in children that take turns;
//   responsiveness the worst lateness of a 5 ms timer on the GUI thread during that flood;
//   memory         peak resident memory after a run of 100,000 and of 1,000,000 lines, and the
//                  size of the run's record;
//   latency        for a line every 50 ms, the delay from the fake adb writing a line (it prints
//                  its own wall-clock stamp) to the line being appended to the pane;
//   long lines     the worst GUI stall and peak memory while a test prints one line of 1 MB,
//                  200 MB and 600 MB with "[NG]" at its very end (the test must fail);
//   poll, reset    the worst GUI stall while a device poll is answered with 50 MB, and while
//                  the factory reset's fa stop prints without end until its bound.
//
// The fake adb of the tests answers from its script: "shell flood" replays a prepared file (its
// action "cat"), as fast as the pipe takes it, after writing its start time ("stamp"); "shell
// ticker" prints a stamp every 50 ms ("ticks"); "shell longline" prints the long line ("fill").

#include "base/childprocess.h"
#include "records/recordwriter.h"
#include "station.h"

#include <QEventLoop>
#include <QProcess>
#include <QSysInfo>
#include <QTextStream>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

constexpr int floodLines = 200000;
constexpr int floodRepeats = 5;
constexpr int forwardingRounds = 3;
constexpr int tickerLines = 100;
constexpr int smallMemoryLines = 100000;
constexpr int largeMemoryLines = 1000000;
constexpr int stallTimerMs = 5;
constexpr int childDeadlineMs = 30 * 60 * 1000;

// The fake adb's stamps are wall-clock time, so the station side measures on the same clock.
double nowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

double stampMs(QByteArray text) {
    return text.trimmed().replace(',', '.').toDouble() * 1000.0;
}

// The fake adb's answers for every measurement; the rules of `first` come before them, and so
// take precedence.
QByteArray script(const QByteArray& first = {}) {
    return first + FakeAdb::rule("shell flood", {"stamp start", "cat flood.txt"}) +
           FakeAdb::rule("shell fa stop", {R"(repeat forever resetting\n)"});
}

QByteArray configFor(const QByteArray& planItem) {
    return catalogueOf({"flood, 自动测试, flood, none", "ticker, 自动测试, ticker, none",
                        "longline, 自动测试, longline, none"}) +
           planOf({planItem});
}

// Lines of 60 bytes, as a Windows adb client delivers them: 57 characters and CR CR LF.
QByteArray floodLine(int i) {
    QByteArray line = QByteArray("[") + QByteArray::number(i).rightJustified(8, '0') +
                      "] audio capture: frames ok, level -12.5 dB, agc on";
    return line.leftJustified(57, ' ', true) + "\r\r\n";
}

void writeFlood(const Station& station, int lines) {
    QFile file(station.fakeDir() + QStringLiteral("/flood.txt"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    QByteArray block;
    for (int i = 0; i < lines; ++i) {
        block += floodLine(i);
        if (block.size() > (1 << 20)) {
            file.write(block);
            block.clear();
        }
    }
    file.write(block);
}

double median(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

void report(const char* key, double value) {
    std::printf("%s=%.3f\n", key, value);
    std::fflush(stdout);
}

[[noreturn]] void fail(const QString& why) {
    std::fprintf(stderr, "orvane-bench: %s\n", qPrintable(why));
    std::exit(1);
}

// A station with the fake adb, one speaker attached and the given plan item.
struct Bench {
    Station station;
    std::unique_ptr<MainWindow> window;

    // With `uploadFolder`, the station forwards each finished record there.
    explicit Bench(const QByteArray& planItem, const QString& uploadFolder = QString()) {
        QByteArray config = configFor(planItem);
        if (!uploadFolder.isEmpty())
            config += "[Upload]\nFolder=" + uploadFolder.toUtf8() + "\n";
        station.writeConfig(config);
        station.script(script());
        window = station.openWindow();
        window->runContext().pauseSecondMs = 0;
        ui(*window).popupNoticeCB->setChecked(false);
        if (!attachDevices(station, *window, 1))
            fail(QStringLiteral("the fake adb's speaker was not counted"));
    }

    // Clicks "测试所有" and serves events until the result cell of the plan's row is set.
    // Returns the wall-clock time at which it was set.
    double runUntilResult(const std::function<void()>& whileRunning = {}) {
        QEventLoop loop;
        double resultAt = 0;
        auto watch = QObject::connect(ui(*window).deviceTestTable->model(),
                                      &QAbstractItemModel::dataChanged, &loop, [&] {
                                          if (resultAt == 0 && !cellText(*window, 0, 2).isEmpty()) {
                                              resultAt = nowMs();
                                              loop.quit();
                                          }
                                      });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, [&] { loop.exit(1); });
        deadline.start(childDeadlineMs);
        QTest::mouseClick(ui(*window).testAllBtn, Qt::LeftButton);
        if (whileRunning)
            whileRunning();
        if (loop.exec() != 0)
            fail(QStringLiteral("the run did not set its result cell in time"));
        QObject::disconnect(watch);
        if (!QTest::qWaitFor([&] { return !window->runContext().inTestProgress; }, childDeadlineMs))
            fail(QStringLiteral("the run did not end"));
        finishRun(*window);
        return resultAt;
    }

    // The pane after a flood ends with its last line and the separator.
    void checkFloodShown(int lines) {
        const QStringList pane = paneLines(*window);
        const QString last =
            QStringLiteral("b'%1'").arg(QString::fromLatin1(floodLine(lines - 1).chopped(3)));
        if (pane.size() < 2 || pane.size() > 201 || pane.at(pane.size() - 2) != last ||
            cellText(*window, 0, 2) != QStringLiteral("通过"))
            fail(QStringLiteral("the pane does not end with the flood's last line"));
    }

    double startStamp() const {
        return stampMs(station.readFile(station.fakeDir() + QStringLiteral("/start")));
    }
};

// What a user would write: a plain Python loop that reads the command's output, splits it into
// lines, escapes each (the escaped form is Python's own form of bytes) and searches "[NG]" in it.
// It prints its end time, on the fake adb's clock.
const char* const pythonLoop = R"(
import subprocess, sys, time
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE)
rest = b''
lines = failed = 0
while True:
    chunk = child.stdout.read1(65536)
    if not chunk:
        break
    pieces = (rest + chunk).split(b'\n')
    rest = pieces.pop()
    for piece in pieces:
        line = piece + b'\n'
        if line.endswith(b'\r\r\n'):
            line = line[:-3]
        lines += 1
        if '[NG]' in repr(line):
            failed += 1
child.wait()
print('%.6f %d %d' % (time.time(), lines, failed))
)";

int childThroughput() {
    Bench bench("flood");
    writeFlood(bench.station, floodLines);
    const qint64 expectedBytes = qint64(floodLines) * 60;
    const QStringList flood = {QStringLiteral("shell"), QStringLiteral("flood")};

    // The same output through a bare pipe into cat, as a shell would run it.
    auto pipeRead = [&] {
        QProcess adb;
        QProcess cat;
        adb.setStandardOutputProcess(&cat);
        cat.setStandardOutputFile(QProcess::nullDevice());
        cat.start(QStringLiteral("cat"), QStringList());
        adb.start(g_adbExePath, flood);
        if (!adb.waitForFinished(-1))
            fail(QStringLiteral("the fake adb did not run"));
        adb.close(); // the pipe's writing end, so that cat sees its end
        if (!cat.waitForFinished(-1) || cat.exitCode() != 0)
            fail(QStringLiteral("cat did not read the output"));
        return nowMs() - bench.startStamp();
    };
    auto rawRead = [&] {
        QProcess child;
        child.start(g_adbExePath, flood);
        child.waitForFinished(-1);
        const QByteArray all = child.readAllStandardOutput();
        const double end = nowMs();
        if (all.size() != expectedBytes)
            fail(QStringLiteral("the raw read got %1 bytes").arg(all.size()));
        return end - bench.startStamp();
    };
    auto pythonRead = [&] {
        QProcess python;
        python.start(
            QStringLiteral("python3"),
            QStringList{QStringLiteral("-c"), QString::fromLatin1(pythonLoop), g_adbExePath} +
                flood);
        if (!python.waitForFinished(-1) || python.exitCode() != 0)
            fail(QStringLiteral("the Python loop did not run"));
        const QList<QByteArray> answer = python.readAllStandardOutput().trimmed().split(' ');
        if (answer.value(1).toInt() != floodLines || answer.value(2) != "0")
            fail(QStringLiteral("the Python loop saw %1 lines").arg(answer.value(1).toInt()));
        return stampMs(answer.value(0)) - bench.startStamp();
    };

    QList<double> pipe;
    QList<double> raw;
    QList<double> python;
    QList<double> streaming;
    double worstStall = 0;
    for (int i = 0; i < floodRepeats; ++i) {
        pipe.append(pipeRead());
        raw.append(rawRead());
        python.append(pythonRead());
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        double last = 0;
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const double now = nowMs();
            if (last > 0)
                worstStall = std::max(worstStall, now - last - stallTimerMs);
            last = now;
        });
        const double resultAt = bench.runUntilResult([&] {
            last = nowMs();
            ticker.start(stallTimerMs);
        });
        ticker.stop();
        bench.checkFloodShown(floodLines);
        streaming.append(resultAt - bench.startStamp());
    }
    report("pipe_ms", median(pipe));
    report("raw_ms", median(raw));
    report("python_ms", median(python));
    report("streaming_ms", median(streaming));
    report("stall_ms", worstStall);
    return 0;
}

// The streaming phase alone, with the station forwarding its records to a drop folder or not:
// each run's record is forwarded while the next run streams.
int childStreaming(bool forwarding) {
    QTemporaryDir drop;
    Bench bench("flood", forwarding ? drop.path() : QString());
    writeFlood(bench.station, floodLines);
    QList<double> streaming;
    for (int i = 0; i < floodRepeats; ++i) {
        const double resultAt = bench.runUntilResult();
        bench.checkFloodShown(floodLines);
        streaming.append(resultAt - bench.startStamp());
    }
    const auto forwarded = [&] {
        return QDir(drop.path()).entryList({QStringLiteral("*.json")}, QDir::Files).size();
    };
    if (forwarding && !QTest::qWaitFor([&] { return forwarded() == floodRepeats; }, 60000))
        fail(QStringLiteral("%1 of %2 records were forwarded").arg(forwarded()).arg(floodRepeats));
    report("streaming_ms", median(streaming));
    return 0;
}

int childMemory(int lines) {
    Bench bench("flood");
    writeFlood(bench.station, lines);
    const double resultAt = bench.runUntilResult();
    bench.checkFloodShown(lines);
    report("seconds", (resultAt - bench.startStamp()) / 1000.0);
    report("peak_kb", double(statusKb("VmHWM")));
    // The run's record on disk, its output bounded however long the flood.
    if (!bench.window->findChild<RecordWriter*>()->flush())
        fail(QStringLiteral("the run's record was not written"));
    const QFileInfoList records = QDir(bench.station.folder() + QStringLiteral("/records"))
                                      .entryInfoList({QStringLiteral("*.json")}, QDir::Files);
    if (records.size() != 1)
        fail(QStringLiteral("the run left %1 records").arg(records.size()));
    report("record_kb", records.first().size() / 1024.0);
    return 0;
}

int childLatency() {
    Bench bench("ticker");
    bench.station.script(
        script(FakeAdb::rule("shell ticker", {"ticks 50 " + QByteArray::number(tickerLines)})));
    QList<double> delays;
    QListWidget* pane = ui(*bench.window).receivedDataWin;
    QObject::connect(pane->model(), &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int lastRow) {
                         const double now = nowMs();
                         for (int row = first; row <= lastRow; ++row) {
                             const QByteArray text = pane->item(row)->text().toLatin1();
                             if (text.startsWith("b'1"))
                                 delays.append(now - stampMs(text.mid(2).chopped(1)));
                         }
                     });
    bench.runUntilResult();
    if (delays.size() != tickerLines)
        fail(
            QStringLiteral("%1 of %2 stamped lines were seen").arg(delays.size()).arg(tickerLines));
    report("median_ms", median(delays));
    report("worst_ms", *std::max_element(delays.begin(), delays.end()));
    return 0;
}

// The worst lateness of a 5 ms timer on the GUI thread while it runs.
class StallMeter {
public:
    StallMeter() {
        m_ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            const double now = nowMs();
            worst = std::max(worst, now - m_last - stallTimerMs);
            m_last = now;
        });
    }
    void start() {
        m_last = nowMs();
        m_ticker.start(stallTimerMs);
    }
    double worst = 0;

private:
    QTimer m_ticker;
    double m_last = 0;
};

// The worst stall of the GUI thread until `done` holds.
double worstStallUntil(const std::function<bool()>& done) {
    StallMeter meter;
    meter.start();
    if (!QTest::qWaitFor(done, childDeadlineMs))
        fail(QStringLiteral("the window did not finish in time"));
    return meter.worst;
}

int childLongLine(qint64 bytes) {
    Bench bench("longline");
    bench.station.script(script(FakeAdb::rule(
        "shell longline", {"fill " + QByteArray::number(bytes) + " a", R"(out [NG]\r\r\n)"})));
    const double started = nowMs();
    StallMeter meter;
    bench.runUntilResult([&] { meter.start(); });
    if (cellText(*bench.window, 0, 2) != QStringLiteral("失败"))
        fail(QStringLiteral("the [NG] at the end of the long line was missed"));
    report("seconds", (nowMs() - started) / 1000.0);
    report("stall_ms", meter.worst);
    report("peak_kb", double(statusKb("VmHWM")));
    return 0;
}

int childPollAndReset() {
    Bench bench("flood");
    // 50 MB of device lines.
    bench.station.script(script(FakeAdb::rule("devices", {R"(repeat 4166667 SPK0\tdevice\n)"})));
    MainWindow& window = *bench.window;
    window.UpdateAdbDevices();
    report("poll_stall_ms", worstStallUntil([&] {
               return !window.findChild<Platform::ChildProcess*>() && window.AdbDeviceCount() == 1;
           }));
    bench.station.script(script());

    window.runContext().resetTimeoutMs = 3000;
    QTest::mouseClick(ui(window).resetDeviceBtn, Qt::LeftButton);
    // The reset ends at its bound, with its failure in the log.
    report("reset_stall_ms", worstStallUntil([&] {
               return logTexts(window).last().startsWith(QStringLiteral("音箱恢复出厂设置失败"));
           }));
    report("peak_kb", double(statusKb("VmHWM")));
    return 0;
}

// ---- The driver ----

QMap<QString, double> runChild(const QStringList& arguments) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), QStringList{"--child"} + arguments);
    if (!child.waitForFinished(childDeadlineMs) || child.exitStatus() != QProcess::NormalExit ||
        child.exitCode() != 0)
        fail(QStringLiteral("the measurement \"%1\" failed").arg(arguments.join(' ')));
    QMap<QString, double> values;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0)
            values.insert(QString::fromLatin1(line.left(eq)), line.mid(eq + 1).toDouble());
    }
    std::fprintf(stderr, "orvane-bench: %s done\n", qPrintable(arguments.join(' ')));
    return values;
}

QString cpuModel() {
    QFile info(QStringLiteral("/proc/cpuinfo"));
    info.open(QIODevice::ReadOnly);
    for (const QByteArray& line : info.readAll().split('\n'))
        if (line.startsWith("model name"))
            return QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
    return QSysInfo::currentCpuArchitecture();
}

QString number(double value, int decimals = 1) {
    return QString::number(value, 'f', decimals);
}

QString holds(bool ok) {
    return ok ? QStringLiteral("yes") : QStringLiteral("**no**");
}

int driver(const QString& outPath) {
    const auto throughput = runChild({QStringLiteral("throughput")});
    // Forwarding off and on take turns, each a child of its own.
    QList<double> plainStreaming;
    QList<double> forwardingStreaming;
    for (int round = 0; round < forwardingRounds; ++round) {
        plainStreaming.append(
            runChild({QStringLiteral("streaming"), QStringLiteral("plain")})["streaming_ms"]);
        forwardingStreaming.append(
            runChild({QStringLiteral("streaming"), QStringLiteral("forwarding")})["streaming_ms"]);
    }
    const auto small = runChild({QStringLiteral("memory"), QString::number(smallMemoryLines)});
    const auto large = runChild({QStringLiteral("memory"), QString::number(largeMemoryLines)});
    const auto latency = runChild({QStringLiteral("latency")});
    QList<QPair<QString, QMap<QString, double>>> longLines;
    for (const qint64 megabytes : {1, 200, 600})
        longLines.append(
            {QString::number(megabytes),
             runChild({QStringLiteral("longline"), QString::number(megabytes * 1024 * 1024)})});
    const auto pollAndReset = runChild({QStringLiteral("pollreset")});

    const double ratio = throughput["streaming_ms"] / throughput["pipe_ms"];
    const double rawRatio = throughput["streaming_ms"] / throughput["raw_ms"];
    const double pythonRatio = throughput["python_ms"] / throughput["pipe_ms"];
    const double smallMb = small["peak_kb"] / 1024.0;
    const double largeMb = large["peak_kb"] / 1024.0;

    QString table;
    QTextStream t(&table);
    t << "| Measure | Result | Target | Holds |\n|---|---|---|---|\n";
    t << "| Streaming phase, 200,000 lines of 60 bytes (median of " << floodRepeats << ") | "
      << number(throughput["streaming_ms"]) << " ms | | |\n";
    t << "| Pipe read of the same output, `adb shell flood \\| cat > /dev/null` (median of "
      << floodRepeats << ") | " << number(throughput["pipe_ms"]) << " ms | | |\n";
    t << "| Raw read of the same output by a bare QProcess (median of " << floodRepeats << ") | "
      << number(throughput["raw_ms"]) << " ms | | |\n";
    t << "| A plain Python loop: read, split into lines, escape, search [NG] (median of "
      << floodRepeats << ") | " << number(throughput["python_ms"]) << " ms | | |\n";
    t << "| Streaming phase / pipe read | " << number(ratio, 2) << " | at most 3 | "
      << holds(ratio <= 3) << " |\n";
    t << "| Streaming phase / raw QProcess read | " << number(rawRatio, 2) << " | | |\n";
    t << "| Python loop / pipe read | " << number(pythonRatio, 2) << " | | |\n";
    const double plainMs = median(plainStreaming);
    const double forwardingMs = median(forwardingStreaming);
    const double forwardingRatio = forwardingMs / plainMs;
    const auto spread = [](const QList<double>& values) {
        return number(*std::min_element(values.begin(), values.end())) + "–" +
               number(*std::max_element(values.begin(), values.end()));
    };
    t << "| Streaming phase, forwarding off (median of " << forwardingRounds << " runs of "
      << floodRepeats << ", each the median of its turns) | " << number(plainMs) << " ms ("
      << spread(plainStreaming) << ") | | |\n";
    t << "| Streaming phase, each record forwarded to a drop folder while the next run streams "
         "(likewise) | "
      << number(forwardingMs) << " ms (" << spread(forwardingStreaming) << ") | | |\n";
    t << "| Forwarding on / off | " << number(forwardingRatio, 2)
      << " | nothing measurable: at most 1.05 | " << holds(forwardingRatio <= 1.05) << " |\n";
    t << "| Longest GUI stall during the flood (lateness of a 5 ms timer) | "
      << number(throughput["stall_ms"]) << " ms | at most 50 ms | "
      << holds(throughput["stall_ms"] <= 50) << " |\n";
    t << "| Peak resident memory, 100,000 lines (run took " << number(small["seconds"], 2)
      << " s) | " << number(smallMb) << " MB | | |\n";
    t << "| Peak resident memory, 1,000,000 lines (run took " << number(large["seconds"], 2)
      << " s) | " << number(largeMb) << " MB | within 20 MB of 100,000 lines | "
      << holds(largeMb - smallMb <= 20) << " |\n";
    t << "| The run's record, 1,000,000 lines | " << number(large["record_kb"])
      << " KB | at most 100 KB | " << holds(large["record_kb"] <= 100) << " |\n";
    t << "| Latency, a line every 50 ms: median | " << number(latency["median_ms"], 2)
      << " ms | under 10 ms | " << holds(latency["median_ms"] < 10) << " |\n";
    t << "| Latency, a line every 50 ms: worst | " << number(latency["worst_ms"], 2)
      << " ms | | |\n";
    for (const auto& longLine : longLines) {
        const auto& values = longLine.second;
        t << "| One line of " << longLine.first << " MB ending in [NG] (run took "
          << number(values["seconds"], 2) << " s): longest GUI stall | "
          << number(values["stall_ms"]) << " ms | at most 50 ms | "
          << holds(values["stall_ms"] <= 50) << " |\n";
        t << "| One line of " << longLine.first << " MB: peak resident memory | "
          << number(values["peak_kb"] / 1024.0) << " MB | within 20 MB of 100,000 lines | "
          << holds(values["peak_kb"] / 1024.0 - smallMb <= 20) << " |\n";
    }
    t << "| A device poll answered with 50 MB: longest GUI stall | "
      << number(pollAndReset["poll_stall_ms"]) << " ms | at most 50 ms | "
      << holds(pollAndReset["poll_stall_ms"] <= 50) << " |\n";
    t << "| The factory reset's fa stop printing without end until its bound: longest GUI stall | "
      << number(pollAndReset["reset_stall_ms"]) << " ms | at most 50 ms | "
      << holds(pollAndReset["reset_stall_ms"] <= 50) << " |\n";
    t.flush();

    const QString machine =
        QStringLiteral("%1, %2 cores, %3 %4, Qt %5, offscreen platform")
            .arg(cpuModel())
            .arg(QThread::idealThreadCount())
            .arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion(), qVersion());
    std::printf("%s\nMachine: %s\n", qPrintable(table), qPrintable(machine));

    if (!outPath.isEmpty()) {
        // The page keeps what follows the table, from its first heading on: where the time goes,
        // and the figures of older code.
        QFile out(outPath);
        QString kept;
        if (out.open(QIODevice::ReadOnly)) {
            const QString old = QString::fromUtf8(out.readAll());
            const int at = old.indexOf(QLatin1String("\n## "));
            if (at >= 0)
                kept = old.mid(at);
            out.close();
        }
        QString page;
        QTextStream p(&page);
        p << "# Streaming performance\n\n"
          << "Measured by `make bench` (a Release build of `bench/bench_streaming.cpp`) on "
          << QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd")) << ".\n\n"
          << "Machine: " << machine << ".\n\n"
          << "The fake adb of the tests replays a prepared output file with `cat`, as fast as "
             "the pipe takes it. The streaming phase runs from the fake adb's start (it writes "
             "its own time stamp) to the item's result cell being set on the window, every "
             "line having been handed to the pane before it; the pipe read, the raw read and "
             "the Python loop run from the same stamp to the end of `cat` reading the command's "
             "output from a pipe, of a bare `QProcess` reading it, and of a plain Python "
             "`subprocess` loop reading, splitting, escaping and searching it. The four take "
             "turns in one run; each figure is the median of its turns. Memory is the "
             "peak resident set (VmHWM) of a process that ran one such item. Latency runs from "
             "the stamp that the fake adb prints in each line to the line's entry in the "
             "pane.\n\n"
          << table << kept;
        p.flush();
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(QStringLiteral("%1 could not be written").arg(outPath));
        out.write(page.toUtf8());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("--child")) {
        const QString what = args.value(1);
        if (what == QLatin1String("throughput"))
            return childThroughput();
        if (what == QLatin1String("streaming"))
            return childStreaming(args.value(2) == QLatin1String("forwarding"));
        if (what == QLatin1String("memory"))
            return childMemory(args.value(2).toInt());
        if (what == QLatin1String("latency"))
            return childLatency();
        if (what == QLatin1String("longline"))
            return childLongLine(args.value(2).toLongLong());
        if (what == QLatin1String("pollreset"))
            return childPollAndReset();
        fail(QStringLiteral("unknown measurement %1").arg(what));
    }
    const int out = args.indexOf(QLatin1String("--out"));
    return driver(out >= 0 ? args.value(out + 1) : QString());
}
