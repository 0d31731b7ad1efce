// The pure units of the device link: the escaped line form, cutting output into lines, adb's
// error line and outcome, the devices that adb lists and what the monitor makes of a poll.

#include "device/adbprocess.h"
#include "device/connection.h"
#include "device/devicelist.h"
#include "device/escape.h"
#include "plan/testitem.h"

#include <QTest>
#include <climits>

namespace {

// Keeps only the bytes of each line, so that a test can compare a whole split with a plain list.
// The size and the verdict are dropped here, and a line that the splitter cut shows only its kept
// part.
QList<QByteArray> bytesOf(const QList<RawLine>& lines) {
    QList<QByteArray> bytes;
    for (const RawLine& line : lines)
        bytes.append(line.bytes);
    return bytes;
}

// Feeds the listing through the real splitter in one piece, so the device functions get lines with
// their endings still on, as a split gives them. Text after the last LF is not handed out by feed
// and has to be fetched with finish.
QList<QByteArray> splitListing(const QByteArray& listing) {
    LineSplitter splitter;
    QList<QByteArray> lines = bytesOf(splitter.feed(listing));
    // A listing that is empty or ends in LF leaves a line of size 0 here. Without the check it
    // would be added as an extra empty line.
    if (const RawLine last = splitter.finish(); last.size > 0)
        lines.append(last.bytes);
    return lines;
}

} // namespace

// Qt Test runs each private slot, and pairs a test with the slot of the same name plus _data,
// running it once per row. The tests share no state: each builds its own splitter, capture or
// result, so they can run alone or in any order.
class DeviceUnitsTest : public QObject {
    Q_OBJECT
private slots:
    void escapedForm_data();
    void escapedForm();
    void everyByteValue();
    void ngSearch();
    void lineSplitting();
    void judgedWhateverThePieces();
    void longLinesAreCutButJudgedWhole_data();
    void longLinesAreCutButJudgedWhole();
    void shownForm();
    void adbErrorLine_data();
    void adbErrorLine();
    void resultDescriptions();
    void deviceCount_data();
    void deviceCount();
    void deviceStates();
    void longListing_data();
    void longListing();
    void monitorDecision_data();
    void monitorDecision();
    void timeLimits_data();
    void timeLimits();
};

// The raw column holds a line as it left the splitter, ending included. The expected text is the
// form Python prints for a bytes value, except that a CR CR LF ending is left off.
void DeviceUnitsTest::escapedForm_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("NG line") << QByteArray("[NG] x\r\r\n") << "b'[NG] x'";
    QTest::newRow("CR LF keeps its ending") << QByteArray("OK\r\n") << "b'OK\\r\\n'";
    // The two characters are three bytes each in UTF-8 and come out as six \x escapes. Nothing is
    // decoded, so bytes that are not valid UTF-8 need no case of their own.
    QTest::newRow("UTF-8 stays bytes")
        << QByteArray("\xe6\xb5\x8b\xe8\xaf\x95\r\r\n") << "b'\\xe6\\xb5\\x8b\\xe8\\xaf\\x95'";
    QTest::newRow("tab") << QByteArray("a\tb\r\r\n") << "b'a\\tb'";
    QTest::newRow("backslash") << QByteArray("C:\\x\r\r\n") << "b'C:\\\\x'";
    QTest::newRow("ending alone") << QByteArray("\r\r\n") << "b''";
    QTest::newRow("last piece without LF") << QByteArray("done") << "b'done'";
    // The quote depends on the content: double quotes only when the text holds a single quote and
    // no double quote. With both kinds present the form goes back to single quotes and escapes the
    // single ones inside, as the next row shows.
    QTest::newRow("single quote: double quotes") << QByteArray("it's\r\r\n") << "b\"it's\"";
    QTest::newRow("both quotes: single quotes escaped")
        << QByteArray("a'b\"c\r\r\n") << "b'a\\'b\"c'";
    QTest::newRow("double quote alone") << QByteArray("say \"hi\"") << "b'say \"hi\"'";
    QTest::newRow("lone CR inside") << QByteArray("50%\r60%\r\r\n") << "b'50%\\r60%'";
    QTest::newRow("LF only") << QByteArray("x\n") << "b'x\\n'";
    // A line whose text ends in a backslash and the letter r keeps both when it ends in CR LF:
    // only a real CR CR LF ending is dropped.
    QTest::newRow("text ending in backslash r")
        << QByteArray("dir C:\\r\r\n") << "b'dir C:\\\\r\\r\\n'";
    // Here the text itself spells out the escaped ending in six printable characters, followed by
    // the three real ending bytes. Dropping the ending after escaping, by looking for that text,
    // could take the wrong part; the right result drops the three bytes and doubles each of the
    // three backslashes.
    QTest::newRow("escaped ending as text")
        << QByteArray("\\r\\r\\n\r\r\n") << "b'\\\\r\\\\r\\\\n'";
    QTest::newRow("empty") << QByteArray() << "b''";
}

