#pragma once

#include "plan/testitem.h"
#include "records/runrecord.h"
#include "runs/runhost.h"

#include <QList>
#include <QString>

class RecordWriter;

// The record of one run as it goes, kept on the runner's thread: the tests it was to run, each as
// it starts and ends with its output, the notices and the verdict. As each test starts and ends,
// and at the run's end, a snapshot goes to the writer, which puts it on disk on its own thread.
// The snapshot is a copy the run never changes again: the record is only ever changed through
// its own detaching accessors, never through a pointer into data a snapshot may share. A run that
// tested nothing (nothing selected, a refusal) leaves no record; a run that ends without its
// verdict (the window closed, or a failure stopped it) is closed as aborted.
class RunRecorder {
public:
    // `unit` holds the run's kind, the unit, the station and the tool's version.
    RunRecorder(RecordWriter& writer, QString folder, Records::RunRecord unit);

    // The rows the run is to test, from the plan it was launched with: each is "not run" until
    // it ends otherwise.
    void planned(const TestItemList& plan, const QList<int>& rows);

    void started();
    void notice(const QString& text, Notice kind);
    void testStarted(int row);
    // Lines of the test under way, of which only those the record keeps are built.
    void outputLines(const ShownLines& lines);
    void testFinished(int row, Records::TestOutcome outcome, const QString& failingLine,
                      Records::FailReason reason = Records::FailReason::None,
                      Records::Judgement judgement = Records::Judgement::NotAsked);
    void verdict(Records::Verdict verdict);
    // The run's last act: the final record goes to the writer.
    void ended();

    // Whether the run leaves a record, and the record as it stands (after ended(): its verdict
    // and end).
    bool recorded() const { return m_tested; }
    const Records::RunRecord& record() const { return m_record; }

private:
    // The index of the test of `row` in the record's tests; -1 if the run has none.
    int indexOf(int row) const;
    void save();

    RecordWriter& m_writer;
    const QString m_folder; // the records folder
    QString m_monthFolder;  // where the run's record goes, from its first save on
    const quint64 m_runId;
    Records::RunRecord m_record;
    int m_current = -1; // the index of the test under way, -1 between tests
    // Whether the run got as far as testing: only then does it leave a record.
    bool m_tested = false;
};
