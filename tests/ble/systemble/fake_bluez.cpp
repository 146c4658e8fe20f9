/*
 * Runs a fake BlueZ for the tests and plays the devices behind it. FakeBluez starts a supervisor
 * process, reads the bus address it prints, makes that bus this process's system bus and then
 * registers OtaBridge on it. The mock calls OtaBridge::Write for incoming writes, which go to the
 * SimDevice of that address; a timer on the bridge's thread advances the devices, and their
 * notifications are sent back to the mock. Tests steer the mock through blocking D-Bus calls and
 * the bridge through direct ones, so a mutex guards the map of device models.
 */
#include "fake_bluez.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QTimer>

namespace ble::test {

namespace {

constexpr const char *BRIDGE_NAME = "org.fakeble.Ota";
constexpr const char *BRIDGE_PATH = "/ota";
// A tenth of LINK_INTERVAL_MS, so an answer that falls due is noticed within a small part of a
// connection interval.
constexpr int TICK_MS = 5;
constexpr int STARTUP_LIMIT_MS = 30000;

// Blocks the calling thread for up to 10 seconds. The mock can still reach the bridge meanwhile,
// because that lives on its own thread. The system bus is the private one once FakeBluez::start()
// has set the environment.
QDBusMessage mockCall(
    const QString &path, const QString &interface, const QString &method, const QVariantList &args)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), path, interface, method);
    call.setArguments(args);
    return QDBusConnection::systemBus().call(call, QDBus::Block, 10000);
}

void requireReply(const QDBusMessage &reply, const char *what)
{
    if (reply.type() == QDBusMessage::ErrorMessage)
        qFatal("fake BlueZ: %s failed: %s", what, qPrintable(reply.errorMessage()));
}

} // namespace

// ---------------------------------------------------------------------------------------------

OtaBridge::OtaBridge()
{
    m_clock.start();
}

OtaBridge::~OtaBridge()
{
    stop();
}

// The object is registered before the service name, so whoever sees the name also finds the
// object. The timer is made inside the queued call because a QTimer must be started on the thread
// it belongs to, and the blocking call means it is ticking when start() returns.
bool OtaBridge::start(QDBusConnection bus)
{
    m_bus = bus;
    if (!m_bus.registerObject(QLatin1String(BRIDGE_PATH), this, QDBusConnection::ExportAllSlots))
        return false;
    if (!m_bus.registerService(QLatin1String(BRIDGE_NAME)))
        return false;
    moveToThread(&m_thread);
    m_thread.start();
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_ticker = new QTimer(this);
            m_ticker->setTimerType(Qt::PreciseTimer);
            QObject::connect(m_ticker, &QTimer::timeout, this, &OtaBridge::tick);
            m_ticker->start(TICK_MS);
        },
        Qt::BlockingQueuedConnection);
    return true;
}

