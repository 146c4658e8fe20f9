#!/usr/bin/python3
'''Runs a fake BlueZ on a private bus for one test process, and cleans it up.

Starts a private dbus-daemon, then dbusmock with the OTA template on it as org.bluez, waits
until org.bluez answers, and prints one line "ADDRESS <bus address>" on standard output.
It then waits for its standard input to close (the test process ended, normally or not) or
for SIGTERM/SIGINT, and kills the mock and the daemon, each by its own pid.

Usage: fake_bluez.py --config BUS.conf --template TEMPLATE.py [--log FILE]
'''

import argparse
import os
import signal
import subprocess
import sys
import time

import dbus

STARTUP_LIMIT_S = 20.0


def kill(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=3)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def wait_for_bluez(address):
    deadline = time.monotonic() + STARTUP_LIMIT_S
    last = None
    while time.monotonic() < deadline:
        try:
            bus = dbus.bus.BusConnection(address)
            root = bus.get_object('org.bluez', '/')
            root.GetManagedObjects(dbus_interface='org.freedesktop.DBus.ObjectManager', timeout=2.0)
            bus.close()
            return
        except dbus.exceptions.DBusException as e:
            last = e
            time.sleep(0.05)
    raise RuntimeError('org.bluez did not come up: %s' % last)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--config', required=True)
    parser.add_argument('--template', required=True)
    parser.add_argument('--log', default=os.devnull)
    args = parser.parse_args()

    daemon = mock = None
    stopping = []

    def on_signal(_sig, _frame):
        stopping.append(True)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        daemon = subprocess.Popen(
            ['dbus-daemon', '--config-file=' + args.config, '--nofork', '--print-address=1'],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        address = daemon.stdout.readline().strip()
        if not address:
            raise RuntimeError('dbus-daemon printed no address')

        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
        env.pop('DBUS_SESSION_BUS_ADDRESS', None)
        mock = subprocess.Popen(
            [sys.executable, '-m', 'dbusmock', '--system', '--template', args.template,
             '-l', args.log],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        wait_for_bluez(address)

        sys.stdout.write('ADDRESS %s\n' % address)
        sys.stdout.flush()
        # Standard input closes when the test process ends, whichever way it ends.
        while sys.stdin.buffer.read(4096):
            pass
    except KeyboardInterrupt:
        pass
    except Exception as e:  # the test process reads the reason from our standard error
        sys.stderr.write('fake_bluez: %s\n' % e)
        return 1
    finally:
        kill(mock)
        kill(daemon)
    return 0


if __name__ == '__main__':
    sys.exit(main())
