#!/usr/bin/python3
"""Walks the keyboard focus of a running vardel through the accessibility bus, as a screen reader
user hears it: presses Tab (or Shift+Tab) with xdotool, waits for the focus event that follows and
records what the bus reports as focused (its role, its name and its place on the screen), saves a
screenshot after every stop and a crop of the stop with a margin around it, and counts the pixels
of that crop that changed when the stop took the focus (a stop whose pixels did not change draws
no visible focus).

    atspi_focus_walk.py OUT_FOLDER LABEL [--steps N] [--back] [--press NAME] [--select NAME]

--press NAME first clicks the application's first shown button named NAME, --select NAME its
first shown table cell, list item or tree item named NAME (both found through the bus). Writes OUT_FOLDER/LABEL.tsv, one stop a line:
step, role, name, x, y, width, height, changed pixels, screenshot, the other elements the bus
said gained the focus on the way (role:name, comma-separated), how many elements of the whole
application report themselves focused once the stop is reached (a screen reader hears each of
them; one is right) and those other than the stop (role:name, comma-separated). Needs the session bus of the
program (DBUS_SESSION_BUS_ADDRESS), its DISPLAY, xdotool and ImageMagick's import and compare.
Ends with status 2 when the program is not on the accessibility bus.
"""

import argparse
import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

APP_NAME = "vardel"


def find_app():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and (app.get_name() or "").lower().startswith(APP_NAME):
            return app
    return None


def find_named(node, name, roles, depth=0):
    if node is None or depth > 40:
        return None
    try:
        if node.get_name() == name and node.get_role_name() in roles and describe(node)[2][2] > 0:
            return node
        for i in range(node.get_child_count()):
            found = find_named(node.get_child_at_index(i), name, roles, depth + 1)
            if found is not None:
                return found
    except GLib.Error:
        return None
    return None


class FocusLog:
    def __init__(self):
        self.last = None
        self.gained = []  # every element that gained the focus since the last key
        self.listener = Atspi.EventListener.new(self.on_event)
        self.listener.register("object:state-changed:focused")

    def on_event(self, event):
        if event.detail1 == 1 and event.source is not None:
            self.last = event.source
            self.gained.append(event.source)

    def wait(self, seconds):
        context = GLib.MainContext.default()
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while context.pending():
                context.iteration(False)
            time.sleep(0.02)


def describe(node):
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        ext = node.get_extents(Atspi.CoordType.SCREEN)
        return role, name, (ext.x, ext.y, ext.width, ext.height)
    except GLib.Error as error:
        return "gone", str(error), (0, 0, 0, 0)


def focused_elements(app, limit=20000):
    """Every element of the application whose state holds "focused", read afresh from the program."""
    app.clear_cache()
    found = []
    stack = [app]
    seen = 0
    while stack and seen < limit:
        node = stack.pop()
        seen += 1
        try:
            if node.get_state_set().contains(Atspi.StateType.FOCUSED):
                found.append(node)
            count = node.get_child_count()
            stack.extend(c for c in (node.get_child_at_index(i) for i in range(count)) if c is not None)
        except GLib.Error:
            continue
    return found


def shoot(path):
    subprocess.run(["import", "-window", "root", path], check=True)


def changed_pixels(before, after, box, crop_path):
    x, y, w, h = box
    if w <= 0 or h <= 0:
        return -1
    m = 4
    geometry = f"{w + 2 * m}x{h + 2 * m}+{max(0, x - m)}+{max(0, y - m)}"
    subprocess.run(["convert", after, "-crop", geometry, "+repage", crop_path], check=True)
    result = subprocess.run(
        ["compare", "-metric", "AE", "-fuzz", "3%",
         f"{before}[{geometry}]", f"{after}[{geometry}]", "null:"],
        capture_output=True, text=True)
    try:
        return int(float(result.stderr.strip().split()[0]))
    except (ValueError, IndexError):
        return -1


