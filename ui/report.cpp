/*
 * Turns a Report into a PDF. fillFirmware derives the per-product version counts and the
 * older-firmware flags that the chart and the Firmware column show. ReportWriter::Impl copies the
 * report, builds the fonts and the column widths, and lays the content out as a flat list of
 * blocks: paragraphs, chart lines, table headings and rows. It then measures the rows' heights in
 * time-limited slices, cuts the pages once, and draws one page per writePage call. writeReport
 * runs those calls back to back; the window can instead spread them over turns of its event loop.
 */
#include "ui/report.h"

#include <QElapsedTimer>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QIODevice>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextLayout>
#include <QTimeZone>
#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>

#include "text/text.h"
#include "text/version.h"
#include "ui/sortkey.h"

namespace ui {

// --- firmware ----------------------------------------------------------------------------

void fillFirmware(Report& report) {
    // The rule of the command line's --summary and older_firmware, by the same code.
    std::vector<probe::DeviceRow> devices;
    // Copies each row's device in row order, so that index i of the answer of older_firmware is
    // read back as row i's flag.
    devices.reserve(report.rows.size());
    for (const ReportRow& row : report.rows) devices.push_back(row.device);
    const std::vector<bool> older = text::older_firmware(devices);
    for (std::size_t i = 0; i < report.rows.size(); ++i) report.rows[i].older = older[i];

    // Product name -> version -> devices, as received.
    std::map<std::string, std::map<std::string, std::size_t>> counts;
    // Every product/version pair of these rows, so has_newer judges only against versions present
    // in this report.
    text::VersionIndex index;
    for (const ReportRow& row : report.rows) {
        ++counts[row.device.product][row.device.version];
        index.add(row.device.product, row.device.version);
    }
    // Cleared so that a second call rebuilds the list rather than appending to it.
    report.firmware.clear();
    for (auto& [product, versions] : counts) {
        ProductFirmware firmware{product, {}};
        for (const auto& [version, count] : versions)
            firmware.versions.push_back({version, count, index.has_newer(product, version)});
        // Newest first; versions that cannot be ordered after the others.
        std::stable_sort(firmware.versions.begin(), firmware.versions.end(),
                         [](const VersionCount& a, const VersionCount& b) {
                             // Readable versions come before unreadable ones. Among readable ones,
                             // a goes first when listed_before puts b before a, which reverses
                             // that order. Unreadable ones stay in text order, and the stable sort
                             // keeps the map's order for ties.
                             const bool ra = text::readable_version(a.version);
                             if (ra != text::readable_version(b.version)) return ra;
                             return ra ? text::listed_before(b.version, a.version)
                                       : a.version < b.version;
                         });
        report.firmware.push_back(std::move(firmware));
    }
}

// Letter only when the system locale measures in US imperial units; A4 for every other locale.
bool reportPaperIsLetter() {
    return QLocale::system().measurementSystem() == QLocale::ImperialUSSystem;
}

// The family name is the same on every platform. On Windows the two bundled faces are added from
// the resources once per process, by the function-local static, before the name is returned.
QString reportFontFamily() {
#ifdef _WIN32
    // Windows has no DejaVu Sans: the build carries the two faces the report uses (their
    // licence goes with the program, licences/dejavu-fonts-copyright.txt).
    static const bool registered = [] {
        // The call comes before && ok, so the second face is still tried when the first fails.
        bool ok = true;
        for (const char* face : {":/fonts/DejaVuSans.ttf", ":/fonts/DejaVuSans-Bold.ttf"})
            ok = QFontDatabase::addApplicationFont(QString::fromLatin1(face)) >= 0 && ok;
        return ok;
    }();
    // The result only forces the one-time registration; a failure is not reported to the caller.
    static_cast<void>(registered);
#endif
    return QStringLiteral("DejaVu Sans");
}

// --- the writer ------------------------------------------------------------------------------

namespace {

// Everything is drawn in device pixels at 600 dpi; px turns millimetres into them: 25.4 mm gives
// 600 px, and px(3) is about 70.9.
constexpr int kDpi = 600;
// How long one call of writePage measures rows before the pages are cut.
constexpr qint64 kMeasureMs = 6;
constexpr double px(double mm) { return mm * kDpi / 25.4; }

QString qs(const std::string& text) { return QString::fromStdString(text); }

// A device text as the table shows it: escaped, at most the table's cell's length.
QString shown(const std::string& text) { return qs(text::escape_elided(text, 128)); }

// A fixed English (United States) locale, so thousands are grouped with commas whatever the system
// locale: 65536 gives "65,536".
QString number(std::size_t n) {
    return QLocale(QLocale::English, QLocale::UnitedStates).toString(static_cast<qulonglong>(n));
}

// plural(1, "address", "addresses") gives "1 address"; 0 and 2 take the plural form.
QString plural(std::size_t n, const char* one, const char* many) {
    return number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

// Under a minute, tenths of a second: 4250 ms gives "4.3 s", and 59999 ms already reads "60.0 s".
// Then whole minutes and seconds, truncated: 61000 gives "1 min 1 s". From an hour on, the seconds
// are dropped: 3723000 gives "1 h 02 min".
QString durationText(qint64 ms) {
    if (ms < 60000) return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1) + " s";
    const qint64 s = ms / 1000;
    if (s < 3600) return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    return QStringLiteral("%1 h %2 min")
        .arg(s / 3600)
        .arg((s % 3600) / 60, 2, 10, QLatin1Char('0'));
}

// Local time with its UTC offset spelt out: an offset of -19800 s is 330 minutes, giving "
// (UTC-05:30)". An invalid time reads "unknown".
QString dateText(const QDateTime& when) {
    if (!when.isValid()) return QStringLiteral("unknown");
    const int offset = when.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
           QStringLiteral(" (UTC%1%2:%3)")
               .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// The ids index fonts, lineHeight and the sizes table in makeFonts, so their order must match that
// table; FontCount is the count.
enum FontId { Title, Heading, Body, BodyBold, Cell, CellBold, Footer, FontCount };

// One column of a table: its heading, its width and what a row puts in it.
struct Column {
    // width is in device pixels; maxLines limits how many wrapped lines a cell of this column
    // shows.
    QString heading;
    double width = 0;
    int maxLines = 1;
};

// The kinds of layout block that paginate places and drawBlock draws.
enum class Kind : std::uint8_t { Paragraph, ChartProduct, ChartBar, TableHead, Row, Gone };
// The values index tables, sortedRows and headBlock.
enum Table { DeviceTable = 0, GoneTable = 1 };

// One unit of vertical layout. Rows start with height 0 until measure fills it in, and paginate
// reads only heights.
struct Block {
    Kind kind;
    int a = 0;  // paragraph, product, table or row
    int b = 0;  // version of a ChartBar
    double height = 0;
    // paginate asks room for this block and the next one together, so a heading does not end a
    // page alone.
    bool keepWithNext = false;
    bool breakBefore = false;  // starts a page
};

// A paragraph's text and how it is set. Its block's a is its index in paragraphs.
struct Paragraph {
    QString text;
    FontId font = Body;
    int maxLines = 1;
    bool framed = false;  // a box around it: the scan was not finished
    double spaceBefore = 0;
};

// A block index and its top y on a page, as paginate decided.
struct Placed {
    int block;
    double y;
};

}  // namespace

// Holds its own copy of the report, and all layout state derived from it. The constructor does all
// the layout except the rows' heights, which writePage measures before the first page.
struct ReportWriter::Impl {
    Report report;
    QPdfWriter writer;
    QPainter painter;
    std::array<QFont, FontCount> fonts;
    std::array<double, FontCount> lineHeight{};
    QRectF box;  // what is drawn on: the content box
    double footerHeight = 0;

