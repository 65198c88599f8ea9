#!/usr/bin/python3
"""Reads and presses what the real program shows, through the desktop's accessibility bus (AT-SPI).

The program must run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on the session bus this process is
given (DBUS_SESSION_BUS_ADDRESS); Debian's python3-pyatspi is the client.

APPLICATION is the program's process id, or its name.

  accessible_tree.py dump APPLICATION
      one line per object the application shows: "<role>\t<name>\t<text>", the text being the
      object's own text where it has one that differs from its name (an editor's, a label's)
  accessible_tree.py press APPLICATION ROLE NAME
      performs the first action of the first showing object of that role whose name is NAME
      ("push button", "menu item", "check box", ...), or starts with NAME's text before a final
      "*"; exit status 3 when there is none
  accessible_tree.py where APPLICATION ROLE NAME
      the screen position of the middle of that object, "X Y", for a click where pressing is not
      what a user does (choosing a tile of a grid)

  accessible_tree.py keys APPLICATION [--until ROLE] KEY...
      presses each key on the display (DISPLAY) with xdotool, as a keyboard user does, and prints a
      line a key: the key, the element the bus last said gained the focus ("role:name", empty when
      none did), then every element of the application whose state holds "focused", tab-separated;
      with --until, stops after the key that moved the focus onto an element of that role

An object counts as shown when its state holds "showing"; the menus of a menu bar are walked while
closed too, so that their items can be pressed without opening them.
"""

import subprocess
import sys
import time

import pyatspi

MAX_OBJECTS = 20000


def application(which):
    """The application of that process id, or of that name."""
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None:
            continue
        try:
            if (which.isdigit() and app.get_process_id() == int(which)) or app.name == which:
                return app
        except Exception:
            continue
    return None


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def walk(root):
    """The shown objects under root, depth first; a menu bar's closed menus too."""
    seen = 0
    stack = [(root, False)]
    while stack and seen < MAX_OBJECTS:
        node, inMenu = stack.pop()
        seen += 1
        try:
            role = node.getRoleName()
        except Exception:
            continue
        inMenu = inMenu or role == "menu bar"
        if node is not root and not inMenu and not showing(node):
            continue
        yield node, role
        try:
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:
            continue
        stack.extend((child, inMenu) for child in reversed(children) if child is not None)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, -1)
    except Exception:
        return ""


def flat(value):
    return " ".join(value.split())


def described(node):
    """ "role:name" of an element, or None once it is gone."""
    try:
        return "%s:%s" % (node.getRoleName(), flat(node.name or ""))
    except Exception:
        return None


def focused_elements(app):
    """Every element of the application whose state holds "focused", read afresh from it."""
    app.clearCache()
    found = []
    stack = [app]
    seen = 0
    while stack and seen < MAX_OBJECTS:
        node = stack.pop()
        seen += 1
        try:
            if node.getState().contains(pyatspi.STATE_FOCUSED):
                found.append(node)
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:
            continue
        stack.extend(child for child in reversed(children) if child is not None)
    return found


def keys(app, arguments):
    from gi.repository import GLib

    until = None
    if len(arguments) >= 2 and arguments[0] == "--until":
        until, arguments = arguments[1], arguments[2:]
    gained = []
    listener = lambda event: gained.append(event.source) if event.detail1 == 1 and event.source else None
    pyatspi.Registry.registerEventListener(listener, "object:state-changed:focused")
    context = GLib.MainContext.default()

    def pump(seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while context.pending():
                context.iteration(False)
            time.sleep(0.02)

    pump(0.3)
    for key in arguments:
        gained.clear()
        subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True)
        pump(0.8)
        # The last element that gained the focus and is still there (a row rebuilt meanwhile is not).
        last = next((d for d in (described(node) for node in reversed(gained)) if d is not None), "")
        now = [d for d in (described(node) for node in focused_elements(app)) if d is not None]
        print("\t".join([key, last] + now), flush=True)
        if until is not None and last.startswith(until + ":"):
            break
    pyatspi.Registry.deregisterEventListener(listener, "object:state-changed:focused")
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "keys":
        app = application(argv[2])
        if app is None:
            sys.stderr.write("accessible_tree: no application named %s on the accessibility bus\n" % argv[2])
            return 4
        return keys(app, argv[3:])
    if len(argv) < 3 or argv[1] not in ("dump", "press", "where"):
        sys.stderr.write(__doc__)
        return 2
    app = application(argv[2])
    if app is None:
        sys.stderr.write("accessible_tree: no application named %s on the accessibility bus\n" % argv[2])
        return 4
    if argv[1] == "dump":
        for node, role in walk(app):
            name = node.name or ""
            text = text_of(node)
            print("%s\t%s\t%s" % (role, flat(name), flat(text) if text != name else ""))
        return 0
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    role, name = argv[3], argv[4]
    prefix = name[:-1] if name.endswith("*") else None
    for node, found in walk(app):
        shown = flat(node.name or "")
        if found == role and (shown == name or (prefix is not None and shown.startswith(prefix))):
            if argv[1] == "where":
                try:
                    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                except Exception as error:
                    sys.stderr.write("accessible_tree: %s %r has no place: %s\n" % (role, name, error))
                    return 5
                print("%d %d" % (box.x + box.width // 2, box.y + box.height // 2))
                return 0
            try:
                node.queryAction().doAction(0)
            except Exception as error:
                sys.stderr.write("accessible_tree: %s %r has no action: %s\n" % (role, name, error))
                return 5
            return 0
    sys.stderr.write("accessible_tree: no %s named %r is shown\n" % (role, name))
    return 3


if __name__ == "__main__":
    sys.exit(main(sys.argv))
