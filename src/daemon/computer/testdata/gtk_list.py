#!/usr/bin/python3
# A GTK3 window whose list is far taller than the part of it that shows: 200 rows of 21
# pixels in a scrolled pane of about 300. Writes "ready" once shown, "pointer B" for a press
# of button B on the list and "scrolled N" each time the pane moves to offset N, to the file
# named by its first argument.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

log = open(sys.argv[1], "a", buffering=1)

window = Gtk.Window(title="Yarro List")
window.set_default_size(300, 340)
window.connect("destroy", Gtk.main_quit)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=0)
window.add(box)
box.pack_start(Gtk.Label(label="Rows"), False, False, 0)

pane = Gtk.ScrolledWindow()
pane.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.ALWAYS)
rows = Gtk.ListBox()
rows.get_accessible().set_name("Rows")
for i in range(200):
    label = Gtk.Label(label="Row %d" % i)
    label.set_size_request(-1, 21)
    rows.add(label)
rows.connect("button-press-event", lambda _w, e: log.write("pointer %d\n" % e.button) and False)
pane.add(rows)
box.pack_start(pane, True, True, 0)

pane.get_vadjustment().connect("value-changed", lambda a: log.write("scrolled %d\n" % a.get_value()))
window.show_all()
GLib.timeout_add(200, lambda: log.write("ready\n") and False)
Gtk.main()
