'''dbusmock template: the bluez5 template plus OTA peripherals with their GATT objects.

Loaded with `python3 -m dbusmock --system --template <this file>`. It keeps everything of the
stock bluez5 template (adapters, devices, discovery) and adds, on org.bluez.Mock:

  AddOtaDevice(adapter, address, alias, rssi, behaviour) -> device path
  DropDevice(address)             the link drops from the device's side
  NotifyDevice(address, value)    one notification of the response characteristic

An OTA device carries one service with the command characteristic (write, write without
response), the response characteristic (notify) and its client configuration descriptor.
Every write of the command characteristic is handed to the test process, which plays the
device: it owns the bus name BRIDGE_NAME and answers Write(address, type, value) with an action
('' | 'reject' | 'vanish'). WriteValue returns as soon as the device has taken the write; what
the device answers comes later, a connection interval or more, through NotifyDevice, as over the
air the notification follows the write's acknowledgement.

Behaviours of AddOtaDevice:
  ota       connects and resolves its services
  refuse    Device1.Connect fails
  hang      Connect sets Connected but services never resolve
  nogatt    connects, but its only service lacks the OTA characteristics
  nonotify  connects, but refuses StartNotify on the response characteristic
'''

import time

import dbus
from gi.repository import GLib

from dbusmock import mockobject
from dbusmock.templates.bluez5 import *  # noqa: F401,F403 (the stock template's methods)
from dbusmock.templates import bluez5

GATT_SERVICE_IFACE = 'org.bluez.GattService1'
GATT_CHRC_IFACE = 'org.bluez.GattCharacteristic1'
GATT_DESC_IFACE = 'org.bluez.GattDescriptor1'

COMMAND_UUID = '00005302-0000-0041-4c50-574953450000'
RESPONSE_UUID = '00005303-0000-0041-4c50-574953450000'
SERVICE_UUID = '00005301-0000-0041-4c50-574953450000'
OTHER_SERVICE_UUID = '0000180a-0000-1000-8000-00805f9b34fb'
CCCD_UUID = '00002902-0000-1000-8000-00805f9b34fb'

BRIDGE_NAME = 'org.fakeble.Ota'
BRIDGE_PATH = '/ota'
BRIDGE_IFACE = 'org.fakeble.Ota'


def load(mock, parameters):
    bluez5.load(mock, parameters)


def _error(name, text):
    return dbus.exceptions.DBusException(text, name='org.bluez.Error.' + name)


def _device_path(adapter, address):
    return '/org/bluez/' + adapter + '/dev_' + address.replace(':', '_').upper()


def _find_device(address):
    for path, obj in mockobject.objects.items():
        props = obj.props.get(bluez5.DEVICE_IFACE)
        if props is not None and str(props['Address']).upper() == address.upper():
            return obj
    raise dbus.exceptions.DBusException('no device ' + address, name='org.bluez.Mock.NoSuchDevice')


def _set_link(device, connected, resolved):
    device.UpdateProperties(bluez5.DEVICE_IFACE, {
        'Connected': dbus.Boolean(connected),
        'ServicesResolved': dbus.Boolean(resolved),
    })
    if not connected:
        ntf = getattr(device, 'ota_response_path', None)
        if ntf and ntf in mockobject.objects:
            mockobject.objects[ntf].UpdateProperties(GATT_CHRC_IFACE, {'Notifying': dbus.Boolean(False)})


# How long the link waits for the client to listen before it comes up anyway, and the
# pause after that: a link that came up at once would outrun the client's subscription to the
# device's property changes, which no real radio does.
LISTEN_LIMIT_S = 5.0
LINK_UP_DELAY_MS = 100


def _client_listens(path):
    '''True once some client has a match rule for property changes of @path on the bus.'''
    rules = mockobject.objects['/'].connection.call_blocking(
        'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.Debug.Stats',
        'GetAllMatchRules', '', ())
    needle = "path='%s'" % path
    return any(needle in rule and 'PropertiesChanged' in rule
               for conn_rules in rules.values() for rule in conn_rules)


def _connect(device):
    behaviour = device.ota_behaviour
    if device.props[bluez5.DEVICE_IFACE]['Connected'] or getattr(device, 'ota_connecting', False):
        raise _error('AlreadyConnected', 'Already Connected')
    if behaviour == 'refuse':
        raise _error('Failed', 'le-connection-abort-by-local')
    # The link comes up after the call has returned, as over the air.
    device.ota_connecting = True
    started = time.monotonic()

    def link_up():
        device.ota_connecting = False
        _set_link(device, True, behaviour != 'hang')
        return False

    def wait_for_listener():
        if _client_listens(device.ota_path) or time.monotonic() - started > LISTEN_LIMIT_S:
            GLib.timeout_add(LINK_UP_DELAY_MS, link_up)
            return False
        return True

    GLib.timeout_add(2, wait_for_listener)


def _disconnect(device):
    if not device.props[bluez5.DEVICE_IFACE]['Connected']:
        raise _error('NotConnected', 'Not Connected')
    _set_link(device, False, False)


def _require_link(device):
    if not device.props[bluez5.DEVICE_IFACE]['Connected']:
        raise _error('NotConnected', 'Not Connected')


def _notify(device, value):
    ntf = mockobject.objects[device.ota_response_path]
    if ntf.props[GATT_CHRC_IFACE]['Notifying']:
        ntf.UpdateProperties(GATT_CHRC_IFACE, {'Value': dbus.Array(value, signature='y')})


