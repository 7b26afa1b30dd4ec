#include "nivrareplyhead.h"

#include <cstring>
#include <limits>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isSpace(char c)
{
    return isBlank(c) || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Whether a Content-Length value, read as libcurl reads one (an optional plus, then digits), is
// a number that a signed 64-bit integer cannot hold. libcurl then takes the reply for one
// without a length and reads until the peer closes, so a cut body would pass for a whole one.
bool overflows63Bits(const QByteArray& value)
{
    const char* p = value.constData();
    const char* end = p + value.size();
    if (p != end && *p == '+')
        ++p;
    constexpr quint64 max = quint64(std::numeric_limits<qint64>::max());
    quint64 number = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = unsigned(*p - '0');
        if (number > (max - digit) / 10)
            return true;
        number = number * 10 + digit;
    }
    return false;
}

} // namespace

NivraReplyHead::Verdict NivraReplyHead::add(const char* line, size_t length)
{
    if (m_lines >= kMaxLines || qint64(length) > kMaxBytes - m_bytes)
        return TooLarge;
    ++m_lines;
    m_bytes += qint64(length);

    if (!m_inHead) {
        // A status line starts a head (an interim one too, whose fields the final head
        // replaces). Anything else out of a head is a trailer after the body.
        if (length >= 5 && memcmp(line, "HTTP/", 5) == 0) {
            m_inHead = true;
            m_complete = false;
            m_fields.clear();
        }
        return Accepted;
    }
    // The field ends at the first CR, or at the LF without one, as libcurl cuts it.
    const char* cr = static_cast<const char*>(memchr(line, '\r', length));
    const char* lf = cr ? nullptr : static_cast<const char*>(memchr(line, '\n', length));
    const size_t end = cr ? size_t(cr - line) : lf ? size_t(lf - line) : length;
    if (end == 0) {
        m_inHead = false;
        m_complete = true;
        return Accepted;
    }
    if (isBlank(line[0]) && !m_fields.isEmpty()) {
        unfold(line, end);
        return Accepted;
    }
    addField(line, end);
    if (!m_fields.isEmpty()) {
        const auto& field = m_fields.last();
        if (field.first.compare("Content-Length", Qt::CaseInsensitive) == 0
            && overflows63Bits(field.second))
            return LengthOverflow;
    }
    return Accepted;
}

void NivraReplyHead::addField(const char* line, size_t length)
{
    size_t start = 0;
    while (start < length && isBlank(line[start]))
        ++start;
    const char* colon = static_cast<const char*>(memchr(line + start, ':', length - start));
    if (!colon)
        return; // libcurl keeps no field for such a line
    const size_t nameEnd = size_t(colon - line);
    size_t valueStart = nameEnd + 1;
    while (valueStart < length && isBlank(line[valueStart]))
        ++valueStart;
    size_t valueEnd = length;
    while (valueEnd > valueStart && isSpace(line[valueEnd - 1]))
        --valueEnd;
    m_fields.append({ QByteArray(line + start, int(nameEnd - start)),
        QByteArray(line + valueStart, int(valueEnd - valueStart)) });
}

void NivraReplyHead::unfold(const char* line, size_t length)
{
    // The continuation keeps one of its leading blanks and loses its trailing ones.
    while (length > 0 && isSpace(line[length - 1]))
        --length;
    while (length > 1 && isBlank(line[0]) && isBlank(line[1])) {
        ++line;
        --length;
    }
    m_fields.last().second.append(line, int(length));
}
