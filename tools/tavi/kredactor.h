#pragma once

// The one filter every text tavi prints passes through (human lines, --json and --verbose
// alike). It is fed the secret values of the run (the session id, the secret keys, the
// signatures of the links the HTTP client used, every token it has seen) and masks each
// wherever it appears; on top of that it masks by form what it was not told: token and
// Authorization values, cookies, every query value of a URL, a credential-like word after
// "token" or "session", also inside a reply body or a message cut off in the middle.

#include <QString>

class KRedactor
{
public:
    static QString redact(const QString& text);
    // The same for a reply body, which may end anywhere: also a secret's first characters at
    // its end are masked.
    static QString redactReply(const QString& text);
    // Masks value from now on wherever it appears, also percent-encoded or JSON-escaped, and
    // its beginning when a text ends inside it. Shorter values (under 4 characters) are
    // ignored: masking them would eat ordinary words.
    static void addSecret(const QString& value);
    // The values of url's query parameters that carry a credential (sig, Signature,
    // X-Amz-Signature, X-Amz-Credential, token, ...): a storage link's signature.
    static void addSecretsOfUrl(const QString& url);

    static constexpr const char* kMask = "***";

private:
    static QString redact(const QString& text, bool cut);
};
