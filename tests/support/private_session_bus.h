#pragma once
// A private D-Bus session for one test, with two connections: `service` for the peer the test
// stands in for, `client` for the code under test.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QProcess>
#include <QtTest>

struct PrivateBus {
  QProcess daemon;
  QDBusConnection client{QString()};
  QDBusConnection service{QString()};
  bool start() {
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon.waitForStarted(5000) || !daemon.waitForReadyRead(5000)) return false;
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    client = QDBusConnection::connectToBus(address, "client");
    service = QDBusConnection::connectToBus(address, "service");
    return client.isConnected() && service.isConnected();
  }
  // A call from the client, answered on this thread's event loop.
  QDBusMessage call(const QDBusMessage& message) {
    QDBusPendingCall pending = client.asyncCall(message);
    if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 10000)) return {};
    return pending.reply();
  }
  ~PrivateBus() {
    QDBusConnection::disconnectFromBus("client");
    QDBusConnection::disconnectFromBus("service");
    daemon.kill();
    daemon.waitForFinished();
  }
};
