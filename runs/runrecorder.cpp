#include "runs/runrecorder.h"

#include "records/recordwriter.h"

#include <QDateTime>
#include <atomic>

namespace {

quint64 nextRunId() {
    static std::atomic<quint64> last{0};
    return ++last;
}

} // namespace

RunRecorder::RunRecorder(RecordWriter& writer, QString folder, Records::RunRecord unit)
    : m_writer(writer), m_folder(std::move(folder)), m_runId(nextRunId()),
      m_record(std::move(unit)) {}

void RunRecorder::planned(const TestItemList& plan, const QList<int>& rows) {
    for (int row : rows) {
        const TestItem item = plan.value(row);
        Records::TestRecord test;
        test.row = row;
        test.name = item.name();
        test.mode = item.mode();
        test.command = item.command();
        test.judgeMethod = item.judgeMethod();
        m_record.tests.append(test);
    }
}

void RunRecorder::started() {
    m_record.start = QDateTime::currentDateTime();
}

void RunRecorder::notice(const QString& text, Notice kind) {
    Records::LoggedNotice entry;
    entry.time = QDateTime::currentDateTime();
    entry.text = text;
    entry.failure = kind == Notice::Failure;
    m_record.notices.append(entry);
}

int RunRecorder::indexOf(int row) const {
    for (int i = 0; i < m_record.tests.size(); ++i)
        if (m_record.tests.at(i).row == row)
            return i;
    return -1;
}

// Each change goes through QList's non-const operator[], which copies the tests first when a
// snapshot still shares them: the writer's copy never changes under it.
void RunRecorder::testStarted(int row) {
    m_tested = true;
    m_current = indexOf(row);
    if (m_current >= 0) {
        Records::TestRecord& test = m_record.tests[m_current];
        test.start = QDateTime::currentDateTime();
        // Until it ends: should the tool end meanwhile, the record on disk says so.
        test.outcome = Records::TestOutcome::Interrupted;
    }
    save();
}

void RunRecorder::outputLines(const ShownLines& lines) {
    if (m_current >= 0)
        m_record.tests[m_current].output.append(lines.size(),
                                                [&](int index) { return lines.shown(index); });
}

void RunRecorder::testFinished(int row, Records::TestOutcome outcome, const QString& failingLine,
                               Records::FailReason reason, Records::Judgement judgement) {
    m_tested = true;
    const int index = indexOf(row);
    m_current = -1;
    if (index < 0)
        return;
    Records::TestRecord& test = m_record.tests[index];
    test.end = QDateTime::currentDateTime();
    // A test that ended before it began (the agent did not start) took no time.
    if (!test.start.isValid())
        test.start = test.end;
    test.outcome = outcome;
    test.failingLine = failingLine;
    test.reason = reason;
    test.judgement = judgement;
    save();
}

void RunRecorder::verdict(Records::Verdict verdict) {
    m_tested = true;
    m_record.verdict = verdict;
}

void RunRecorder::ended() {
    if (!m_tested)
        return;
    if (m_record.verdict == Records::Verdict::Open)
        m_record.verdict = Records::Verdict::Aborted;
    m_record.end = QDateTime::currentDateTime();
    // A test the run's end cut short (the window closed) ends with it.
    if (m_current >= 0 && !m_record.tests[m_current].end.isValid())
        m_record.tests[m_current].end = m_record.end;
    save();
}

void RunRecorder::save() {
    // A run's record stays in the month it started in, however long it runs.
    if (m_monthFolder.isEmpty())
        m_monthFolder = Records::monthFolder(
            m_folder, m_record.start.isValid() ? m_record.start.date() : QDate::currentDate());
    m_writer.save(m_runId, m_monthFolder, m_record);
}
