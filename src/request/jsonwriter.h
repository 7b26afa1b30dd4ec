#pragma once

// A JSON object written as QJsonDocument(object).toJson() writes it, byte for byte (indented by
// four spaces, keys in the object's order, Qt's escaping and number forms), without building a
// document: a step reply's payload is written at every reply, and Qt's writer is the slower part
// of handling one.

#include <QByteArray>
#include <QJsonObject>

QByteArray indentedJson(const QJsonObject& object);
