"""A private desktop for end-to-end tests: a session bus and a system bus of
their own, with mocked services on them. Run with Debian's /usr/bin/python3
(the one that has python-dbusmock):

    mock_desktop.py [--logind SESSION_ID] [--screensaver NAME]... [--notifications]
                    [--color-scheme N] [--file-manager]

Prints one JSON line {"session": address, "system": address} once everything
is up, then answers one JSON line per JSON command read from standard input:

    {"op": "lock"}                       logind's Lock signal for the session
    {"op": "screensaver", "name": n, "active": b}
                                         ActiveChanged(b) of the screensaver named n
    {"op": "notifications"}              the Notify calls so far, as argument lists
    {"op": "click", "id": n}             ActionInvoked(n, "default")
    {"op": "color-scheme", "value": n}   the settings portal's SettingChanged for
                                         org.freedesktop.appearance color-scheme
    {"op": "shown-items"}                the file manager's ShowItems calls so far,
                                         as argument lists

Everything it started ends when its standard input ends.
"""
import argparse
import json
import os
import subprocess
import sys

import dbus
import dbusmock

MOCK = 'org.freedesktop.DBus.Mock'
PORTAL = 'org.freedesktop.portal.Desktop'
PORTAL_PATH = '/org/freedesktop/portal/desktop'
SETTINGS = 'org.freedesktop.portal.Settings'
FILE_MANAGER = 'org.freedesktop.FileManager1'


def plain(value):
    """D-Bus values as JSON."""
    if isinstance(value, (dbus.Boolean,)):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--logind')
    parser.add_argument('--screensaver', action='append', default=[])
    parser.add_argument('--notifications', action='store_true')
    parser.add_argument('--color-scheme', type=int)
    parser.add_argument('--file-manager', action='store_true')
    args = parser.parse_args()

    case = dbusmock.DBusTestCase
    case.start_session_bus()
    case.start_system_bus()
    servers = []
    session = None
    screensavers = {}
    notifications = None
    portal = None
    file_manager = None
    try:
        if args.logind:
            server, manager = case.spawn_server_template('logind', {}, subprocess.DEVNULL)
            servers.append(server)
            path = manager.AddSession(args.logind, 'seat0', dbus.UInt32(os.getuid()), 'tester', True,
                                      dbus_interface=MOCK)
            session = case.get_dbus(system_bus=True).get_object('org.freedesktop.login1', path)
        for name in args.screensaver:
            path = '/' + name.replace('.', '/')
            server = case.spawn_server(name, path, name, system_bus=False, stdout=subprocess.DEVNULL)
            servers.append(server)
            screensavers[name] = case.get_dbus().get_object(name, path)
        if args.notifications:
            server, notifications = case.spawn_server_template('notification_daemon', {}, subprocess.DEVNULL)
            servers.append(server)

        if args.color_scheme is not None:
            # The settings portal: ReadOne answers the colour scheme it was started with.
            server = case.spawn_server(PORTAL, PORTAL_PATH, SETTINGS, system_bus=False, stdout=subprocess.DEVNULL)
            servers.append(server)
            portal = case.get_dbus().get_object(PORTAL, PORTAL_PATH)
            portal.AddMethod(SETTINGS, 'ReadOne', 'ss', 'v',
                             f'ret = dbus.UInt32({args.color_scheme}, variant_level=1)', dbus_interface=MOCK)

        if args.file_manager:
            server = case.spawn_server(FILE_MANAGER, '/org/freedesktop/FileManager1', FILE_MANAGER,
                                       system_bus=False, stdout=subprocess.DEVNULL)
            servers.append(server)
            file_manager = case.get_dbus().get_object(FILE_MANAGER, '/org/freedesktop/FileManager1')
            file_manager.AddMethod(FILE_MANAGER, 'ShowItems', 'ass', '', '', dbus_interface=MOCK)

        print(json.dumps({'session': os.environ['DBUS_SESSION_BUS_ADDRESS'],
                          'system': os.environ['DBUS_SYSTEM_BUS_ADDRESS']}), flush=True)

        for line in sys.stdin:
            command = json.loads(line)
            op = command['op']
            answer = None
            if op == 'lock':
                session.Lock(dbus_interface='org.freedesktop.login1.Session')
            elif op == 'screensaver':
                screensavers[command['name']].EmitSignal(command['name'], 'ActiveChanged', 'b',
                                                         [bool(command['active'])], dbus_interface=MOCK)
            elif op == 'notifications':
                answer = [plain(call_args) for _, method, call_args in notifications.GetCalls(dbus_interface=MOCK)
                          if method == 'Notify']
            elif op == 'click':
                notifications.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us',
                                         [dbus.UInt32(command['id']), 'default'], dbus_interface=MOCK)
            elif op == 'color-scheme':
                portal.EmitSignal(SETTINGS, 'SettingChanged', 'ssv',
                                  ['org.freedesktop.appearance', 'color-scheme',
                                   dbus.UInt32(command['value'], variant_level=1)], dbus_interface=MOCK)
            elif op == 'shown-items':
                answer = [plain(call_args) for _, method, call_args in file_manager.GetCalls(dbus_interface=MOCK)
                          if method == 'ShowItems']
            else:
                raise ValueError(op)
            print(json.dumps({'ok': True, 'value': answer}), flush=True)
    finally:
        for server in servers:
            server.terminate()
            server.wait()
        case.stop_dbus(case.session_bus_pid)
        case.stop_dbus(case.system_bus_pid)


if __name__ == '__main__':
    main()
