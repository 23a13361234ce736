#!/usr/bin/python3
"""Prints what a screen reader sees of a program's windows, read from the accessibility bus:
one line per object, "ROLE<TAB>NAME<TAB>STATES<TAB>TEXT", indented by depth. The text of an
object that offers one (a text box, a label) comes through its text interface; a password box
offers none. Usage: a11y_dump.py PID. Needs the session bus with the accessibility bus
running; uses GLib's D-Bus client, so no other binding is needed."""
import sys

from gi.repository import Gio, GLib

ACCESSIBLE = "org.a11y.atspi.Accessible"
STATES = {7: "editable", 8: "enabled", 11: "focusable", 12: "focused", 16: "modal", 24: "sensitive",
          25: "showing", 30: "visible", 43: "read-only"}
TIMEOUT_MS = 5000


def call(bus, name, path, interface, method, args=None, reply=None):
    return bus.call_sync(name, path, interface, method, args, reply and GLib.VariantType.new(reply),
                         Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()


def prop(bus, name, path, interface, key):
    return call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (interface, key)), "(v)")[0]


def describe(bus, name, path):
    role = call(bus, name, path, ACCESSIBLE, "GetRoleName", None, "(s)")[0]
    label = prop(bus, name, path, ACCESSIBLE, "Name")
    words = call(bus, name, path, ACCESSIBLE, "GetState", None, "(au)")[0]
    bits = sum(word << (32 * i) for i, word in enumerate(words))
    states = ",".join(text for bit, text in sorted(STATES.items()) if bits >> bit & 1)
    interfaces = call(bus, name, path, ACCESSIBLE, "GetInterfaces", None, "(as)")[0]
    text = ""
    if "org.a11y.atspi.Text" in interfaces:
        text = call(bus, name, path, "org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, -1)), "(s)")[0]
    return role, label, states, text


def walk(bus, name, path, depth, seen):
    if (name, path) in seen or depth > 12:
        return
    seen.add((name, path))
    role, label, states, text = describe(bus, name, path)
    clean = lambda s: s.replace("\t", " ").replace("\r", "\\r").replace("\n", "\\n")
    print("  " * depth + "\t".join([role, clean(label), states, clean(text)]))
    for child_name, child_path in call(bus, name, path, ACCESSIBLE, "GetChildren", None, "(a(so))")[0]:
        walk(bus, child_name, child_path, depth + 1, seen)


def main():
    pid = int(sys.argv[1])
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, "(s)")[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    apps = call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", ACCESSIBLE, "GetChildren",
                None, "(a(so))")[0]
    for name, path in apps:
        owner = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)), "(u)")[0]
        if owner == pid:
            walk(bus, name, path, 0, set())
            return 0
    print("a11y_dump: process %d is not on the accessibility bus" % pid, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
