#pragma once

// The pieces of the signed header set that need no request manager: the test switch, the
// request date and the keyed digest.

#include "sha1.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// Whether the test key pair is in use ("isTransTest" of group "taviservice"), read each call.
bool isTransTest();
// The current UTC time in the service's date form, "Tue,05 Mar 2024 08:09:10 GMT".
QString requestDate();
// The same form for a given instant (taken in UTC); locale-independent.
QString formatRequestDate(const QDateTime& when);
// HMAC-SHA1 of message under key, written as 40 lower-case hex digits, then Base64: 56 chars.
QString hmacSha1Base64(QByteArray key, const QByteArray& message);
// The same under a key whose state is kept from one signature to the next.
QString signatureText(const HmacSha1& key, const QByteArray& message);
