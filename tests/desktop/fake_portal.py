"""Stands in for the desktop portal's file chooser on a test session's bus: owns
org.freedesktop.portal.Desktop, writes every SaveFile request as one JSON line to the file given,
and answers it on its request object as a user would who accepts the suggested name inside the
folder given (a file:// uri)."""

import json
import os
import sys
import urllib.parse

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
REQUEST = "org.freedesktop.portal.Request"


class Request(dbus.service.Object):
    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, response, results):
        pass


class FileChooser(dbus.service.Object):
    def __init__(self, bus, log, folder):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.bus, self.log, self.folder = bus, log, folder

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def SaveFile(self, parent, title, options, sender):
        name = str(options.get("current_name", ""))
        with open(self.log, "a", encoding="utf-8") as out:
            out.write(json.dumps({"parent_window": str(parent), "title": str(title), "current_name": name,
                                  "current_folder": bytes(options.get("current_folder", b"")).rstrip(b"\0").decode()},
                                 ensure_ascii=False) + "\n")
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (
            sender[1:].replace(".", "_"), options.get("handle_token", "t"))
        request = Request(self.bus, path)
        uri = "file://" + urllib.parse.quote(os.path.join(self.folder, name))

        def answer():  # after the method's reply, as the portal does
            request.Response(dbus.UInt32(0), {"uris": dbus.Array([uri], signature="s")})
            request.remove_from_connection()
            return False
        GLib.idle_add(answer)
        return dbus.ObjectPath(path)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    chooser = FileChooser(bus, sys.argv[1], sys.argv[2])
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del chooser, name


if __name__ == "__main__":
    main()
