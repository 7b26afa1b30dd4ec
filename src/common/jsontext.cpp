#include "jsontext.h"

#include <QHash>
#include <QJsonObject>
#include <QVarLengthArray>

#include <cstring>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Qt's parser refuses a document nested deeper than this.
constexpr int kNestingLimit = 1024;
// Up to this many members, an object's keys are compared pair by pair; beyond it, hashed.
constexpr int kPairwiseMembers = 16;

struct Member
{
    int begin = 0; // the key's opening quote
    int keyEnd = 0; // after the key's closing quote
    int end = 0; // after the value
    // The key as compared for repeats: in the text, or decoded in the scanner's names.
    int nameAt = 0;
    int nameLength = 0;
    bool decodedName = false;
};

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The first byte from p on that ends a plain run of string bytes: a quote, a backslash or a
// byte of a multi-byte character; sixteen or eight bytes at a time.
const char* skipPlain(const char* p, const char* end)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hits
            = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), x);
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0)
            return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
#elif defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A zero byte of x ^ c marks c; the lowest marked byte is exact, borrows only run upwards.
    constexpr quint64 ones = 0x0101010101010101ull;
    constexpr quint64 highs = 0x8080808080808080ull;
    while (end - p >= 8) {
        quint64 x;
        std::memcpy(&x, p, 8);
        const quint64 quote = x ^ (ones * '"');
        const quint64 backslash = x ^ (ones * '\\');
        const quint64 hits
            = (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | x) & highs;
        if (hits != 0)
            return p + __builtin_ctzll(hits) / 8;
        p += 8;
    }
#endif
    while (p < end && *p != '"' && *p != '\\' && uchar(*p) < 0x80)
        ++p;
    return p;
}

// Walks the text step by step as Qt 5.15's parser does (qjsonparser.cpp), accepting exactly
// what it accepts and stopping where it stops. A member is only ever overwritten when its whole
// object closed on the way, that is, when Qt too read all of it without an error and dropped
// it; so the overwritten text reaches the same document and the same error.
//
// Two keys count as the same here whenever Qt could find them equal: their code points up to
// the first NUL are the same, a lone surrogate read as U+FFFD. (Qt compares raw keys up to a
// NUL byte, keys with escapes as UTF-16, and the two kinds by code point.) A pair that is the
// same here but not to Qt costs a look at Qt's pick and changes nothing.
class Scanner
{
public:
    Scanner(const char* text, int length) : m_head(text), m_json(text), m_end(text + length) { }

    void scan();
    // The spans to overwrite with spaces, begin and end offsets.
    const std::vector<std::pair<int, int>>& drops() const { return m_drops; }

private:
    int offset() const { return int(m_json - m_head); }
    bool eatSpace();
    char nextToken();
    bool object();
    bool member();
    bool array();
    bool value();
    bool literal(const char* rest, int needed);
    bool number();
    bool string(Member* key);
    bool escapedString(const char* start, Member* key);
    bool escape(uint* ch);
    bool utf8Char(uint* ch);

    void closeObject(int first);
    bool repeatsName(int first, int count) const;
    bool sameName(const Member& a, const Member& b) const;
    const char* nameData(const Member& m) const;
    std::vector<bool> keptByQt(int first, int count) const;
    void setDecodedName(const char16_t* units, int count, Member* key);

    const char* const m_head;
    const char* m_json;
    const char* const m_end;
    int m_nesting = 0;
    // The members of the objects open at the moment, the innermost last.
    QVarLengthArray<Member, 64> m_members;
    QByteArray m_names; // decoded keys, as UTF-8
    std::vector<std::pair<int, int>> m_drops;
};

void Scanner::scan()
{
    if (m_end - m_json > 3 && uchar(m_json[0]) == 0xef && uchar(m_json[1]) == 0xbb
        && uchar(m_json[2]) == 0xbf)
        m_json += 3;
    const char token = nextToken();
    // What follows the document (space, or garbage that fails it) drops nothing.
    if (token == '[')
        array();
    else if (token == '{')
        object();
}

bool Scanner::eatSpace()
{
    while (
        m_json < m_end && (*m_json == ' ' || *m_json == '\t' || *m_json == '\n' || *m_json == '\r'))
        ++m_json;
    return m_json < m_end;
}

