#!/usr/bin/env python3
# A small GTK window with a one-line entry above a multi-line text view, for the desktop tests. Arguments: the file
# to record into, which widget takes the focus ("entry" or "view"), and the text both start with. Every change of
# either widget rewrites the file as JSON {"entry": ..., "view": ...}, so a test reads exactly what each one holds.
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

record, focus, initial = sys.argv[1], sys.argv[2], sys.argv[3]

window = Gtk.Window(title="Kestrova text fields test")
window.set_default_size(480, 240)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
entry = Gtk.Entry()
view = Gtk.TextView()
view.set_size_request(-1, 160)
box.pack_start(entry, False, False, 0)
box.pack_start(view, True, True, 0)
window.add(box)


def save(*_):
    buffer = view.get_buffer()
    text = buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True)
    with open(record + ".tmp", "w", encoding="utf-8") as out:
        json.dump({"entry": entry.get_text(), "view": text}, out)
    # Readers never see a half-written file.
    os.replace(record + ".tmp", record)


entry.set_text(initial)
view.get_buffer().set_text(initial)
entry.connect("changed", save)
view.get_buffer().connect("changed", save)
window.connect("destroy", Gtk.main_quit)
window.show_all()
target = entry if focus == "entry" else view
target.grab_focus()
# The caret after the text, where the user left off.
if focus == "entry":
    entry.set_position(-1)
else:
    buffer = view.get_buffer()
    buffer.place_cursor(buffer.get_end_iter())
save()
Gtk.main()
