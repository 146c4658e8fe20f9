#include "ble/systemble/system_ble_transport.h"

#include "ble/errors.h"

#include <QBluetoothAddress>
#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothUuid>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLowEnergyDescriptor>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <exception>

namespace ble::systemble {

namespace {

const QBluetoothUuid &commandUuid()
{
    // The constant is put in braces, the usual text form of a UUID, and parsed once, on the first
    // call; later calls return the same object.
    static const QBluetoothUuid uuid(QStringLiteral("{%1}").arg(QLatin1String(COMMAND_CHARACTERISTIC)));
    return uuid;
}

const QBluetoothUuid &responseUuid()
{
    static const QBluetoothUuid uuid(QStringLiteral("{%1}").arg(QLatin1String(RESPONSE_CHARACTERISTIC)));
    return uuid;
}

TransportError failure(const QString &text)
{
    // Returns the exception rather than throwing it, so each caller keeps a visible throw that
    // ends its path.
    return TransportError(text.toStdString());
}

// The result is never empty, because callers use an empty m_pendingError to mean that nothing went
// wrong. When Qt has no text, the numeric code stands in, as in "controller error 5".
QString controllerErrorText(QLowEnergyController::Error error, const QString &qtText)
{
    const QString code = QString::number(int(error));
    return qtText.isEmpty() ? QStringLiteral("controller error %1").arg(code) : qtText;
}

QString serviceErrorText(QLowEnergyService::ServiceError error)
{
    switch (error) {
    case QLowEnergyService::NoError:
        return QStringLiteral("no error");
    case QLowEnergyService::OperationError:
        return QStringLiteral("operation not possible in the service's state");
    case QLowEnergyService::CharacteristicWriteError:
        return QStringLiteral("the device refused the write");
    case QLowEnergyService::DescriptorWriteError:
        return QStringLiteral("the device refused to switch notifications");
    case QLowEnergyService::CharacteristicReadError:
    case QLowEnergyService::DescriptorReadError:
        return QStringLiteral("a read failed");
    case QLowEnergyService::UnknownError:
        // There is no default label, so a compiler can warn about an enumerator without a case.
        // This value and unlisted ones share the text below.
        break;
    }
    return QStringLiteral("unknown service error");
}

bool linkUp(QLowEnergyController::ControllerState state)
{
    // Service discovery runs over an open link, so its two states count as up. Connecting and
    // closing do not.
    return state == QLowEnergyController::ConnectedState || state == QLowEnergyController::DiscoveringState
        || state == QLowEnergyController::DiscoveredState;
}

/// Time left of a budget that started with @p elapsed.
int remaining(const QElapsedTimer &elapsed, int budgetMs)
{
    // Clamped at zero so that a spent budget gives no negative timer interval: with 10000 ms
    // allowed, 4000 used leaves 6000, and 12000 used leaves 0.
    const qint64 left = budgetMs - elapsed.elapsed();
    return left > 0 ? int(left) : 0;
}

} // namespace

SystemBleTransport::SystemBleTransport(SystemBleTimeouts timeouts)
    : m_timeouts(timeouts)
    , m_thread(QThread::currentThread())
    , m_context(std::make_unique<QObject>())
{
}

SystemBleTransport::~SystemBleTransport()
{
    // disconnect() throws when called from another thread, and an exception that left a destructor
    // would end the program. It is logged instead, and teardown() still runs; after a successful
    // disconnect() it finds nothing left to release.
    try {
        disconnect();
    } catch (const std::exception &e) {
        qWarning("SystemBleTransport: closing the link failed: %s", e.what());
    }
    teardown();
}

void SystemBleTransport::requireThread() const
{
    // waitUntil() runs the event loop of the calling thread. On any other thread that loop would
    // not deliver the events of the Qt objects made here.
    if (QThread::currentThread() != m_thread)
        throw TransportError("the system-stack transport was called from a thread that does not own it");
}

// The condition decides, not the reason the loop ended. Every wake-up leads to another check of
// done(), so a wake() for an unrelated signal merely starts another round with the time that is
// left: woken after 300 ms of 10000, it waits up to 9700 more.
SystemBleTransport::Wake SystemBleTransport::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Checked before the first wait as well, since a signal can fire synchronously inside the
    // request, when there is no loop to quit yet. It also comes before the time check, so an
    // answer that arrives together with the time-out still counts as Done.
    while (!done()) {
        const int left = remaining(elapsed, timeoutMs);
        if (left <= 0)
            return Wake::TimedOut;
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(left);
        // Waits can nest, because a handler run by this loop may start one of its own. The outer
        // loop's pointer is put back afterwards, so m_waitLoop refers to the innermost running
        // wait and never to a loop that is gone.
        QEventLoop *outer = m_waitLoop;
        m_waitLoop = &loop;
        loop.exec();
        m_waitLoop = outer;
    }
    return Wake::Done;
}

