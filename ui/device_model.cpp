/*
 * Serves the device rows to Qt views. data() turns each cell into its shown text, tooltip,
 * alignment and colour, and hands the change column to changeData. Shown texts are made per cell
 * on first request by shownRow and cached in the row's mutable fields, so data() stays const.
 * appendRows, clear and takeDevices bracket every change of the row deque with Qt's begin/end
 * calls, and setMarks fills the marks from a baseline, keeping the earlier rows of changed ones in
 * m_before until clear. sortByColumn reorders the deque itself and moves the persistent indexes,
 * so the proxies above keep the model's order.
 */
#include "ui/device_model.h"

#include <QColor>
#include <algorithm>
#include <string_view>
#include <utility>

#include "core/change.h"
#include "text/text.h"
#include "ui/sortkey.h"

// The command line's JSON Lines keep as much of a device text as the tooltip shows.
static_assert(DeviceTableModel::kTipWidth == text::kept_width);

namespace {

// Indexed by column number, ChangeColumn included, so the order must follow Column followed by
// ChangeColumn.
const char* const kHeadings[] = {"IP", "Product Name", "Version", "MAC", "Change"};

// The explicit size means the whole byte string is converted, even one holding NUL bytes.
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The tooltip of a cut text: the escaped text up to kTipWidth code points, broken into lines
// (a tooltip does not wrap a word), as rich text of our own making, so that no device text is
// ever taken for markup.
QString tooltip(const std::string& text) {
    // The escaped text is split every kTipLine code points: a 150-point text gives lines of 64, 64
    // and 22. Splitting UCS-4 points rather than UTF-16 units never parts a surrogate pair, and
    // each piece is HTML-escaped only after the split, so no entity is cut in two.
    const QString escaped = fromUtf8(text::escape_elided(text, DeviceTableModel::kTipWidth));
    QStringList lines;
    const QList<uint> points = escaped.toUcs4();
    for (qsizetype i = 0; i < points.size(); i += DeviceTableModel::kTipLine) {
        const auto part = points.mid(i, DeviceTableModel::kTipLine);
        lines << QString::fromUcs4(reinterpret_cast<const char32_t*>(part.data()), part.size())
                     .toHtmlEscaped();
    }
    // white-space:pre keeps the text's own spaces and the line breaks chosen above.
    return QStringLiteral("<p style=\"white-space:pre\">") + lines.join(QStringLiteral("<br>")) +
           QStringLiteral("</p>");
}

}  // namespace

DeviceTableModel::DeviceTableModel(QObject* parent) : QAbstractTableModel(parent) {}

int DeviceTableModel::rowCount(const QModelIndex& parent) const {
    // A flat table: an index with a valid parent has no rows or columns under it.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int DeviceTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : AllColumns;
}

// Mark::none, like any value outside the enum, reaches the final return and yields "".
const char* DeviceTableModel::markWord(Mark mark) {
    switch (mark) {
        case Mark::added:
            return "new";
        case Mark::changed:
            return "changed";
        case Mark::same:
            return "as before";
        case Mark::unknown:
            return "not compared";
        case Mark::none:
            break;
    }
    return "";
}

// Any column number other than the first three, ChangeColumn or an out-of-range one included,
// yields the MAC.
const std::string& DeviceTableModel::cell(const probe::DeviceRow& device, int column) {
    switch (column) {
        case IpColumn:
            return device.ip;
        case ProductColumn:
            return device.product;
        case VersionColumn:
            return device.version;
        default:
            return device.mac;
    }
}

