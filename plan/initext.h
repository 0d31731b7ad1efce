#pragma once

#include <QByteArray>
#include <QString>

// config.ini as bytes: the pieces that let the station rewrite its plan group by itself and leave
// every other byte of the file as it was. The settings store still reads the file; these
// functions write what it reads back unchanged, and cut the file where it sees a group.
namespace IniText {

// Whether the bytes are UTF-8 text: well-formed UTF-8 throughout (no overlong forms, no encoded
// surrogates, nothing past U+10FFFF) and no NUL byte, so that UTF-16 without a byte order mark
// counts as not text either. A UTF-8 byte order mark is text; so is an empty file.
bool isUtf8Text(const QByteArray& bytes);

// A text as the store's INI writer puts it after "key=" with a UTF-8 codec: quoted when it holds
// ';', ',' or '=' or starts or ends with a blank; backslash escapes for '"', '\' and the control
// characters, "\x" and the hex code for the others, and a hex digit after such an escape escaped
// too so that it cannot lengthen it; a leading '@' doubled; a text holding NUL as @String(...).
// Unlike the store, a character outside the Basic Multilingual Plane is written whole, as its
// four UTF-8 bytes (the store encodes each half of the surrogate pair on its own and loses both).
// A lone surrogate, which no UTF-8 can hold, is left out as the store does.
QByteArray escapedValue(const QString& text);

// The line end the bytes use: that of their first line, CR LF or LF. Bytes without an LF get
// the fallback.
QByteArray lineEndOf(const QByteArray& bytes, const QByteArray& fallback);

// The bytes with group `name` replaced by `section` (its header and key lines, each ended): the
// first copy of the group is replaced in place, from its header line to the end of its last key
// line, and any further copy is removed; the comments and blank lines after a group's last key
// belong to what follows and stay. A file without the group gets it at its end, after a blank
// line. Lines and groups are found as the store's reader finds them: a value in quotes or ended
// by a backslash runs on over the line end, ';' starts a comment, and a byte order mark is
// skipped. Group names compare with the given case sensitivity.
QByteArray replaceGroup(const QByteArray& bytes, const QString& name, const QByteArray& section,
                        const QByteArray& lineEnd, Qt::CaseSensitivity nameCase);

} // namespace IniText
