// The device table model under Qt's model checker, and a run-sized table in the real window.

#include <QAbstractItemModelTester>
#include <QTreeView>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "ui/device_model.h"
#include "ui/main_window.h"
#include "ui/mform.h"

class ModelTest : public QObject {
    Q_OBJECT

  private slots:
    void passesTheModelTester();
    void holdsAFullRunInBatches();
    void textSortComparesPastSixteenBytes_data();
    void textSortComparesPastSixteenBytes();
    void descendingVersionSortIsStable();
};

namespace {

// The MAC column top to bottom.
QStringList macs(const DeviceTableModel& model) {
    QStringList out;
    for (const auto& row : model.rows()) out << QString::fromStdString(row.device.mac);
    return out;
}

}  // namespace

void ModelTest::textSortComparesPastSixteenBytes_data() {
    QTest::addColumn<int>("column");
    QTest::newRow("MAC") << int(DeviceTableModel::MacColumn);
    QTest::newRow("Product Name") << int(DeviceTableModel::ProductColumn);
}

void ModelTest::textSortComparesPastSixteenBytes() {
    QFETCH(int, column);
    // Texts equal in their first 16 bytes, inserted against their order; MACs have 17.
    const std::vector<std::string> texts{"3C:5A:37:10:2F:0b", "3C:5A:37:10:2F:0a",
                                         "3C:5A:37:10:2F:0a-and-more", "3C:5A:37:10:2F:0"};
    DeviceTableModel model;
    std::vector<probe::DeviceRow> rows;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        probe::DeviceRow row{"10.0.0." + std::to_string(i), "p", "1.0", "m"};
        (column == DeviceTableModel::MacColumn ? row.mac : row.product) = texts[i];
        if (column != DeviceTableModel::MacColumn) row.mac = "m" + std::to_string(i);
        rows.push_back(row);
    }
    model.appendRows(rows);
    auto order = [&] {
        QStringList out;
        for (const auto& row : model.rows()) out << QString::fromStdString(row.device.ip);
        return out;
    };
    QVERIFY(model.sortByColumn(column, false));
    QCOMPARE(order(), QStringList({"10.0.0.3", "10.0.0.1", "10.0.0.2", "10.0.0.0"}));
    QVERIFY(model.sortByColumn(column, true));
    QCOMPARE(order(), QStringList({"10.0.0.0", "10.0.0.2", "10.0.0.1", "10.0.0.3"}));
}

void ModelTest::descendingVersionSortIsStable() {
    // 48 rows, three versions (two spelt differently but equal in value), in an order that no
    // sort keeps by chance; each MAC names its row's place before the sort.
    const char* const versions[] = {"1.0.0.2", "1.0.0.1", "1.0.0.3", "1.0.0.02"};
    DeviceTableModel model;
    std::vector<probe::DeviceRow> rows;
    for (int i = 0; i < 48; ++i) {
        const int pick = (i * 7 + i / 5) % 4;
        rows.push_back({"10.0.0." + std::to_string(i), "p", versions[pick],
                        QStringLiteral("%1").arg(i, 2, 10, QChar('0')).toStdString()});
    }
    model.appendRows(rows);
    // Shuffle the present order first (by IP value, descending), so that stability is judged
    // against the present order, not the insertion order.
    QVERIFY(model.sortByColumn(DeviceTableModel::IpColumn, true));
    const QStringList present = macs(model);
    auto value = [&](const QString& mac) {
        const int pick = (mac.toInt() * 7 + mac.toInt() / 5) % 4;
        return pick == 3 ? 2 : (pick == 0 ? 2 : pick == 1 ? 1 : 3);
    };
    for (const bool descending : {true, false}) {
        QStringList expected = present;
        std::stable_sort(expected.begin(), expected.end(), [&](const QString& a, const QString& b) {
            return descending ? value(a) > value(b) : value(a) < value(b);
        });
        QVERIFY(model.sortByColumn(DeviceTableModel::IpColumn, true));
        QCOMPARE(macs(model), present);
        QVERIFY(model.sortByColumn(DeviceTableModel::VersionColumn, descending));
        QCOMPARE(macs(model), expected);
    }
}

