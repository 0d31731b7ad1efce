#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

// One test: its texts in order, name, mode, command, judge method and, optionally, a time limit
// in seconds. A record read from a hand-written file may hold fewer than four; it is kept as it
// is, shown by what it has, and a run fails when it reaches it.
class TestItem {
public:
    TestItem() = default;
    explicit TestItem(QStringList texts) : m_texts(std::move(texts)) {}

    const QStringList& texts() const { return m_texts; }
    bool isComplete() const { return m_texts.size() >= 4; }

    // Texts that the record may lack read as empty.
    QString name() const { return m_texts.value(0); }
    QString mode() const { return m_texts.value(1); }
    QString command() const { return m_texts.value(2); }
    QString judgeMethod() const { return m_texts.value(3); }
    // The fifth text: how many seconds the command may run, a whole number from 1 to a day. Absent,
    // or anything else, the command has no limit.
    int timeLimitSeconds() const {
        bool ok = false;
        const int seconds = m_texts.value(4).trimmed().toInt(&ok);
        return ok && seconds > 0 && seconds <= longestTimeLimitSeconds ? seconds : 0;
    }
    // Whether the fifth text is there but is no time limit ("0", "2.5", "2s", more than a day).
    bool timeLimitNotUnderstood() const {
        return !m_texts.value(4).trimmed().isEmpty() && timeLimitSeconds() == 0;
    }
    static constexpr int longestTimeLimitSeconds = 24 * 60 * 60;

    bool operator==(const TestItem& other) const { return m_texts == other.m_texts; }

private:
    QStringList m_texts;
};

using TestItemList = QList<TestItem>;

Q_DECLARE_METATYPE(TestItem)

// The two modes a test can have.
inline const QString& automaticMode() {
    static const QString mode = QStringLiteral("自动测试");
    return mode;
}
inline const QString& manualMode() {
    static const QString mode = QStringLiteral("手动测试");
    return mode;
}
