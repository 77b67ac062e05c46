#!/usr/bin/python3
"""A script that listens to Ordrelay's signals on a given bus: prints one
JSON line per signal ({"signal": NAME, "args": [...], "t": the monotonic
clock when it arrived}) in the order they arrive; the first line, "ready",
once the bus delivers them to it.

    signal_listener.py BUS_ADDRESS
"""
import json
import sys
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


def plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    return str(value)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])

    def heard(*args, **keywords):
        arrived = time.monotonic()
        print(json.dumps({'signal': keywords['member'], 'args': [plain(a) for a in args], 't': arrived}),
              flush=True)

    bus.add_signal_receiver(heard, dbus_interface='Ordrelay.Application', path='/Application',
                            member_keyword='member')
    bus.get_unique_name()
    # A round trip to the daemon after the match: it is in force from here on.
    bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetId', '', [])
    print('ready', flush=True)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
