#pragma once

#include "ble/bytes.h"
#include "emulator/ble/sim_device.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QThread>
#include <QVariantList>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QTimer;

namespace ble::test {

/// The fake BlueZ's connection interval, which paces the devices' answers: BlueZ's default
/// longest interval (0x0028 x 1.25 ms).
constexpr int LINK_INTERVAL_MS = 50;

/**
 * Plays the OTA devices behind the fake BlueZ. The mock hands it every write of a command
 * characteristic (Write on org.fakeble.Ota /ota); it feeds the write to that device's
 * SimDevice and answers at once. The device's answers come due a connection interval or more
 * later, on the bridge's clock, and are pushed to the mock then, so the mock has answered the
 * write long before the notification goes out. Lives on its own thread, so the mock is answered
 * whatever the test thread is doing; it never waits for the mock itself.
 */
class OtaBridge : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.fakeble.Ota")
public:
    OtaBridge();
    ~OtaBridge() override;

    /// Registers on the bus and starts the device clocks. @return false when the name is taken.
    bool start(QDBusConnection bus);
    void stop();

    /// The device model for @p address, made on first use. Thread-safe.
    emu::SimDevice &device(const QString &address);
    /// The write with this 0-based number makes the device vanish (the link drops).
    void vanishAtWrite(const QString &address, int index);
    /// Forgets every device.
    void reset();

public Q_SLOTS:
    /// Called by the mock for every write: @return the action, '' | 'reject' | 'vanish'.
    QString Write(const QString &address, const QString &type, const QByteArray &value);

private:
    struct Model {
        std::unique_ptr<emu::SimDevice> device;
        int writes = 0;
        int vanishAt = -1;
    };
    Model &model(const QString &address);
    void tick();
    void notified(const QString &address, const Bytes &value);

    QThread m_thread;
    QDBusConnection m_bus { QString() };
    QTimer *m_ticker = nullptr;
    QElapsedTimer m_clock;
    std::mutex m_mutex;
    std::map<QString, Model> m_models;
};

/**
 * A fake BlueZ for this test process: a supervisor script runs a private dbus-daemon and
 * dbusmock with the OTA template; this process then uses that bus as its system bus.
 * The supervisor cleans up when our end of its standard input closes, however we end.
 */
class FakeBluez {
public:
    static constexpr const char *ADAPTER = "hci0";

    /**
     * Starts the fake and points this process at it (DBUS_SYSTEM_BUS_ADDRESS and the Qt
     * switch that makes Qt Bluetooth use BlueZ's D-Bus API). Call before any D-Bus use.
     * @return false with @p error set when it cannot start.
     */
    bool start(QString *error);
    void stop();

    /// Back to a fresh mock with one powered adapter (or none).
    void reset(bool withAdapter = true);
    /// @return the device's object path.
    QString addOtaDevice(const QString &address, const QString &alias, int rssi = -60,
        const QString &behaviour = QStringLiteral("ota"));
    /// The link drops from the device's side.
    void dropDevice(const QString &address);
    /// Number of calls of @p method on the mock object at @p path since the last reset.
    int methodCalls(const QString &path, const QString &method);

    static QString devicePath(const QString &address);
    static QString responsePath(const QString &address);

    OtaBridge &bridge() { return m_bridge; }

private:
    QProcess m_supervisor;
    OtaBridge m_bridge;
    bool m_started = false;
};

/// The process-wide fake, started by the test main.
FakeBluez &fakeBluez();
void setFakeBluez(FakeBluez *fake);

} // namespace ble::test
