#pragma once

// The rows of the device table, in display order, each with the identifier it got on insertion.
// The model keeps the texts as received (sorting, copy and export use them); what it shows is
// escaped (text::escape_text) and at most kShownWidth code points long, the rest of a longer
// text in a tooltip of at most kTipWidth code points.

#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "core/device.h"

// Every member is for the GUI thread only.
class DeviceTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { IpColumn = 0, ProductColumn, VersionColumn, MacColumn, ColumnCount };
    // The tooltip of a cell whatever its length: its escaped text as in a cut cell's tooltip, for
    // a view that cuts the cell to its column's width.
    static constexpr int WholeTextTipRole = Qt::UserRole + 1;

    // A cell shows at most this many code points; a longer text ends in "…".
    static constexpr std::size_t kShownWidth = 128;
    // The tooltip of an elided cell: at most this many code points, in lines of kTipLine.
    static constexpr std::size_t kTipWidth = 1024;
    static constexpr std::size_t kTipLine = 64;

    struct Row {
        probe::DeviceRow device;
        std::uint64_t id;  // grows with every insertion, never reused, also across clear()
        // What a cell shows, escaped and elided, made when it is first drawn: most rows of a
        // large run never are, and a batch of rows costs no more than storing them.
        // Held apart, so that a row stays small to move when the table is sorted.
        mutable std::unique_ptr<std::array<QString, ColumnCount>> shown;
        mutable std::uint8_t made = 0;    // bit per column whose shown text is made
        mutable std::uint8_t elided = 0;  // bit per column whose text is cut short
    };

    explicit DeviceTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Appends a batch at the end, as one insertion.
    void appendRows(std::vector<probe::DeviceRow> rows);
    // Removes every row.
    void clear();

    const std::deque<Row>& rows() const { return m_rows; }
    const probe::DeviceRow& device(int row) const {
        return m_rows[static_cast<std::size_t>(row)].device;
    }
    static const std::string& cell(const probe::DeviceRow& device, int column);

    // Sorts by one column as the heading click asks; false, with nothing changed, when an
    // address-valued column holds a cell that does not convert.
    bool sortByColumn(int column, bool descending);

  private:
    const Row& shownRow(int row, int column) const;

    // A deque: growing never moves the rows already held, so a batch costs only itself.
    std::deque<Row> m_rows;
    std::uint64_t m_nextId = 0;
};