void DeviceUnitsTest::escapedForm() {
    QFETCH(QByteArray, raw);
    QFETCH(QString, escaped);
    QCOMPARE(escapeDeviceLine(raw), escaped);
}

// Builds the expected form of all 256 one-byte lines by a rule of its own and compares. The rule
// tests the int and not the char, because char may be signed and bytes from 0x80 up would then be
// negative.
void DeviceUnitsTest::everyByteValue() {
    for (int value = 0; value < 256; ++value) {
        const char byte = char(value);
        QString expected;
        // The single cases have to come before the range check: tab, LF and CR also lie below 0x20
        // and would otherwise be expected as \x09, \x0a and \x0d. The range case pads to two hex
        // digits, so 11 gives \x0b.
        if (value == '\\')
            expected = QStringLiteral("\\\\");
        else if (value == '\'')
            expected = QStringLiteral("'"); // the quote is then the double quote
        else if (value == '\t')
            expected = QStringLiteral("\\t");
        else if (value == '\n')
            expected = QStringLiteral("\\n");
        else if (value == '\r')
            expected = QStringLiteral("\\r");
        else if (value < 0x20 || value >= 0x7f)
            expected = QStringLiteral("\\x%1").arg(value, 2, 16, QLatin1Char('0'));
        else
            expected = QString(QLatin1Char(byte));
        const QString quote = value == '\'' ? QStringLiteral("\"") : QStringLiteral("'");
        // The length is given explicitly, so value 0 is a line of one NUL byte and not an empty
        // line.
        const QString escaped = escapeDeviceLine(QByteArray(1, byte));
        QCOMPARE(escaped, QStringLiteral("b") + quote + expected + quote);
        // The escaped form must be printable ASCII throughout, whatever the speaker sent. 0x7f is
        // the edge: it is a control character and must appear as \x7f.
        for (const QChar c : escaped)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() <= 0x7e, qPrintable(escaped));
    }
}

// The mark is looked for in the escaped text. It consists of printable characters that escaping
// leaves alone, so it is still found there. Case and blanks count: neither [ng] nor [N G] fails a
// test.
void DeviceUnitsTest::ngSearch() {
    QVERIFY(lineFailsTest(escapeDeviceLine("mic [NG] level low\r\r\n")));
    QVERIFY(lineFailsTest(escapeDeviceLine("[NG]")));
    QVERIFY(!lineFailsTest(escapeDeviceLine("mic [ng] level low\r\r\n")));
    QVERIFY(!lineFailsTest(escapeDeviceLine("[N G] [OK]\r\r\n")));
}

