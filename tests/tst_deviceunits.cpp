// The pure units of the device link: the escaped line form, cutting output into lines, and
// counting the devices that adb lists.

#include "device/adbprocess.h"
#include "device/devicelist.h"
#include "device/escape.h"

#include <QTest>

class DeviceUnitsTest : public QObject {
    Q_OBJECT
private slots:
    void escapedForm_data();
    void escapedForm();
    void everyByteValue();
    void ngSearch();
    void lineSplitting();
    void deviceCount_data();
    void deviceCount();
};

void DeviceUnitsTest::escapedForm_data() {
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("escaped");
    QTest::newRow("NG line") << QByteArray("[NG] x\r\r\n") << "b'[NG] x'";
    QTest::newRow("CR LF keeps its ending") << QByteArray("OK\r\n") << "b'OK\\r\\n'";
    QTest::newRow("UTF-8 stays bytes")
        << QByteArray("\xe6\xb5\x8b\xe8\xaf\x95\r\r\n") << "b'\\xe6\\xb5\\x8b\\xe8\\xaf\\x95'";
    QTest::newRow("tab") << QByteArray("a\tb\r\r\n") << "b'a\\tb'";
    QTest::newRow("backslash") << QByteArray("C:\\x\r\r\n") << "b'C:\\\\x'";
    QTest::newRow("ending alone") << QByteArray("\r\r\n") << "b''";
    QTest::newRow("last piece without LF") << QByteArray("done") << "b'done'";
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
    QTest::newRow("escaped ending as text")
        << QByteArray("\\r\\r\\n\r\r\n") << "b'\\\\r\\\\r\\\\n'";
    QTest::newRow("empty") << QByteArray() << "b''";
}

void DeviceUnitsTest::escapedForm() {
    QFETCH(QByteArray, raw);
    QFETCH(QString, escaped);
    QCOMPARE(escapeDeviceLine(raw), escaped);
}

void DeviceUnitsTest::everyByteValue() {
    for (int value = 0; value < 256; ++value) {
        const char byte = char(value);
        QString expected;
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
        const QString escaped = escapeDeviceLine(QByteArray(1, byte));
        QCOMPARE(escaped, QStringLiteral("b") + quote + expected + quote);
        for (const QChar c : escaped)
            QVERIFY2(c.unicode() >= 0x20 && c.unicode() <= 0x7e, qPrintable(escaped));
    }
}

void DeviceUnitsTest::ngSearch() {
    QVERIFY(lineFailsTest(escapeDeviceLine("mic [NG] level low\r\r\n")));
    QVERIFY(lineFailsTest(escapeDeviceLine("[NG]")));
    QVERIFY(!lineFailsTest(escapeDeviceLine("mic [ng] level low\r\r\n")));
    QVERIFY(!lineFailsTest(escapeDeviceLine("[N G] [OK]\r\r\n")));
}

void DeviceUnitsTest::lineSplitting() {
    LineSplitter splitter;
    QCOMPARE(splitter.feed("ab"), QList<QByteArray>{});
    QCOMPARE(splitter.feed("c\r\r"), QList<QByteArray>{});
    QCOMPARE(splitter.feed("\nd\r\ne"), (QList<QByteArray>{"abc\r\r\n", "d\r\n"}));
    QCOMPARE(splitter.feed("\r"), QList<QByteArray>{});
    QCOMPARE(splitter.feed("f\n\n"), (QList<QByteArray>{"e\rf\n", "\n"}));
    QCOMPARE(splitter.finish(), QByteArray());
    splitter.feed("tail");
    QCOMPARE(splitter.finish(), QByteArray("tail"));
}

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
    QTest::newRow("server version mismatch")
        << QByteArray("adb server version (40) doesn't match this client (41); killing...\n"
                      "List of devices attached\n\n")
        << 0;
    QTest::newRow("serial with blanks, no final LF")
        << QByteArray("List of devices attached\nSpeaker One._adb-tls-connect._tcp\tdevice") << 1;
    QTest::newRow("without header") << QByteArray("SPK1\tdevice\n") << 1;
    QTest::newRow("empty output") << QByteArray() << 0;
}

void DeviceUnitsTest::deviceCount() {
    QFETCH(QByteArray, listing);
    QFETCH(int, count);
    LineSplitter splitter;
    QList<QByteArray> lines = splitter.feed(listing);
    if (const QByteArray last = splitter.finish(); !last.isEmpty())
        lines.append(last);
    QCOMPARE(countListedDevices(lines), count);
}

QTEST_GUILESS_MAIN(DeviceUnitsTest)
#include "tst_deviceunits.moc"