void SystemBleTransport::closeController(QLowEnergyController *controller)
{
    if (!controller || controller->state() == QLowEnergyController::UnconnectedState)
        return;
    // Deleting a controller that is still connected leaves the link to the stack; close it.
    controller->disconnectFromDevice();
    waitUntil([controller] { return controller->state() == QLowEnergyController::UnconnectedState; },
        m_timeouts.disconnectMs);
}

void SystemBleTransport::wake()
{
    // Handlers set their flag before they call this. Without a running wait it does nothing, and
    // the flag is found by the next check of done().
    if (m_waitLoop)
        m_waitLoop->quit();
}

void SystemBleTransport::scan(int durationMs, const ScanCallback &onReport)
{
    requireThread();
    const int duration = durationMs > 0 ? durationMs : m_timeouts.scanMs;

    QBluetoothDeviceDiscoveryAgent agent;
    bool done = false;
    QString error;
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::finished, &agent, [&] {
        done = true;
        wake();
    });
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::canceled, &agent, [&] {
        done = true;
        wake();
    });
    QObject::connect(&agent,
        QOverload<QBluetoothDeviceDiscoveryAgent::Error>::of(&QBluetoothDeviceDiscoveryAgent::error), &agent,
        [&](QBluetoothDeviceDiscoveryAgent::Error code) {
            error = agent.errorString().isEmpty() ? QStringLiteral("discovery error %1").arg(int(code))
                                                  : agent.errorString();
            done = true;
            wake();
        });
    agent.setLowEnergyDiscoveryTimeout(duration);
    // Errors can come synchronously from start(), so everything is connected before it.
    agent.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);

    // Qt ends the discovery itself after its time-out; the margin only guards against a stack
    // that never reports the end.
    if (waitUntil([&] { return done; }, duration + m_timeouts.operationMs) == Wake::TimedOut) {
        agent.stop();
        throw failure(QStringLiteral("The scan did not end"));
    }
    if (!error.isEmpty())
        throw failure(QStringLiteral("Scan failed: %1").arg(error));

    for (const QBluetoothDeviceInfo &info : agent.discoveredDevices()) {
        ScanReport report;
        report.name = info.name().isEmpty() ? QStringLiteral("Unknown") : info.name();
        report.address = info.address().toString();
        report.rssi = info.rssi();
        onReport(report);
    }
}

QBluetoothDeviceInfo SystemBleTransport::findDevice(const QBluetoothAddress &address, int timeoutMs)
{
    QBluetoothDeviceDiscoveryAgent agent;
    bool done = false;
    bool found = false;
    QBluetoothDeviceInfo info;
    QString error;
    const auto match = [&](const QBluetoothDeviceInfo &seen) {
        if (!found && seen.address() == address) {
            info = seen;
            found = true;
            wake();
        }
    };
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, &agent, match);
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, &agent,
        [&](const QBluetoothDeviceInfo &seen, QBluetoothDeviceInfo::Fields) { match(seen); });
    QObject::connect(&agent, &QBluetoothDeviceDiscoveryAgent::finished, &agent, [&] {
        done = true;
        wake();
    });
    QObject::connect(&agent,
        QOverload<QBluetoothDeviceDiscoveryAgent::Error>::of(&QBluetoothDeviceDiscoveryAgent::error), &agent,
        [&](QBluetoothDeviceDiscoveryAgent::Error) {
            error = agent.errorString();
            done = true;
            wake();
        });
    agent.setLowEnergyDiscoveryTimeout(qMax(1, timeoutMs));
    agent.start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    waitUntil([&] { return found || done; }, timeoutMs + m_timeouts.operationMs);
    if (agent.isActive())
        agent.stop();
    if (found)
        return info;
    if (!error.isEmpty())
        throw failure(QStringLiteral("Looking for %1 failed: %2").arg(address.toString(), error));
    throw failure(QStringLiteral("Device %1 was not found").arg(address.toString()));
}