// One splitter serves all these calls, because the point is what it carries from one to the next.
// Only LF ends a line; a CR is ordinary content until then.
void DeviceUnitsTest::lineSplitting() {
    LineSplitter splitter;
    QCOMPARE(bytesOf(splitter.feed("ab")), QList<QByteArray>{});
    QCOMPARE(bytesOf(splitter.feed("c\r\r")), QList<QByteArray>{});
    // The LF completes the text held from two earlier calls, "ab" and "c\r\r". The same piece also
    // holds a whole second line and the start of a third, and that "e" stays behind without being
    // reported.
    QCOMPARE(bytesOf(splitter.feed("\nd\r\ne")), (QList<QByteArray>{"abc\r\r\n", "d\r\n"}));
    QCOMPARE(bytesOf(splitter.feed("\r")), QList<QByteArray>{});
    // The held "e\r" turns out to be a CR inside a line, since "f" follows it. The second LF makes
    // a line of its own: blank lines are handed out, not swallowed.
    QCOMPARE(bytesOf(splitter.feed("f\n\n")), (QList<QByteArray>{"e\rf\n", "\n"}));
    QCOMPARE(splitter.finish().size, 0);
    // The splitter can be fed again after finish, and an unended rest comes out of finish without
    // an LF being added.
    splitter.feed("tail");
    QCOMPARE(splitter.finish().bytes, QByteArray("tail"));
}

// Many lines in one piece, and the same output in pieces of every size, handed out a few lines
// at a time or all at once: every line is judged on its own, marks in neighbouring lines, in a
// line's last bytes or across a seam included.
void DeviceUnitsTest::judgedWhateverThePieces() {
    // Four of the ten lines hold the mark: the first, third, fourth and ninth. "[N" and "G]" are
    // neighbours that would form it if the LF between them were ignored, and the last line stops
    // one byte short of it and has no LF.
    const QList<QByteArray> lines = {"a [NG]\r\r\n", "b\n",     "[NG][NG]\n",     "[NG]\n",
                                     "[N\n",         "G]\n",    "c [N G] [ng]\n", "ok\r\n",
                                     "end [NG]\n",   "last [NG"};
    const QByteArray output = lines.join();
    // The limit on lines per call, combined below with every piece size from one byte up to the
    // whole output of 65 bytes. Each combination starts with a new splitter and must give the same
    // ten lines.
    for (const int most : {1, 3, INT_MAX}) {
        for (int piece = 1; piece <= output.size(); ++piece) {
            LineSplitter splitter;
            QList<RawLine> split;
            RawLines views;
            for (int at = 0; at < output.size(); at += piece) {
                const QByteArray chunk = output.mid(at, piece);
                // A call may stop before the end of the chunk once it has handed out its limit of
                // lines, so the returned count of used bytes says where to go on. The loop relies
                // on each call using at least one byte; it would not end otherwise.
                for (int taken = 0; taken < chunk.size();) {
                    taken += splitter.split(chunk.constData() + taken, chunk.size() - taken, views,
                                            most);
                    QVERIFY(views.size() <= most);
                    // The lines are taken out before the next call, which gets the same views
                    // object. Each call must also fill it afresh: a line left over from the call
                    // before would be collected twice and break the count below.
                    for (int i = 0; i < views.size(); ++i)
                        split.append(views.rawLine(i));
                }
            }
            // The last line has no LF, so the loop above cannot deliver it. It is judged like the
            // others although no ending ever came.
            split.append(splitter.finish());
            QCOMPARE(split.size(), lines.size());
            for (int i = 0; i < lines.size(); ++i) {
                QCOMPARE(split.at(i).bytes, lines.at(i));
                QCOMPARE(split.at(i).size, qint64(lines.at(i).size()));
                QVERIFY2(split.at(i).failsTest == lines.at(i).contains("[NG]"),
                         qPrintable(QStringLiteral("line %1 in pieces of %2").arg(i).arg(piece)));
            }
        }
    }
}