    std::vector<Paragraph> paragraphs;
    std::vector<Block> blocks;
    // Empty until every row is measured; paginate fills it once.
    std::vector<std::vector<Placed>> pages;
    std::array<std::vector<Column>, 2> tables;
    std::array<std::vector<const probe::DeviceRow*>, 2> sortedRows;
    // deviceRows[i] and sortedRows[0][i] are the same row, so cellText reads the mark and older
    // flag from one and the device fields from the other.
    std::vector<const ReportRow*> deviceRows;  // sorted by address, beside sortedRows[0]
    bool marks = false;
    // Starts at 1, so the bar length never divides by zero, even with no versions.
    std::size_t maxDevices = 1;  // of one version: the chart's scale
    double chartLabel = 0, chartNumbers = 0;
    // Pages drawn so far, which is also the index of the next page to draw.
    int written = 0;
    std::size_t measured = 0;                // blocks whose height is known
    std::array<std::size_t, 2> headBlock{};  // each table's heading's block
    bool begun = false, ended = false;

    // The page margins are zero because the content box is placed by hand: the page size from
    // ReportPage less kMarginMm on each side. Fonts come before layOut, which measures text with
    // them.
    Impl(Report r, QIODevice* device, bool letter) : report(std::move(r)), writer(device) {
        writer.setResolution(kDpi);
        writer.setPageSize(QPageSize(letter ? QPageSize::Letter : QPageSize::A4));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter);
        writer.setTitle(report.title);
        writer.setCreator(QStringLiteral("Orvenna Discovery Tool"));
        box = QRectF(px(ReportPage::kMarginMm), px(ReportPage::kMarginMm),
                     px(ReportPage::kWidthMm - 2 * ReportPage::kMarginMm),
                     px(ReportPage::kHeightMm - 2 * ReportPage::kMarginMm));
        makeFonts();
        layOut();
    }

