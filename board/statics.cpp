/*
 * Answers requests for files from two places: pages built in as Qt resources, and a folder on
 * disk. Both take the content type from the name's ending, which also decides what may be served
 * at all, and read through fileAnswer(). Every refusal is the same plain 404, whatever its cause.
 */
#include "board/statics.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <sys/stat.h>

namespace Board {

namespace {

Answer plainNotFound() {
    Answer answer;
    answer.status = 404;
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = "not found\n";
    return answer;
}

// The file at `path` with `type`, or 404 when it cannot be read.
Answer fileAnswer(const QString& path, const QByteArray& type) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return plainNotFound();
    Answer answer;
    answer.contentType = type;
    answer.body = file.readAll();
    return answer;
}

} // namespace

QByteArray contentTypeOf(const QString& name) {
    // Only what follows the last dot counts, in any case: chart.js.map is JSON, and LOGO.PNG is a
    // PNG.
    const QString suffix = QFileInfo(name).suffix().toLower();
    if (suffix == QLatin1String("html"))
        return "text/html; charset=utf-8";
    if (suffix == QLatin1String("js") || suffix == QLatin1String("mjs"))
        return "text/javascript; charset=utf-8";
    if (suffix == QLatin1String("css"))
        return "text/css; charset=utf-8";
    if (suffix == QLatin1String("svg"))
        return "image/svg+xml";
    if (suffix == QLatin1String("png"))
        return "image/png";
    if (suffix == QLatin1String("ico"))
        return "image/x-icon";
    if (suffix == QLatin1String("map") || suffix == QLatin1String("json"))
        return "application/json";
    return QByteArray();
}

Answer pageAnswer(const QByteArray& path) {
    // One name directly under the slash, not starting with a dot. The path is not decoded, so one
    // with a percent sign is a 404.
    static const QRegularExpression shape(QStringLiteral("^/[A-Za-z0-9_-][A-Za-z0-9_.-]*$"));
    const QString name = path == "/" ? QStringLiteral("/index.html") : QString::fromLatin1(path);
    const QByteArray type = contentTypeOf(name);
    if (!shape.match(name).hasMatch() || type.isEmpty())
        return plainNotFound();
    return fileAnswer(QStringLiteral(":/pages") + name, type);
}

Answer folderFileAnswer(const QString& folder, const QByteArray& rest) {
    // Decoded before it is split, so that %2F divides segments and %2e%2e is checked as "..". An
    // empty segment, as in a//b.js, fails the shape too.
    const QString relative = QString::fromUtf8(QByteArray::fromPercentEncoding(rest));
    const QStringList segments = relative.split(QLatin1Char('/'));
    static const QRegularExpression segmentShape(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9_.-]*$"));
    for (const QString& segment : segments)
        if (!segmentShape.match(segment).hasMatch())
            return plainNotFound();
    const QByteArray type = contentTypeOf(relative);
    if (type.isEmpty())
        return plainNotFound();
    // The real paths, links resolved: the file must be inside the folder as it really is.
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QFileInfo info(QDir(folder).filePath(relative));
    const QString real = info.canonicalFilePath();
    // The canonical path is empty for a file that does not exist. The added slash keeps out a
    // neighbour whose name merely begins like the folder's, such as chart.js-old.
    if (root.isEmpty() || real.isEmpty() || !real.startsWith(root + QLatin1Char('/')))
        return plainNotFound();
    // A folder or a FIFO named x.js passes every check above, and opening a FIFO could wait for a
    // writer.
    struct stat st;
    if (::stat(QFile::encodeName(real).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return plainNotFound();
    return fileAnswer(real, type);
}

} // namespace Board
