"""Driver of bench/menu_indicator.sh (inside dbus-run-session under xvfb-run): a stand-in status-notifier
watcher, then for each subject the time from a change of state ("flip" on its input) until the session bus
shows the new layout (the middle machine's row drawn with its new mark, read with dbusmenu GetLayout after
each LayoutUpdated or ItemsPropertiesUpdated signal). Prints the median and the 90th percentile per subject.
    menu_indicator.py N ROUNDS NAME=COMMAND..."""

import os
import shlex
import statistics
import subprocess
import sys
import threading
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append((sender, service if service.startswith("/") else "/StatusNotifierItem"))

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return {"IsStatusNotifierHostRegistered": dbus.Boolean(True), "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array([], signature="s")}[prop]


def labels(tree, out):
    _, props, children = tree
    if "label" in props:
        out.append(str(props["label"]))
    for c in children:
        labels(c, out)
    return out


def run(bus, watcher, name, argv, n, rounds):
    ctx = GLib.MainContext.default()
    before = len(watcher.items)
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert proc.stdout.readline().strip() == b"ready"
    end = time.monotonic() + 30
    while len(watcher.items) == before and time.monotonic() < end:
        ctx.iteration(True)
    service, path = watcher.items[-1]
    item = bus.get_object(service, path)
    menu = bus.get_object(service, item.Get("org.kde.StatusNotifierItem", "Menu",
                                            dbus_interface=dbus.PROPERTIES_IFACE))
    changed = [0]

    def bump(*_):
        changed[0] += 1

    for sig in ("LayoutUpdated", "ItemsPropertiesUpdated"):
        bus.add_signal_receiver(bump, sig, "com.canonical.dbusmenu", service)
    middle = "machine %d" % (n // 2)

    def mark():
        _, tree = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
        for label in labels(tree, []):
            if label.endswith(middle):
                return label[0]
        return None

    assert mark() == "●", "%s: the first layout" % name
    want, times = "○", []
    for _ in range(rounds):
        seen = changed[0]
        t0 = time.perf_counter()
        proc.stdin.write(b"flip\n")
        proc.stdin.flush()
        while True:
            while changed[0] == seen:
                ctx.iteration(True)
            seen = changed[0]
            if mark() == want:
                break
        times.append((time.perf_counter() - t0) * 1000)
        want = "●" if want == "○" else "○"
    proc.stdin.close()
    proc.wait(30)
    times.sort()
    print("%-10s %d machines, %d changes: median %.1f ms, p90 %.1f ms" % (
        name, n, rounds, statistics.median(times), times[int(len(times) * 0.9) - 1]))


def main():
    n, rounds = int(sys.argv[1]), int(sys.argv[2])
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    for spec in sys.argv[3:]:
        name, cmd = spec.split("=", 1)
        run(bus, watcher, name, shlex.split(cmd), n, rounds)


if __name__ == "__main__":
    main()