std::unique_ptr<QLowEnergyController> SystemBleTransport::tryConnect(
    const QBluetoothDeviceInfo &info, int timeoutMs, QLowEnergyController::Error &error, QString &errorText)
{
    std::unique_ptr<QLowEnergyController> controller(QLowEnergyController::createCentral(info));
    QLowEnergyController *c = controller.get();
    bool connected = false;
    bool dropped = false;
    error = QLowEnergyController::NoError;

    // These three end with the attempt; the lasting connections follow once it succeeded.
    QMetaObject::Connection onConnected
        = QObject::connect(c, &QLowEnergyController::connected, m_context.get(), [&] {
              connected = true;
              wake();
          });
    QMetaObject::Connection onDropped
        = QObject::connect(c, &QLowEnergyController::disconnected, m_context.get(), [&] {
              dropped = true;
              wake();
          });
    QMetaObject::Connection onError
        = QObject::connect(c, QOverload<QLowEnergyController::Error>::of(&QLowEnergyController::error),
            m_context.get(), [&](QLowEnergyController::Error code) {
                error = code;
                wake();
            });
    c->connectToDevice();
    const Wake woke = waitUntil(
        [&] { return connected || dropped || error != QLowEnergyController::NoError; }, timeoutMs);
    QObject::disconnect(onConnected);
    QObject::disconnect(onDropped);
    QObject::disconnect(onError);

    if (error != QLowEnergyController::NoError) {
        errorText = controllerErrorText(error, c->errorString());
        closeController(c);
        return nullptr;
    }
    if (woke == Wake::TimedOut) {
        // Qt has no time-out of its own: without ServicesResolved it would stay connecting.
        closeController(c);
        throw failure(QStringLiteral("Connecting to %1 timed out after %2 ms")
                          .arg(info.address().toString())
                          .arg(m_timeouts.connectMs));
    }
    if (!connected || dropped) {
        closeController(c);
        throw failure(
            QStringLiteral("The connection to %1 was lost while connecting").arg(info.address().toString()));
    }
    return controller;
}

void SystemBleTransport::connect(const QString &address, const ConnectionParams &)
{
    requireThread();
    if (m_controller)
        throw failure(QStringLiteral("Already connected to %1").arg(m_address));
    const QBluetoothAddress remote(address);
    if (remote.isNull())
        throw failure(QStringLiteral("Invalid device address \"%1\"").arg(address));

    QElapsedTimer elapsed;
    elapsed.start();
    try {
        QBluetoothDeviceInfo info(remote, QString(), 0);
        info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);

        QLowEnergyController::Error error = QLowEnergyController::NoError;
        QString errorText;
        std::unique_ptr<QLowEnergyController> controller
            = tryConnect(info, m_timeouts.connectMs, error, errorText);
        if (!controller && error == QLowEnergyController::UnknownRemoteDeviceError) {
            // The stack only connects to devices it has seen: look for this one, then try again.
            info = findDevice(remote, remaining(elapsed, m_timeouts.connectMs));
            controller = tryConnect(info, remaining(elapsed, m_timeouts.connectMs), error, errorText);
        }
        if (!controller) {
            throw failure(QStringLiteral("Connecting to %1 failed: %2").arg(address, errorText));
        }

        m_controller = std::move(controller);
        m_address = address;
        m_linkLost = false;
        m_notifying = false;
        m_pendingError.clear();
        m_serviceError = QLowEnergyService::NoError;
        QLowEnergyController *c = m_controller.get();
        QObject::connect(c, &QLowEnergyController::disconnected, m_context.get(), [this] {
            m_linkLost = true;
            wake();
        });
        QObject::connect(c, &QLowEnergyController::stateChanged, m_context.get(),
            [this](QLowEnergyController::ControllerState state) {
                if (state == QLowEnergyController::UnconnectedState)
                    m_linkLost = true;
                wake();
            });
        QObject::connect(c, QOverload<QLowEnergyController::Error>::of(&QLowEnergyController::error),
            m_context.get(), [this](QLowEnergyController::Error code) {
                m_pendingError
                    = controllerErrorText(code, m_controller ? m_controller->errorString() : QString());
                wake();
            });
        findOtaService(remaining(elapsed, m_timeouts.connectMs));
    } catch (const Error &) {
        closeController(m_controller.get());
        teardown();
        throw;
    }
}

