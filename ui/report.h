#pragma once

// The handover report: what a scan found, as a PDF a technician leaves with the customer. A
// plain snapshot of the window's results (Report), and a writer that lays it out on pages and
// paints them one at a time (ReportWriter), so that the window stays responsive while a large
// report is written. Qt Gui only (QPdfWriter, QPainter). GUI thread only.

#include <QDateTime>
#include <QString>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device.h"

class QIODevice;

namespace ui {

// One device of the report: the table's row with its mark and whether it runs older firmware.
struct ReportRow {
    probe::DeviceRow device;  // as received; escaped where drawn
    std::string mark;         // as the change column shows it ("+ new"), empty without marks
    bool older = false;       // another device of its product runs a newer version
};

// The devices of one product per version, newest first.
struct VersionCount {
    std::string version;  // as received
    std::size_t devices = 0;
    bool older = false;  // not the product's newest
};
struct ProductFirmware {
    std::string product;  // as received
    std::vector<VersionCount> versions;
};

// What the scan was compared with, and how its rows came out.
struct ReportComparison {
    QString against;  // "the previous scan (2026-12-18 10:02)", a file's name
    std::size_t added = 0, changed = 0, same = 0, gone = 0, notCompared = 0;
};

struct Report {
    QString title;
    QDateTime started;      // when the scan started (local time)
    qint64 durationMs = 0;  // how long it ran
    QString computer;       // this computer's name
    std::string targets;    // the entry's text, as typed; escaped where drawn
    bool finished = false;  // every address was asked to its end
    std::size_t addressesDone = 0, addresses = 0;  // probes ended, of the scan's addresses
    std::optional<ReportComparison> comparison;
    std::vector<ReportRow> rows;            // in any order: the report sorts them by address
    std::vector<probe::DeviceRow> gone;     // of the earlier scan, did not answer this time
    std::vector<ProductFirmware> firmware;  // by product name; see fillFirmware
};

// Firmware per product from rows (versions newest first, with their counts) and each row's
// older flag: a row is older when another row of the same product runs a newer version
// (text::older_firmware, the command line's rule).
void fillFirmware(Report& report);

// The report's page: the common part of A4 and Letter (210 x 279.4 mm) with 15 mm margins is all
// that is drawn on, so a report made on either paper prints on the other unscaled; the paper is
// Letter where the locale measures in US units, A4 elsewhere.
struct ReportPage {
    static constexpr double kWidthMm = 210.0;
    static constexpr double kHeightMm = 279.4;
    static constexpr double kMarginMm = 15.0;
};

// The family the report is drawn in: DejaVu Sans, the system's on Linux (the package depends on
// fonts-dejavu-core), on Windows the copy built into the program, registered on first use.
QString reportFontFamily();

// Writes a report to device, a page at a time. The device must stay open until the writer is
// done or gone; a writer destroyed early leaves a PDF without its end.
class ReportWriter {
  public:
    ReportWriter(Report report, QIODevice* device, bool letter);
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // The pages the report takes: 0 until its rows are measured (by the first calls of
    // writePage).
    int pageCount() const;
    int pagesWritten() const;
    // Measures rows for a slice of time or, once they are, paints the next page; false once
    // every page is painted and the PDF is complete.
    bool writePage();

  private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The whole report at once (tests, benchmarks): the number of pages written.
int writeReport(const Report& report, QIODevice* device, bool letter);
// Whether this computer's locale measures paper in US units (Letter).
bool reportPaperIsLetter();

}  // namespace ui
