#!/usr/bin/python3
# A plain AT-SPI walk with pyatspi, the yardstick of the snapshot benchmark: every element of
# the app with process PID, reading what the snapshot reads (role, name, states, extents, and
# the text of text fields). Prints "ELEMENTS SECONDS" for the best of RUNS walks.
import sys
import time

import pyatspi

pid, runs = int(sys.argv[1]), int(sys.argv[2])
desktop = pyatspi.Registry.getDesktop(0)
app = next(a for a in desktop if a is not None and a.get_process_id() == pid)


def walk(node):
    count = 1
    node.getRoleName()
    node.name
    node.getState()
    try:
        node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except NotImplementedError:
        pass
    if node.getRole() in (pyatspi.ROLE_ENTRY, pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT):
        node.queryText().getText(0, -1)
    for child in node:
        if child is not None:
            count += walk(child)
    return count


best = None
for _ in range(runs):
    start = time.monotonic()
    count = walk(app[0])
    spent = time.monotonic() - start
    best = spent if best is None else min(best, spent)
print(count, best)
