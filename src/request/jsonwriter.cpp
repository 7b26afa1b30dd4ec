#include "jsonwriter.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QLocale>

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

void appendValue(QByteArray& out, const QJsonValue& value, int depth);

void appendIndent(QByteArray& out, int depth)
{
    out.append(4 * depth, ' ');
}

inline char hexDigit(uint nibble)
{
    return char(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
}

char* writeEscape(char* at, ushort unit)
{
    *at++ = '\\';
    *at++ = 'u';
    *at++ = hexDigit(unit >> 12 & 0xf);
    *at++ = hexDigit(unit >> 8 & 0xf);
    *at++ = hexDigit(unit >> 4 & 0xf);
    *at++ = hexDigit(unit & 0xf);
    return at;
}

// As Qt escapes: the quote, the backslash and control characters; everything else as UTF-8,
// but a surrogate without its partner as \uXXXX. Written through a pointer into room for the
// longest form (six bytes a unit), which the text is then cut down to.
void appendString(QByteArray& out, const QString& text)
{
    const int start = out.size();
    out.resize(start + 2 + 6 * text.size());
    char* at = out.data() + start;
    *at++ = '"';
    const QChar* c = text.constData();
    const QChar* const end = c + text.size();
#if defined(__SSE2__)
    const __m128i control = _mm_set1_epi16(0x1f);
    const __m128i ascii = _mm_set1_epi16(0x80);
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
#endif
    for (; c != end; ++c) {
#if defined(__SSE2__)
        // Runs of plain ASCII (no quote, backslash or control character), eight at a time.
        while (end - c >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
            // Units from 0x8000 up compare as negative: neither above control nor plain.
            const __m128i plain = _mm_andnot_si128(
                _mm_or_si128(_mm_cmpeq_epi16(units, quote), _mm_cmpeq_epi16(units, backslash)),
                _mm_and_si128(_mm_cmpgt_epi16(units, control), _mm_cmplt_epi16(units, ascii)));
            if (_mm_movemask_epi8(plain) != 0xffff)
                break;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_packus_epi16(units, units));
            at += 8;
            c += 8;
        }
        if (c == end)
            break;
#endif
        const ushort u = c->unicode();
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *at++ = char(u);
                continue;
            }
            *at++ = '\\';
            switch (u) {
            case '"':
                *at++ = '"';
                break;
            case '\\':
                *at++ = '\\';
                break;
            case 0x8:
                *at++ = 'b';
                break;
            case 0xc:
                *at++ = 'f';
                break;
            case 0xa:
                *at++ = 'n';
                break;
            case 0xd:
                *at++ = 'r';
                break;
            case 0x9:
                *at++ = 't';
                break;
            default:
                *at++ = 'u';
                *at++ = '0';
                *at++ = '0';
                *at++ = hexDigit(u >> 4);
                *at++ = hexDigit(u & 0xf);
                break;
            }
        } else if (u < 0x800) {
            *at++ = char(0xc0 | (u >> 6));
            *at++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isHighSurrogate(u) && c + 1 != end && (c + 1)->isLowSurrogate()) {
            const uint code = QChar::surrogateToUcs4(u, (++c)->unicode());
            *at++ = char(0xf0 | (code >> 18));
            *at++ = char(0x80 | ((code >> 12) & 0x3f));
            *at++ = char(0x80 | ((code >> 6) & 0x3f));
            *at++ = char(0x80 | (code & 0x3f));
        } else if (QChar::isSurrogate(u)) {
            at = writeEscape(at, u);
        } else {
            *at++ = char(0xe0 | (u >> 12));
            *at++ = char(0x80 | ((u >> 6) & 0x3f));
            *at++ = char(0x80 | (u & 0x3f));
        }
    }
    *at++ = '"';
    out.truncate(int(at - out.constData()));
}

// As Qt writes numbers: as a double in its shortest form, without an exponent when its size is
// a whole number below 2^64 (so 1e15 is written 1000000000000000, and 2^63 - 1 is written
// 9223372036854776000, the double it becomes).
void appendNumber(QByteArray& out, double d)
{
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    const double size = std::abs(d);
    constexpr double kTwoTo53 = 9007199254740992.0;
    constexpr double kTwoTo64 = 18446744073709551616.0;
    const bool whole = size < kTwoTo64 && double(quint64(size)) == size;
    // Below 2^53 a whole number's shortest form is its digits, written here without the general
    // conversion (the codes, counts and times of every record). Negative zero keeps its sign
    // through Qt.
    if (whole && size < kTwoTo53 && (d != 0 || !std::signbit(d))) {
        char digits[24];
        char* at = digits + sizeof digits;
        quint64 n = quint64(size);
        do {
            *--at = char('0' + n % 10);
            n /= 10;
        } while (n != 0);
        if (d < 0)
            *--at = '-';
        out.append(at, int(digits + sizeof digits - at));
        return;
    }
    out += QByteArray::number(d, whole ? 'f' : 'g', QLocale::FloatingPointShortest);
}

void appendObject(QByteArray& out, const QJsonObject& object, int depth)
{
    out += "{\n";
    for (auto it = object.constBegin(); it != object.constEnd();) {
        appendIndent(out, depth + 1);
        appendString(out, it.key());
        out += ": ";
        appendValue(out, it.value(), depth + 1);
        out += ++it == object.constEnd() ? "\n" : ",\n";
    }
    appendIndent(out, depth);
    out += '}';
}

void appendArray(QByteArray& out, const QJsonArray& array, int depth)
{
    out += "[\n";
    for (auto it = array.constBegin(); it != array.constEnd();) {
        appendIndent(out, depth + 1);
        appendValue(out, *it, depth + 1);
        out += ++it == array.constEnd() ? "\n" : ",\n";
    }
    appendIndent(out, depth);
    out += ']';
}

void appendValue(QByteArray& out, const QJsonValue& value, int depth)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        break;
    case QJsonValue::Double:
        appendNumber(out, value.toDouble());
        break;
    case QJsonValue::String:
        appendString(out, value.toString());
        break;
    case QJsonValue::Array:
        appendArray(out, value.toArray(), depth);
        break;
    case QJsonValue::Object:
        appendObject(out, value.toObject(), depth);
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        break;
    }
}

} // namespace

QByteArray indentedJson(const QJsonObject& object)
{
    QByteArray out;
    out.reserve(256);
    appendObject(out, object, 0);
    out += '\n';
    return out;
}
