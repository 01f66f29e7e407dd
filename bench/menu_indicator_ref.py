"""The reference of bench/menu_indicator.sh: the same status menu (header, account, N machines each with its
submenu) as an AyatanaAppIndicator3 from Debian's python3-gi, rebuilt as a new Gtk.Menu on every "flip" line
(the middle machine goes offline or back online)."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("AyatanaAppIndicator3", "0.1")
from gi.repository import AyatanaAppIndicator3 as AI, GLib, Gtk  # noqa: E402

n = int(sys.argv[1])
middle = n // 2
offline = False


def item(label, sensitive=True, submenu=None):
    i = Gtk.MenuItem(label=label)
    i.set_sensitive(sensitive)
    if submenu is not None:
        i.set_submenu(submenu)
    return i


def build():
    m = Gtk.Menu()
    for w in (item("Velmora", False), item("Connected", False)):
        m.append(w)
    check = Gtk.CheckMenuItem(label="Velmora connection")
    check.set_active(True)
    m.append(check)
    m.append(Gtk.SeparatorMenuItem())
    m.append(item("Ada\nada@GitHub"))
    m.append(item("This Mac: machine 0", False))
    m.append(Gtk.SeparatorMenuItem())
    sub = Gtk.Menu()
    sub.append(item("Personal", False))
    online = 0
    for i in range(n):
        on = not (offline and i == middle)
        online += on
        rows = Gtk.Menu()
        rows.append(item("machine %d" % i, False))
        rows.append(Gtk.SeparatorMenuItem())
        if i == 0:
            rows.append(item("Permissions…"))
        else:
            rows.append(item("Copy SSH Command\nssh m%d.vel" % i))
            rows.append(item("Copy Name"))
            rows.append(item("Permission: Workspace", False))
        rows.append(Gtk.SeparatorMenuItem())
        rows.append(item("Open in Dashboard"))
        label = ("● " if on else "○ ") + "machine %d" % i + ("   This Mac" if i == 0 else "")
        sub.append(item(label, submenu=rows))
    m.append(item("Machines   %d online" % online, submenu=sub))
    for label in ("Open Dashboard", "Settings"):
        m.append(item(label))
    m.append(Gtk.SeparatorMenuItem())
    m.append(item("Quit Velmora"))
    m.show_all()
    return m


ind = AI.Indicator.new("companion", "", AI.IndicatorCategory.APPLICATION_STATUS)
ind.set_title("Velmora")
ind.set_status(AI.IndicatorStatus.ACTIVE)
ind.set_menu(build())


def on_input(channel, cond):
    global offline
    line = channel.readline()
    if not line:
        Gtk.main_quit()
        return False
    offline = not offline
    ind.set_menu(build())
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                  on_input)
print("ready", flush=True)
Gtk.main()
