#pragma once

// The head of a reply, taken from libcurl's header callback one line at a time: the fields of
// the final response, copied once as they arrive, and the faults libcurl lets through (a flood
// of lines, a Content-Length it cannot hold). libcurl's own list is never walked: looking a
// field up there scans the whole list, so copying a long head from it takes quadratic time.

#include <QByteArray>
#include <QList>
#include <QPair>

#include <cstddef>

class NivraReplyHead
{
public:
    // What arrives through the header callback in one transfer at most: every head (interim
    // ones too) and the trailers. Real replies stay far below; the size is the one documented
    // for a head.
    static constexpr int kMaxLines = 1000;
    static constexpr qint64 kMaxBytes = 100 * 1024;

    enum Verdict {
        Accepted,
        TooLarge, // over kMaxLines or kMaxBytes: nothing of the line was copied
        LengthOverflow, // a Content-Length beyond 63 bits, which libcurl reads as none
    };
    // One line as libcurl hands it over, with its line end.
    Verdict add(const char* line, size_t length);

    // Whether the blank line that ends the last head has arrived.
    bool complete() const { return m_complete; }
    // The fields of the final response, in arrival order: names as sent, values without the
    // blanks around them, a folded line joined to its field as libcurl joins it.
    const QList<QPair<QByteArray, QByteArray>>& fields() const { return m_fields; }

private:
    void addField(const char* line, size_t length);
    void unfold(const char* line, size_t length);

    QList<QPair<QByteArray, QByteArray>> m_fields;
    qint64 m_bytes = 0;
    int m_lines = 0;
    bool m_inHead = false;
    bool m_complete = false;
};
