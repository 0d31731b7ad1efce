#include "collector/dropfolder.h"

#include "base/durablefile.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace Collector {

namespace {

const QString kClaimed = QStringLiteral(".claimed");
const QString kLoaded = QStringLiteral("loaded");
const QString kRejected = QStringLiteral("rejected");

QString hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return QString::fromLocal8Bit(name);
}

bool processRunning(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

// rename(2) itself: atomic, and it fails when the source is gone (another collector took it).
bool renameFile(const QString& from, const QString& to) {
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Whether a file, or a link (even a broken one), has that path.
bool taken(const QString& path) {
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

enum class Renamed { Done, Taken, Failed };

// Renames `from` to `to` unless `to` is there: the kernel checks and renames in one step
// (RENAME_NOREPLACE), so that no file is overwritten, not even by another collector's move at the
// same moment. A file system that cannot do that is asked first whether `to` is there.
Renamed renameUnlessTaken(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0)
        return Renamed::Done;
    if (errno == EEXIST)
        return Renamed::Taken;
    if (errno != EINVAL && errno != ENOSYS)
        return Renamed::Failed;
    if (taken(to))
        return Renamed::Taken;
    return ::rename(source.constData(), target.constData()) == 0 ? Renamed::Done : Renamed::Failed;
}

// `name` with ".2", ".3", ... before its extension, for the nth try (n from 2).
QString numberedName(const QString& name, int n) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 ? name.left(dot) + QLatin1Char('.') + QString::number(n) + name.mid(dot)
                   : name + QLatin1Char('.') + QString::number(n);
}

// Moves `path` into `folder` as `name`, or under the first free numbered name; the new path, or
// empty when it could not be moved (the file is gone, or the folder is).
QString moveToFreeName(const QString& path, const QString& folder, const QString& name) {
    for (int n = 1;; ++n) {
        const QString target = folder + QLatin1Char('/') + (n == 1 ? name : numberedName(name, n));
        switch (renameUnlessTaken(path, target)) {
        case Renamed::Done:
            return target;
        case Renamed::Failed:
            return QString();
        case Renamed::Taken:
            break;
        }
    }
}

} // namespace

DropFolder::DropFolder(const QString& root)
    : m_root(QDir(root).absolutePath()),
      m_claims(m_root + QLatin1Char('/') + kClaimed + QLatin1Char('/') + hostName() +
               QLatin1Char('-') + QString::number(::getpid())) {}

int DropFolder::returnStaleClaims() {
    const QString prefix = hostName() + QLatin1Char('-');
    int returned = 0;
    const QDir claims(m_root + QLatin1Char('/') + kClaimed);
    for (const QString& owner : claims.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!owner.startsWith(prefix))
            continue; // another computer's collector: whether it runs cannot be told from here
        bool numeric = false;
        const qint64 pid = owner.mid(prefix.size()).toLongLong(&numeric);
        if (!numeric || pid == ::getpid() || processRunning(pid))
            continue;
        QDir folder(claims.filePath(owner));
        for (const QString& name : folder.entryList(QDir::Files | QDir::System | QDir::Hidden)) {
            if (!moveToFreeName(folder.filePath(name), m_root, name).isEmpty())
                ++returned;
        }
        claims.rmdir(owner);
    }
    return returned;
}

QStringList DropFolder::waiting(int limit) const {
    struct Entry {
        QDateTime modified;
        QString path;
    };
    std::vector<Entry> entries;
    const QString skipped[] = {m_root + QLatin1Char('/') + kClaimed,
                               m_root + QLatin1Char('/') + kLoaded,
                               m_root + QLatin1Char('/') + kRejected};
    // Files, links to files and broken links; folders reached through links are not entered.
    QStringList folders{m_root};
    while (!folders.isEmpty()) {
        const QDir folder(folders.takeFirst());
        const QFileInfoList infos = folder.entryInfoList(
            QDir::Files | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& info : infos) {
            const QString path = info.filePath();
            if (info.isDir() && !info.isSymLink()) {
                if (std::find(std::begin(skipped), std::end(skipped), path) == std::end(skipped))
                    folders.append(path);
                continue;
            }
            if (info.fileName().startsWith(QLatin1Char('.')) ||
                !info.fileName().endsWith(QLatin1String(".json")) || info.isDir())
                continue;
            entries.push_back({info.lastModified(), path});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
    });
    QStringList paths;
    for (const Entry& entry : entries) {
        if (paths.size() >= limit)
            break;
        paths.append(entry.path);
    }
    return paths;
}

QStringList DropFolder::claimed() const {
    QStringList paths;
    const QDir folder(m_claims);
    for (const QFileInfo& info : folder.entryInfoList(QDir::Files | QDir::System | QDir::Hidden,
                                                      QDir::Time | QDir::Reversed))
        paths.append(info.filePath());
    return paths;
}

void DropFolder::releaseClaimFolder() {
    QDir().rmdir(m_claims);
    std::lock_guard<std::mutex> lock(m_madeLock);
    m_made.remove(m_claims);
}

QString DropFolder::moveInto(const QString& path, const QString& folder) {
    const QString name = QFileInfo(path).fileName();
    // Each folder is made once per process; one removed behind its back is made again.
    bool made;
    {
        std::lock_guard<std::mutex> lock(m_madeLock);
        made = m_made.contains(folder);
    }
    if (!made && QDir().mkpath(folder)) {
        std::lock_guard<std::mutex> lock(m_madeLock);
        m_made.insert(folder);
    }
    const QString target = moveToFreeName(path, folder, name);
    if (!target.isEmpty() || QFileInfo(folder).isDir())
        return target; // moved, or the file is gone (another collector took it)
    {
        std::lock_guard<std::mutex> lock(m_madeLock);
        m_made.remove(folder);
    }
    QDir().mkpath(folder);
    return moveToFreeName(path, folder, name);
}

QString DropFolder::claim(const QString& path) {
    return moveInto(path, m_claims);
}

QString DropFolder::markLoaded(const QString& claimedPath, const QDate& day) {
    return moveInto(claimedPath, m_root + QLatin1Char('/') + kLoaded + QLatin1Char('/') +
                                     day.toString(QStringLiteral("yyyy-MM-dd")));
}

QString DropFolder::markRejected(const QString& claimedPath, const QString& why) {
    const QString folder = m_root + QLatin1Char('/') + kRejected;
    QDir().mkpath(folder);
    const QString target = freeName(folder, QFileInfo(claimedPath).fileName());
    // The reason first: a rejected file is never without it.
    DurableFile::replace(target + QStringLiteral(".why"), why.toUtf8() + '\n');
    return renameFile(claimedPath, target) ? target : QString();
}

QString DropFolder::freeName(const QString& folder, const QString& name) {
    QString candidate = folder + QLatin1Char('/') + name;
    for (int n = 2; taken(candidate); ++n)
        candidate = folder + QLatin1Char('/') + numberedName(name, n);
    return candidate;
}

} // namespace Collector
