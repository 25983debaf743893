#!/usr/bin/python3
# A GTK3 window of 702x525 that moves itself to the point given after its log file, so that
# part of it lies past the screen's right and bottom edges: a button near its top-left corner
# shows, the ones near its other corners do not. Writes "placed" once it stands there.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

log = open(sys.argv[1], "a", buffering=1)
x, y = int(sys.argv[2]), int(sys.argv[3])

window = Gtk.Window(title="Yarro Edge")
window.set_default_size(702, 525)
window.connect("destroy", Gtk.main_quit)
corners = Gtk.Fixed()
for name, left, top in (("Near E", 10, 10), ("Right E", 600, 10), ("Low E", 10, 450), ("Far E", 600, 450)):
    corners.put(Gtk.Button(label=name), left, top)
window.add(corners)
window.show_all()


# A window manager keeps a new window on the screen; once it is mapped it may be moved off.
def place():
    if window.get_position() == (x, y):
        log.write("placed\n")
        return False
    window.move(x, y)
    return True


GLib.timeout_add(200, place)
Gtk.main()
