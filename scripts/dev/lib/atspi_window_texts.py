#!/usr/bin/python3
"""Prints what one window of a running program shows, as the accessibility bus reports it: its
labels' texts and its push buttons, the buttons left to right as they stand on the screen.

    atspi_window_texts.py APPLICATION WINDOW_NAME

APPLICATION is the program's process id, or its name; WINDOW_NAME the name of a shown top-level
window (a dialog's title). Prints three lines, "labels\t<text> | <text> ...",
"buttons\t<name>, <name> ..." and "places\t<x>,<y> <width>x<height>; ..." (the buttons' places on
the screen, in the same order). Exit status 3 when no such window is shown, 4 when the program is
not on the bus. Needs the program's session bus (DBUS_SESSION_BUS_ADDRESS) and python3-pyatspi.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "Vardel", "shell", "tests"))
import pyatspi  # noqa: E402
from accessible_tree import application, flat, showing, text_of, walk  # noqa: E402


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    app = application(argv[1])
    if app is None:
        return 4
    window = None
    for i in range(app.childCount):
        child = app.getChildAtIndex(i)
        if child is not None and flat(child.name or "") == argv[2] and showing(child):
            window = child
            break
    if window is None:
        return 3
    labels, buttons = [], []
    for node, role in walk(window):
        if role == "label":
            text = flat(text_of(node) or node.name or "")
            if text:
                labels.append(text)
        elif role == "push button":
            try:
                box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                place = (box.y, box.x, box.width, box.height)
            except Exception:
                place = (0, 0, 0, 0)
            buttons.append((place, flat(node.name or "")))
    buttons.sort()
    print("labels\t" + " | ".join(labels))
    print("buttons\t" + ", ".join(name for _, name in buttons))
    print("places\t" + "; ".join("%d,%d %dx%d" % (x, y, w, h) for (y, x, w, h), _ in buttons))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
