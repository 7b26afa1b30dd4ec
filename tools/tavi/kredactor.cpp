#include "kredactor.h"

#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace {

// A name that marks a secret: a JSON member, a header or a query parameter of this name
// carries a credential. "sig" and "sid" only as a whole name or after an underscore
// ("ravu_sid"): inside a word they are "SIGTERM" and "inside".
const char kSecretName[]
    = "(?:[A-Za-z0-9_-]*(?:token|secret|signature|authorization|cookie|session|password|"
      "credential|key)[A-Za-z0-9_-]*|(?:[A-Za-z0-9-]*_)?(?:sig|sid))";

const int kShortestSecret = 4;
// A text that ends in the first characters of a secret was cut inside it; fewer than this
// are left, as they tell nothing and would mask ordinary endings.
const int kShortestCut = 3;

// A JSON member "name": "value" (the closing quote may be cut off) whose name holds a
// secret word.
const QRegularExpression& jsonMember()
{
    static const QRegularExpression pattern(
        QStringLiteral("(\"%1\"\\s*:\\s*\")((?:[^\"\\\\]|\\\\.)*)(\"?)")
            .arg(QLatin1String(kSecretName)),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// "Name: value" or "name=value" outside URLs: header lines, cookies, key=value text. The value
// runs to the end of the line, a quote or a separator.
const QRegularExpression& namedValue()
{
    static const QRegularExpression pattern(
        QStringLiteral("(\\b%1\\s*(?::|=)\\s*)(?!\\*\\*\\*)([^\\s\"'&;,<>]+)")
            .arg(QLatin1String(kSecretName)),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// Free text that names a credential and then shows it: "unknown token 5f0c9a1e…", "session
// sid-3b1f9c expired". The word after must look like a credential (a digit in 8 or more
// characters, or 16 or more), so "token is unknown" stays as it is.
const QRegularExpression& namedInProse()
{
    static const QRegularExpression pattern(
        QStringLiteral("(\\b(?:token|session|sid|secret|signature|key|password|credential)s?"
                       "\\b(?:\\s+(?:is|was|of|value|id))?[\\s'\"`(\\[]+)"
                       "((?=[A-Za-z0-9._~+/=-]*[0-9])[A-Za-z0-9._~+/=-]{8,}|"
                       "[A-Za-z0-9._~+/=-]{16,})"),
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

const QRegularExpression& secretName()
{
    static const QRegularExpression pattern(QStringLiteral("^%1$").arg(QLatin1String(kSecretName)),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

// A value worth learning: random-looking, not a word such as "production".
bool looksLikeCredential(const QString& value)
{
    static const QRegularExpression shape(
        QStringLiteral("^(?:(?=.*[0-9])[A-Za-z0-9._~+/=-]{8,}|[A-Za-z0-9._~+/=-]{16,})$"));
    return shape.match(value).hasMatch();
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

// The values fed so far, each with the forms it may take in a text.
struct SecretStore
{
    QMutex mutex;
    QStringList forms;
};

SecretStore& store()
{
    static SecretStore secrets;
    return secrets;
}

void addForms(const QString& value)
{
    if (value.size() < kShortestSecret) {
        return;
    }
    QStringList forms { value };
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(value));
    if (encoded != value) {
        forms << encoded;
    }
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""))
        .replace(QLatin1Char('/'), QLatin1String("\\/"));
    if (escaped != value) {
        forms << escaped;
    }
    SecretStore& secrets = store();
    QMutexLocker lock(&secrets.mutex);
    for (const QString& form : qAsConst(forms)) {
        if (!secrets.forms.contains(form)) {
            secrets.forms << form;
        }
    }
    // Longest first: a value that holds another is masked whole.
    std::sort(secrets.forms.begin(), secrets.forms.end(),
        [](const QString& a, const QString& b) { return a.size() > b.size(); });
}

QString maskValues(QString text, bool cut)
{
    const QString mask = QLatin1String(KRedactor::kMask);
    SecretStore& secrets = store();
    QMutexLocker lock(&secrets.mutex);
    for (const QString& form : qAsConst(secrets.forms)) {
        text.replace(form, mask);
    }
    // Cut inside a secret: the text ends with its first characters.
    for (const QString& form : qAsConst(secrets.forms)) {
        if (!cut) {
            break;
        }
        for (int length = form.size() - 1; length >= kShortestCut; --length) {
            if (text.endsWith(form.leftRef(length))) {
                text.chop(length);
                text += mask;
                break;
            }
        }
    }
    return text;
}

} // namespace

void KRedactor::addSecret(const QString& value)
{
    addForms(value);
}

void KRedactor::addSecretsOfUrl(const QString& url)
{
    const QUrl parsed(url);
    if (!parsed.hasQuery()) {
        return;
    }
    const QList<QPair<QString, QString>> items = QUrlQuery(parsed).queryItems(QUrl::FullyDecoded);
    for (const auto& item : items) {
        if (secretName().match(item.first).hasMatch()) {
            addForms(item.second);
            // As the URL carried it, encoded.
            addForms(QUrlQuery(parsed).queryItemValue(item.first, QUrl::FullyEncoded));
        }
    }
}

QString KRedactor::redact(const QString& text)
{
    return redact(text, false);
}

QString KRedactor::redactReply(const QString& text)
{
    return redact(text, true);
}

QString KRedactor::redact(const QString& text, bool cut)
{
    const QString mask = QLatin1String(kMask);
    // A token or secret that a text shows as a JSON member is learnt, so that a later text
    // that shows it bare (a reply echoing it) is masked too.
    QRegularExpressionMatchIterator members = jsonMember().globalMatch(text);
    while (members.hasNext()) {
        const QRegularExpressionMatch match = members.next();
        if (!match.captured(3).isEmpty() && looksLikeCredential(match.captured(2))) {
            addForms(match.captured(2));
        }
    }
    QString out = maskValues(text, cut);
    out = replaceAll(out, urlQuery(), [](const QRegularExpressionMatch& match) {
        return match.captured(1) + QLatin1Char('?') + maskQuery(match.captured(2));
    });
    out = replaceAll(out, jsonMember(), [&mask](const QRegularExpressionMatch& match) {
        return match.captured(1) + mask + match.captured(3);
    });
    out = replaceAll(out, signedScheme(),
        [&mask](const QRegularExpressionMatch& match) { return match.captured(1) + mask; });
    out = replaceAll(out, namedValue(),
        [&mask](const QRegularExpressionMatch& match) { return match.captured(1) + mask; });
    out = replaceAll(out, namedInProse(),
        [&mask](const QRegularExpressionMatch& match) { return match.captured(1) + mask; });
    return out;
}
