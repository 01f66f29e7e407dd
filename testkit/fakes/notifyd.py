"""A stand-in desktop notification server (org.freedesktop.Notifications on the session bus), run under
dbus-run-session. Its first line of output is the bus address; then one JSON line per Notify call, written
before the call is answered: {"id", "replaces_id", "app_name", "summary", "body"}. Ids count from 1; a
Notify that names a shown id replaces it and keeps that id. It exits when its standard input ends."""

import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("stand-in", "velmora tests", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        if replaces_id:
            nid = int(replaces_id)
        else:
            nid = self.next_id
            self.next_id += 1
        line = json.dumps({"id": nid, "replaces_id": int(replaces_id), "app_name": str(app_name),
                           "summary": str(summary), "body": str(body)}, ensure_ascii=False)
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
        return dbus.UInt32(nid)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    server = Server(bus)
    loop = GLib.MainLoop()

    def on_stdin(fd, cond):
        if os.read(fd, 4096):
            return True
        loop.quit()
        return False

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_stdin)
    sys.stdout.write(os.environ["DBUS_SESSION_BUS_ADDRESS"] + "\n")
    sys.stdout.flush()
    loop.run()
    del name, server


if __name__ == "__main__":
    main()
