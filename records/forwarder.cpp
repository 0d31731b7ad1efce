#include "records/forwarder.h"

#include "base/durablefile.h"
#include "records/runrecord.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>

RecordForwarder::RecordForwarder(const QString& recordsFolder, const QString& dropFolder,
                                 int retryIntervalMs, QObject* parent)
    : QObject(parent), m_recordsFolder(recordsFolder), m_dropFolder(dropFolder),
      m_retryIntervalMs(retryIntervalMs), m_thread([this] { work(); }) {}

RecordForwarder::~RecordForwarder() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

QString RecordForwarder::ledgerName() {
    return QStringLiteral("forwarded.txt");
}

void RecordForwarder::recordFinal(const QString&) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_all();
}

void RecordForwarder::work() {
    {
        QFile ledger(QDir(m_recordsFolder).filePath(ledgerName()));
        if (ledger.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : ledger.readAll().split('\n'))
                if (!line.trimmed().isEmpty())
                    m_sent.insert(QString::fromUtf8(line.trimmed()));
        }
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    bool waiting = false; // records are left to send after a failure
    for (;;) {
        if (!m_woken && !m_stopping) {
            if (waiting)
                m_wake.wait_for(lock, std::chrono::milliseconds(m_retryIntervalMs),
                                [this] { return m_woken || m_stopping; });
            else
                m_wake.wait(lock, [this] { return m_woken || m_stopping; });
        }
        if (m_stopping)
            return;
        m_woken = false;
        lock.unlock();
        QString why;
        const bool allSent = sendWaiting(&why);
        lock.lock();
        waiting = !allSent;
        if (!allSent && !m_failing) {
            m_failing = true;
            emit failing(why);
        } else if (allSent && m_failing) {
            m_failing = false;
            emit drained();
        }
    }
}

bool RecordForwarder::sendWaiting(QString* why) {
    QFileInfoList records =
        QDir(m_recordsFolder).entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    records.erase(
        std::remove_if(records.begin(), records.end(),
                       [this](const QFileInfo& info) { return m_sent.contains(info.fileName()); }),
        records.end());
    std::stable_sort(records.begin(), records.end(), [](const QFileInfo& a, const QFileInfo& b) {
        return a.lastModified() < b.lastModified();
    });
    for (const QFileInfo& record : records) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return true;
        }
        bool final = false;
        if (!send(record.fileName(), &final, why))
            return false;
        if (!final)
            continue;
        m_sent.insert(record.fileName());
        // Should the ledger not take it, the record is sent again later: the file is then found
        // in the drop folder, or loaded twice under one run id, which changes nothing.
        DurableFile::append(QDir(m_recordsFolder).filePath(ledgerName()),
                            record.fileName().toUtf8() + '\n');
    }
    return true;
}

bool RecordForwarder::send(const QString& fileName, bool* final, QString* why) {
    QFile file(QDir(m_recordsFolder).filePath(fileName));
    if (!file.open(QIODevice::ReadOnly)) {
        // Gone, or held by another program: not ours to report; it is looked at again later.
        *final = false;
        return true;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    const QJsonObject root = QJsonDocument::fromJson(bytes).object();
    const QString verdict =
        root.value(QStringLiteral("run")).toObject().value("verdict").toString();
    if (root.value(QStringLiteral("format")).toString() != QLatin1String("orvane-test-record") ||
        verdict.isEmpty() || verdict == QLatin1String("open")) {
        *final = false; // a run under way, or not a record
        return true;
    }
    *final = true;

    QString station = root.value(QStringLiteral("station")).toObject().value("name").toString();
    if (station.isEmpty())
        station = root.value(QStringLiteral("run")).toObject().value("station").toString();
    const QString runId = root.value(QStringLiteral("runId")).toString();
    const QString name =
        Records::fileSafeSerial(station) + QLatin1Char('_') +
        (runId.isEmpty() ? fileName : Records::fileSafeSerial(runId) + QStringLiteral(".json"));

    const QDir drop(m_dropFolder);
    if (!QFileInfo(m_dropFolder).isDir()) {
        *why = QStringLiteral("the drop folder %1 is not there")
                   .arg(QDir::toNativeSeparators(m_dropFolder));
        return false;
    }
    const QString target = drop.filePath(name);
    if (QFileInfo::exists(target)) {
        emit sent(fileName, target);
        return true;
    }
    const QString temporary = drop.filePath(QLatin1Char('.') + name + QStringLiteral(".part"));
    QFile::remove(temporary); // what an earlier attempt left
    const DurableFile::Outcome written = DurableFile::replace(temporary, bytes);
    if (!written) {
        QFile::remove(temporary);
        *why = written.why;
        return false;
    }
    // The rename never replaces a file: one that came meanwhile under that name is left alone.
    if (!QFile::rename(temporary, target)) {
        QFile::remove(temporary);
        if (!QFileInfo::exists(target)) {
            *why = QStringLiteral("cannot rename %1 to %2")
                       .arg(QDir::toNativeSeparators(temporary), QDir::toNativeSeparators(target));
            return false;
        }
    }
    emit sent(fileName, target);
    return true;
}