// Does nothing when the thread is not running, so the destructor may follow an explicit stop().
// Must be called from another thread, since a blocking queued call to one's own thread deadlocks.
// The timer is deleted and the object moved home from inside the bridge's thread, as Qt lets an
// object be moved away only by the thread it lives on; this has to happen before quit() ends the
// event loop.
void OtaBridge::stop()
{
    if (!m_thread.isRunning())
        return;
    m_bus.unregisterObject(QLatin1String(BRIDGE_PATH));
    m_bus.unregisterService(QLatin1String(BRIDGE_NAME));
    QThread *home = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : nullptr;
    QMetaObject::invokeMethod(
        this,
        [this, home] {
            delete m_ticker;
            m_ticker = nullptr;
            if (home)
                moveToThread(home);
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

// The caller must hold m_mutex. The key is upper case, so "aa:bb" and "AA:BB" share one device.
// The notifier keeps its own copy of the key, as it runs long after this call.
OtaBridge::Model &OtaBridge::model(const QString &address)
{
    const QString key = address.toUpper();
    auto it = m_models.find(key);
    if (it == m_models.end()) {
        Model model;
        model.device = std::make_unique<emu::SimDevice>();
        model.device->setLinkIntervalMs(LINK_INTERVAL_MS);
        model.device->setNotifier([this, key](const Bytes &value) { notified(key, value); });
        it = m_models.emplace(key, std::move(model)).first;
    }
    return it->second;
}

emu::SimDevice &OtaBridge::device(const QString &address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return *model(address).device;
}

void OtaBridge::vanishAtWrite(const QString &address, int index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    model(address).vanishAt = index;
}

void OtaBridge::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_models.clear();
}

QString OtaBridge::Write(const QString &address, const QString &type, const QByteArray &value)
{
    emu::SimDevice *device = nullptr;
    bool vanish = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Model &m = model(address);
        // Compared before the increment, so the first write is number 0 and vanishAt = 2 hits the
        // third. The initial -1 matches no write. A vanishing write is counted but never reaches
        // the device.
        vanish = m.writes == m.vanishAt;
        ++m.writes;
        device = m.device.get();
    }
    if (vanish)
        return QStringLiteral("vanish");
    const bool accepted = device->write(Bytes(value.begin(), value.end()), type == QLatin1String("request"));
    // An empty string tells the mock that the write was accepted.
    return accepted ? QString() : QStringLiteral("reject");
}

void OtaBridge::notified(const QString &address, const Bytes &value)
{
    // Pushed to the mock without waiting, since the mock may itself be waiting for us inside a
    // write; it handles the push after it has answered that write.
    QDBusMessage push = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), QStringLiteral("/"),
        QStringLiteral("org.bluez.Mock"), QStringLiteral("NotifyDevice"));
    push << address << QByteArray(reinterpret_cast<const char *>(value.data()), int(value.size()));
    m_bus.send(push);
}

void OtaBridge::tick()
{
    std::vector<emu::SimDevice *> devices;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto &entry : m_models)
            devices.push_back(entry.second.device.get());
    }
    // One absolute time, in milliseconds since the bridge was constructed, serves all devices in
    // this tick; it is not the step since the last one.
    const qint64 now = m_clock.elapsed();
    for (emu::SimDevice *device : devices)
        device->advanceTo(now);
}

// ---------------------------------------------------------------------------------------------

bool FakeBluez::start(QString *error)
{
    const QString dir = QStringLiteral(FAKE_BLUEZ_DIR);
    m_supervisor.setProgram(QStringLiteral(FAKE_BLUEZ_PYTHON));
    m_supervisor.setArguments({ dir + QStringLiteral("/fake_bluez.py"), QStringLiteral("--config"),
        dir + QStringLiteral("/private_bus.conf"), QStringLiteral("--template"),
        dir + QStringLiteral("/bluez_ota_template.py"), QStringLiteral("--log"),
        qEnvironmentVariable("FAKE_BLUEZ_LOG", QStringLiteral("/dev/null")) });
    m_supervisor.setReadChannel(QProcess::StandardOutput);
    // Its complaints go straight to our standard error, where the test log keeps them.
    m_supervisor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_supervisor.start();
    if (!m_supervisor.waitForStarted(STARTUP_LIMIT_MS)) {
        *error = QStringLiteral("cannot run %1: %2").arg(m_supervisor.program(), m_supervisor.errorString());
        return false;
    }
    QByteArray line;
    while (!line.contains('\n')) {
        // Output may arrive in parts, so it is collected until a full line is there. The limit
        // applies to each wait; a supervisor that exits early also ends up here.
        if (!m_supervisor.waitForReadyRead(STARTUP_LIMIT_MS)) {
            *error = QStringLiteral("the fake BlueZ did not start (%1)").arg(m_supervisor.errorString());
            m_supervisor.kill();
            m_supervisor.waitForFinished();
            return false;
        }
        line += m_supervisor.readAllStandardOutput();
    }
    // For a line "ADDRESS unix:path=/x" the eight characters of the prefix are cut off below and
    // "unix:path=/x" becomes the bus address.
    const QByteArray first = line.left(line.indexOf('\n')).trimmed();
    if (!first.startsWith("ADDRESS ")) {
        *error = QStringLiteral("unexpected line from the fake BlueZ: %1").arg(QString::fromUtf8(first));
        return false;
    }
    // Only this test process uses the private bus as its system bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", first.mid(8));
    qputenv("BLUETOOTH_FORCE_DBUS_LE_VERSION", "5.66");
    m_started = true;
    // systemBus() must come after the environment is set, because Qt connects on first use and
    // keeps that connection.
    if (!m_bridge.start(QDBusConnection::systemBus())) {
        *error = QStringLiteral("cannot register the device model on the private bus");
        return false;
    }
    return true;
}

