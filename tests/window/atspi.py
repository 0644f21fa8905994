"""Reads the installer's window as a screen reader does: through AT-SPI, on the
session's accessibility bus. Debian's python3-gi and gir1.2-atspi-2.0.

  atspi.py tree PID      the tree of PID's application as JSON: for each
                         accessible its role, name, states and children
                         (those a screen reader would skip, hidden ones, are
                         kept: the test decides what matters)
  atspi.py listen        prints each event of every application on the bus as
                         one JSON line until standard input closes; "ready"
                         first, once the listeners are in place
  atspi.py act PID ROLE NAME ACTION
                         does the named action of the first accessible of
                         PID's application with that role and name
"""

import json
import sys
import threading

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# States a test looks at; the rest only make the output long.
STATES = {
    "focused": Atspi.StateType.FOCUSED,
    "focusable": Atspi.StateType.FOCUSABLE,
    "showing": Atspi.StateType.SHOWING,
    "visible": Atspi.StateType.VISIBLE,
    "enabled": Atspi.StateType.ENABLED,
    "modal": Atspi.StateType.MODAL,
    "checked": Atspi.StateType.CHECKED,
    "expanded": Atspi.StateType.EXPANDED,
    "active": Atspi.StateType.ACTIVE,
}

# Bounds the walk of a tree gone wrong (a cycle, a runaway page).
MAX_NODES = 5000


def application_of(pid):
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def describe(node):
    try:
        states = node.get_state_set()
        names = [name for name, state in STATES.items() if states.contains(state)]
    except GLib.Error:
        names = []
    entry = {"role": node.get_role_name(), "name": node.get_name() or "", "states": names}
    interfaces = node.get_interfaces()
    if "Value" in interfaces:
        entry["value"] = Atspi.Value.get_current_value(node)
    if "Text" in interfaces:
        entry["text"] = text_of(node)
    if "Action" in interfaces:
        entry["actions"] = action_names(node)
    attributes = node.get_attributes() or {}
    for name in ("live", "container-live", "tag"):
        if name in attributes:
            entry.setdefault("attributes", {})[name] = attributes[name]
    return entry


def text_of(node):
    return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))


def action_names(node):
    return [Atspi.Action.get_action_name(node, i) for i in range(Atspi.Action.get_n_actions(node))]


def walk(node, budget):
    if budget[0] <= 0:
        raise RuntimeError(f"more than {MAX_NODES} accessibles")
    budget[0] -= 1
    entry = describe(node)
    children = []
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            children.append(walk(child, budget))
    if children:
        entry["children"] = children
    return entry


def find(node, role, name):
    if node.get_role_name() == role and (node.get_name() or "") == name:
        return node
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        found = child is not None and find(child, role, name)
        if found:
            return found
    return None


def source_of(event):
    source = event.source
    try:
        entry = {"role": source.get_role_name(), "name": source.get_name() or ""}
        live = (source.get_attributes() or {}).get("container-live")
        if live:
            entry["live"] = live
        return entry
    except GLib.Error:
        return {"role": "gone", "name": ""}


def any_data(value):
    if isinstance(value, Atspi.Accessible):
        try:
            entry = {"role": value.get_role_name(), "name": value.get_name() or ""}
            if "Text" in value.get_interfaces():
                entry["text"] = text_of(value)
            return entry
        except GLib.Error:
            return None
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def listen():
    def on_event(event):
        line = {
            "type": event.type,
            "detail1": event.detail1,
            "detail2": event.detail2,
            "data": any_data(event.any_data),
            "source": source_of(event),
        }
        print(json.dumps(line, ensure_ascii=False), flush=True)

    listener = Atspi.EventListener.new(on_event)
    for kind in ("object:", "window:", "focus:"):
        listener.register(kind)
    loop = GLib.MainLoop()
    # The caller ends the listener by closing standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), GLib.idle_add(loop.quit)), daemon=True).start()
    print('"ready"', flush=True)
    loop.run()


def main():
    command = sys.argv[1]
    Atspi.init()
    if command == "listen":
        listen()
        return
    pid = int(sys.argv[2])
    app = application_of(pid)
    if app is None:
        print("null")
        return
    if command == "tree":
        print(json.dumps(walk(app, [MAX_NODES]), ensure_ascii=False))
    elif command == "act":
        role, name, action = sys.argv[3:6]
        node = find(app, role, name)
        if not node:
            sys.exit(f"no {role} named {name!r}")
        names = action_names(node) if "Action" in node.get_interfaces() else []
        if action not in names:
            sys.exit(f"{role} {name!r} has no action {action!r}, only {names}")
        Atspi.Action.do_action(node, names.index(action))
        print("true")
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