void SystemBleTransport::findOtaService(int timeoutMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QLowEnergyController *c = m_controller.get();

    bool discovered = false;
    QMetaObject::Connection onFinished
        = QObject::connect(c, &QLowEnergyController::discoveryFinished, m_context.get(), [&] {
              discovered = true;
              wake();
          });
    c->discoverServices();
    const Wake woke
        = waitUntil([&] { return discovered || m_linkLost || !m_pendingError.isEmpty(); }, timeoutMs);
    QObject::disconnect(onFinished);
    requireReady();
    if (woke == Wake::TimedOut)
        throw failure(QStringLiteral("Service discovery on %1 timed out").arg(m_address));

    // The service's own UUID is not fixed, so every service is asked for the two characteristics.
    for (const QBluetoothUuid &uuid : c->services()) {
        std::unique_ptr<QLowEnergyService> service(c->createServiceObject(uuid));
        if (!service)
            continue;
        QLowEnergyService *s = service.get();
        bool failed = false;
        QMetaObject::Connection onState
            = QObject::connect(s, &QLowEnergyService::stateChanged, m_context.get(), [this] { wake(); });
        QMetaObject::Connection onError
            = QObject::connect(s, QOverload<QLowEnergyService::ServiceError>::of(&QLowEnergyService::error),
                m_context.get(), [&](QLowEnergyService::ServiceError) {
                    failed = true;
                    wake();
                });
        s->discoverDetails();
        const Wake detailWoke = waitUntil(
            [&] { return s->state() == QLowEnergyService::ServiceDiscovered || failed || m_linkLost; },
            remaining(elapsed, timeoutMs));
        QObject::disconnect(onState);
        QObject::disconnect(onError);
        requireReady();
        if (detailWoke == Wake::TimedOut)
            throw failure(QStringLiteral("Characteristic discovery on %1 timed out").arg(m_address));
        if (failed)
            continue;
        const QLowEnergyCharacteristic command = s->characteristic(commandUuid());
        const QLowEnergyCharacteristic response = s->characteristic(responseUuid());
        if (!command.isValid() || !response.isValid())
            continue;

        m_service = std::move(service);
        m_command = command;
        m_responseChar = response;
        QObject::connect(s, &QLowEnergyService::stateChanged, m_context.get(), [this] { wake(); });
        QObject::connect(s, QOverload<QLowEnergyService::ServiceError>::of(&QLowEnergyService::error),
            m_context.get(), [this](QLowEnergyService::ServiceError code) {
                m_serviceError = code;
                wake();
            });
        QObject::connect(s, &QLowEnergyService::characteristicWritten, m_context.get(),
            [this](const QLowEnergyCharacteristic &ch, const QByteArray &) {
                if (ch.uuid() == commandUuid()) {
                    m_ackSeen = true;
                    wake();
                }
            });
        QObject::connect(s, &QLowEnergyService::descriptorWritten, m_context.get(),
            [this](const QLowEnergyDescriptor &, const QByteArray &) {
                m_ackSeen = true;
                wake();
            });
        QObject::connect(s, &QLowEnergyService::characteristicChanged, m_context.get(),
            [this](
                const QLowEnergyCharacteristic &ch, const QByteArray &value) { onNotification(ch, value); });
        return;
    }
    throw failure(
        QStringLiteral("Device %1 has no service with the characteristics %2 and %3")
            .arg(m_address, QLatin1String(COMMAND_CHARACTERISTIC), QLatin1String(RESPONSE_CHARACTERISTIC)));
}

void SystemBleTransport::onNotification(
    const QLowEnergyCharacteristic &characteristic, const QByteArray &value)
{
    if (characteristic.uuid() != responseUuid() || !m_callback)
        return;
    // Called from Qt's event delivery: nothing may escape into it.
    try {
        m_callback(Bytes(value.begin(), value.end()));
    } catch (const std::exception &e) {
        qWarning("SystemBleTransport: the notification handler failed: %s", e.what());
    }
}

// Checks from the broadest cause to the narrowest. A lost link keeps failing until the next
// successful connection, whereas the two stored errors are cleared as they are thrown, so each is
// reported once.
void SystemBleTransport::requireReady()
{
    if (!m_controller)
        throw failure(QStringLiteral("Not connected"));
    if (m_linkLost)
        throw failure(QStringLiteral("The connection to %1 was lost").arg(m_address));
    if (!m_pendingError.isEmpty()) {
        const QString text = m_pendingError;
        m_pendingError.clear();
        throw failure(QStringLiteral("The connection to %1 failed: %2").arg(m_address, text));
    }
    if (m_serviceError != QLowEnergyService::NoError) {
        const QLowEnergyService::ServiceError code = m_serviceError;
        m_serviceError = QLowEnergyService::NoError;
        throw failure(QStringLiteral("Device %1: %2").arg(m_address, serviceErrorText(code)));
    }
}