    void makeFonts() {
        const QString family = reportFontFamily();
        // In FontId order: Title 18 pt bold, Heading 12 bold, Body 10, BodyBold 10 bold, Cell 8.5,
        // CellBold 8.5 bold, Footer 8.
        const std::array<std::pair<double, bool>, FontCount> sizes{{{18, true},
                                                                    {12, true},
                                                                    {10, false},
                                                                    {10, true},
                                                                    {8.5, false},
                                                                    {8.5, true},
                                                                    {8, false}}};
        for (int id = 0; id < FontCount; ++id) {
            QFont font(family);
            font.setPointSizeF(sizes[static_cast<std::size_t>(id)].first);
            font.setBold(sizes[static_cast<std::size_t>(id)].second);
            // No ligatures: the report's text is read and copied as it is written ("fi", not "ﬁ").
            font.setStyleStrategy(
                QFont::StyleStrategy(QFont::PreferOutline | QFont::PreferNoShaping));
            fonts[static_cast<std::size_t>(id)] = font;
            // Measured against the writer, so the line heights are in its 600 dpi pixels like
            // every other size here.
            lineHeight[static_cast<std::size_t>(id)] = QFontMetricsF(font, &writer).lineSpacing();
        }
        // The footer reserves its own line plus 3 mm for the rule drawn above it.
        footerHeight = lineHeight[Footer] + px(3);
    }

    const QFont& font(FontId id) const { return fonts[static_cast<std::size_t>(id)]; }
    double line(FontId id) const { return lineHeight[static_cast<std::size_t>(id)]; }

    // text in lines of at most width, at most maxLines of them, the last cut with "…".
    QStringList wrap(const QString& text, FontId id, double width, int maxLines) const {
        const QFontMetricsF metrics(font(id), &writer);
        // Text that fits is returned whole, as one line, whatever maxLines is.
        if (metrics.horizontalAdvance(text) <= width) return {text};
        QStringList lines;
        // Wraps at word boundaries, or anywhere inside a word too long for the width, up to
        // maxLines - 1 trimmed lines. The rest of the text becomes one last line elided with "…".
        // For example, maxLines 3 on a text needing five lines gives two wrapped lines and a third
        // that is cut.
        if (maxLines > 1) {
            QTextLayout layout(text, font(id), &writer);
            QTextOption option;
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            while (lines.size() < maxLines - 1) {
                QTextLine next = layout.createLine();
                if (!next.isValid()) break;
                next.setLineWidth(width);
                lines << text.mid(next.textStart(), next.textLength()).trimmed();
                const int end = next.textStart() + next.textLength();
                // The text ended within the limit, so no elided line is added.
                if (end >= text.size()) break;
                if (lines.size() == maxLines - 1) {
                    lines << metrics.elidedText(text.mid(end).trimmed(), Qt::ElideRight, width);
                    break;
                }
            }
            layout.endLayout();
        }
        // With maxLines 1, or when the layout gave no line, the whole text is elided into a single
        // line.
        if (lines.isEmpty()) lines << metrics.elidedText(text, Qt::ElideRight, width);
        return lines;
    }

    // Heights come from the same wrap call drawBlock uses, so the lines counted here are the lines
    // drawn. The height is spaceBefore, plus the lines, plus the frame's insets, plus 1 mm. Title
    // and Heading paragraphs keep with the next block. Returns the new block's index.
    int addParagraph(Paragraph paragraph) {
        paragraphs.push_back(std::move(paragraph));
        const Paragraph& p = paragraphs.back();
        const double inset = p.framed ? px(3) : 0;
        const int lines =
            static_cast<int>(wrap(p.text, p.font, box.width() - 2 * inset, p.maxLines).size());
        const double height = p.spaceBefore + lines * line(p.font) + 2 * inset + px(1);
        blocks.push_back({Kind::Paragraph, static_cast<int>(paragraphs.size() - 1), 0, height,
                          p.font == Heading || p.font == Title});
        return static_cast<int>(blocks.size() - 1);
    }

