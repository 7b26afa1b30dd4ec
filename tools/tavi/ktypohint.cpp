/*
 * Picks a suggestion for a mistyped word: nearest() scores the candidates in list order with
 * distance(), which fills a full edit table, and stops early once the word turns out to be an
 * abbreviation.
 */
#include "ktypohint.h"

#include <QVector>

int KTypoHint::distance(const QString& a, const QString& b)
{
    const QString x = a.toLower();
    const QString y = b.toLower();
    // Optimal string alignment: "tranlsate" is one swap from "translate", not two edits.
    QVector<QVector<int>> d(x.size() + 1, QVector<int>(y.size() + 1));
    for (int i = 0; i <= x.size(); ++i) {
        d[i][0] = i;
    }
    for (int j = 0; j <= y.size(); ++j) {
        d[0][j] = j;
    }
    for (int i = 1; i <= x.size(); ++i) {
        for (int j = 1; j <= y.size(); ++j) {
            const int cost = x.at(i - 1) == y.at(j - 1) ? 0 : 1;
            d[i][j] = qMin(qMin(d[i - 1][j] + 1, d[i][j - 1] + 1), d[i - 1][j - 1] + cost);
            if (i > 1 && j > 1 && x.at(i - 1) == y.at(j - 2) && x.at(i - 2) == y.at(j - 1)) {
                d[i][j] = qMin(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[x.size()][y.size()];
}

QString KTypoHint::nearest(const QString& word, const QStringList& candidates)
{
    if (word.isEmpty()) {
        return QString();
    }
    QString best;
    // The bound is exclusive: 3 letters give 2, so one edit passes; 9 letters give 3, so two pass;
    // 1 or 2 letters give 1, so just a match apart from case does. On a tie the earlier candidate
    // stays.
    int bestDistance = qMin(3, (word.size() + 1) / 2);
    for (const QString& candidate : candidates) {
        // The first such candidate wins, even over a nearer one already found.
        if (word.size() >= 3 && candidate.startsWith(word, Qt::CaseInsensitive)
            && candidate.size() != word.size()) {
            return candidate;
        }
        const int d = distance(word, candidate);
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best;
}
