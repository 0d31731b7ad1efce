#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

// Writes whose success means the bytes are on the disk. A buffered write learns of a full disk
// only when the buffer is flushed, and a file replaced on that word can be left empty: here every
// write goes straight to the system and its result is checked, and the new bytes are synced to
// the disk before anything that was there is given up.
namespace DurableFile {

struct Outcome {
    bool written = false;
    QFileDevice::FileError error = QFileDevice::NoError;
    QString why; // what failed, for the diagnostics

    explicit operator bool() const { return written; }
};

// Replaces the file at path with bytes, through a temporary file beside it that is renamed over
// the old one once it is whole and synced. On any failure the old file stays byte for byte as it
// was and the temporary file is gone.
Outcome replace(const QString& path, const QByteArray& bytes);

// Replaces the file at path with bytes as replace() does, through the temporary file named by the
// caller (beside it, e.g. under a hidden name in a folder another program watches), which is
// written afresh whatever an earlier attempt left there, synced, and renamed over the old file.
// On any failure the old file stays as it was and the temporary file is gone.
Outcome replaceThrough(const QString& path, const QString& temporary, const QByteArray& bytes);

// Creates the file at path with bytes, failing with QFileDevice::OpenError when a file of that
// name already exists, so that two writers can never take the same name; nothing is left behind
// on failure.
Outcome createNew(const QString& path, const QByteArray& bytes);

// Adds bytes to the end of the file at path (made if missing) and syncs it. On failure the file
// is cut back to the length it had, so that it never ends in half a line.
Outcome append(const QString& path, const QByteArray& bytes);

} // namespace DurableFile