    // With marks, column 0 is the mark and every other column shifts by one. In the device table,
    // cell 3 is the older sign and cell 4 (MAC) maps to 3 to reach the switch's default. The gone
    // table's columns 0 to 3 map straight to IP, product, version and MAC.
    QString cellText(Table table, std::size_t row, std::size_t column) const {
        const probe::DeviceRow& device = *sortedRows[table][row];
        std::size_t cell = column;
        if (table == DeviceTable) {
            if (marks) {
                if (column == 0) return qs(deviceRows[row]->mark);
                --cell;
            }
            // IP, Product Name, Version, Firmware (the older sign), MAC.
            if (cell == 3) return deviceRows[row]->older ? QStringLiteral("older") : QString();
            if (cell == 4) cell = 3;
        }
        switch (cell) {
            case 0:
                return shown(device.ip);
            case 1:
                return shown(device.product);
            case 2:
                return shown(device.version);
            default:
                return shown(device.mac);
        }
    }

    // The tallest cell decides, wrapped with the same width (less 2 mm) and line limit as
    // drawBlock uses, plus 1.2 mm.
    double rowHeight(Table table, std::size_t row) const {
        int lines = 1;
        const auto& columns = tables[table];
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const int n = static_cast<int>(
                wrap(cellText(table, row, c), Cell, columns[c].width - px(2), columns[c].maxLines)
                    .size());
            lines = std::max(lines, n);
        }
        return lines * line(Cell) + px(1.2);
    }

