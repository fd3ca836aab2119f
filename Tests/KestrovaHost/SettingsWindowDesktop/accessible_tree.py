#!/usr/bin/python3
# Prints what a screen reader finds of one process's windows through the AT-SPI registry: one line per element,
# "<depth> <role name>\t<name>", and for text elements their text after "\ttext=". Usage: accessible_tree.py PID
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The text interface's accessor is deprecated in newer bindings but is what this version offers.
warnings.simplefilter("ignore", DeprecationWarning)

MAX_DEPTH = 40
MAX_ELEMENTS = 4000


def walk(element, depth, budget):
    if element is None or depth > MAX_DEPTH or budget[0] <= 0:
        return
    budget[0] -= 1
    try:
        role = element.get_role_name()
        name = element.get_name() or ""
    except Exception:  # an element that went away while we read it
        return
    line = f"{depth} {role}\t{name}"
    try:
        text = element.get_text_iface()
        if text is not None:
            count = text.get_character_count()
            if 0 < count <= 2000:
                line += "\ttext=" + text.get_text(0, count).replace("\n", " ")
    except Exception:
        pass
    print(line, flush=False)
    try:
        count = element.get_child_count()
    except Exception:
        return
    for index in range(count):
        try:
            child = element.get_child_at_index(index)
        except Exception:
            continue
        walk(child, depth + 1, budget)


def main():
    pid = int(sys.argv[1])
    Atspi.set_timeout(3000, 5000)
    desktop = Atspi.get_desktop(0)
    budget = [MAX_ELEMENTS]
    for index in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(index)
        try:
            if application is None or application.get_process_id() != pid:
                continue
        except Exception:
            continue
        walk(application, 0, budget)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
