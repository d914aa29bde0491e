/*
 * Turns a whole new list into one-row removals, moves, insertions and updates, each announced to
 * the views, instead of a reset. setRows() checks the input, drops the rows that went, then
 * settles the positions from the front. data() and roleNames() share one numbering: the value at
 * position i has the role kIdRole + 1 + i.
 */
#include "viewkit/KeyedListModel.h"

#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace tolvan::viewkit {

KeyedListModel::KeyedListModel(std::vector<QByteArray> roleNames, QObject *parent)
    : QAbstractListModel(parent), m_roleNames(std::move(roleNames)) {}

void KeyedListModel::setRows(std::vector<Row> rows) {
    // Both checks end before m_rows is first touched, so a throw leaves no half-made change.
    QSet<QString> wanted;
    for (const auto &row : rows) {
        if (row.values.size() != m_roleNames.size()) throw std::invalid_argument("a row needs one value per role");
        if (wanted.contains(row.id)) throw std::invalid_argument("a row id is given twice");
        wanted.insert(row.id);
    }
    // Rows whose id went, from the end so that the indexes before stay.
    for (int i = static_cast<int>(m_rows.size()) - 1; i >= 0; --i) {
        if (wanted.contains(m_rows[static_cast<std::size_t>(i)].id)) continue;
        beginRemoveRows({}, i, i);
        m_rows.erase(m_rows.begin() + i);
        endRemoveRows();
    }
    // Then position by position: the row that belongs here is moved up, updated or inserted.
    for (int target = 0; target < static_cast<int>(rows.size()); ++target) {
        auto &next = rows[static_cast<std::size_t>(target)];
        // Rows before `target` are final, so the search starts there. After the last target no row
        // is left over, as each row that stayed was pulled to its place.
        const auto found =
            std::find_if(m_rows.begin() + target, m_rows.end(), [&](const Row &row) { return row.id == next.id; });
        if (found == m_rows.end()) {
            beginInsertRows({}, target, target);
            m_rows.insert(m_rows.begin() + target, std::move(next));
            endInsertRows();
            continue;
        }
        const int from = static_cast<int>(found - m_rows.begin());
        if (from != target) {
            // Qt counts the destination before the row is taken out. As `from` is always greater
            // than `target` here, `target` needs no adjusting.
            beginMoveRows({}, from, from, {}, target);
            // Taken out first, since erase() destroys the element and invalidates `found`.
            auto moved = std::move(*found);
            m_rows.erase(found);
            m_rows.insert(m_rows.begin() + target, std::move(moved));
            endMoveRows();
        }
        auto &current = m_rows[static_cast<std::size_t>(target)];
        if (current.values != next.values) {
            current.values = std::move(next.values);
            emit dataChanged(index(target), index(target));
        }
    }
}

int KeyedListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant KeyedListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const auto &row = m_rows[static_cast<std::size_t>(index.row())];
    if (role == kIdRole) return row.id;
    // With one named role, kIdRole + 1 gives 0, its value; Qt::DisplayRole gives a negative number
    // and so an invalid variant.
    const auto value = role - kIdRole - 1;
    if (value < 0 || value >= static_cast<int>(row.values.size())) return {};
    return row.values[static_cast<std::size_t>(value)];
}

QHash<int, QByteArray> KeyedListModel::roleNames() const {
    QHash<int, QByteArray> names{{kIdRole, "id"}};
    for (std::size_t i = 0; i < m_roleNames.size(); ++i)
        names.insert(kIdRole + 1 + static_cast<int>(i), m_roleNames[i]);
    return names;
}

}  // namespace tolvan::viewkit
