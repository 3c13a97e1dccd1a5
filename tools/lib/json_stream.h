#pragma once
// JSON documents too large to hold, written piece by piece: each element is made as a small
// object and turned into text on its own, indented as QJsonDocument::Indented indents a
// whole document.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace karvent {

// `o` as an element at nesting `depth` (0: the document itself): its lines indented by four
// spaces a level, the first without indent (the caller writes it after its own indent), no
// final line end.
QString indentedJson(const QJsonObject& o, int depth);
// Any value at nesting `depth`, laid out the same way (a string, number, true, false or null
// on one line).
QString jsonValueText(const QJsonValue& v, int depth);
// A string as a JSON value (quoted, escaped).
QString jsonString(const QString& s);

}  // namespace karvent
