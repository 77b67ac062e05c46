#!/usr/bin/python3
"""A stand-in for the desktop's notification service on a given bus: owns
org.freedesktop.Notifications, answers Notify with ids 1, 2, ... and prints
one JSON line per notification on standard output (first line: "ready").

    fake_notifications.py BUS_ADDRESS
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.Notifications'
PATH = '/org/freedesktop/Notifications'


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.next_id = 1

    @dbus.service.method(NAME, in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        given = int(replaces_id) or self.next_id
        if not replaces_id:
            self.next_id += 1
        print(json.dumps({'app_name': str(app_name), 'replaces_id': int(replaces_id), 'id': given,
                          'app_icon': str(app_icon), 'summary': str(summary), 'body': str(body),
                          'urgency': int(hints.get('urgency', -1)),
                          'desktop_entry': str(hints.get('desktop-entry', '')), 'timeout': int(timeout)}),
              flush=True)
        return dbus.UInt32(given)

    @dbus.service.method(NAME, in_signature='', out_signature='as')
    def GetCapabilities(self):
        return ['body']

    @dbus.service.method(NAME, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('fake', 'ordrelay tests', '1', '1.2')


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)  # noqa: F841 (held while running)
    Notifications(bus)
    print('ready', flush=True)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