QVariant DeviceTableModel::data(const QModelIndex& index, int role) const {
    // Rejects indexes out of range, of another model, or with a parent, before any row is read.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    // The change column has no cached shown text; its every role comes from the mark.
    if (index.column() == ChangeColumn)
        return changeData(m_rows[static_cast<std::size_t>(index.row())], role);
    switch (role) {
        case Qt::DisplayRole:
            // shownRow makes and caches the cell's text on the first request.
            return (*shownRow(index.row(), index.column())
                         .shown)[static_cast<std::size_t>(index.column())];
        case Qt::ToolTipRole: {
            const Row& row = shownRow(index.row(), index.column());
            // Only a cell cut at kShownWidth gets a tooltip here; shownRow is called first, so the
            // elided bit is already set.
            if (!(row.elided & (1u << index.column()))) return {};
            return tooltip(cell(row.device, index.column()));
        }
        case WholeTextTipRole:
            // Built from the raw cell whether or not the cell was cut, for a view that cuts it to
            // its width.
            return tooltip(cell(device(index.row()), index.column()));
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        case Qt::ForegroundRole:
            if (m_textColour) return *m_textColour;
            return {};
        default:
            return {};
    }
}

void DeviceTableModel::setTextColour(std::optional<QColor> colour) {
    // An unchanged colour sends no signal.
    if (colour == m_textColour) return;
    m_textColour = colour;
    // Covers the device columns only (ColumnCount - 1 is the MAC column), since changeData answers
    // no foreground role.
    if (!m_rows.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1), {Qt::ForegroundRole});
}

QVariant DeviceTableModel::changeData(const Row& row, int role) const {
    // An unmarked row answers no role in the change column.
    if (row.mark == Mark::none) return {};
    switch (role) {
        case Qt::DisplayRole:
            // A symbol and a word: the mark reads without its colour, also to a screen reader.
            return QString::fromLatin1(row.mark == Mark::added     ? "+ "
                                       : row.mark == Mark::changed ? "~ "
                                       : row.mark == Mark::same    ? "= "
                                                                   : "") +
                   QString::fromLatin1(markWord(row.mark));
        case Qt::AccessibleTextRole:
            return QString::fromLatin1(markWord(row.mark));
        case Qt::BackgroundRole:
            // Translucent tints, readable under light and dark palettes alike.
            if (row.mark == Mark::added) return QColor(0x2e, 0xa0, 0x43, 90);
            if (row.mark == Mark::changed) return QColor(0xe6, 0x9a, 0x00, 110);
            return {};
        case Qt::ToolTipRole:
        case WholeTextTipRole:
        case Qt::AccessibleDescriptionRole: {
            // Tooltips get escaped rich text; the screen reader's description gets the plain lines
            // joined by newlines.
            const bool rich = role != Qt::AccessibleDescriptionRole;
            QStringList lines;
            if (row.mark == Mark::added) {
                lines << QStringLiteral("New: no device answered here when last asked");
            } else if (row.mark == Mark::same) {
                lines << QStringLiteral("As when last asked");
            } else if (row.mark == Mark::unknown) {
                lines << QStringLiteral(
                    "Not compared: no earlier scan asked this address to "
                    "its end");
            } else {
                lines << QStringLiteral("Changed since last asked:");
                // Without a kept earlier row, only the "Changed since last asked:" line remains.
                const auto it = m_before.find(row.id);
                const probe::DeviceRow* before = it == m_before.end() ? nullptr : &it->second;
                for (const int column : {ProductColumn, VersionColumn, MacColumn}) {
                    // Maps each compared column to its probe field bit in row.changed.
                    const auto bit = column == ProductColumn   ? probe::product_field
                                     : column == VersionColumn ? probe::version_field
                                                               : probe::mac_field;
                    if (!(row.changed & bit) || before == nullptr) continue;
                    // One line per changed field, each side cut to 64 code points, e.g. "Version:
                    // 1.2 → 1.3".
                    lines << QString::fromLatin1(kHeadings[column]) + QStringLiteral(": ") +
                                 fromUtf8(text::escape_elided(cell(*before, column), 64)) +
                                 QStringLiteral(" \u2192 ") +
                                 fromUtf8(text::escape_elided(cell(row.device, column), 64));
                }
            }
            if (!rich) return lines.join(QLatin1Char('\n'));
            // Escaped after the lines are built, so neither device text nor the arrow is read as
            // markup.
            for (QString& line : lines) line = line.toHtmlEscaped();
            return QStringLiteral("<p style=\"white-space:pre\">") +
                   lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
        }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        default:
            return {};
    }
}

