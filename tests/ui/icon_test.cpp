// The window icon, carried in the program and read from memory.

#include <QDir>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include "ui/main_window.h"

class IconTest : public QObject {
    Q_OBJECT

  private slots:
    void isTheFourSizeIco();
    void writesNoFile();
};

void IconTest::isTheFourSizeIco() {
    const QByteArray ico = ui::iconFile();
    QCOMPARE(ico.size(), 17542);
    QCOMPARE(ico.left(6), QByteArray("\0\0\1\0\4\0", 6));  // an icon directory of four images

    const QList<QImage> images = ui::iconImages();
    QList<int> sizes;
    for (const QImage& image : images) {
        QCOMPARE(image.width(), image.height());
        QVERIFY(image.hasAlphaChannel());
        // Transparent corner (the tile is rounded), opaque centre.
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(image.pixelColor(image.width() / 2, image.height() / 2).alpha(), 255);
        sizes << image.width();
    }
    QCOMPARE(sizes, QList<int>({48, 32, 24, 16}));
    QCOMPARE(ui::appIcon().availableSizes().size(), 4);
}

void IconTest::writesNoFile() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    {
        QWidget window;
        ui::prepareMainWindow(window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!window.windowIcon().isNull());
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    QDir::setCurrent(before);
}

QTEST_MAIN(IconTest)
#include "icon_test.moc"
