#pragma once
#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

#include <vector>

namespace tolvan::viewkit {

// A list of model values as a Qt list model whose rows are known by a stable id, so that a view
// keeps an item's delegate while the item stays in the list: setRows() removes the rows whose id
// went, moves and updates the rows that stay (dataChanged for those whose values changed) and
// inserts the new ones, in the order given. Every row has the role "id" and the roles named at
// construction. Ids must be unique within one list. Main thread only.
class KeyedListModel : public QAbstractListModel {
    Q_OBJECT
public:
    struct Row {
        QString id;
        // One value per role name, in the order of the names given at construction.
        std::vector<QVariant> values;
    };

    explicit KeyedListModel(std::vector<QByteArray> roleNames, QObject *parent = nullptr);

    // Throws std::invalid_argument for an id given twice or a row with another number of values
    // than there are roles; the model is unchanged then.
    void setRows(std::vector<Row> rows);
    const std::vector<Row> &rows() const { return m_rows; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The role of the id; the named roles follow it, in their order.
    static constexpr int kIdRole = Qt::UserRole + 1;

private:
    std::vector<QByteArray> m_roleNames;
    std::vector<Row> m_rows;
};

}  // namespace tolvan::viewkit
