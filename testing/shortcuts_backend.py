#!/usr/bin/python3
"""A GlobalShortcuts backend of the tests' own, for the real desktop portal (xdg-desktop-portal) to forward to:
no desktop this rig runs offers one. Never installed.

Usage: shortcuts_backend.py MODE [TRIGGER]
  bind TRIGGER   binds every shortcut asked for and names its key TRIGGER ("Ctrl+Shift+2")
  refuse         answers BindShortcuts as a user who cancelled
  leave-out      answers with none of the shortcuts asked for bound
  silent         never answers BindShortcuts, as a dialog nobody answers

The test steers it on the same bus, at /org/pellumo/test (interface org.pellumo.test.Shortcuts):
  Asked() -> s        what BindShortcuts was asked: one line per shortcut, "ID|DESCRIPTION|PREFERRED_TRIGGER"
  Press() / Release() the Activated / Deactivated signals of the bound shortcut
  Change(s trigger)   the ShortcutsChanged signal with the shortcut's key renamed
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NAME = "org.freedesktop.impl.portal.desktop.pellumotest"
PATH = "/org/freedesktop/portal/desktop"
IMPL = "org.freedesktop.impl.portal.GlobalShortcuts"

XML = """<node>
  <interface name='org.freedesktop.impl.portal.GlobalShortcuts'>
    <method name='CreateSession'>
      <arg type='o' direction='in'/><arg type='o' direction='in'/><arg type='s' direction='in'/>
      <arg type='a{sv}' direction='in'/><arg type='u' direction='out'/><arg type='a{sv}' direction='out'/>
    </method>
    <method name='BindShortcuts'>
      <arg type='o' direction='in'/><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>
      <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>
      <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/>
    </method>
    <method name='ListShortcuts'>
      <arg type='o' direction='in'/><arg type='o' direction='in'/>
      <arg type='u' direction='out'/><arg type='a{sv}' direction='out'/>
    </method>
    <signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>
    <signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>
    <signal name='ShortcutsChanged'><arg type='o'/><arg type='a(sa{sv})'/></signal>
    <property name='version' type='u' access='read'/>
  </interface>
  <interface name='org.pellumo.test.Shortcuts'>
    <method name='Asked'><arg type='s' direction='out'/></method>
    <method name='Press'/>
    <method name='Release'/>
    <method name='Change'><arg type='s' direction='in'/></method>
  </interface>
</node>"""

SESSION_XML = """<node><interface name='org.freedesktop.impl.portal.Session'>
  <method name='Close'/><signal name='Closed'/><property name='version' type='u' access='read'/>
</interface></node>"""


def main():
    mode = sys.argv[1]
    trigger = sys.argv[2] if len(sys.argv) > 2 else ""
    state = {"session": None, "bound": [], "asked": [], "held": []}
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    session_node = Gio.DBusNodeInfo.new_for_xml(SESSION_XML)

    def bound_list(key):
        return [(shortcut_id, {"description": GLib.Variant("s", description),
                               "trigger_description": GLib.Variant("s", key)})
                for shortcut_id, description in state["bound"]]

    def emit(name, params):
        bus.emit_signal(None, PATH, IMPL, name, params)

    def session_call(connection, sender, path, interface, method, params, invocation):
        invocation.return_value(None)

    def call(connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "CreateSession":
            state["session"] = args[1]
            bus.register_object(args[1], session_node.interfaces[0], session_call, None, None)
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {})))
        elif method == "BindShortcuts":
            for shortcut_id, props in args[2]:
                state["asked"].append("|".join([shortcut_id, props.get("description", ""),
                                                props.get("preferred_trigger", "")]))
            if mode == "silent":
                state["held"].append(invocation)  # answered never
                return
            if mode == "refuse":
                invocation.return_value(GLib.Variant("(ua{sv})", (1, {})))
                return
            if mode == "bind":
                state["bound"] = [(i, p.get("description", "")) for i, p in args[2]]
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {
                "shortcuts": GLib.Variant("a(sa{sv})", bound_list(trigger))})))
        elif method == "ListShortcuts":
            invocation.return_value(GLib.Variant("(ua{sv})", (0, {
                "shortcuts": GLib.Variant("a(sa{sv})", bound_list(trigger))})))
        elif method == "Asked":
            invocation.return_value(GLib.Variant("(s)", ("\n".join(state["asked"]),)))
        elif method in ("Press", "Release"):
            signal = "Activated" if method == "Press" else "Deactivated"
            for shortcut_id, _ in state["bound"]:
                emit(signal, GLib.Variant("(osta{sv})", (state["session"], shortcut_id,
                                                         GLib.get_monotonic_time() // 1000, {})))
            invocation.return_value(None)
        elif method == "Change":
            emit("ShortcutsChanged", GLib.Variant("(oa(sa{sv}))", (state["session"], bound_list(args[0]))))
            invocation.return_value(None)

    def get(connection, sender, path, interface, name):
        return GLib.Variant("u", 1)

    bus.register_object(PATH, node.interfaces[0], call, get, None)
    bus.register_object("/org/pellumo/test", node.interfaces[1], call, None, None)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.NONE, None, lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