void ModelTest::passesTheModelTester() {
    DeviceTableModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.appendRows({{"10.0.0.3", "B", "1.0.0.2", "c"}, {"10.0.0.1", "A", "1.0.0.1", "a"}});
    model.appendRows({});
    model.appendRows({{"10.0.0.2", "C", "1.0.0.3", "b"}});
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.index(0, DeviceTableModel::ProductColumn).data().toString(),
             QStringLiteral("B"));
    QCOMPARE(model.index(0, 0).data(Qt::TextAlignmentRole).value<Qt::Alignment>(),
             Qt::Alignment(Qt::AlignCenter));
    // A selection, held as a persistent index, follows its row through a sort.
    const QPersistentModelIndex selected = model.index(1, 0);
    for (int column = 0; column < DeviceTableModel::ColumnCount; ++column) {
        QVERIFY(model.sortByColumn(column, false));
        QVERIFY(model.sortByColumn(column, true));
    }
    QCOMPARE(selected.data().toString(), QStringLiteral("10.0.0.1"));
    QVERIFY(model.sortByColumn(DeviceTableModel::IpColumn, false));
    QCOMPARE(selected.row(), 0);
    model.clear();
    QCOMPARE(model.rowCount(), 0);
    model.clear();
    // Identifiers keep growing across a clear.
    model.appendRows({{"10.0.0.9", "", "1.0", ""}});
    QCOMPARE(model.rows().front().id, 3u);
}

// As many rows as a run over 10.0.0-255.0-255 can find, in batches as the drain hands them over.
// The time it takes is measured by bench/ui, not here.
void ModelTest::holdsAFullRunInBatches() {
    scan::RunState state;
    ui::MainWindow program(state, [] { return std::vector<netif::Interface>{}; });
    MForm& form = program.form();
    program.window().show();
    QVERIFY(QTest::qWaitForWindowExposed(&program.window()));
    // (No model tester here: it walks every row on every change.)

    const std::size_t total = 65536;
    std::size_t sent = 0;
    while (sent < total) {
        std::vector<probe::DeviceRow> batch;
        for (std::size_t i = 0; i < 4096 && sent < total; ++i, ++sent) {
            // Arrival order is not address order: walk the addresses backwards.
            const std::size_t host = total - 1 - sent;
            batch.push_back(
                {"10.0." + std::to_string(host / 256) + "." + std::to_string(host % 256),
                 "Model " + std::to_string(sent % 7), "2.0.0." + std::to_string(sent % 200),
                 "mac" + std::to_string(sent)});
        }
        form.append_rows(std::move(batch));
        form.change_schedule(sent, total);
        QCoreApplication::processEvents();
    }
    QCOMPARE(form.row_count(), total);
    QCOMPARE(form.process_status(), "Finished. Scanned 65536 devices.");

    auto* view = form.findChild<QTreeView*>("tree");
    QCOMPARE(view->model()->rowCount(), static_cast<int>(total));
    QVERIFY(form.IPlistSortColumn(DeviceTableModel::IpColumn, false));
    QCOMPARE(view->model()->index(0, 0).data().toString(), QStringLiteral("10.0.0.0"));
    QCOMPARE(view->model()->index(65535, 0).data().toString(), QStringLiteral("10.0.255.255"));
    QVERIFY(form.IPlistSortColumn(DeviceTableModel::ProductColumn, true));
    QCOMPARE(view->model()->index(0, 1).data().toString(), QStringLiteral("Model 6"));
    form.IPlistClear();
    QCOMPARE(form.row_count(), 0u);
    scan::shutdown(state);
}

QTEST_MAIN(ModelTest)
#include "model_test.moc"
