#pragma once

// The one filter every text tavi prints passes through (human lines, --json and --verbose
// alike): it masks access tokens, cookies, Authorization values, signatures and every query
// value of a URL, also inside a reply body or a message that was cut off in the middle.

#include <QString>

class KRedactor
{
public:
    static QString redact(const QString& text);
    static constexpr const char* kMask = "***";
};
