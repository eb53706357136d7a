// The device table model under Qt's model checker, and a run-sized table in the real window.

#include <QAbstractItemModelTester>
#include <QTreeView>
#include <QtTest>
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
};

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
    QWidget window;
    ui::prepareMainWindow(window);
    MForm form(state, &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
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
