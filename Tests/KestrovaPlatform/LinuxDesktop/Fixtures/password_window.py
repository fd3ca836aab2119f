#!/usr/bin/env python3
# A small GTK window with a password entry holding "hunter2", for the desktop tests: every change of the entry's
# text is written to the file named by the first argument, so a test can tell whether anything touched it. Given
# "plain" as the second argument, the entry is a plain one holding "plain words".
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

record = sys.argv[1]
plain = len(sys.argv) > 2 and sys.argv[2] == "plain"


def save(entry):
    with open(record, "w", encoding="utf-8") as out:
        out.write(entry.get_text())


window = Gtk.Window(title="Kestrova password test")
window.set_default_size(320, 80)
entry = Gtk.Entry()
entry.set_visibility(plain)
entry.set_text("plain words" if plain else "hunter2")
entry.connect("changed", save)
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.grab_focus()
save(entry)
Gtk.main()
