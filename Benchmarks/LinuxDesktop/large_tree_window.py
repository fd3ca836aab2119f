#!/usr/bin/env python3
# A GTK window whose accessibility tree holds about 10,000 nodes (rows of labels in nested boxes) with a focused
# text entry at the very end, where a walk of the tree would find it last.
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

window = Gtk.Window(title="Kestrova large tree")
window.set_default_size(600, 400)
outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
scroller = Gtk.ScrolledWindow()
rows = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for row in range(2500):
    line = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
    for column in range(3):
        line.pack_start(Gtk.Label(label=f"cell {row}.{column}"), False, False, 0)
    rows.pack_start(line, False, False, 0)
scroller.add(rows)
outer.pack_start(scroller, True, True, 0)
entry = Gtk.Entry()
entry.set_text("the field at the end")
outer.pack_start(entry, False, False, 0)
window.add(outer)
window.connect("destroy", Gtk.main_quit)
window.show_all()
entry.grab_focus()
Gtk.main()
