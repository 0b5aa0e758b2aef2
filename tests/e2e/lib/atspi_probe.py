#!/usr/bin/python3
# Reads the program's accessibility tree the way a screen reader does: over
# AT-SPI on the session's accessibility bus. Answers one JSON line per command
# line on stdin:
#   {"op": "focus", "app": "quillaro"}
#     -> the focused object of the first application whose name contains "app":
#        {"role", "name", "description", "states", "ancestors": [roles up to the application],
#         "linked": whether every parent link up to the application holds}
#   {"op": "find", "app": ..., "role": "page tab"}
#     -> every object of that role: [{"name", "states", "ancestors", "linked"}]
# Values are null when there is no such application or object yet.
#
# Like a screen reader it keeps AT-SPI's cache of the tree and lets the
# program's events keep it up to date (a main loop runs between commands): a
# parent link that the program's events leave stale is seen stale here too.
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

Atspi.init()

# The page's tree is small; the walk stops here should a cycle ever appear.
MAX_NODES = 20000


def role_name(acc):
    return Atspi.Accessible.get_role_name(acc)


def states(acc):
    state_set = acc.get_state_set()
    return sorted(
        Atspi.StateType(s).value_nick
        for s in range(Atspi.StateType.LAST_DEFINED)
        if state_set.contains(Atspi.StateType(s))
    )


def application(part):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            name = app.get_name() if app else ''
        except Exception:
            continue
        if part.lower() in (name or '').lower():
            return app
    return None


def walk(root):
    stack = [root]
    seen = 0
    while stack and seen < MAX_NODES:
        acc = stack.pop()
        seen += 1
        yield acc
        try:
            count = acc.get_child_count()
        except Exception:
            continue
        for i in reversed(range(count)):
            try:
                child = acc.get_child_at_index(i)
            except Exception:
                continue
            if child is not None:
                stack.append(child)


def ancestors(acc):
    """The roles from the parent up to the application, and whether each link holds:
    every parent answers, and lists the child where the child says it stands."""
    roles = []
    linked = True
    node = acc
    for _ in range(200):
        try:
            parent = node.get_parent()
        except Exception:
            return roles, False
        if parent is None:
            break
        try:
            roles.append(role_name(parent))
            index = node.get_index_in_parent()
            back = parent.get_child_at_index(index) if index >= 0 else None
            if back is None or back.path != node.path:
                linked = False
        except Exception:
            return roles, False
        if roles[-1] == 'application':
            break
        node = parent
    return roles, linked and bool(roles) and roles[-1] == 'application'


def describe(acc):
    roles, linked = ancestors(acc)
    return {
        'role': role_name(acc),
        'name': acc.get_name(),
        'description': acc.get_description(),
        'states': states(acc),
        'ancestors': roles,
        'linked': linked,
    }


def focus(part):
    app = application(part)
    if app is None:
        return None
    # The window, the web view's frames and the page's element all say
    # "focused": the innermost one (found last in this walk) is the one.
    found = None
    for acc in walk(app):
        try:
            if acc.get_state_set().contains(Atspi.StateType.FOCUSED):
                found = acc
        except Exception:
            continue
    return describe(found) if found is not None else None


def find(part, role):
    app = application(part)
    if app is None:
        return None
    found = []
    for acc in walk(app):
        try:
            if role_name(acc) == role:
                found.append(describe(acc))
        except Exception:
            continue
    return found


def answer(command):
    try:
        if command['op'] == 'focus':
            value = focus(command['app'])
        elif command['op'] == 'find':
            value = find(command['app'], command['role'])
        else:
            raise ValueError('unknown op ' + command['op'])
        return {'value': value}
    except Exception as e:  # the test shows the failure instead of hanging
        return {'error': repr(e)}


loop = GLib.MainLoop()


def on_input(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    print(json.dumps(answer(json.loads(line))), flush=True)
    return True


# Listening is what makes the registry send the events that keep the cache.
listener = Atspi.EventListener.new(lambda event: None)
for kind in ('object:children-changed', 'object:property-change', 'object:state-changed', 'window:'):
    listener.register(kind)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
loop.run()