// The bridge goes first, while the bus it unregisters from still runs. Closing the supervisor's
// input asks it to clean up and exit; it gets 15 seconds, then a terminate and 5 more, and is
// killed only after that.
void FakeBluez::stop()
{
    m_bridge.stop();
    if (m_supervisor.state() == QProcess::NotRunning)
        return;
    m_supervisor.closeWriteChannel();
    if (!m_supervisor.waitForFinished(15000)) {
        m_supervisor.terminate();
        if (!m_supervisor.waitForFinished(5000))
            m_supervisor.kill();
        m_supervisor.waitForFinished();
    }
}

void FakeBluez::reset(bool withAdapter)
{
    // Dropping the models restarts the write counts at 0 and clears any planned vanishing for
    // addresses used again.
    m_bridge.reset();
    requireReply(mockCall(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Mock"),
                     QStringLiteral("Reset"), {}),
        "Reset");
    if (withAdapter) {
        requireReply(mockCall(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"),
                         QStringLiteral("AddAdapter"), { QLatin1String(ADAPTER), QStringLiteral("host") }),
            "AddAdapter");
    }
}

QString FakeBluez::addOtaDevice(
    const QString &address, const QString &alias, int rssi, const QString &behaviour)
{
    // The cast to qint16 sets the D-Bus type: a plain int would be sent as a 32-bit value, while
    // BlueZ defines RSSI as a 16-bit one.
    const QDBusMessage reply
        = mockCall(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("AddOtaDevice"),
            { QLatin1String(ADAPTER), address, alias, QVariant::fromValue(qint16(rssi)), behaviour });
    requireReply(reply, "AddOtaDevice");
    return reply.arguments().value(0).toString();
}

void FakeBluez::dropDevice(const QString &address)
{
    requireReply(mockCall(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("DropDevice"),
                     { address }),
        "DropDevice");
}

int FakeBluez::methodCalls(const QString &path, const QString &method)
{
    const QDBusMessage reply = mockCall(
        path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetMethodCalls"), { method });
    requireReply(reply, "GetMethodCalls");
    // The array arrives still packed in a QDBusArgument. asVariant() is called just to step over
    // one element; without it atEnd() would not become true and the loop would not end.
    const QDBusArgument calls = reply.arguments().value(0).value<QDBusArgument>();
    int count = 0;
    calls.beginArray();
    while (!calls.atEnd()) {
        calls.asVariant();
        ++count;
    }
    calls.endArray();
    return count;
}

// For aa:bb:cc:dd:ee:ff this gives /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF. The address is copied
// first because replace() edits in place.
QString FakeBluez::devicePath(const QString &address)
{
    return QStringLiteral("/org/bluez/%1/dev_%2")
        .arg(QLatin1String(ADAPTER), QString(address).replace(QLatin1Char(':'), QLatin1Char('_')).toUpper());
}

QString FakeBluez::responsePath(const QString &address)
{
    return devicePath(address) + QStringLiteral("/service0010/char0013");
}

namespace {
// Not owned here: whoever sets it must keep the object alive while tests call fakeBluez().
FakeBluez *g_fake = nullptr;
}

void setFakeBluez(FakeBluez *fake)
{
    g_fake = fake;
}

FakeBluez &fakeBluez()
{
    if (!g_fake)
        qFatal("the fake BlueZ was not started");
    return *g_fake;
}

} // namespace ble::test
