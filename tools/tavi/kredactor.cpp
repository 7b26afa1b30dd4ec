#include "kredactor.h"

#include <QRegularExpression>

namespace {

// Words that make a name secret: a JSON member, a header or a query parameter of this name
// carries a credential.
const char kSecretWords[]
    = "token|secret|signature|sig|authorization|cookie|session|sid|password|credential|key";

// A JSON member "name": "value" (the closing quote may be cut off) whose name holds a
// secret word.
const QRegularExpression& jsonMember()
{
    static const QRegularExpression pattern(
        QStringLiteral("(\"[A-Za-z0-9_-]*(?:%1)[A-Za-z0-9_-]*\"\\s*:\\s*\")((?:[^\"\\\\]|\\\\.)*)")
            .arg(QLatin1String(kSecretWords)),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// "Name: value" or "name=value" outside URLs: header lines, cookies, key=value text. The value
// runs to the end of the line, a quote or a separator.
const QRegularExpression& namedValue()
{
    static const QRegularExpression pattern(
        QStringLiteral("(\\b[A-Za-z0-9_-]*(?:%1)[A-Za-z0-9_-]*\\s*(?::|=)\\s*)(?!\\*\\*\\*)"
                       "([^\\s\"'&;,<>]+)")
            .arg(QLatin1String(kSecretWords)),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// An Authorization value of the cloud's scheme: "RAVU:<id>:<signature>".
const QRegularExpression& signedScheme()
{
    static const QRegularExpression pattern(QStringLiteral("\\b(RAVU:)[^\\s\"']*"));
    return pattern;
}

// A URL (JSON may write its slashes as "\/") with a query, cut anywhere.
const QRegularExpression& urlQuery()
{
    static const QRegularExpression pattern(
        QStringLiteral("(https?:(?:\\\\?/){2}[^\\s\"'<>?]*)\\?([^\\s\"'<>]*)"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

QString maskQuery(const QString& query)
{
    QStringList items = query.split(QLatin1Char('&'));
    for (QString& item : items) {
        const int equals = item.indexOf(QLatin1Char('='));
        item = (equals < 0 ? item : item.left(equals)) + QLatin1Char('=')
            + QLatin1String(KRedactor::kMask);
    }
    return items.join(QLatin1Char('&'));
}

template <typename Replace>
QString replaceAll(const QString& text, const QRegularExpression& pattern, Replace replace)
{
    QString out;
    int last = 0;
    QRegularExpressionMatchIterator it = pattern.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += text.midRef(last, match.capturedStart() - last);
        out += replace(match);
        last = match.capturedEnd();
    }
    return out + text.midRef(last);
}

} // namespace

QString KRedactor::redact(const QString& text)
{
    const QString mask = QLatin1String(kMask);
    QString out = replaceAll(text, urlQuery(), [](const QRegularExpressionMatch& match) {
        return match.captured(1) + QLatin1Char('?') + maskQuery(match.captured(2));
    });
    out = replaceAll(out, jsonMember(),
        [&mask](const QRegularExpressionMatch& match) { return match.captured(1) + mask; });
    out = replaceAll(out, signedScheme(),
        [&mask](const QRegularExpressionMatch& match) { return match.captured(1) + mask; });
    out = replaceAll(out, namedValue(),
        [&mask](const QRegularExpressionMatch& match) { return match.captured(1) + mask; });
    return out;
}