// The lines are longer than what the splitter keeps or have the mark placed on a seam. The verdict
// must come from all the bytes that passed through, not from the kept ones.
void DeviceUnitsTest::longLinesAreCutButJudgedWhole_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("piece"); // the output arrives in pieces of this many bytes
    QTest::addColumn<bool>("failsTest");
    const QByteArray filler(5000, 'a');
    QTest::newRow("mark in the kept part") << "[NG]" + filler + "\r\r\n" << 4096 << true;
    // The mark starts at byte 5001, which puts it in the second piece of 4096 bytes.
    QTest::newRow("mark far beyond the kept part") << filler + "x[NG]y\r\r\n" << 4096 << true;
    QTest::newRow("no mark") << filler + "[N G]\r\r\n" << 4096 << false;
    // Every seam through the mark, in pieces of one to five bytes.
    for (int piece = 1; piece <= 5; ++piece) {
        // The mark takes bytes 1021 to 1024. Pieces of two bytes cut it as "[", "NG", "]", pieces
        // of three as "[N", "G]" and pieces of four as "[NG", "]". Pieces of five start at 1020
        // and hold it whole.
        QTest::newRow(qPrintable(QStringLiteral("mark across seams, pieces of %1").arg(piece)))
            << filler.left(1021) + "[NG]" + filler.left(3) + "\n"
            << piece << true;
        // The text comes close twice: "]" breaks the first attempt after "[N", and the LF breaks
        // the second after "[NG". A search that carries its progress across pieces must start over
        // at both places.
        QTest::newRow(qPrintable(QStringLiteral("near miss across seams, pieces of %1").arg(piece)))
            << filler.left(1021) + "[N]G][NG" + "\n"
            << piece << false;
    }
}

void DeviceUnitsTest::longLinesAreCutButJudgedWhole() {
    QFETCH(QByteArray, line);
    QFETCH(int, piece);
    QFETCH(bool, failsTest);
    // The same line twice: the second must not inherit anything of the first.
    const QByteArray output = line + "[N" + QByteArray(3000, 'b') + "\n";
    // Both lines end in LF, so feed alone delivers them and finish is not needed.
    LineSplitter splitter;
    QList<RawLine> lines;
    for (int at = 0; at < output.size(); at += piece)
        lines += splitter.feed(output.mid(at, piece));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.at(0).size, qint64(line.size()));
    // The bytes are cut at the limit while the size goes on counting, ending included. A reader
    // can tell a cut line by the size being larger than the number of bytes.
    QCOMPARE(lines.at(0).bytes, line.left(LineSplitter::defaultKeptBytes));
    QCOMPARE(lines.at(0).failsTest, failsTest);
    // This line opens with "[N" and goes on with "b". It would be judged wrongly if the verdict or
    // the search progress of the line before were still set.
    QVERIFY(!lines.at(1).failsTest);
    // Two bytes of "[N", 3000 of filler and the LF: the count starts again at zero for each line.
    QCOMPARE(lines.at(1).size, qint64(3003));
}

// Fills RawLine by hand, so sizes can be tried that no test could feed through a splitter. With
// size equal to the number of bytes nothing is added to the escaped text.
void DeviceUnitsTest::shownForm() {
    RawLine whole;
    whole.bytes = "ok [NG]\r\r\n";
    whole.size = whole.bytes.size();
    QCOMPARE(displayDeviceLine(whole), QStringLiteral("b'ok [NG]'"));

    // Sizes beyond 32 bits are counted, not held.
    RawLine cut;
    cut.bytes = "abc";
    // 5 GiB is 5368709120 bytes. Three of them are shown, so the note must name 5368709117;
    // arithmetic in 32 bits could not hold either number.
    cut.size = qint64(5) * 1024 * 1024 * 1024;
    QCOMPARE(displayDeviceLine(cut), QStringLiteral("b'abc'…（后续 5368709117 字节未显示）"));
}

void DeviceUnitsTest::adbErrorLine_data() {
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<QByteArray>("firstLine");
    QTest::newRow("offline") << QByteArray("error: device offline\n")
                             << QByteArray("error: device offline");
    // Lines that start with an asterisk tell of the server's start and are passed over. The answer
    // is the first line after them, without its LF.
    QTest::newRow("after the server's start")
        << QByteArray("* daemon not running; starting now at tcp:5037\n* daemon started "
                      "successfully\nerror: no devices/emulators found\n")
        << QByteArray("error: no devices/emulators found");
    // The blank line is skipped, and the blanks in front and the CR behind are trimmed from the
    // line that counts.
    QTest::newRow("CR LF, blank lines")
        << QByteArray("\r\n  adb: error: failed to get feature set\r\n")
        << QByteArray("adb: error: failed to get feature set");
    QTest::newRow("nothing") << QByteArray() << QByteArray();
    // With no LF in sight the line is cut at ErrorCapture::lineBytes, which bounds what the
    // capture has to hold.
    QTest::newRow("a line without end is cut")
        << QByteArray(100000, 'e') << QByteArray(ErrorCapture::lineBytes, 'e');
}

