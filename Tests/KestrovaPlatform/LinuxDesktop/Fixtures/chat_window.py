#!/usr/bin/env python3
# A small GTK chat window for the desktop tests: a conversation (the other party's messages on the left, the user's
# own on the right, as chat clients lay them out) above a composer field that has the keyboard focus. The window is
# the size of the first two arguments (pixels) and its title the third; the conversation is read from the file named
# by the fourth argument, one message a line, each starting with "<" (the other party) or ">" (the user).
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk, Gdk  # noqa: E402

width, height, title, conversation = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]

style = Gtk.CssProvider()
# Dark text on white, a little larger than the default: what a chat client shows, and what text recognition reads.
style.load_from_data(b"""
window, .conversation { background-color: #ffffff; }
.message { font-size: 17px; color: #1a1a1a; padding: 6px 12px; }
.theirs { background-color: #eeeeee; }
.mine { background-color: #d6ecff; }
entry { font-size: 15px; }
""")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), style, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)

window = Gtk.Window(title=title)
window.set_default_size(width, height)
window.move(0, 0)
column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=10)
column.set_border_width(16)
messages = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=14)
messages.get_style_context().add_class("conversation")
with open(conversation, encoding="utf-8") as lines:
    for line in lines:
        line = line.rstrip("\n")
        if not line:
            continue
        mine = line.startswith(">")
        label = Gtk.Label(label=line[1:].strip())
        label.get_style_context().add_class("message")
        label.get_style_context().add_class("mine" if mine else "theirs")
        label.set_halign(Gtk.Align.END if mine else Gtk.Align.START)
        messages.pack_start(label, False, False, 0)
column.pack_start(messages, True, True, 0)
composer = Gtk.Entry()
composer.set_name("composer")
column.pack_end(composer, False, False, 0)
window.add(column)
window.connect("destroy", Gtk.main_quit)
window.show_all()
composer.grab_focus()
Gtk.main()
