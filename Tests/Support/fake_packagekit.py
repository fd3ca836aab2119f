#!/usr/bin/env python3
"""A stand-in for PackageKit on a private bus, for the updater's tests.

    fake_packagekit.py BUS_ADDRESS RECORD_FILE MODE

Owns org.freedesktop.PackageKit on the bus at BUS_ADDRESS and answers CreateTransaction and a transaction's
InstallFiles as PackageKit does: the transaction emits Finished (exit 1, success) or, with MODE "fail", ErrorCode
then Finished (exit 2, failed). Each InstallFiles call appends one JSON line {"flags": …, "files": […]} to
RECORD_FILE; the line "ready" is written first, once the name is owned.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.PackageKit"
TRANSACTION = "org.freedesktop.PackageKit.Transaction"


class Transaction(dbus.service.Object):
    def __init__(self, bus, path, record, mode):
        super().__init__(bus, path)
        self.record = record
        self.mode = mode

    @dbus.service.method(TRANSACTION, in_signature="tas", out_signature="")
    def InstallFiles(self, flags, files):
        with open(self.record, "a", encoding="utf-8") as out:
            out.write(json.dumps({"flags": int(flags), "files": [str(f) for f in files]}) + "\n")
        GLib.timeout_add(50, self.finish)

    def finish(self):
        if self.mode == "fail":
            self.ErrorCode(dbus.UInt32(39), "Not authorized")
            self.Finished(dbus.UInt32(2), dbus.UInt32(10))
        else:
            self.Finished(dbus.UInt32(1), dbus.UInt32(10))
        return False

    @dbus.service.signal(TRANSACTION, signature="us")
    def ErrorCode(self, code, details):
        pass

    @dbus.service.signal(TRANSACTION, signature="uu")
    def Finished(self, exit_code, runtime):
        pass


class PackageKit(dbus.service.Object):
    def __init__(self, bus, record, mode):
        super().__init__(bus, "/org/freedesktop/PackageKit")
        self.bus = bus
        self.record = record
        self.mode = mode
        self.count = 0
        self.transactions = []

    @dbus.service.method(SERVICE, in_signature="", out_signature="o")
    def CreateTransaction(self):
        self.count += 1
        path = "/%d_fake" % self.count
        self.transactions.append(Transaction(self.bus, path, self.record, self.mode))
        return dbus.ObjectPath(path)


def main():
    address, record, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(address)
    name = dbus.service.BusName(SERVICE, bus)
    service = PackageKit(bus, record, mode)
    with open(record, "a", encoding="utf-8") as out:
        out.write("ready\n")
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