void DeviceUnitsTest::adbErrorLine() {
    QFETCH(QByteArray, errorOutput);
    QFETCH(QByteArray, firstLine);
    ErrorCapture capture;
    // Seven bytes at a time puts seams inside words and line endings. "error: device offline\n" is
    // 22 bytes, so its LF arrives alone in the fourth piece.
    for (int at = 0; at < errorOutput.size(); at += 7)
        capture.feed(errorOutput.mid(at, 7));
    // Not done for the empty row, where the flood would itself become the first line. In the row
    // without an LF the flood continues the same line and must not change what was already cut.
    if (!errorOutput.isEmpty())
        capture.feed(QByteArray(1 << 20, 'x')); // a flood after the answer is dropped
    QCOMPARE(capture.firstLine(), firstLine);
}

// Works on a result filled by hand and changed step by step, so each block depends on the fields
// left by the one before. The outcome is not set at first, and the untouched value must describe
// an adb that ended by itself.
void DeviceUnitsTest::resultDescriptions() {
    AdbResult result;
    result.arguments = QStringList{"shell", "fa version"};
    result.exitCode = 1;
    result.errorLine = "error: device offline";
    QVERIFY(!result.succeeded());
    QCOMPARE(result.reason(), QStringLiteral("error: device offline"));
    QCOMPARE(result.description(), QStringLiteral("adb shell fa version: adb exited with status "
                                                  "1: error: device offline"));
    result.errorLine.clear();
    result.outcome = AdbResult::TimedOut;
    result.timeoutMs = 1500;
    // The exit code is still 1 at this point. The reason names the time limit all the same, so the
    // outcome decides before the exit status does.
    QCOMPARE(result.reason(), QStringLiteral("adb did not end within 1500 ms and was killed"));
    result.outcome = AdbResult::Finished;
    result.exitCode = 0;
    QVERIFY(result.succeeded());
}

// The count takes in every listed device, whatever its state, and leaves out the header, blank
// lines and notices.
void DeviceUnitsTest::deviceCount_data() {
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<int>("count");
    QTest::newRow("today's adb, none") << QByteArray("List of devices attached\n\n") << 0;
    QTest::newRow("today's adb, one")
        << QByteArray("List of devices attached\n127.0.0.1:40123\tdevice\n\n") << 1;
    QTest::newRow("CR LF with blank, none") << QByteArray("List of devices attached \r\n\r\n") << 0;
    QTest::newRow("CR LF with blank, one")
        << QByteArray("List of devices attached \r\nSPK1\tdevice\r\n\r\n") << 1;
    QTest::newRow("CR LF with blank, two")
        << QByteArray("List of devices attached \r\nSPK1\tdevice\r\nSPK2\tdevice\r\n\r\n") << 2;
    QTest::newRow("states other than device count")
        << QByteArray("List of devices attached\nA\tunauthorized\nB\toffline\nC\tno permissions "
                      "(user in plugdev group)\n\n")
        << 3;
    QTest::newRow("daemon start notices")
        << QByteArray("* daemon not running; starting now at tcp:5037\n* daemon started "
                      "successfully\nList of devices attached\nSPK1\tdevice\n\n")
        << 1;
    // This notice has no asterisk in front, so skipping lines by that sign alone would count it as
    // a device.
    QTest::newRow("server version mismatch")
        << QByteArray("adb server version (40) doesn't match this client (41); killing...\n"
                      "List of devices attached\n\n")
        << 0;
    QTest::newRow("serial with blanks, no final LF")
        << QByteArray("List of devices attached\nSpeaker One._adb-tls-connect._tcp\tdevice") << 1;
    // The header cannot be required: a device line counts without it.
    QTest::newRow("without header") << QByteArray("SPK1\tdevice\n") << 1;
    QTest::newRow("empty output") << QByteArray() << 0;
}

