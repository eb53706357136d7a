// Closing the window mid-run ends the program at once and cleanly.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

namespace {

// A device that completes the TCP handshake and then never says a word, on port 443 as the
// window always uses. Only root may listen there.
class SilentDevice {
public:
    explicit SilentDevice(const char* ip) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(443);
        ::inet_pton(AF_INET, ip, &addr.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 64) == 0;
    }
    ~SilentDevice() { ::close(fd_); }
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace

class CloseTest : public QObject {
    Q_OBJECT
private slots:
    void closingMidRunExitsAtOnce() {
        SilentDevice device("127.0.7.1");
        if (!device.ok()) QSKIP("needs to listen on port 443 (root)");

        QProcess program;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("LD_PRELOAD", CLOSE_HOOK);
        env.insert("ODT_TEST_EXPRESSION", "127.0.7.1-40");
        // The hook comes before the sanitizer runtime in the load order; that is fine here.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        program.setProcessEnvironment(env);
        program.start(DISCOVERY_TOOL, {});
        QVERIFY(program.waitForStarted());

        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT(
            (err += program.readAllStandardError()).contains("close-hook: closing"), 15000);
        QElapsedTimer sinceClose;
        sinceClose.start();
        QVERIFY2(err.contains("caption Stop"), err.constData());  // the run was under way
        // (waitForFinished is false for a process that has already ended.)
        QVERIFY2(program.state() == QProcess::NotRunning || program.waitForFinished(1000),
                 "still running a second after the close");
        QVERIFY(sinceClose.elapsed() < 1000);
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        err += program.readAllStandardError();
        QVERIFY2(!err.contains("Sanitizer"), err.constData());
        // The run was under way: its summary line is not written.
        QVERIFY(!program.readAllStandardOutput().contains("task complete"));
    }
};

QTEST_GUILESS_MAIN(CloseTest)
#include "close_test.moc"