def contact_sheet(out, label, rows):
    """All the stops' crops on one page, each captioned with its step, role, name and changed pixels."""
    font = subprocess.run(["fc-match", "-f", "%{file}", "sans"], capture_output=True, text=True).stdout
    parts = []
    for step, role, name, _x, _y, _w, _h, changed, _shot, _others, _count, _focused in rows:
        crop = os.path.join(out, f"{label}-{step:02d}-stop.png")
        if not os.path.exists(crop):
            continue
        small = os.path.join(out, f"{label}-{step:02d}-thumb.png")
        subprocess.run(["convert", crop, "-resize", "300x200>", small], check=True)
        parts += ["-label", f"{step} {role} \"{name[:28]}\" {changed}", small]
    if not parts:
        return
    subprocess.run(["montage", "-font", font or "DejaVu-Sans", "-pointsize", "11", *parts, "-tile", "4x",
                    "-geometry", "300x200+8+8", "-background", "#cccccc", os.path.join(out, f"{label}-sheet.png")],
                   check=True)
    for step, *_ in rows:
        small = os.path.join(out, f"{label}-{step:02d}-thumb.png")
        if os.path.exists(small):
            os.remove(small)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("label")
    parser.add_argument("--steps", type=int, default=60)
    parser.add_argument("--back", action="store_true")
    parser.add_argument("--press")
    parser.add_argument("--select")
    args = parser.parse_args()

    Atspi.init()
    app = None
    for _ in range(100):
        app = find_app()
        if app is not None:
            break
        time.sleep(0.2)
    if app is None:
        print("atspi_focus_walk: vardel is not on the accessibility bus", file=sys.stderr)
        return 2
    log = FocusLog()
    for wanted, roles, what in ((args.press, ("push button", "toggle button", "check box"), "button"),
                                (args.select, ("table cell", "list item", "tree item"), "row")):
        if not wanted:
            continue
        target = find_named(app, wanted, roles)
        if target is None:
            print(f"atspi_focus_walk: no {what} named {wanted}", file=sys.stderr)
            return 1
        x, y, w, h = describe(target)[2]
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], check=True)
        log.wait(3)

    os.makedirs(args.out, exist_ok=True)
    rows = []
    previous = os.path.join(args.out, f"{args.label}-start.png")
    shoot(previous)
    first = None
    key = "shift+Tab" if args.back else "Tab"
    for step in range(args.steps):
        log.last = None
        log.gained = []
        subprocess.run(["xdotool", "key", key], check=True)
        log.wait(0.5)
        shot = os.path.join(args.out, f"{args.label}-{step:02d}.png")
        shoot(shot)
        node = log.last
        if node is None:
            role, name, box = "(no focus event)", "", (0, 0, 0, 0)
        else:
            role, name, box = describe(node)
        # Elements the bus said gained the focus on the way, other than the stop (a focus reported on
        # an element that does not have it misleads a screen reader).
        others = []
        for other in log.gained:
            described = describe(other)
            if described[:2] != (role, name) and f"{described[0]}:{described[1]}" not in others:
                others.append(f"{described[0]}:{described[1]}")
        crop = os.path.join(args.out, f"{args.label}-{step:02d}-stop.png")
        changed = changed_pixels(previous, shot, box, crop)
        focused = focused_elements(app)
        also = []
        for other in focused:
            described = describe(other)
            if described != (role, name, box):
                also.append(f"{described[0]}:{described[1]}")
        row = (step, role, name, *box, changed, os.path.basename(shot), ",".join(others), len(focused),
               ",".join(also))
        rows.append(row)
        print("\t".join(str(v) for v in row), flush=True)
        previous = shot
        identity = (role, name, box)
        if first is None:
            first = identity
        elif identity == first:
            break
    contact_sheet(args.out, args.label, rows)
    with open(os.path.join(args.out, f"{args.label}.tsv"), "w", encoding="utf-8") as table:
        table.write("step\trole\tname\tx\ty\twidth\theight\tchanged\tscreenshot\tothers\tfocused\tfocused_also\n")
        for row in rows:
            table.write("\t".join(str(v) for v in row) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
