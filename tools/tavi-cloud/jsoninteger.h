#pragma once

// Integers from JSON documents (configuration, fault rules, request bodies), where a number is
// a double: the range is checked before the conversion, which is undefined beyond it.

#include <QJsonValue>

#include <cmath>

// Limits wider than 2^53 are not exact in a double and are not accepted as bounds.
constexpr qint64 kJsonIntegerLimit = qint64(1) << 53;

// The value as an integer from minimum to maximum; false for text, a fraction or a number out
// of range.
inline bool jsonInteger(const QJsonValue& value, qint64 minimum, qint64 maximum, qint64* out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    if (!(d >= double(minimum) && d <= double(maximum)) || std::trunc(d) != d)
        return false;
    *out = qint64(d);
    return true;
}
