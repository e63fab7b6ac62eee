#!/usr/bin/python3
# Prints the whole text of the text view in the window of the process whose id is given, read
# through the accessibility tree of the D-Bus session in the environment. Exit status 2 when the
# tree has no such application or view, 3 when the accessibility bindings are missing.
import sys

try:
    import pyatspi
except ImportError:
    sys.exit(3)


def texts(node, depth=0):
    if depth > 30:
        return
    try:
        if node.getRole() == pyatspi.ROLE_TEXT:
            yield node
        for i in range(node.childCount):
            yield from texts(node.getChildAtIndex(i), depth + 1)
    except Exception:
        return


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except Exception:
            continue
        for view in texts(app):
            text = view.queryText()
            sys.stdout.write(text.getText(0, -1))
            return 0
    return 2


sys.exit(main())