const DeviceTableModel::Row& DeviceTableModel::shownRow(int row, int column) const {
    // The made bit per column makes each cell's text once; column must stay below ColumnCount for
    // the bit and the array.
    const Row& r = m_rows[static_cast<std::size_t>(row)];
    const auto bit = static_cast<std::uint8_t>(1u << column);
    if (r.made & bit) return r;
    // Escaping to one point more than kShownWidth is enough to tell a long text: a 200-point text
    // is escaped to 129 points, found longer than 128, and cut to 128 ending in "…".
    std::string shown = text::escape_elided(cell(r.device, column), kShownWidth + 1);
    if (text::code_point_count(shown) > kShownWidth) {
        shown = text::elide(shown, kShownWidth);
        r.elided |= bit;
    }
    // The array is allocated only when a first cell of the row is drawn.
    if (!r.shown) r.shown = std::make_unique<std::array<QString, ColumnCount>>();
    (*r.shown)[static_cast<std::size_t>(column)] = fromUtf8(shown);
    r.made |= bit;
    return r;
}

Qt::ItemFlags DeviceTableModel::flags(const QModelIndex& index) const {
    // Never having children spares the view a question per row when it lays the rows out.
    if (!index.isValid()) return QAbstractTableModel::flags(index);
    // The invalid root index keeps the base flags.
    return QAbstractTableModel::flags(index) | Qt::ItemNeverHasChildren;
}

QVariant DeviceTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Only horizontal sections in range have headings; anything else yields an empty value.
    if (orientation != Qt::Horizontal || section < 0 || section >= AllColumns) return {};
    if (role == Qt::DisplayRole) return QString::fromLatin1(kHeadings[section]);
    if (role == Qt::ToolTipRole && section == ChangeColumn)
        return QStringLiteral(
            "Each row against what the last scan that asked its address found: new, changed or "
            "as before");
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
    return {};
}

void DeviceTableModel::appendRows(std::vector<probe::DeviceRow> rows) {
    if (rows.empty()) return;
    const int first = static_cast<int>(m_rows.size());
    // Rows are numbered from the present end: with 10 rows held, 3 appended become rows 10 to 12.
    beginInsertRows({}, first, first + static_cast<int>(rows.size()) - 1);
    for (auto& device : rows)
        m_rows.push_back({std::move(device), m_nextId++, nullptr, 0, 0, Mark::none, 0});
    endInsertRows();
}

void DeviceTableModel::clear() {
    m_before.clear();
    // The heading signal is sent only if marks were shown, so that views can drop the change
    // column.
    if (std::exchange(m_marksShown, false))
        emit headerDataChanged(Qt::Horizontal, ChangeColumn, ChangeColumn);
    if (m_rows.empty()) return;
    beginRemoveRows({}, 0, static_cast<int>(m_rows.size()) - 1);
    m_rows.clear();
    endRemoveRows();
}

// Devices are moved out inside the removal bracket; the clear() after finds no rows, so only the
// marks and m_before go with it.
std::vector<probe::DeviceRow> DeviceTableModel::takeDevices() {
    std::vector<probe::DeviceRow> devices;
    devices.reserve(m_rows.size());
    if (!m_rows.empty()) {
        beginRemoveRows({}, 0, static_cast<int>(m_rows.size()) - 1);
        for (Row& row : m_rows) devices.push_back(std::move(row.device));
        m_rows.clear();
        endRemoveRows();
    }
    clear();
    return devices;
}

