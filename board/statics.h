#pragma once

#include "board/answer.h"

#include <QByteArray>
#include <QString>

// The files the board serves besides the API: its pages, built into the program (the Qt resource
// :/pages/, made from every file of board/pages/), and Debian's Chart.js from its folder.
namespace Board {

// The Content-Type of a file by its name's ending, or empty for one the board does not serve.
QByteArray contentTypeOf(const QString& name);

// The page at `path` (as sent: "/" or "/NAME.html", ".js", ".css"), or a 404.
Answer pageAnswer(const QByteArray& path);

// The file at `rest` (as sent, percent-encoded: what follows /javascript/chart.js/) inside
// `folder`: only a regular file whose real path lies inside the folder's, reached without a
// "." or ".." segment; else a 404.
Answer folderFileAnswer(const QString& folder, const QByteArray& rest);

// Where Debian's libjs-chart.js puts Chart.js.
constexpr const char* kChartJsFolder = "/usr/share/javascript/chart.js";

} // namespace Board