def _write_value(char, value, options):
    device = mockobject.objects[char.ota_device_path]
    _require_link(device)
    write_type = str(options.get('type', 'request'))
    address = str(device.props[bluez5.DEVICE_IFACE]['Address'])
    try:
        action = char.connection.call_blocking(
            BRIDGE_NAME, BRIDGE_PATH, BRIDGE_IFACE, 'Write', 'ssay',
            (address, write_type, dbus.Array(value, signature='y')), timeout=30.0)
    except dbus.exceptions.DBusException as e:
        raise _error('Failed', 'device model unreachable: ' + str(e))
    action = str(action)
    if action == 'vanish':
        _set_link(device, False, False)
        raise _error('NotConnected', 'Not Connected')
    if action == 'reject':
        raise _error('Failed', 'Operation failed with ATT error: 0x0e')


def _start_notify(char):
    device = mockobject.objects[char.ota_device_path]
    _require_link(device)
    if device.ota_behaviour == 'nonotify':
        raise _error('NotPermitted', 'Notify not permitted')
    # BlueZ refuses a second notify session of the same client.
    if char.props[GATT_CHRC_IFACE]['Notifying']:
        raise _error('InProgress', 'In Progress')
    char.UpdateProperties(GATT_CHRC_IFACE, {'Notifying': dbus.Boolean(True)})


def _stop_notify(char):
    if not char.props[GATT_CHRC_IFACE]['Notifying']:
        raise _error('Failed', 'No notify session started')
    char.UpdateProperties(GATT_CHRC_IFACE, {'Notifying': dbus.Boolean(False)})


def _read_value(char, _options):
    return dbus.Array(char.props[GATT_CHRC_IFACE]['Value'], signature='y')


def _read_cccd(desc, _options):
    char = mockobject.objects[str(desc.props[GATT_DESC_IFACE]['Characteristic'])]
    on = bool(char.props[GATT_CHRC_IFACE]['Notifying'])
    return dbus.Array([1 if on else 0, 0], signature='y')


def _add_gatt(root, dev_path, behaviour):
    svc = dev_path + '/service0010'
    root.AddObject(svc, GATT_SERVICE_IFACE, {
        'UUID': dbus.String(OTHER_SERVICE_UUID if behaviour == 'nogatt' else SERVICE_UUID),
        'Primary': dbus.Boolean(True),
        'Device': dbus.ObjectPath(dev_path),
        'Includes': dbus.Array([], signature='o'),
    }, [])
    if behaviour == 'nogatt':
        return None
    cmd = svc + '/char0011'
    ntf = svc + '/char0013'
    root.AddObject(cmd, GATT_CHRC_IFACE, {
        'UUID': dbus.String(COMMAND_UUID),
        'Service': dbus.ObjectPath(svc),
        'Value': dbus.Array([], signature='y'),
        'Flags': dbus.Array(['write', 'write-without-response'], signature='s'),
    }, [
        ('WriteValue', 'aya{sv}', '', _write_value),
        ('ReadValue', 'a{sv}', 'ay', _read_value),
    ])
    root.AddObject(ntf, GATT_CHRC_IFACE, {
        'UUID': dbus.String(RESPONSE_UUID),
        'Service': dbus.ObjectPath(svc),
        'Value': dbus.Array([], signature='y'),
        'Notifying': dbus.Boolean(False),
        'Flags': dbus.Array(['notify'], signature='s'),
    }, [
        ('StartNotify', '', '', _start_notify),
        ('StopNotify', '', '', _stop_notify),
        ('ReadValue', 'a{sv}', 'ay', _read_value),
    ])
    root.AddObject(ntf + '/desc0014', GATT_DESC_IFACE, {
        'UUID': dbus.String(CCCD_UUID),
        'Characteristic': dbus.ObjectPath(ntf),
        'Value': dbus.Array([0, 0], signature='y'),
        'Flags': dbus.Array(['read'], signature='s'),
    }, [
        ('ReadValue', 'a{sv}', 'ay', _read_cccd),
    ])
    for path in (cmd, ntf):
        mockobject.objects[path].ota_device_path = dev_path
    return ntf


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='sssns', out_signature='s')
def AddOtaDevice(self, adapter, address, alias, rssi, behaviour):
    '''Adds a device with the OTA service; see the module text for the behaviours.'''
    behaviour = str(behaviour)
    if behaviour not in ('ota', 'refuse', 'hang', 'nogatt', 'nonotify'):
        raise dbus.exceptions.DBusException('unknown behaviour ' + behaviour,
                                            name='org.bluez.Mock.InvalidArgs')
    dev_path = bluez5.AddDevice(self, adapter, address, alias)
    device = mockobject.objects[dev_path]
    device.ota_behaviour = behaviour
    device.ota_path = dev_path
    device.props[bluez5.DEVICE_IFACE]['RSSI'] = dbus.Int16(rssi)
    device.AddMethods(bluez5.DEVICE_IFACE, [
        ('Connect', '', '', _connect),
        ('Disconnect', '', '', _disconnect),
    ])
    device.ota_response_path = _add_gatt(self, dev_path, behaviour)
    return dev_path


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='s', out_signature='')
def DropDevice(_self, address):
    '''The device ends the link on its own, as one that goes out of range.'''
    device = _find_device(str(address))
    _set_link(device, False, False)


@dbus.service.method(bluez5.BLUEZ_MOCK_IFACE, in_signature='say', out_signature='')
def NotifyDevice(_self, address, value):
    '''One notification of the response characteristic, if notifications are on.'''
    device = _find_device(str(address))
    if getattr(device, 'ota_response_path', None) and device.props[bluez5.DEVICE_IFACE]['Connected']:
        _notify(device, [int(b) for b in value])
