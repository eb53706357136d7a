#include "ui/device_model.h"

#include <algorithm>
#include <numeric>

#include "ui/sortkey.h"

namespace {

const char* const kHeadings[] = {"IP", "Product Name", "Version", "MAC"};

}  // namespace

DeviceTableModel::DeviceTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int DeviceTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int DeviceTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

const std::string& DeviceTableModel::cell(const probe::DeviceRow& device, int column) {
    switch (column) {
        case IpColumn: return device.ip;
        case ProductColumn: return device.product;
        case VersionColumn: return device.version;
        default: return device.mac;
    }
}

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromStdString(cell(device(index.row()), index.column()));
        case Qt::TextAlignmentRole: return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        default: return {};
    }
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount) return {};
    if (role == Qt::DisplayRole) return QString::fromLatin1(kHeadings[section]);
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
    return {};
}

void DeviceTableModel::appendRows(std::vector<probe::DeviceRow> rows) {
    if (rows.empty()) return;
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    m_rows.reserve(m_rows.size() + rows.size());
    for (auto& device : rows) m_rows.push_back({std::move(device), m_nextId++});
    endInsertRows();
}

void DeviceTableModel::clear() {
    if (m_rows.empty()) return;
    beginRemoveRows({}, 0, static_cast<int>(m_rows.size()) - 1);
    m_rows.clear();
    endRemoveRows();
}

bool DeviceTableModel::sortByColumn(int column, bool descending) {
    if (column < 0 || column >= ColumnCount) return false;
    const std::size_t n = m_rows.size();
    std::vector<std::size_t> order(n);  // order[new place] = old place
    std::iota(order.begin(), order.end(), std::size_t{0});

    if (column == IpColumn || column == VersionColumn) {
        std::vector<std::uint32_t> keys(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto key = ui::sortedByIP({cell(m_rows[i].device, column), m_rows[i].id});
            if (!key) return false;
            keys[i] = *key;
        }
        // Stable both ways: rows with equal keys keep their present relative order.
        if (descending)
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return keys[a] > keys[b]; });
        else
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    } else {
        // (text, identifier) pairs: a total order, so descending is its exact reverse and equal
        // texts fall back on insertion order, not on the present order.
        auto less = [&](std::size_t a, std::size_t b) {
            const auto& ta = cell(m_rows[a].device, column);
            const auto& tb = cell(m_rows[b].device, column);
            if (ta != tb) return ta < tb;
            return m_rows[a].id < m_rows[b].id;
        };
        if (descending)
            std::sort(order.begin(), order.end(),
                      [&](std::size_t a, std::size_t b) { return less(b, a); });
        else
            std::sort(order.begin(), order.end(), less);
    }

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newPlace(n);
    std::vector<Row> sorted;
    sorted.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        newPlace[order[i]] = static_cast<int>(i);
        sorted.push_back(std::move(m_rows[order[i]]));
    }
    m_rows = std::move(sorted);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before)
        after.push_back(this->index(newPlace[static_cast<std::size_t>(index.row())], index.column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    return true;
}
