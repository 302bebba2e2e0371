#!/usr/bin/python3
# Reads the accessibility tree of one running program for the GUI tests.
#   a11y_probe.py tree PID          one JSON object per line for every node
#                                   (role, name, states, text, value,
#                                   labelled_by names, extents)
#   a11y_probe.py click PID NAME    runs the first action of the first button
#                                   named NAME; exit 1 when there is none
#   a11y_probe.py serve             one such request per input line, as a
#                                   JSON array (["tree", PID], ["click", PID,
#                                   NAME]); each answer ends with a line
#                                   {"exit": CODE}
# Exit 3 while the program is not on the accessibility bus yet.
import json
import os
import sys

import pyatspi
from gi.repository import GLib


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def node_info(node, depth):
    info = {"depth": depth, "role": node.getRoleName(), "name": node.name or ""}
    states = node.getState().getStates()
    info["states"] = sorted(pyatspi.stateToString(s) for s in states)
    try:
        text = node.queryText()
        info["text"] = text.getText(0, text.characterCount)
    except NotImplementedError:
        pass
    try:
        value = node.queryValue()
        info["value"] = value.currentValue
    except NotImplementedError:
        pass
    try:
        for relation in node.getRelationSet():
            if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
                targets = [relation.getTarget(i) for i in range(relation.getNTargets())]
                info["labelled_by"] = [t.name or "" for t in targets if t is not None]
    except Exception:
        pass
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        info["extents"] = [box.x, box.y, box.width, box.height]
    except NotImplementedError:
        pass
    return info


def walk(node, depth, out):
    if node is None:
        return
    # A node that goes away while it is read (a widget replaced under load)
    # is left out instead of ending the whole read.
    try:
        # What the library kept of this node is dropped: a long-lived
        # reader would otherwise see a role or name as it was first read.
        node.clear_cache()
        out.append((node, node_info(node, depth)))
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return
    for child in children:
        walk(child, depth + 1, out)


def answer(args):
    command, pid = args[0], int(args[1])
    app = find_app(pid)
    if app is None:
        return 3
    nodes = []
    walk(app, 0, nodes)
    if command == "tree":
        for _, info in nodes:
            print(json.dumps(info, ensure_ascii=False))
        return 0
    if command == "click":
        for node, info in nodes:
            if info["role"] in ("push button", "toggle button") and info["name"] == args[2]:
                node.queryAction().doAction(0)
                return 0
        return 1
    return 2


def serve():
    # Between requests the main loop takes the programs' change events, with
    # which the library keeps what it has read up to date; each request also
    # drops what is kept of the desktop and its programs, so every tree is
    # read as it is now.
    desktop = pyatspi.Registry.getDesktop(0)
    loop = GLib.MainLoop()

    pending = bytearray()

    def request(source, condition):
        data = os.read(0, 65536)
        if not data:
            loop.quit()
            return False
        pending.extend(data)
        while b"\n" in pending:
            line, _, rest = bytes(pending).partition(b"\n")
            pending[:] = rest
            try:
                desktop.clear_cache()
                code = answer(json.loads(line))
            except Exception as error:  # a bad request or a program gone mid-read
                print(json.dumps({"error": str(error)}), file=sys.stderr, flush=True)
                code = 4
            print(json.dumps({"exit": code}), flush=True)
        return True

    GLib.io_add_watch(0, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, request)
    loop.run()
    return 0


def main():
    if sys.argv[1] == "serve":
        return serve()
    return answer(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
