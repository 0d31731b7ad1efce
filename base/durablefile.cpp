/*
 * Writes whole byte arrays to files and reports the result of each call as an Outcome. The bytes
 * go through writeAndSync, which returns the name of the failed step or null; the public functions
 * differ in how they open the file and how they undo a failed write. replaceThrough builds on
 * createNew and adds the rename. No state is kept between calls.
 */
#include "base/durablefile.h"

#include "base/platform.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

namespace DurableFile {

namespace {

// The sync works on the bare handle, so file can still report NoError after it fails; WriteError
// then stands in. Callers build the Outcome before cleaning up, as cleanup could change the error
// that file holds.
Outcome failure(const QFileDevice& file, const QString& path, const char* step) {
    Outcome outcome;
    outcome.error = file.error() == QFileDevice::NoError ? QFileDevice::WriteError : file.error();
    outcome.why = QStringLiteral("%1: %2 failed: %3")
                      .arg(QDir::toNativeSeparators(path), QLatin1String(step), file.errorString());
    return outcome;
}

Outcome success() {
    Outcome outcome;
    outcome.written = true;
    return outcome;
}

// The whole of bytes through an unbuffered device, then synced: a short write, a failed write or
// a failed sync each come back as the step that failed.
const char* writeAndSync(QFileDevice& file, const QByteArray& bytes) {
    // A failed write returns -1, so this one comparison catches it as well as a short count.
    if (file.write(bytes) != bytes.size())
        return "write";
    if (!Platform::syncToDisk(file.handle()))
        return "sync";
    return nullptr;
}

} // namespace

Outcome replace(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return failure(file, path, "open");
    if (const char* step = writeAndSync(file, bytes)) {
        const Outcome outcome = failure(file, path, step);
        file.cancelWriting();
        return outcome;
    }
    if (!file.commit())
        return failure(file, path, "rename");
    return success();
}

Outcome createNew(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        Outcome outcome = failure(file, path, "create");
        // Whatever error QFile gave, callers see OpenError for a file that could not be created.
        outcome.error = QFileDevice::OpenError;
        return outcome;
    }
    if (const char* step = writeAndSync(file, bytes)) {
        const Outcome outcome = failure(file, path, step);
        file.close();
        file.remove();
        return outcome;
    }
    file.close();
    return success();
}

Outcome replaceThrough(const QString& path, const QString& temporary, const QByteArray& bytes) {
    // createNew refuses an existing name, so a leftover temporary would make every later attempt
    // fail.
    QFile::remove(temporary);
    Outcome outcome = createNew(temporary, bytes);
    if (!outcome)
        return outcome;
    QString why;
    if (!Platform::renameReplacing(temporary, path, &why)) {
        QFile::remove(temporary);
        // createNew had set this to true for the temporary file.
        outcome.written = false;
        outcome.error = QFileDevice::RenameError;
        outcome.why = QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), why);
    }
    return outcome;
}

Outcome append(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return failure(file, path, "open");
    // Taken before writing: if 30 of 50 bytes reach a 100-byte file, the resize below goes back to
    // 100.
    const qint64 oldSize = file.size();
    if (const char* step = writeAndSync(file, bytes)) {
        const Outcome outcome = failure(file, path, step);
        file.resize(oldSize);
        return outcome;
    }
    file.close();
    return success();
}

} // namespace DurableFile