void DeviceUnitsTest::deviceCount() {
    QFETCH(QByteArray, listing);
    QFETCH(int, count);
    QCOMPARE(countListedDevices(splitListing(listing)), count);
}

// In the short form the tab separates serial and state, so both may contain blanks. A line without
// a tab is still a device, with an empty state.
void DeviceUnitsTest::deviceStates() {
    const QList<ListedDevice> devices =
        listedDevices(splitListing("List of devices attached\r\nSpeaker One\tdevice\r\nB\tno "
                                   "permissions (plugdev)\r\nC\r\n\r\n"));
    QCOMPARE(devices.size(), 3);
    QCOMPARE(devices.at(0).serial, QStringLiteral("Speaker One"));
    QCOMPARE(devices.at(0).state, QStringLiteral("device"));
    QCOMPARE(devices.at(1).state, QStringLiteral("no permissions (plugdev)"));
    QCOMPARE(devices.at(2).serial, QStringLiteral("C"));
    QCOMPARE(devices.at(2).state, QString());
}

// "adb devices -l": the serial padded with blanks, the state, then key:value fields.
void DeviceUnitsTest::longListing_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("state");
    QTest::addColumn<qint64>("transportId");
    QTest::newRow("over TCP") << QByteArray("127.0.0.1:37545        device product:spk model:SPK_1 "
                                            "device:spkdev transport_id:1")
                              << "127.0.0.1:37545"
                              << "device" << qint64(1);
    QTest::newRow("USB") << QByteArray("SPK2612160042          device usb:1-1.2 product:spk "
                                       "model:SPK_1 device:spkdev transport_id:12")
                         << "SPK2612160042"
                         << "device" << qint64(12);
    QTest::newRow("unauthorized") << QByteArray(
                                         "SPK3                   unauthorized transport_id:3")
                                  << "SPK3"
                                  << "unauthorized" << qint64(3);
    // A single blank stands between serial and state here, and the serial has one too. Splitting
    // at the first blank would give "Speaker" as the serial.
    QTest::newRow("serial with blanks")
        << QByteArray("Speaker One._adb-tls-connect._tcp device product:spk transport_id:4")
        << "Speaker One._adb-tls-connect._tcp"
        << "device" << qint64(4);
    QTest::newRow("no permissions")
        << QByteArray("SPK5                   no permissions (plugdev); see [http://x] usb:1-1 "
                      "transport_id:5")
        << "SPK5"
        << "no permissions (plugdev); see [http://x]" << qint64(5);
    // 0 stands for a transport id that adb did not give.
    QTest::newRow("an older adb: no transport id")
        << QByteArray("SPK6                   device product:spk model:SPK_1 device:spkdev")
        << "SPK6"
        << "device" << qint64(0);
    QTest::newRow("the short form still reads") << QByteArray("SPK7\tdevice") << "SPK7"
                                                << "device" << qint64(0);
}

void DeviceUnitsTest::longListing() {
    QFETCH(QByteArray, line);
    QFETCH(QString, serial);
    QFETCH(QString, state);
    QFETCH(qint64, transportId);
    const QList<ListedDevice> devices =
        listedDevices(splitListing("List of devices attached\n" + line + "\n\n"));
    QCOMPARE(devices.size(), 1);
    QCOMPARE(devices.first().serial, serial);
    QCOMPARE(devices.first().state, state);
    QCOMPARE(devices.first().transportId, transportId);
}

