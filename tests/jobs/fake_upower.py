#!/usr/bin/python3
# A stand-in for UPower on the bus named by DBUS_SYSTEM_BUS_ADDRESS: it answers the OnBattery
# property with the content of a file ("1" on battery, anything else on mains), read afresh on
# every call, so a test switches power by writing the file.
# Usage: fake_upower.py ON_BATTERY_FILE READY_FILE
import os
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.UPower">
    <property name="OnBattery" type="b" access="read"/>
  </interface>
</node>
"""

state_file, ready_file = sys.argv[1], sys.argv[2]


def on_battery():
    try:
        with open(state_file) as f:
            return f.read().strip() == "1"
    except OSError:
        return False


def get_property(connection, sender, path, interface, name):
    return GLib.Variant("b", on_battery())


def main():
    address = os.environ["DBUS_SYSTEM_BUS_ADDRESS"]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object("/org/freedesktop/UPower", node.interfaces[0], None, get_property, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        with open(ready_file, "w") as f:
            f.write("ready")

    Gio.bus_own_name_on_connection(connection, "org.freedesktop.UPower", Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


main()