char Scanner::nextToken()
{
    if (!eatSpace())
        return 0;
    const char token = *m_json++;
    switch (token) {
    case '[':
    case '{':
    case ':':
    case ',':
    case ']':
    case '}':
    case '"':
        return token;
    default:
        return 0;
    }
}

bool Scanner::object()
{
    if (++m_nesting > kNestingLimit)
        return false;
    const int first = m_members.size();
    char token = nextToken();
    while (token == '"') {
        if (!member())
            return false;
        token = nextToken();
        if (token != ',')
            break;
        token = nextToken();
        if (token == '}')
            return false;
    }
    if (token != '}')
        return false;
    --m_nesting;
    closeObject(first);
    m_members.resize(first);
    return true;
}

bool Scanner::member()
{
    Member m;
    m.begin = offset() - 1;
    if (!string(&m))
        return false;
    m.keyEnd = offset();
    if (nextToken() != ':' || !eatSpace())
        return false;
    const int index = m_members.size();
    m_members.append(m);
    if (!value())
        return false;
    m_members[index].end = offset();
    return true;
}

bool Scanner::array()
{
    if (++m_nesting > kNestingLimit || !eatSpace())
        return false;
    if (*m_json == ']') {
        nextToken();
    } else {
        for (;;) {
            if (!eatSpace() || !value())
                return false;
            const char token = nextToken();
            if (token == ']')
                break;
            if (token != ',')
                return false;
        }
    }
    --m_nesting;
    return true;
}

bool Scanner::value()
{
    switch (*m_json++) {
    case 'n':
        return literal("ull", 4);
    case 't':
        return literal("rue", 4);
    case 'f':
        return literal("alse", 5);
    case '"':
        return string(nullptr);
    case '[':
        return array();
    case '{':
        return object();
    case ',':
    case ']':
    case '}':
        return false;
    default:
        --m_json;
        return number();
    }
}

// Qt wants one byte more than the literal's rest: a document cannot end with it.
bool Scanner::literal(const char* rest, int needed)
{
    const size_t length = std::strlen(rest);
    if (m_end - m_json < needed || std::memcmp(m_json, rest, length) != 0)
        return false;
    m_json += length;
    return true;
}

bool Scanner::number()
{
    const char* start = m_json;
    bool isInt = true;
    if (m_json < m_end && *m_json == '-')
        ++m_json;
    if (m_json < m_end && *m_json == '0') {
        ++m_json;
    } else {
        while (m_json < m_end && isDigit(*m_json))
            ++m_json;
    }
    if (m_json < m_end && *m_json == '.') {
        isInt = false;
        ++m_json;
        while (m_json < m_end && isDigit(*m_json))
            ++m_json;
    }
    if (m_json < m_end && (*m_json == 'e' || *m_json == 'E')) {
        isInt = false;
        ++m_json;
        if (m_json < m_end && (*m_json == '-' || *m_json == '+'))
            ++m_json;
        while (m_json < m_end && isDigit(*m_json))
            ++m_json;
    }
    if (m_json >= m_end)
        return false;
    // Whether the text is a number is what Qt's own conversions say; up to 18 digits an
    // integer always converts.
    const int length = int(m_json - start);
    if (isInt && length - (*start == '-' ? 1 : 0) >= 1 && length <= 18)
        return true;
    const QByteArray text = QByteArray::fromRawData(start, length);
    bool ok = false;
    if (isInt) {
        text.toLongLong(&ok);
        if (ok)
            return true;
    }
    text.toDouble(&ok);
    return ok;
}

// At the byte after the opening quote. Qt reads a string without escapes once, checking its
// UTF-8, and one with escapes a second time from its start.
bool Scanner::string(Member* key)
{
    const char* start = m_json;
    while ((m_json = skipPlain(m_json, m_end)) < m_end) {
        if (*m_json == '"')
            break;
        if (*m_json == '\\')
            return escapedString(start, key);
        uint ch = 0;
        if (!utf8Char(&ch))
            return false;
    }
    ++m_json;
    if (m_json >= m_end)
        return false;
    if (key) {
        const int length = int(m_json - 1 - start);
        const void* nul = std::memchr(start, 0, size_t(length));
        key->nameAt = int(start - m_head);
        key->nameLength = nul ? int(static_cast<const char*>(nul) - start) : length;
    }
    return true;
}

