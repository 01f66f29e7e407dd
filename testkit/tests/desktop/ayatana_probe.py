"""Run inside a session of its own (dbus-run-session under xvfb-run, as the application's user): a stand-in
status-notifier watcher on the session bus, Velmora with --tray=ayatana, and the checks a status-notifier
host would make. Prints one JSON object with what it saw.

    ayatana_probe.py VELMORA CONTROL_SOCKET"""

import json
import os
import subprocess
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from probekit import control

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        self.registered = threading.Event()
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        self.items.append((sender, path))
        self.StatusNotifierItemRegistered(sender + path)
        self.registered.set()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array([s + p for s, p in self.items], signature="s")}


def wait(pred, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    return None


def flatten(layout, out):
    item_id, props, children = layout
    out.append((int(item_id), {str(k): v for k, v in props.items()}))
    for c in children:
        flatten(c, out)
    return out


def main():
    exe, ctl = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    env = dict(os.environ, NO_AT_BRIDGE="1")
    app = subprocess.Popen([exe, "--backend=loopback", "--tray=ayatana", "--test-control=" + ctl],
                           env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    result = {}
    try:
        result["registered"] = watcher.registered.wait(30)
        if not result["registered"]:
            return result
        service, path = watcher.items[0]
        item = bus.get_object(service, path)
        props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
        result["id"] = str(props["Id"])
        result["title"] = str(props["Title"])
        menu = bus.get_object(service, props["Menu"])
        wait(lambda: os.path.exists(ctl))

        def layout():
            _, tree = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
            return flatten(tree, [])

        items = wait(lambda: [(i, p) for i, p in layout() if "Quit Velmora" in str(p.get("label", ""))] and
                     layout())
        labels = [str(p.get("label", "")) for _, p in items if "label" in p]
        result["labels"] = labels
        switch = [p for _, p in items if str(p.get("label", "")) == "Velmora connection"]
        result["switch_toggle"] = str(switch[0].get("toggle-type", "")) if switch else None
        result["header_enabled"] = [bool(p.get("enabled", True)) for _, p in items
                                    if str(p.get("label", "")) in ("Velmora", "Disconnected")]
        control(ctl, {"op": "user", "label": "main", "action": "close"})
        result["hidden"] = not control(ctl, {"op": "windows"})["ok"][0]["visible"]
        settings = [i for i, p in items if str(p.get("label", "")) == "Settings"][0]
        menu.Event(settings, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")
        result["shown"] = bool(wait(lambda: control(ctl, {"op": "windows"})["ok"][0]["visible"]))
        emitted = control(ctl, {"op": "emitted", "label": "main"})["ok"]
        result["navigate"] = [e["payload"] for e in emitted if e["event"] == "navigate"]
        return result
    finally:
        app.terminate()
        try:
            result["exit"] = app.wait(20)
        except subprocess.TimeoutExpired:
            app.kill()
            result["exit"] = None
        result["stderr"] = app.stderr.read().decode(errors="replace")
        loop.quit()
        print(json.dumps(result))


if __name__ == "__main__":
    main()
