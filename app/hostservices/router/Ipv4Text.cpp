#include "hostservices/router/Ipv4Text.h"

#include <QStringList>

namespace tolvan::hostservices::router {

std::optional<std::array<std::uint8_t, 4>> ipv4Octets(const QString &text) {
    // Empty parts are kept so that "1..2.3.4" counts as five parts and is refused, not read as
    // 1.2.3.4.
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4) return std::nullopt;
    std::array<std::uint8_t, 4> octets{};
    for (int i = 0; i < 4; ++i) {
        // An optional sign, then decimal digits only: no blanks, no other bases.
        QStringView digits(parts[i]);
        bool negative = false;
        if (!digits.isEmpty() && (digits.front() == QLatin1Char('+') || digits.front() == QLatin1Char('-'))) {
            negative = digits.front() == QLatin1Char('-');
            digits = digits.mid(1);
        }
        if (digits.isEmpty()) return std::nullopt;
        int value = 0;
        for (const QChar c : digits) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
            value = value * 10 + (c.unicode() - '0');
            // Checked after each digit, so value never exceeds 2559 and a long run of digits
            // cannot overflow the int.
            if (value > 255) return std::nullopt;
        }
        if (negative && value != 0) return std::nullopt;
        octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    }
    return octets;
}

bool isDottedQuadIPv4(const QString &text) {
    const QStringList parts = text.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4) return false;
    for (const QString &part : parts) {
        // With at most three digits, toInt() below sees 999 at most and cannot overflow.
        if (part.isEmpty() || part.size() > 3) return false;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        }
        if (part.size() > 1 && part.front() == QLatin1Char('0')) return false;
        if (part.toInt() > 255) return false;
    }
    return true;
}

}  // namespace tolvan::hostservices::router