bool Scanner::escapedString(const char* start, Member* key)
{
    // A value's bytes before the first escape were checked already; a key is decoded whole.
    QVarLengthArray<char16_t, 128> units;
    if (key)
        m_json = start;
    while (m_json < m_end) {
        if (!key)
            m_json = skipPlain(m_json, m_end);
        if (m_json >= m_end || *m_json == '"')
            break;
        uint ch = 0;
        if (*m_json == '\\') {
            if (!escape(&ch))
                return false;
        } else if (!utf8Char(&ch)) {
            return false;
        }
        if (!key)
            continue;
        if (ch >= 0x10000) {
            // As QChar::highSurrogate and lowSurrogate make them, also of what no escape means.
            units.append(char16_t((ch >> 10) + 0xd7c0));
            units.append(char16_t(ch % 0x400 + 0xdc00));
        } else {
            units.append(char16_t(ch));
        }
    }
    ++m_json;
    if (m_json >= m_end)
        return false;
    if (key)
        setDecodedName(units.constData(), units.size(), key);
    return true;
}

// At the backslash. Qt takes any byte after it but 'u' as itself, sign and all.
bool Scanner::escape(uint* ch)
{
    ++m_json;
    if (m_json >= m_end)
        return false;
    const uint escaped = uint(*m_json++);
    switch (escaped) {
    case '"':
    case '\\':
    case '/':
        *ch = escaped;
        return true;
    case 'b':
        *ch = 0x8;
        return true;
    case 'f':
        *ch = 0xc;
        return true;
    case 'n':
        *ch = 0xa;
        return true;
    case 'r':
        *ch = 0xd;
        return true;
    case 't':
        *ch = 0x9;
        return true;
    case 'u':
        *ch = 0;
        if (m_end - m_json < 4)
            return false;
        for (int i = 0; i < 4; ++i, ++m_json) {
            const char d = *m_json;
            *ch <<= 4;
            if (d >= '0' && d <= '9')
                *ch |= uint(d - '0');
            else if (d >= 'a' && d <= 'f')
                *ch |= uint(d - 'a' + 10);
            else if (d >= 'A' && d <= 'F')
                *ch |= uint(d - 'A' + 10);
            else
                return false;
        }
        return true;
    default:
        *ch = escaped;
        return true;
    }
}

// One character of strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool Scanner::utf8Char(uint* ch)
{
    const auto* s = reinterpret_cast<const uchar*>(m_json);
    const auto* end = reinterpret_cast<const uchar*>(m_end);
    const uchar b = *s++;
    if (b < 0x80) {
        *ch = b;
        ++m_json;
        return true;
    }
    int follow = 0;
    uint minimum = 0;
    uint uc = 0;
    if (b <= 0xc1) {
        return false;
    } else if (b < 0xe0) {
        follow = 1;
        minimum = 0x80;
        uc = b & 0x1f;
    } else if (b < 0xf0) {
        follow = 2;
        minimum = 0x800;
        uc = b & 0x0f;
    } else if (b < 0xf5) {
        follow = 3;
        minimum = 0x10000;
        uc = b & 0x07;
    } else {
        return false;
    }
    if (end - s < follow)
        return false;
    for (int i = 0; i < follow; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return false;
        uc = (uc << 6) | (s[i] & 0x3f);
    }
    if (uc < minimum || (uc >= 0xd800 && uc <= 0xdfff) || uc > 0x10ffff)
        return false;
    *ch = uc;
    m_json = reinterpret_cast<const char*>(s + follow);
    return true;
}