void SystemBleTransport::writeNotificationConfig(const QByteArray &value)
{
    const QLowEnergyDescriptor cccd
        = m_responseChar.descriptor(QBluetoothUuid::ClientCharacteristicConfiguration);
    if (!cccd.isValid())
        throw failure(QStringLiteral("The response characteristic has no notification switch"));
    m_ackSeen = false;
    // On BlueZ this becomes StartNotify / StopNotify rather than a descriptor write.
    m_service->writeDescriptor(cccd, value);
    const Wake woke = waitUntil(
        [this] { return m_ackSeen || m_linkLost || m_serviceError != QLowEnergyService::NoError; },
        m_timeouts.operationMs);
    // A refused switch-on is the device saying no, not a broken link: the job says so.
    const bool turningOn = value != QByteArray(2, '\0');
    if (turningOn && !m_linkLost && m_serviceError == QLowEnergyService::DescriptorWriteError) {
        m_serviceError = QLowEnergyService::NoError;
        throw failure(QStringLiteral("Notifications refused by the device %1").arg(m_address));
    }
    requireReady();
    if (woke == Wake::TimedOut)
        throw failure(QStringLiteral("Device %1 did not answer the notification switch").arg(m_address));
}

void SystemBleTransport::subscribe(const NotificationCallback &onNotification)
{
    requireThread();
    requireReady();
    // Set before notifications are switched on, so that one arriving during the switch already
    // reaches the new handler.
    m_callback = onNotification;
    if (m_notifying) {
        // Goes back to true only after the switch-on has succeeded. If either step throws, the
        // next call sends just the switch-on.
        m_notifying = false;
        writeNotificationConfig(QByteArray::fromHex("0000"));
    }
    // The value is a little-endian 16-bit field: 01 00 is 0x0001, the notification bit, and 00 00
    // turns it off.
    writeNotificationConfig(QByteArray::fromHex("0100"));
    m_notifying = true;
}

void SystemBleTransport::write(const Bytes &data, WriteMode mode)
{
    requireThread();
    requireReady();
    // QByteArray copies the bytes, so the caller's buffer may go away while the write is still
    // queued.
    const QByteArray payload(reinterpret_cast<const char *>(data.data()), int(data.size()));
    // Any other mode takes the acknowledged path below.
    if (mode == WriteMode::WithoutResponse) {
        if (!(m_command.properties() & QLowEnergyCharacteristic::WriteNoResponse))
            throw failure(QStringLiteral("The command characteristic takes no write without response"));
        // Nothing is waited for. A later failure is stored in m_serviceError and surfaces in the
        // next requireReady().
        m_service->writeCharacteristic(m_command, payload, QLowEnergyService::WriteWithoutResponse);
        return;
    }
    // The flag is shared with the notification switch, so the acknowledgement left by subscribe()
    // would otherwise end this wait at once.
    m_ackSeen = false;
    m_service->writeCharacteristic(m_command, payload, QLowEnergyService::WriteWithResponse);
    const Wake woke = waitUntil(
        [this] { return m_ackSeen || m_linkLost || m_serviceError != QLowEnergyService::NoError; },
        m_timeouts.operationMs);
    requireReady();
    if (woke == Wake::TimedOut)
        throw failure(QStringLiteral("Device %1 did not acknowledge a write").arg(m_address));
}

void SystemBleTransport::disconnect()
{
    requireThread();
    if (!m_controller)
        return;
    // The link is closed while the controller and its handlers still exist, since teardown()
    // deletes them.
    closeController(m_controller.get());
    teardown();
}

// Can be run repeatedly. The callback goes first, so nothing is passed on during the clean-up, and
// the service goes before the controller that created it. m_linkLost is left alone: without a
// controller it is not consulted, and connect() resets it.
void SystemBleTransport::teardown()
{
    m_callback = nullptr;
    m_service.reset();
    m_controller.reset();
    m_command = QLowEnergyCharacteristic();
    m_responseChar = QLowEnergyCharacteristic();
    m_notifying = false;
    m_serviceError = QLowEnergyService::NoError;
    m_pendingError.clear();
}

bool SystemBleTransport::isConnected() const
{
    // m_linkLost is checked as well as the state, so a link that was once reported lost stays down
    // until connect() makes a new one.
    return m_controller && !m_linkLost && linkUp(m_controller->state());
}

} // namespace ble::systemble
