/*
 * Turns a run's record into its JSON document and its CSV summary line, builds the names of the
 * files and folders for them, and keeps each test's output bounded. OutputLines takes lines in as
 * a test prints them; toJson later reads them back through testObject, as a first part, a last
 * part and the number left out between. csvLine condenses the same record into one row, with
 * csvField guarding each field. Nothing here touches the disk: the functions return bytes, names
 * or paths and leave the writing to the caller. Apart from OutputLines, only constant tables
 * outlive a call.
 */
#include "records/runrecord.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>

namespace Records {

// A negative limit becomes 0. Then no line is stored and only the count grows, so omitted() equals
// count().
OutputLines::OutputLines(int kept) : m_kept(qMax(0, kept)) {}

// The head fills first and never changes again; later lines roll through the tail. With kept = 2,
// the lines a, b, c, d, e leave a, b in the head and d, e in the tail, with one omitted.
void OutputLines::append(const QString& line) {
    ++m_count;
    if (m_head.size() < m_kept) {
        m_head.append(line);
        return;
    }
    // With a limit of 0 the empty tail already has "full" size, so the second test keeps
    // removeFirst() from being called on an empty list.
    if (m_tail.size() == m_kept && !m_tail.isEmpty())
        m_tail.removeFirst();
    if (m_kept > 0)
        m_tail.append(line);
}

void OutputLines::append(int count, const std::function<QString(int index)>& lineAt) {
    int i = 0;
    for (; i < count && m_head.size() < m_kept; ++i)
        append(lineAt(i));
    // The lines before the last `kept` would only pass through the tail: with them, the tail's
    // lines so far are left out.
    const int tailFrom = qMax(i, count - m_kept);
    // A gap means that exactly m_kept lines are still to come. They fill the whole tail, so
    // clearing it loses nothing that would have stayed.
    if (tailFrom > i) {
        // Only the skipped lines are added here; append() counts each of the others itself.
        m_count += tailFrom - i;
        m_tail.clear();
    }
    for (i = tailFrom; i < count; ++i)
        append(lineAt(i));
}

// As long as nothing was left out, head and tail are contiguous and are returned as one list.
// last() is empty in that case, so no line is reported twice.
QStringList OutputLines::first() const {
    return omitted() == 0 ? m_head + m_tail : m_head;
}

QStringList OutputLines::last() const {
    return omitted() == 0 ? QStringList() : m_tail;
}

// Derived rather than stored, so it is right only if m_count also rises for lines that are never
// kept.
qint64 OutputLines::omitted() const {
    return m_count - m_head.size() - m_tail.size();
}

OutputLines OutputLines::unshared() const {
    OutputLines copy(m_kept);
    copy.m_count = m_count;
    // Plain assignment would share the list's buffer through Qt's implicit sharing. Building from
    // iterators allocates a new list; the strings in it still share their text, whose reference
    // counts are atomic.
    copy.m_head = QStringList(m_head.cbegin(), m_head.cend());
    copy.m_tail = QStringList(m_tail.cbegin(), m_tail.cend());
    return copy;
}

namespace {

QString kindName(RunKind kind) {
    // Without a default case, a compiler that warns about unhandled enumerators points here when a
    // kind is added. A value outside the enum gives an empty string.
    switch (kind) {
    case RunKind::Full:
        return QStringLiteral("full");
    case RunKind::Selected:
        return QStringLiteral("selected");
    case RunKind::Manual:
        return QStringLiteral("manual");
    }
    return QString();
}

QString outcomeName(TestOutcome outcome) {
    switch (outcome) {
    case TestOutcome::Passed:
        return QStringLiteral("passed");
    case TestOutcome::Failed:
        return QStringLiteral("failed");
    case TestOutcome::LeftForManual:
        return QStringLiteral("left-for-manual");
    case TestOutcome::NotRun:
        return QStringLiteral("not-run");
    case TestOutcome::Interrupted:
        return QStringLiteral("interrupted");
    }
    return QString();
}

QJsonValue reasonValue(FailReason reason) {
    switch (reason) {
    // No reason is written as JSON null rather than as a word, so a reader can tell it from every
    // real reason.
    case FailReason::None:
        break;
    case FailReason::NgLine:
        return QStringLiteral("ng-line");
    case FailReason::Timeout:
        return QStringLiteral("timeout");
    case FailReason::Disconnected:
        return QStringLiteral("disconnected");
    case FailReason::AdbError:
        return QStringLiteral("adb-error");
    case FailReason::PushFailed:
        return QStringLiteral("push-failed");
    case FailReason::AgentFailed:
        return QStringLiteral("agent-failed");
    case FailReason::UnknownMode:
        return QStringLiteral("unknown-mode");
    case FailReason::OperatorRejected:
        return QStringLiteral("operator-rejected");
    }
    return QJsonValue(QJsonValue::Null);
}

QJsonValue judgementValue(Judgement judgement) {
    switch (judgement) {
    case Judgement::NotAsked:
        break;
    case Judgement::Ok:
        return QStringLiteral("ok");
    case Judgement::Rejected:
        return QStringLiteral("rejected");
    }
    return QJsonValue(QJsonValue::Null);
}

// The kinds and verdicts as the window names them.
QString csvKind(RunKind kind) {
    switch (kind) {
    case RunKind::Full:
        return QStringLiteral("测试所有");
    case RunKind::Selected:
        return QStringLiteral("测试选中");
    case RunKind::Manual:
        return QStringLiteral("手动测试");
    }
    return QString();
}

QString csvVerdict(Verdict verdict) {
    switch (verdict) {
    case Verdict::Passed:
        return QStringLiteral("通过");
    case Verdict::Failed:
        return QStringLiteral("不通过");
    case Verdict::ManualPending:
        return QStringLiteral("待手动测试");
    case Verdict::Aborted:
        return QStringLiteral("中止");
    // An open run has no verdict text, and csvLine takes the empty result as its sign to write no
    // row.
    case Verdict::Open:
        break;
    }
    return QString();
}

QJsonValue timeValue(const QDateTime& time) {
    return time.isValid() ? QJsonValue(isoTime(time)) : QJsonValue(QJsonValue::Null);
}

// Null and empty strings both become JSON null, so the document does not tell them apart.
QJsonValue textOrNull(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

QJsonObject testObject(const TestRecord& test) {
    // A test under way has a start but no end, so its duration stays null. From 14:31:22.123 to
    // 14:31:24.500 it is 2377.
    const bool timed = test.start.isValid() && test.end.isValid();
    return QJsonObject{
        {"row", test.row},
        {"name", test.name},
        {"mode", test.mode},
        {"command", test.command},
        {"judgeMethod", test.judgeMethod},
        {"outcome", outcomeName(test.outcome)},
        {"start", timeValue(test.start)},
        {"end", timeValue(test.end)},
        {"durationMs",
         timed ? QJsonValue(double(test.start.msecsTo(test.end))) : QJsonValue(QJsonValue::Null)},
        {"failingLine", textOrNull(test.failingLine)},
        {"reason", reasonValue(test.reason)},
        {"operatorJudgement", judgementValue(test.judgement)},
        {"lineCount", double(test.output.count())},
        {"output", QJsonObject{{"first", QJsonArray::fromStringList(test.output.first())},
                               {"last", QJsonArray::fromStringList(test.output.last())},
                               {"omitted", double(test.output.omitted())}}},
    };
}

// Numbers in file names and the CSV are written in the C locale: a station's own locale must not
// change them.
QString cText(const QDateTime& time, const QString& format) {
    return QLocale::c().toString(time, format);
}

// A field that a spreadsheet would read as a formula (it starts with =, +, -, @, a tab or CR)
// starts with an apostrophe, which keeps it text. Then RFC 4180: a field holding a comma, a quote,
// CR or LF is put in quotes, its quotes doubled.
QString csvField(const QString& field) {
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    // The apostrophe goes in before the quoting, so that it ends up inside the quotes as part of
    // the field's text. The field -5,"a" becomes '-5,"a" and then "'-5,""a""".
    const QString text = !field.isEmpty() && formulaStarts.contains(field.front())
                             ? QLatin1Char('\'') + field
                             : field;
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray csvRow(const QStringList& fields) {
    QStringList quoted;
    for (const QString& field : fields)
        quoted.append(csvField(field));
    return quoted.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

} // namespace

QString verdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Open:
        return QStringLiteral("open");
    case Verdict::Passed:
        return QStringLiteral("passed");
    case Verdict::Failed:
        return QStringLiteral("failed");
    case Verdict::ManualPending:
        return QStringLiteral("manual-pending");
    case Verdict::Aborted:
        return QStringLiteral("aborted");
    }
    return QString();
}

QByteArray toJson(const RunRecord& record) {
    QJsonArray notices;
    for (const LoggedNotice& notice : record.notices)
        notices.append(QJsonObject{
            {"time", timeValue(notice.time)}, {"text", notice.text}, {"failure", notice.failure}});
    QJsonArray tests;
    for (const TestRecord& test : record.tests)
        tests.append(testObject(test));

    // QJsonObject keeps its keys sorted, so the file lists them alphabetically and not in this
    // order. The top-level station object holds the name and line, while run.station is the
    // separate record.station; the tool version is written in two places.
    const QJsonObject root{
        {"format", QStringLiteral("orvane-test-record")},
        {"version", RunRecord::formatVersion},
        {"runId", record.runId.toString(QUuid::WithoutBraces)},
        {"station", QJsonObject{{"name", record.stationName}, {"line", record.stationLine}}},
        {"plan", QJsonObject{{"sha256", record.planSha256}}},
        {"tool", QJsonObject{{"version", record.toolVersion}, {"commit", record.toolCommit}}},
        {"unit",
         QJsonObject{{"serial", record.serial},
                     {"state", record.deviceState},
                     {"transportId", record.transportId > 0 ? QJsonValue(double(record.transportId))
                                                            : QJsonValue(QJsonValue::Null)}}},
        {"run", QJsonObject{{"kind", kindName(record.kind)},
                            {"station", record.station},
                            {"toolVersion", record.toolVersion},
                            {"start", timeValue(record.start)},
                            {"end", timeValue(record.end)},
                            {"verdict", verdictName(record.verdict)},
                            {"notices", notices}}},
        {"tests", tests},
    };
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

QString fileSafeSerial(const QString& serial) {
    if (serial.isEmpty())
        return QStringLiteral("unknown");
    // Cut before the replacement, which swaps one UTF-16 unit for one '_' and so keeps the length.
    // Different serials can end up alike: "A:1" and "A/1" both give "A_1".
    QString safe = serial.left(64);
    for (QChar& c : safe) {
        const ushort u = c.unicode();
        // Compared against ASCII ranges because QChar's own letter and digit tests also accept
        // other scripts.
        const bool kept = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                          (u >= '0' && u <= '9') || u == '-' || u == '.';
        if (!kept)
            c = QLatin1Char('_');
    }
    // A name that begins with "." is hidden, and "." or ".." name no file at all; one that ends
    // in "." loses it on Windows.
    if (safe.startsWith(QLatin1Char('.')))
        safe[0] = QLatin1Char('_');
    // Runs after the leading dot is handled: "." is already "_" by now, while ".." has become "_."
    // and turns into "__" here.
    if (safe.endsWith(QLatin1Char('.')))
        safe[safe.size() - 1] = QLatin1Char('_');
    // Windows opens a device, not a file, for CON, NUL.1, com1.json and the like, whatever follows
    // the first dot.
    static const QStringList devices{QStringLiteral("CON"), QStringLiteral("PRN"),
                                     QStringLiteral("AUX"), QStringLiteral("NUL")};
    // Taken from the cleaned name, since that is what reaches the file system. "nul.1.txt" has the
    // stem "NUL" and becomes "_nul.1.txt"; "CONSOLE" is no device name and stays as it is.
    const QString stem = safe.section(QLatin1Char('.'), 0, 0).toUpper();
    const bool numbered =
        stem.size() == 4 &&
        (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
        stem.at(3).isDigit();
    if (devices.contains(stem) || numbered)
        safe.prepend(QLatin1Char('_'));
    return safe;
}

QString fileName(const RunRecord& record) {
    // The serial sits between the date and the time, so even "." or ".." make no path: the name
    // never starts or ends with it.
    return cText(record.start, QStringLiteral("yyyyMMdd")) + QLatin1Char('_') +
           fileSafeSerial(record.serial) + QLatin1Char('_') +
           cText(record.start, QStringLiteral("HHmmss")) + QStringLiteral(".json");
}

// Only builds the path; the folder is not created here.
QString monthFolder(const QString& recordsFolder, const QDate& day) {
    return QDir(recordsFolder).filePath(QLocale::c().toString(day, QStringLiteral("yyyy-MM")));
}

bool isMonthFolderName(const QString& name) {
    // The month must be 01 to 12 with both digits, so "2026-13" and "2026-1" do not match.
    static const QRegularExpression month(QStringLiteral("^[0-9]{4}-(0[1-9]|1[0-2])$"));
    return month.match(name).hasMatch();
}

QString csvFileName(const QDate& date) {
    return QLocale::c().toString(date, QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".csv");
}

// The columns must stay in the same order and number as the fields csvLine puts in its row.
QByteArray csvHeader() {
    return csvRow({QStringLiteral("时间"), QStringLiteral("序列号"), QStringLiteral("测试类型"),
                   QStringLiteral("结论"), QStringLiteral("失败项目")});
}

QByteArray csvLine(const RunRecord& record) {
    const QString verdict = csvVerdict(record.verdict);
    if (verdict.isEmpty())
        return QByteArray();
    QStringList failed;
    // Only failed tests are named, in the record's order; interrupted and unrun ones are not. The
    // field is empty when no test failed.
    for (const TestRecord& test : record.tests)
        if (test.outcome == TestOutcome::Failed)
            failed.append(test.name);
    return csvRow({cText(record.start, QStringLiteral("yyyy-MM-dd HH:mm:ss")), record.serial,
                   csvKind(record.kind), verdict, failed.join(QStringLiteral("; "))});
}

QByteArray csvByteOrderMark() {
    return QByteArray("\xEF\xBB\xBF");
}

QString isoTime(const QDateTime& time) {
    if (!time.isValid())
        return QString();
    const int offset = time.offsetFromUtc();
    // The sign is taken from the offset and the digits from its absolute value, as dividing a
    // negative number would put a minus into both parts. An offset of -12600 seconds gives 210
    // minutes and "-03:30"; UTC gives "+00:00".
    const int minutes = qAbs(offset) / 60;
    return cText(time, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")) +
           QLatin1Char(offset < 0 ? '-' : '+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

} // namespace Records
