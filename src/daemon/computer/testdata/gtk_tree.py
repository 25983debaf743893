#!/usr/bin/python3
# A GTK3 window with a tree view of 1,500 rows in a scrolled pane that shows about 20 of them,
# and beside it a list of 11 buttons. Writes "ready" once shown and "scrolled N" each time
# the pane moves to offset N, to the file named by its first argument.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

log = open(sys.argv[1], "a", buffering=1)

window = Gtk.Window(title="Yarro Tree")
window.set_default_size(520, 480)
window.connect("destroy", Gtk.main_quit)
box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=8)
window.add(box)

store = Gtk.ListStore(str)
for i in range(1500):
    store.append(["row %03d" % i])
tree = Gtk.TreeView(model=store)
tree.get_accessible().set_name("Rows")
tree.append_column(Gtk.TreeViewColumn("Name", Gtk.CellRendererText(), text=0))
pane = Gtk.ScrolledWindow()
pane.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.ALWAYS)
pane.add(tree)
box.pack_start(pane, True, True, 0)
pane.get_vadjustment().connect("value-changed", lambda a: log.write("scrolled %d\n" % a.get_value()))

actions = Gtk.ListBox()
actions.get_accessible().set_name("Actions")
for i in range(11):
    actions.add(Gtk.Button(label="Action %d" % i))
box.pack_start(actions, False, False, 0)

window.show_all()
GLib.timeout_add(200, lambda: log.write("ready\n") and False)
Gtk.main()