void DeviceTableModel::setMarks(const probe::Baseline& known) {
    // Rebuilt on every call: only the rows marked changed this time keep an earlier row.
    m_before.clear();
    for (Row& row : m_rows) {
        // before is dereferenced only in the changed case, where row_change found an earlier row.
        const auto [learned, before] = known.find(row.device.ip);
        row.changed = 0;
        switch (probe::row_change(learned, before, row.device)) {
            case probe::RowChange::found:
                row.mark = Mark::added;
                break;
            case probe::RowChange::changed:
                row.mark = Mark::changed;
                row.changed = probe::changed_fields(*before, row.device);
                m_before.emplace(row.id, *before);
                break;
            case probe::RowChange::same:
                row.mark = Mark::same;
                break;
            case probe::RowChange::not_compared:
                row.mark = Mark::unknown;
                break;
        }
    }
    // The heading signal is sent only the first time marks appear.
    if (!std::exchange(m_marksShown, true))
        emit headerDataChanged(Qt::Horizontal, ChangeColumn, ChangeColumn);
    if (!m_rows.empty())
        emit dataChanged(index(0, ChangeColumn), index(rowCount() - 1, ChangeColumn));
}

bool DeviceTableModel::sortByColumn(int column, bool descending) {
    // An out-of-range column sorts nothing.
    if (column < 0 || column >= AllColumns) return false;
    const std::size_t n = m_rows.size();
    std::vector<std::uint32_t> order(n);  // order[new place] = old place

    // IP, version and change sort by a 32-bit key; if sortedByIP yields none for any cell, the
    // function returns false before a row has moved.
    if (column == IpColumn || column == VersionColumn || column == ChangeColumn) {
        struct Keyed {
            std::uint32_t key;
            std::uint32_t row;
        };
        std::vector<Keyed> keyed(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The change column sorts new, changed, as before, not compared: in the order of Mark.
            const auto key =
                column == ChangeColumn
                    ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(m_rows[i].mark))
                    : ui::sortedByIP({cell(m_rows[i].device, column), m_rows[i].id});
            if (!key) return false;
            keyed[i] = {*key, static_cast<std::uint32_t>(i)};
        }
        // Stable both ways: rows with equal keys keep their present relative order.
        if (descending)
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
        else
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
        for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].row;
    } else {
        // (text, identifier) pairs: a total order, so descending is its exact reverse and equal
        // texts fall back on insertion order, not on the present order. The texts are compared
        // byte by byte in place; bench/ui showed no need for cached prefixes.
        struct Keyed {
            // Views into the rows' own texts; valid because m_rows is untouched until the order is
            // complete.
            std::string_view text;
            std::uint64_t id;
            std::uint32_t row;
        };
        std::vector<Keyed> keyed(n);
        for (std::size_t i = 0; i < n; ++i)
            keyed[i] = {cell(m_rows[i].device, column), m_rows[i].id,
                        static_cast<std::uint32_t>(i)};
        auto less = [](const Keyed& a, const Keyed& b) {
            // std::string_view::compare works byte by byte; identifiers break ties, so no two keys
            // are equal.
            if (const int c = a.text.compare(b.text)) return c < 0;
            return a.id < b.id;
        };
        if (descending)
            std::sort(keyed.begin(), keyed.end(),
                      [&less](const Keyed& a, const Keyed& b) { return less(b, a); });
        else
            std::sort(keyed.begin(), keyed.end(), less);
        for (std::size_t i = 0; i < n; ++i) order[i] = keyed[i].row;
    }

    // Sent before the rows move, so the views can save their persistent indexes.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newPlace(n);
    std::deque<Row> sorted;
    for (std::size_t i = 0; i < n; ++i) {
        // newPlace maps old place to new: order {2, 0, 1} gives newPlace {1, 2, 0}.
        newPlace[order[i]] = static_cast<int>(i);
        sorted.push_back(std::move(m_rows[order[i]]));
    }
    m_rows = std::move(sorted);
    // The persistent indexes still carry old row numbers; each is moved to its row's new place, in
    // the same column.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& index : before)
        after.push_back(
            this->index(newPlace[static_cast<std::size_t>(index.row())], index.column()));
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    return true;
}
