/*
 * Passes on a computer name from another source, shortened to a byte limit without splitting a
 * character.
 */
#include "shell/BoundedComputerName.h"

#include <QTextBoundaryFinder>

namespace tolvan::shell {

std::optional<QString> BoundedComputerName::localizedName() const {
    const auto name = m_name.localizedName();
    if (!name) return name;
    return cut(*name);
}

QString BoundedComputerName::cut(const QString &name, qsizetype maxBytes) {
    if (name.toUtf8().size() <= maxBytes) return name;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    qsizetype end = 0;
    qsizetype bytes = 0;
    for (auto next = graphemes.toNextBoundary(); next > 0; next = graphemes.toNextBoundary()) {
        bytes += QStringView(name).mid(end, next - end).toUtf8().size();
        // With 255 ASCII letters and a two-byte é, bytes reaches 257, over 256, so end stays at
        // 255.
        if (bytes > maxBytes) break;
        end = next;
    }
    return name.left(end);
}

}  // namespace tolvan::shell