void Scanner::setDecodedName(const char16_t* units, int count, Member* key)
{
    key->decodedName = true;
    key->nameAt = m_names.size();
    for (int i = 0; i < count; ++i) {
        uint cp = units[i];
        if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < count && units[i + 1] >= 0xdc00
            && units[i + 1] <= 0xdfff) {
            cp = 0x10000 + ((cp - 0xd800) << 10) + (units[++i] - 0xdc00);
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            cp = 0xfffd;
        }
        if (cp == 0)
            break;
        if (cp < 0x80) {
            m_names.append(char(cp));
        } else if (cp < 0x800) {
            m_names.append(char(0xc0 | (cp >> 6)));
            m_names.append(char(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            m_names.append(char(0xe0 | (cp >> 12)));
            m_names.append(char(0x80 | ((cp >> 6) & 0x3f)));
            m_names.append(char(0x80 | (cp & 0x3f)));
        } else {
            m_names.append(char(0xf0 | (cp >> 18)));
            m_names.append(char(0x80 | ((cp >> 12) & 0x3f)));
            m_names.append(char(0x80 | ((cp >> 6) & 0x3f)));
            m_names.append(char(0x80 | (cp & 0x3f)));
        }
    }
    key->nameLength = m_names.size() - key->nameAt;
}

const char* Scanner::nameData(const Member& m) const
{
    return (m.decodedName ? m_names.constData() : m_head) + m.nameAt;
}

bool Scanner::sameName(const Member& a, const Member& b) const
{
    return a.nameLength == b.nameLength
        && std::memcmp(nameData(a), nameData(b), size_t(a.nameLength)) == 0;
}

bool Scanner::repeatsName(int first, int count) const
{
    const Member* members = m_members.constData() + first;
    if (count <= kPairwiseMembers) {
        for (int i = 1; i < count; ++i) {
            for (int j = 0; j < i; ++j) {
                if (sameName(members[i], members[j]))
                    return true;
            }
        }
        return false;
    }
    // Open addressing over member indices; the seed keeps chosen collisions out.
    int size = 1;
    while (size < 2 * count)
        size <<= 1;
    std::vector<int> table(size_t(size), -1);
    const uint seed = uint(qGlobalQHashSeed());
    for (int i = 0; i < count; ++i) {
        uint slot = qHashBits(nameData(members[i]), size_t(members[i].nameLength), seed);
        for (;; ++slot) {
            int& at = table[slot & uint(size - 1)];
            if (at < 0) {
                at = i;
                break;
            }
            if (sameName(members[at], members[i]))
                return true;
        }
    }
    return false;
}

// Which members Qt keeps: its parser sorts an object's members by key and keeps one of each run
// of equal keys, which one depending on the sort alone. The same keys in the same order with
// whole numbers as values are sorted the same way, and whole numbers hold no memory to lose.
std::vector<bool> Scanner::keptByQt(int first, int count) const
{
    QByteArray skeleton;
    skeleton.reserve(m_members[first + count - 1].keyEnd - m_members[first].begin + 8 * count);
    skeleton.append('{');
    for (int i = 0; i < count; ++i) {
        const Member& m = m_members[first + i];
        if (i > 0)
            skeleton.append(',');
        skeleton.append(m_head + m.begin, m.keyEnd - m.begin);
        skeleton.append(':');
        skeleton.append(QByteArray::number(i));
    }
    skeleton.append('}');
    const QJsonObject picked = QJsonDocument::fromJson(skeleton).object();
    std::vector<bool> kept(size_t(count), false);
    for (auto it = picked.constBegin(); it != picked.constEnd(); ++it) {
        const int index = it.value().toInt(-1);
        if (index < 0 || index >= count)
            return {};
        kept[size_t(index)] = true;
    }
    return kept;
}

void Scanner::closeObject(int first)
{
    const int count = m_members.size() - first;
    if (count < 2 || !repeatsName(first, count))
        return;
    const std::vector<bool> kept = keptByQt(first, count);
    int last = count - 1;
    while (last >= 0 && !kept.empty() && !kept[size_t(last)])
        --last;
    if (kept.empty() || last < 0)
        return; // not what Qt's parser does; the object goes to Qt as it is
    const Member* members = m_members.constData() + first;
    // A dropped member goes with the comma after it; dropped members after the last kept one
    // go with the comma before them.
    for (int i = 0; i < last; ++i) {
        if (!kept[size_t(i)])
            m_drops.emplace_back(members[i].begin, members[i + 1].begin);
    }
    if (last < count - 1)
        m_drops.emplace_back(members[last].end, members[count - 1].end);
}

} // namespace

QJsonDocument jsonFromText(const QByteArray& text, QJsonParseError* error)
{
    Scanner scanner(text.constData(), text.size());
    scanner.scan();
    if (scanner.drops().empty())
        return QJsonDocument::fromJson(text, error);
    QByteArray unique = text;
    char* bytes = unique.data();
    for (const auto& span : scanner.drops())
        std::memset(bytes + span.first, ' ', size_t(span.second - span.first));
    return QJsonDocument::fromJson(unique, error);
}
