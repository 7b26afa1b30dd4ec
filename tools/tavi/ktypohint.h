#pragma once

// "Did you mean": the known word nearest to a mistyped one, for commands, options and settings
// keys alike.

#include <QString>
#include <QStringList>

class KTypoHint
{
public:
    // The candidate closest to word (case ignored), or empty when none is near enough to be a
    // slip of the fingers: at most two edits, and fewer than half of the word's letters. A
    // candidate that word begins (an abbreviation) counts as near.
    static QString nearest(const QString& word, const QStringList& candidates);
    // Edits (insert, delete, replace, swap of neighbours) that turn a into b, case ignored.
    static int distance(const QString& a, const QString& b);
};
