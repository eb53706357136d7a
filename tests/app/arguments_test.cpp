// DiscoveryTool's command line: --help and --version print and exit, with or without a display;
// anything else is refused before a window opens.

#include <QProcess>
#include <QTest>

class ArgumentsTest : public QObject {
    Q_OBJECT
  private slots:
    void printsAndExits_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("display");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        for (const bool display : {false, true}) {
            const char* where = display ? " (display)" : " (no display)";
            QTest::addRow("--help%s", where)
                << QStringList{"--help"} << display << 0 << "Usage: DiscoveryTool"
                << "";
            QTest::addRow("-h%s", where) << QStringList{"-h"} << display << 0 << "--version"
                                         << "";
            QTest::addRow("--version%s", where)
                << QStringList{"--version"} << display << 0 << "DiscoveryTool 1.0.0.0\n"
                << "";
            QTest::addRow("unknown option%s", where)
                << QStringList{"--frobnicate"} << display << 2 << ""
                << "Unknown option 'frobnicate'";
            QTest::addRow("an argument%s", where) << QStringList{"10.0.0.1"} << display << 2 << ""
                                                  << "takes no arguments";
        }
    }

    void printsAndExits() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, display);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcess program;
        auto env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
        if (display) env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(DISCOVERY_TOOL, arguments);
        QVERIFY(program.waitForFinished(30000));
        const QString stdOut = QString::fromLocal8Bit(program.readAllStandardOutput());
        const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), status);
        if (out.isEmpty())
            QCOMPARE(stdOut, QString());
        else
            QVERIFY2(stdOut.contains(out), qPrintable(stdOut));
        if (status == 0)
            QVERIFY2(!stdErr.contains("DiscoveryTool"), qPrintable(stdErr));
        else
            QVERIFY2(stdErr.contains(err), qPrintable(stdErr));
    }
};

QTEST_GUILESS_MAIN(ArgumentsTest)
#include "arguments_test.moc"
