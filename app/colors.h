#pragma once

#include "runs/runhost.h"

#include <QColor>

// How the window shows what the station reports: the background of a log notice and of a result
// cell.
namespace Colors {

inline QColor white() {
    return QColor(255, 255, 255);
}
inline QColor passed() {
    return QColor(0, 255, 0);
}
inline QColor failed() {
    return QColor(244, 115, 120);
}

// A plain notice stands on white, a failure on light red.
inline QColor ofNotice(Notice kind) {
    return kind == Notice::Failure ? failed() : white();
}

} // namespace Colors