// The rows fall into two groups. A finished poll and an adb that cannot be started replace the
// connection; a poll that hung, crashed or printed too much says nothing about the speaker, so the
// last connection stays.
void DeviceUnitsTest::monitorDecision_data() {
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("label");
    // The connection before each poll: one ready speaker.
    QTest::newRow("listed, one unauthorized")
        << int(AdbResult::Finished) << QByteArray("List of devices attached\nS\tunauthorized\n\n")
        << 1 << "unauthorized"
        << "ADB设备已连接";
    // State and serial describe a single speaker, so both are empty as soon as two are listed.
    QTest::newRow("listed, two") << int(AdbResult::Finished)
                                 << QByteArray("List of devices attached\nA\tdevice\nB\tdevice\n\n")
                                 << 2 << ""
                                 << "多台ADB设备已连接";
    QTest::newRow("listed, none") << int(AdbResult::Finished) << QByteArray() << 0 << ""
                                  << "无设备连接";
    QTest::newRow("adb cannot be started")
        << int(AdbResult::FailedToStart) << QByteArray() << 0 << ""
        << "无设备连接";
    QTest::newRow("hung poll") << int(AdbResult::TimedOut) << QByteArray() << 1 << "device"
                               << "ADB设备已连接";
    QTest::newRow("answer too large")
        << int(AdbResult::OutputTooLarge) << QByteArray() << 1 << "device"
        << "ADB设备已连接";
    QTest::newRow("crashed poll") << int(AdbResult::Crashed) << QByteArray() << 1 << "device"
                                  << "ADB设备已连接";
}

// afterPoll gets the last connection and the poll's result as plain values, so each decision is
// tried without running adb.
void DeviceUnitsTest::monitorDecision() {
    QFETCH(int, outcome);
    QFETCH(QByteArray, listing);
    QFETCH(int, count);
    QFETCH(QString, state);
    QFETCH(QString, label);
    Connection last;
    last.count = 1;
    last.serial = QStringLiteral("SPK0");
    last.state = QStringLiteral("device");
    AdbResult poll;
    poll.outcome = AdbResult::Outcome(outcome);
    poll.output = splitListing(listing);
    const Connection now = afterPoll(last, poll);
    QCOMPARE(now.count, count);
    QCOMPARE(now.state, state);
    QCOMPARE(now.label(), label);
    // The one listed speaker's serial goes with its state: the one listed, or the last one kept.
    const QString serial = state.isEmpty()                       ? QString()
                           : poll.outcome == AdbResult::Finished ? QStringLiteral("S")
                                                                 : QStringLiteral("SPK0");
    QCOMPARE(now.serial, serial);
}

// The limit is the fifth text of an item. Only a whole number from 1 to 86400 is taken, with
// blanks around it allowed; anything else gives 0, the same as leaving it out.
void DeviceUnitsTest::timeLimits_data() {
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<int>("seconds");
    QTest::newRow("four texts") << QStringList{"a", "自动测试", "x", "y"} << 0;
    QTest::newRow("limit") << QStringList{"a", "自动测试", "x", "y", " 30 "} << 30;
    QTest::newRow("zero") << QStringList{"a", "自动测试", "x", "y", "0"} << 0;
    QTest::newRow("not a number") << QStringList{"a", "自动测试", "x", "y", "soon"} << 0;
    QTest::newRow("negative") << QStringList{"a", "自动测试", "x", "y", "-5"} << 0;
    QTest::newRow("a day") << QStringList{"a", "自动测试", "x", "y", "86400"} << 86400;
    // A number beyond the bound is dropped, not lowered to 86400.
    QTest::newRow("more than a day") << QStringList{"a", "自动测试", "x", "y", "86401"} << 0;
    QTest::newRow("fraction") << QStringList{"a", "自动测试", "x", "y", "2.5"} << 0;
}

void DeviceUnitsTest::timeLimits() {
    QFETCH(QStringList, texts);
    QFETCH(int, seconds);
    QCOMPARE(TestItem(texts).timeLimitSeconds(), seconds);
}

// These units need no window, so the program runs with a core application only and works without a
// display.
QTEST_GUILESS_MAIN(DeviceUnitsTest)
#include "tst_deviceunits.moc"
