#!/usr/bin/python3
# Reads the accessibility tree of one running program for the GUI tests.
#   a11y_probe.py tree PID          one JSON object per line for every node
#   a11y_probe.py click PID NAME    runs the first action of the first button
#                                   named NAME; exit 1 when there is none
# Exit 3 while the program is not on the accessibility bus yet.
import json
import sys

import pyatspi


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
        out.append((node, node_info(node, depth)))
        children = [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return
    for child in children:
        walk(child, depth + 1, out)


def main():
    command, pid = sys.argv[1], int(sys.argv[2])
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
            if info["role"] in ("push button", "toggle button") and info["name"] == sys.argv[3]:
                node.queryAction().doAction(0)
                return 0
        return 1
    return 2


if __name__ == "__main__":
    sys.exit(main())
