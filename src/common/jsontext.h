#pragma once

// QJsonDocument::fromJson without its leak. Qt 5.15's parser drops a member whose key the same
// object repeats, and when that member's value is an object or an array, the memory it holds
// is never freed: forty replies of {"data":{"pad":"<10 MB>"},"data":{...}} keep 400 MB for good.
//
// The text is scanned first, as Qt's parser reads it. An object that repeats a key has the
// members that Qt would drop overwritten with spaces, so that every offset stays, and Qt parses
// that; a text without repeated keys goes to Qt as it is. Either way the document and the error
// are exactly what fromJson gives for the text. Which of the repeated members Qt keeps is up to
// the unstable sort of its parser (the last one in an object of up to 16 members, any one in a
// larger object), so Qt itself is asked, with the object's keys alone and small values.

#include <QByteArray>
#include <QJsonDocument>

QJsonDocument jsonFromText(const QByteArray& text, QJsonParseError* error = nullptr);
