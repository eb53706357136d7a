#pragma once

// The rows of the device table, in display order, each with the identifier it got on insertion.
// The model keeps the texts as received (sorting, copy and export use them); what it shows is
// escaped (text::escape_text) and at most kShownWidth code points long, the rest of a longer
// text in a tooltip of at most kTipWidth code points.

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/change.h"
#include "core/device.h"

// Every member is for the GUI thread only.
class DeviceTableModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    // The four device columns, then the change mark's, which the view shows only while the rows
    // carry marks (they do after a second run has ended).
    enum Column { IpColumn = 0, ProductColumn, VersionColumn, MacColumn, ColumnCount };
    static constexpr int ChangeColumn = ColumnCount;
    static constexpr int AllColumns = ColumnCount + 1;

    // How a row compares with what earlier scans learned of its address (probe::row_change), or
    // none while no marks are shown; unknown: the address was never asked to its end before.
    enum class Mark : std::uint8_t { none, added, changed, same, unknown };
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
        Mark mark = Mark::none;
        std::uint8_t changed = 0;  // changed: probe::RowFields that differ from the known row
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
    // Removes every row, and the marks with them.
    void clear();

    // Removes every row, as clear() does, and hands over their devices.
    std::vector<probe::DeviceRow> takeDevices();
    // Marks every row against what earlier scans learned of its address: new, changed (which
    // cells, in its tooltip), as before, or not compared. The known rows of the changed ones are
    // kept for the tooltips until clear().
    void setMarks(const probe::Baseline& known);
    bool marksShown() const { return m_marksShown; }
    // The mark's word ("new", "changed", "as before", "not compared"; "" for none), as the change
    // column, the filter and the export write it.
    static const char* markWord(Mark mark);
    // The colour of the device cells' text; none: the view's own.
    void setTextColour(std::optional<QColor> colour);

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
    QVariant changeData(const Row& row, int role) const;

    // A deque: growing never moves the rows already held, so a batch costs only itself.
    std::deque<Row> m_rows;
    std::uint64_t m_nextId = 0;
    bool m_marksShown = false;
    // The known rows of the rows marked changed, by row identifier.
    std::unordered_map<std::uint64_t, probe::DeviceRow> m_before;
    std::optional<QColor> m_textColour;
};