    // fit takes the wider of the regular and bold advance, plus 3 mm, so a text fits both in the
    // cells and in the headings. The IP column is sized for the widest dotted address. The width
    // left after the fixed columns goes 36% to the product, 26% to the version and 38% to the MAC.
    // The gone table has no Firmware column, so older is 0 there.
    void makeTables() {
        const QFontMetricsF cell(font(Cell), &writer);
        const QFontMetricsF bold(font(CellBold), &writer);
        const auto fit = [&](const QString& widest) {
            return std::max(cell.horizontalAdvance(widest), bold.horizontalAdvance(widest)) + px(3);
        };
        for (int t = 0; t < 2; ++t) {
            auto& columns = tables[static_cast<std::size_t>(t)];
            if (t == DeviceTable && marks)
                columns.push_back(
                    {QStringLiteral("Change"), fit(QStringLiteral("~ not compared")), 2});
            const double ip = fit(QStringLiteral("255.255.255.255"));
            columns.push_back({QStringLiteral("IP"), ip, 1});
            const double older = t == DeviceTable ? fit(QStringLiteral("Firmware")) : 0;
            double rest = box.width() - ip - older;
            if (t == DeviceTable && marks) rest -= columns.front().width;
            columns.push_back({QStringLiteral("Product Name"), rest * 0.36, 3});
            columns.push_back({QStringLiteral("Version"), rest * 0.26, 2});
            if (t == DeviceTable) columns.push_back({QStringLiteral("Firmware"), older, 1});
            columns.push_back({QStringLiteral("MAC"), rest * 0.38, 2});
        }
        // By address value, each converted once; a text that is no address after the others.
        const auto byAddress = [](auto& rows, const auto& deviceOf) {
            using Item = std::remove_reference_t<decltype(rows.front())>;
            std::vector<std::pair<std::uint64_t, Item>> keyed;
            keyed.reserve(rows.size());
            for (const auto& row : rows) {
                const auto value = inet_aton_value(deviceOf(row).ip);
                keyed.emplace_back(value ? *value : std::uint64_t{1} << 32, row);
            }
            std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
                if (a.first != b.first) return a.first < b.first;
                return a.first == std::uint64_t{1} << 32 &&
                       deviceOf(a.second).ip < deviceOf(b.second).ip;
            });
            // Writes the sorted items back over rows in place.
            for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
        };
        // The pointers point into this Impl's own report, which nothing here resizes.
        for (const ReportRow& row : report.rows) deviceRows.push_back(&row);
        byAddress(deviceRows,
                  [](const ReportRow* row) -> const probe::DeviceRow& { return row->device; });
        for (const ReportRow* row : deviceRows) sortedRows[DeviceTable].push_back(&row->device);
        for (const probe::DeviceRow& row : report.gone) sortedRows[GoneTable].push_back(&row);
        byAddress(sortedRows[GoneTable],
                  [](const probe::DeviceRow* row) -> const probe::DeviceRow& { return *row; });
    }

    // The tables come first because tableHeadHeight needs their columns. Blocks are appended in
    // reading order, and the rows get heights only later, in measure.
    void layOut() {
        marks = report.comparison.has_value();
        makeTables();

        // The first page: what was scanned, when, from where, and what came of it.
        addParagraph({report.title, Title, 2});
        addParagraph({QStringLiteral("Scan started: ") + dateText(report.started) +
                          QStringLiteral(", took ") + durationText(report.durationMs),
                      Body, 1, false, px(3)});
        addParagraph({QStringLiteral("Computer: ") + report.computer, Body, 2});
        addParagraph(
            {QStringLiteral("Targets: ") + qs(text::escape_elided(report.targets, 2048)), Body, 6});
        // For example, "10 of 254 addresses".
        const QString asked = QStringLiteral("%1 of %2")
                                  .arg(number(report.addressesDone),
                                       plural(report.addresses, "address", "addresses"));
        if (report.finished) {
            addParagraph({QStringLiteral("The scan finished: ") + asked + QStringLiteral(" asked."),
                          Body, 2});
        } else {
            addParagraph({QStringLiteral("The scan was not finished: it was stopped after ") +
                              asked +
                              QStringLiteral(". Devices at the addresses not asked are missing "
                                             "from this report."),
                          BodyBold, 3, true, px(2)});
        }
        addParagraph({QStringLiteral("Devices found: ") + number(report.rows.size()), Heading, 1,
                      false, px(4)});
        // This heading-sized count line does not pull the comparison line onto its page.
        blocks.back().keepWithNext = false;
        if (const auto& c = report.comparison) {
            QString counts =
                QStringLiteral("Compared with %1: %2 new, %3 changed, %4 as before, %5 gone")
                    .arg(c->against, number(c->added), number(c->changed), number(c->same),
                         number(c->gone));
            if (c->notCompared)
                counts += QStringLiteral(", %1 not compared").arg(number(c->notCompared));
            addParagraph({counts + QLatin1Char('.'), Body, 3});
        } else {
            addParagraph({QStringLiteral("Not compared with an earlier scan."), Body, 1});
        }

        // The chart: per product, devices per version, newest first.
        addParagraph({QStringLiteral("Firmware per product"), Heading, 1, false, px(5)});
        // With no firmware entries, this line stands in place of the chart.
        if (report.firmware.empty()) addParagraph({QStringLiteral("No device answered."), Body, 1});
        const QFontMetricsF body(font(Body), &writer);
        chartLabel = px(40);
        // Sized for "65,536 older"; a longer count text is clipped to this width when drawn.
        chartNumbers = body.horizontalAdvance(QStringLiteral("65,536 older")) + px(3);
        // maxDevices ends as the largest count of any single version, and that version's bar spans
        // the whole bar width.
        for (std::size_t p = 0; p < report.firmware.size(); ++p) {
            const auto& product = report.firmware[p];
            for (const auto& version : product.versions)
                maxDevices = std::max(maxDevices, version.devices);
            blocks.push_back(
                {Kind::ChartProduct, static_cast<int>(p), 0, line(BodyBold) + px(2), true});
            for (std::size_t v = 0; v < product.versions.size(); ++v)
                blocks.push_back({Kind::ChartBar, static_cast<int>(p), static_cast<int>(v),
                                  std::max(line(Body), px(4.5)) + px(0.8), false});
        }

        // The devices, on pages of their own, then the gone ones.
        const int devicesHeading = addParagraph(
            {QStringLiteral("Devices (%1), by address").arg(number(report.rows.size())), Heading});
        // The device table starts a page of its own.
        blocks[static_cast<std::size_t>(devicesHeading)].breakBefore = true;
        // The heading's block index, so that paginate can repeat it on each page the table runs
        // onto.
        headBlock[DeviceTable] = blocks.size();
        blocks.push_back({Kind::TableHead, DeviceTable, 0, tableHeadHeight(DeviceTable), true});
        for (std::size_t r = 0; r < deviceRows.size(); ++r)
            blocks.push_back(
                {Kind::Row, DeviceTable, static_cast<int>(r), 0, false});  // measured later
        // An empty device table still gets its heading, followed by this line.
        if (deviceRows.empty()) addParagraph({QStringLiteral("No device answered."), Body});
        // Without gone rows, headBlock[GoneTable] stays 0 and is never read, since no GoneTable
        // heading block is ever placed.
        if (!report.gone.empty()) {
            addParagraph({QStringLiteral("Not found this time (%1): devices known from before that "
                                         "did not answer")
                              .arg(number(report.gone.size())),
                          Heading, 2, false, px(6)});
            headBlock[GoneTable] = blocks.size();
            blocks.push_back({Kind::TableHead, GoneTable, 0, tableHeadHeight(GoneTable), true});
            for (std::size_t r = 0; r < report.gone.size(); ++r)
                blocks.push_back({Kind::Gone, GoneTable, static_cast<int>(r), 0, false});
        }
        // The rows' heights are measured in slices (measure), then the pages are cut.
    }

    // Measures the rows' heights for about budgetMs; true once every row is measured and the
    // pages are cut.
    bool measure(qint64 budgetMs) {
        QElapsedTimer spent;
        spent.start();
        // measured persists across calls, so each call resumes where the last one stopped. Non-row
        // blocks already have heights and only advance the count.
        while (measured < blocks.size()) {
            Block& block = blocks[measured++];
            if (block.kind == Kind::Row || block.kind == Kind::Gone)
                block.height =
                    rowHeight(static_cast<Table>(block.a), static_cast<std::size_t>(block.b));
            // The clock is read only every 256 blocks, so a call can overrun its budget by up to
            // 255 rows' measuring.
            if (measured % 256 == 0 && spent.elapsed() >= budgetMs) return false;
        }
        // The pages are cut only on the first call that finds every block measured.
        if (pages.empty()) paginate();
        return true;
    }

    // The headings may take two bold lines, wrapped like the cells.
    double tableHeadHeight(Table table) const {
        int lines = 1;
        for (const Column& column : tables[table])
            lines = std::max(
                lines,
                static_cast<int>(wrap(column.heading, CellBold, column.width - px(2), 2).size()));
        return lines * line(CellBold) + px(2);
    }

    // Fills pages greedily from the top of the box down to above the footer. A block starts a new
    // page when it asks to, or when it (with its kept-with block) does not fit. Such a block never
    // leaves a page empty, so a block taller than a page still sits on one page of its own.
    void paginate() {
        const double bottom = box.bottom() - footerHeight;
        pages.emplace_back();
        double y = box.top();
        int table = -1;  // the table whose rows are being placed: its heading repeats
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block& block = blocks[i];
            const bool newPage = block.breakBefore;
            double need = block.height;
            if (block.keepWithNext && i + 1 < blocks.size()) need += blocks[i + 1].height;
            // A product's bars stay together on a page when they fit on one.
            if (block.kind == Kind::ChartProduct) {
                double group = block.height;
                for (std::size_t j = i + 1; j < blocks.size() && blocks[j].kind == Kind::ChartBar;
                     ++j)
                    group += blocks[j].height;
                // The whole product group is used only when it fits on one page; otherwise just
                // the product line and its first bar are kept together.
                if (group <= bottom - box.top()) need = group;
            }
            // A paragraph or chart line ends the table being placed, so no heading is repeated
            // after it.
            if (block.kind == Kind::Paragraph || block.kind == Kind::ChartProduct) table = -1;
            if (block.kind == Kind::TableHead) table = block.a;
            if ((newPage || y + need > bottom) && !pages.back().empty()) {
                pages.emplace_back();
                y = box.top();
                // A page that breaks in the middle of a table starts with a copy of that table's
                // heading, unless the block itself is that heading.
                if (table >= 0 && block.kind != Kind::TableHead) {
                    pages.back().push_back({static_cast<int>(blockOfHead(table)), y});
                    y += blocks[blockOfHead(table)].height;
                }
            }
            pages.back().push_back({static_cast<int>(i), y});
            y += block.height;
        }
    }

    std::size_t blockOfHead(int table) const { return headBlock[static_cast<std::size_t>(table)]; }

    void drawLines(const QStringList& lines, FontId id, double x, double y, double width,
                   int flags = Qt::AlignLeft) {
        // Each line gets its own rectangle one line tall, single-line and top-aligned, so the
        // drawn lines match the heights counted in layout.
        painter.setFont(font(id));
        for (const QString& text : lines) {
            painter.drawText(QRectF(x, y, width, line(id)),
                             flags | Qt::AlignTop | Qt::TextSingleLine, text);
            y += line(id);
        }
    }

    void drawBlock(const Block& block, double y) {
        const QColor ink(0x20, 0x20, 0x20);
        painter.setPen(ink);
        switch (block.kind) {
            case Kind::Paragraph: {
                const Paragraph& p = paragraphs[static_cast<std::size_t>(block.a)];
                const double inset = p.framed ? px(3) : 0;
                const QStringList lines = wrap(p.text, p.font, box.width() - 2 * inset, p.maxLines);
                y += p.spaceBefore;
                // The framed paragraph is the warning of an unfinished scan: a red outline on a
                // pale fill, sized to its wrapped lines.
                if (p.framed) {
                    painter.setPen(QPen(QColor(0xb0, 0x30, 0x20), px(0.5)));
                    painter.setBrush(QColor(0xfd, 0xf0, 0xe8));
                    painter.drawRect(QRectF(box.left() + px(0.3), y, box.width() - px(0.6),
                                            lines.size() * line(p.font) + 2 * inset));
                    painter.setPen(ink);
                }
                drawLines(lines, p.font, box.left() + inset, y + inset, box.width() - 2 * inset);
                break;
            }
            case Kind::ChartProduct: {
                const ProductFirmware& product = report.firmware[static_cast<std::size_t>(block.a)];
                std::size_t devices = 0;
                for (const auto& version : product.versions) devices += version.devices;
                const QString text = shown(product.product) + QStringLiteral(": ") +
                                     plural(devices, "device", "devices") + QStringLiteral(", ") +
                                     plural(product.versions.size(), "version", "versions");
                // The product line sits 2 mm below the block's top, the extra 2 mm its height
                // includes.
                drawLines(wrap(text, BodyBold, box.width(), 1), BodyBold, box.left(), y + px(2),
                          box.width());
                break;
            }
            case Kind::ChartBar: {
                const VersionCount& version = report.firmware[static_cast<std::size_t>(block.a)]
                                                  .versions[static_cast<std::size_t>(block.b)];
                const double labelWidth = chartLabel - px(2);
                drawLines(wrap(shown(version.version), Body, labelWidth, 1), Body,
                          box.left() + px(2), y, labelWidth - px(2));
                // The bar is proportional to the largest count: with maxDevices 10, a version of 3
                // devices gets 30% of barMax. Every bar is at least 0.8 mm long.
                const double barMax = box.width() - chartLabel - chartNumbers;
                const double length =
                    std::max(px(0.8), barMax * static_cast<double>(version.devices) /
                                          static_cast<double>(maxDevices));
                // The bar is 3.6 mm tall and centred on the body line.
                const QRectF bar(box.left() + chartLabel, y + (line(Body) - px(3.6)) / 2, length,
                                 px(3.6));
                if (version.older) {
                    // Older: hatched and light, so it reads apart without colour too.
                    painter.setPen(QPen(QColor(0x70, 0x70, 0x70), px(0.3)));
                    painter.setBrush(QColor(0xe4, 0xe4, 0xe4));
                    painter.drawRect(bar);
                    painter.setBrush(QBrush(QColor(0x70, 0x70, 0x70), Qt::BDiagPattern));
                    painter.drawRect(bar);
                } else {
                    painter.setPen(Qt::NoPen);
                    painter.setBrush(QColor(0x1f, 0x5f, 0x8b));
                    painter.drawRect(bar);
                }
                painter.setPen(ink);
                const QString count = number(version.devices) +
                                      (version.older ? QStringLiteral(" older") : QString());
                drawLines({count}, Body, bar.right() + px(2), y, chartNumbers - px(2));
                break;
            }
            case Kind::TableHead: {
                const auto& columns = tables[static_cast<std::size_t>(block.a)];
                painter.setPen(Qt::NoPen);
                painter.setBrush(QColor(0xe8, 0xee, 0xf3));
                painter.drawRect(QRectF(box.left(), y, box.width(), block.height - px(0.5)));
                painter.setPen(ink);
                double x = box.left();
                for (const Column& column : columns) {
                    drawLines(wrap(column.heading, CellBold, column.width - px(2), 2), CellBold,
                              x + px(1), y + px(0.8), column.width - px(2));
                    x += column.width;
                }
                break;
            }
            case Kind::Row:
            case Kind::Gone: {
                const auto table = static_cast<Table>(block.a);
                const auto row = static_cast<std::size_t>(block.b);
                // Odd rows of the sorted table are shaded, so the stripes follow the row index
                // across pages.
                if (row % 2 == 1) {
                    painter.setPen(Qt::NoPen);
                    painter.setBrush(QColor(0xf5, 0xf5, 0xf5));
                    painter.drawRect(QRectF(box.left(), y, box.width(), block.height));
                }
                // Gone rows are drawn in a lighter grey than the device rows.
                painter.setPen(table == GoneTable ? QColor(0x44, 0x44, 0x44) : ink);
                const auto& columns = tables[table];
                double x = box.left();
                for (std::size_t c = 0; c < columns.size(); ++c) {
                    drawLines(wrap(cellText(table, row, c), Cell, columns[c].width - px(2),
                                   columns[c].maxLines),
                              Cell, x + px(1), y + px(0.6), columns[c].width - px(2));
                    x += columns[c].width;
                }
                break;
            }
        }
    }

    void drawFooter(int page) {
        painter.setPen(QColor(0x60, 0x60, 0x60));
        // The footer's line sits at the bottom of the box, inside the height footerHeight
        // reserved, with a rule 1 mm above it.
        const double y = box.bottom() - line(Footer);
        painter.setPen(QPen(QColor(0xc0, 0xc0, 0xc0), px(0.3)));
        painter.drawLine(QPointF(box.left(), y - px(1)), QPointF(box.right(), y - px(1)));
        painter.setPen(QColor(0x60, 0x60, 0x60));
        // pages.size() is final here, since pages are drawn only after paginate has run.
        const QString pageText = QStringLiteral("Page %1 of %2").arg(page + 1).arg(pages.size());
        const QFontMetricsF metrics(font(Footer), &writer);
        // The page number is right-aligned in its own measured width; the title and date get the
        // rest, cut to one line.
        const double pageWidth = metrics.horizontalAdvance(pageText) + px(2);
        QString left = report.title + QStringLiteral(", ") + dateText(report.started);
        if (!report.finished) left += QStringLiteral(" (scan not finished)");
        drawLines(wrap(left, Footer, box.width() - pageWidth, 1), Footer, box.left(), y,
                  box.width() - pageWidth);
        drawLines({pageText}, Footer, box.right() - pageWidth, y, pageWidth, Qt::AlignRight);
    }

    // Returns true while there is more to do; calls that are still measuring draw nothing. The
    // painter's begin opens the first page, and newPage opens each later one. When begin fails,
    // writing ends with no page drawn, and the return is false.
    bool writePage() {
        if (ended) return false;
        if (!measure(kMeasureMs)) return true;  // no page yet: the rows are being measured
        if (!begun) {
            begun = true;
            if (!painter.begin(&writer)) {
                ended = true;
                return false;
            }
        } else {
            writer.newPage();
        }
        // Nothing is ever drawn outside the box, whatever a text's length.
        painter.setClipRect(box);
        const auto& page = pages[static_cast<std::size_t>(written)];
        for (const Placed& placed : page)
            drawBlock(blocks[static_cast<std::size_t>(placed.block)], placed.y);
        drawFooter(written);
        ++written;
        // After the last page the painter is ended, and later calls return false at once.
        if (written == static_cast<int>(pages.size())) {
            painter.end();
            ended = true;
            return false;
        }
        return true;
    }
};

ReportWriter::ReportWriter(Report report, QIODevice* device, bool letter)
    : m_impl(std::make_unique<Impl>(std::move(report), device, letter)) {}

// Ends a painter still active because writing stopped before the last page.
ReportWriter::~ReportWriter() {
    if (m_impl->painter.isActive()) m_impl->painter.end();
}

// 0 until every row is measured and the pages are cut.
int ReportWriter::pageCount() const { return static_cast<int>(m_impl->pages.size()); }

int ReportWriter::pagesWritten() const { return m_impl->written; }

bool ReportWriter::writePage() { return m_impl->writePage(); }

// Writes the whole report in one go. The return equals pageCount when it completed, and is 0 when
// the painter could not begin.
int writeReport(const Report& report, QIODevice* device, bool letter) {
    ReportWriter writer(report, device, letter);
    while (writer.writePage()) {
    }
    return writer.pagesWritten();
}

}  // namespace ui
