#!/usr/bin/python3
# A small GTK3 window for the computer tools' desktop tests. It writes one line per thing that
# happened to the file named by its first argument: "clicked", "pointer", "key NAME", "typed TEXT".
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

log = open(sys.argv[1], "a", buffering=1)
title = sys.argv[2] if len(sys.argv) > 2 else "Yarro Test"
extra = int(sys.argv[3]) if len(sys.argv) > 3 else 0

window = Gtk.Window(title=title)
window.set_default_size(400, 300)
window.connect("destroy", Gtk.main_quit)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=4)
window.add(box)

status = Gtk.Label(label="Ready")
box.pack_start(status, False, False, 0)

entry = Gtk.Entry()
entry.get_accessible().set_name("Message")
entry.connect("changed", lambda e: log.write("typed " + e.get_text() + "\n"))
box.pack_start(entry, False, False, 0)

secret = Gtk.Entry()
secret.set_visibility(False)
secret.set_text("hunter2")
secret.get_accessible().set_name("Password")
box.pack_start(secret, False, False, 0)

send = Gtk.Button(label="Send")


def on_clicked(_button):
    log.write("clicked\n")
    status.set_text("Sent")


send.connect("clicked", on_clicked)
send.connect("button-press-event", lambda *_: log.write("pointer\n") and False)
box.pack_start(send, False, False, 0)

check = Gtk.CheckButton(label="Remember")
box.pack_start(check, False, False, 0)

# Many plain labels, so a walk has something to count.
for i in range(extra):
    box.pack_start(Gtk.Label(label="Row %d" % i), False, False, 0)


def on_key(_widget, event):
    log.write("key " + (Gdk.keyval_name(event.keyval) or "?") + "\n")
    return False


window.connect("key-press-event", on_key)
window.show_all()
GLib.timeout_add(200, lambda: log.write("ready\n") and False)
Gtk.main()
