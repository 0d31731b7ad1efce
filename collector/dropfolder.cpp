#include "collector/dropfolder.h"

#include "base/durablefile.h"
#include "collector/recordparse.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Collector {

namespace {

const QString kClaimed = QStringLiteral(".claimed");
const QString kLoaded = QStringLiteral("loaded");
const QString kRejected = QStringLiteral("rejected");
const QString kConflicts = QStringLiteral("conflicts");
const QString kDayFormat = QStringLiteral("yyyy-MM-dd");

QString hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return QString::fromLocal8Bit(name);
}

bool processRunning(qint64 pid) {
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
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

// The names in the folder open as `fd` (not "." and ".."); the descriptor stays open.
QList<QByteArray> entries(int fd) {
    QList<QByteArray> names;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!dir) {
        if (own >= 0)
            ::close(own);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.append(name);
    }
    ::closedir(dir);
    return names;
}

// Deletes the folder `name` in the folder open as `parent` with all it holds. A link is removed
// as the file it is, never followed: only what is below `name` itself can go.
void removeTree(int parent, const QByteArray& name, DropFolder::Removed& removed) {
    const int fd =
        ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return; // not a folder (a link to one included)
    for (const QByteArray& entry : entries(fd)) {
        struct stat st;
        if (::fstatat(fd, entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            removeTree(fd, entry, removed);
        else if (::unlinkat(fd, entry.constData(), 0) == 0)
            ++removed.files;
    }
    ::close(fd);
    if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) == 0)
        ++removed.folders;
}

} // namespace

DropFolder::DropFolder(const QString& root)
    : m_root(QDir(root).absolutePath()), m_host(hostName()),
      m_claims(m_root + QLatin1Char('/') + kClaimed + QLatin1Char('/') + m_host + QLatin1Char('-') +
               QString::number(::getpid())) {}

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

DropFolder::Listing DropFolder::list(int limit) const {
    struct Entry {
        QDateTime modified;
        QString path;
    };
    ++m_listings;
    Listing listing;
    std::vector<Entry> entries;
    const QString skipped[] = {
        m_root + QLatin1Char('/') + kClaimed, m_root + QLatin1Char('/') + kLoaded,
        m_root + QLatin1Char('/') + kRejected, m_root + QLatin1Char('/') + kConflicts};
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
            if (info.fileName().endsWith(QLatin1String(statusSuffix())))
                listing.heartbeats.append(path);
            else
                entries.push_back({info.lastModified(), path});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
    });
    listing.recordsFound = int(entries.size());
    for (const Entry& entry : entries) {
        if (listing.records.size() >= limit)
            break;
        listing.records.append(entry.path);
    }
    return listing;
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

void DropFolder::makeFolder(const QString& folder) {
    {
        std::lock_guard<std::mutex> lock(m_madeLock);
        if (m_made.contains(folder))
            return;
    }
    if (QDir().mkpath(folder)) {
        std::lock_guard<std::mutex> lock(m_madeLock);
        m_made.insert(folder);
    }
}

bool DropFolder::makeFolderAgain(const QString& folder) {
    {
        std::lock_guard<std::mutex> lock(m_madeLock);
        m_made.remove(folder);
    }
    makeFolder(folder);
    return QFileInfo(folder).isDir();
}

QString DropFolder::moveInto(const QString& path, const QString& folder) {
    const QString name = QFileInfo(path).fileName();
    // Each folder is made once per process; one removed behind its back is made again.
    makeFolder(folder);
    const QString target = moveToFreeName(path, folder, name);
    if (!target.isEmpty() || QFileInfo(folder).isDir())
        return target; // moved, or the file is gone (another collector took it)
    makeFolderAgain(folder);
    return moveToFreeName(path, folder, name);
}

QString DropFolder::moveWithReason(const QString& path, const QString& folder, const QString& why) {
    const QString name = QFileInfo(path).fileName();
    const QByteArray reason = why.toUtf8() + '\n';
    makeFolder(folder);
    bool madeAgain = false;
    for (int n = 1;;) {
        const QString target = folder + QLatin1Char('/') + (n == 1 ? name : numberedName(name, n));
        const QString whyPath = target + QStringLiteral(".why");
        // The reason first, under a name no one else has (it is created, never replaced): a
        // file there is never without it.
        if (!DurableFile::createNew(whyPath, reason)) {
            if (taken(whyPath)) {
                ++n;
                continue;
            }
            // The folder removed behind this process's back is made again, once; otherwise the
            // reason cannot be written there and the file stays where it is.
            if (madeAgain || !makeFolderAgain(folder))
                return QString();
            madeAgain = true;
            continue;
        }
        switch (renameUnlessTaken(path, target)) {
        case Renamed::Done:
            return target;
        case Renamed::Taken:
            QFile::remove(whyPath);
            ++n;
            break;
        case Renamed::Failed:
            QFile::remove(whyPath);
            return QString();
        }
    }
}

QString DropFolder::claim(const QString& path) {
    return moveInto(path, m_claims);
}

QString DropFolder::markLoaded(const QString& claimedPath, const QDate& day) {
    return moveInto(claimedPath, m_root + QLatin1Char('/') + kLoaded + QLatin1Char('/') +
                                     day.toString(kDayFormat));
}

QString DropFolder::markRejected(const QString& claimedPath, const QString& why) {
    return moveWithReason(claimedPath, m_root + QLatin1Char('/') + kRejected, why);
}

QString DropFolder::markConflict(const QString& claimedPath, const QString& why) {
    return moveWithReason(claimedPath, m_root + QLatin1Char('/') + kConflicts, why);
}

DropFolder::Removed DropFolder::removeLoadedBefore(const QDate& day) {
    Removed removed;
    const QString loaded = m_root + QLatin1Char('/') + kLoaded;
    const int fd = ::open(QFile::encodeName(loaded).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return removed;
    for (const QByteArray& entry : entries(fd)) {
        const QString name = QFile::decodeName(entry);
        const QDate date = QDate::fromString(name, kDayFormat);
        if (!date.isValid() || date.toString(kDayFormat) != name || date >= day)
            continue;
        removeTree(fd, entry, removed);
        std::lock_guard<std::mutex> lock(m_madeLock);
        m_made.remove(loaded + QLatin1Char('/') + name);
    }
    ::close(fd);
    return removed;
}

} // namespace Collector
