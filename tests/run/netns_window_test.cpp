// This computer's networks, end to end: the real interface query (getifaddrs) inside a network
// namespace of the test's own, holding only loopback and a veth pair with made-up addresses, and
// the window offering what it finds. Nothing is sent to those addresses, and the machine's own
// interfaces are never seen: the namespace is made before anything else runs.

#ifndef _WIN32
#include <sched.h>
#endif

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QLineEdit>
#include <QTest>
#include <cstdio>
#include <cstdlib>

#include "netif/netif.h"
#include "scan/scan.h"
#include "ui/main_window.h"
#include "ui/mform.h"

class NetnsWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void theQueryFindsTheNamespacesNetworks() {
        // In the kernel's order of the interfaces, which is not their order of making.
        QStringList found;
        for (const auto& network : netif::local_networks())
            found << QString::fromStdString(network.name + " " + network.expression);
        found.sort();
        QCOMPARE(found, QStringList({"veth0 192.168.77.1-254", "veth1 10.77.4-7.0-255"}));
    }

    void theWindowOffersThem() {
        scan::RunState state;
        ui::MainWindow program(state);  // this computer's interfaces, as the program offers them
        MForm* form = &program.form();
        form->setScanToggle([] {});
        QWidget* window = &program.window();
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window));
        auto* edit = form->findChild<QLineEdit*>("ip_edit");
        QTest::mouseClick(edit, Qt::LeftButton);
        QAbstractItemView* popup = edit->completer()->popup();
        QTRY_VERIFY(popup->isVisible());
        QStringList offered;
        for (int row = 0; row < popup->model()->rowCount(); ++row)
            offered << popup->model()->index(row, 0).data().toString();
        offered.sort();
        QCOMPARE(offered, QStringList({"10.77.4-7.0-255   (veth1)", "192.168.77.1-254   (veth0)"}));
    }
};

int main(int argc, char* argv[]) {
#ifdef _WIN32
    // The Windows adapters have tests of their own (netif's, on GetAdaptersAddresses' records).
    std::puts("SKIP: network namespaces are Linux's; Windows has no way to make one for a test");
    (void)argc;
    (void)argv;
    return 77;
#else
    if (::unshare(CLONE_NEWNET) != 0) {
        std::puts("SKIP: needs a network namespace of its own (root)");
        return 77;
    }
    const char* setup =
        "ip link add veth0 type veth peer name veth1 && "
        "ip addr add 192.168.77.5/24 dev veth0 && ip addr add 10.77.5.9/22 dev veth1 && "
        "ip link set veth0 up && ip link set veth1 up && ip link set lo up";
    if (std::system(setup) != 0) {
        std::puts("SKIP: no veth pair in the namespace");
        return 77;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    NetnsWindowTest test;
    return QTest::qExec(&test, argc, argv);
#endif
}

#include "netns_window_test.moc"
