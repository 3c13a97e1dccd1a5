#include "tools/lib/json_stream.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace karvent {

namespace {

QString indented(const QJsonDocument& doc, int depth) {
    QString text = QString::fromUtf8(doc.toJson(QJsonDocument::Indented));
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    // JSON strings hold their line ends escaped: every raw one is layout.
    if (depth > 0) text.replace(QLatin1Char('\n'), QLatin1Char('\n') + QString(4 * depth, QLatin1Char(' ')));
    return text;
}

}  // namespace

QString indentedJson(const QJsonObject& o, int depth) { return indented(QJsonDocument(o), depth); }

QString jsonValueText(const QJsonValue& v, int depth) {
    if (v.isObject()) return indented(QJsonDocument(v.toObject()), depth);
    if (v.isArray()) return indented(QJsonDocument(v.toArray()), depth);
    // A one-element array is the shortest document that holds a bare value.
    const QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(a.mid(1, a.size() - 2));
}

QString jsonString(const QString& s) { return jsonValueText(QJsonValue(s), 0); }

}  // namespace karvent
