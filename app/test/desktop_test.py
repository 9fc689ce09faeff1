#!/usr/bin/python3
"""How the program behaves as a desktop program, in the real program driven through WebKitWebDriver on a virtual
X server.

Usage: desktop_test.py PELLUMO_BINARY ARTEFACT_FOLDER
       desktop_test.py --tray-host    (a StatusNotifierWatcher on the session bus, for the test's own use)

With a tray host on the session bus: the trash button's icon draws; the "Folder" link opens the take's folder
when no file manager is on the bus; the delete dialog keeps the keyboard, Enter on its "Cancel" cancels and Enter
on the dialog moves the take to the Trash; after a slider drag Ctrl+Z undoes it, and after a checkbox click Z adds
a zoom; a page whose web process is killed comes back on the same take with its saved project and its keys;
closing the window hides it and the shortcut still records; a second start shows the running copy's window and
ends; "Exit" in the tray while recording saves the take, then ends the program. Without a tray host closing the
window ends the program. Screenshots go to ARTEFACT_FOLDER.
"""
import ctypes
import ctypes.util
import os
import signal
import subprocess
import sys
import tempfile
import time

WATCHER_XML = """<node><interface name='org.kde.StatusNotifierWatcher'>
  <method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>
  <method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>
  <property name='RegisteredStatusNotifierItems' type='as' access='read'/>
  <property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
  <property name='ProtocolVersion' type='i' access='read'/>
  <signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
  <signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
  <signal name='StatusNotifierHostRegistered'/>
</interface></node>"""


def serve_tray_host():
    """A StatusNotifierWatcher that takes every item and says a host shows them; prints "ready" once it owns its
    name."""
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    items = []

    def call(connection, sender, path, interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            items.append(sender + service if service.startswith("/") else service)
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (items[-1],)))
        invocation.return_value(None)

    def get(connection, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], call, get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: print("ready", flush=True), lambda *_: sys.exit(1))
    GLib.MainLoop().run()


if len(sys.argv) > 1 and sys.argv[1] == "--tray-host":
    serve_tray_host()
    sys.exit(0)

from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

from rig import Program, Tray, children, make_take, read_project, wait_for  # noqa: E402

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]
OPEN, OTHER = "2025-03-07 14.05.09", "2025-03-06 10.00.00"


def start_tray_host():
    host = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), "--tray-host"], stdout=subprocess.PIPE,
                            text=True)
    if host.stdout.readline().strip() != "ready":
        host.kill()
        raise AssertionError("the tray host did not start")
    return host


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def descendants(pid):
    found = []
    for child in children(pid):
        found.append(child)
        found.extend(descendants(child))
    return found


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def the_program(program):
    return wait_for("the program's process",
                    lambda: next((p for p in children(program.driver_process.pid) if comm(p) == "pellumo"), None))


def visible_windows(env):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pellumo$"], env=env,
                           capture_output=True, text=True)
    return [int(w) for w in found.stdout.split()]


def close_window(display, window):
    """What a window manager's close button does: WM_DELETE_WINDOW in a WM_PROTOCOLS message."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class XEvent(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    assert dpy, "can't open " + display
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def close_main_window(program):
    windows = wait_for("the window on the screen", lambda: visible_windows(program.env))
    for window in windows:
        close_window(program.display, window)


def click_tray_item(tray, label):
    item = next(i for i in tray.items() if i[1] is not None and i[1].replace("_", "") == label)
    tray.call(tray.owner, "/org/ayatana/NotificationItem/pellumo/Menu", "com.canonical.dbusmenu.Event", str(item[0]),
              "clicked", "<0>", "0")


def main():
    probe = tempfile.mkdtemp(prefix="pellumo-xdg-open-")
    opened = os.path.join(probe, "opened")
    # xdg-open as a probe that writes down what it was asked to open.
    with open(os.path.join(probe, "xdg-open"), "w") as f:
        f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s.part' && mv '%s.part' '%s'\n" % (opened, opened, opened))
    os.chmod(os.path.join(probe, "xdg-open"), 0o755)
    env = {"PATH": probe + ":" + os.environ["PATH"]}

    def prepare(library):
        make_take(library, OTHER, seconds=3)
        make_take(library, OPEN)

    host = start_tray_host()
    try:
        with Program(BINARY, ARTEFACTS, prepare, env=env) as program:
            with_tray_host(program, opened)
    finally:
        host.send_signal(signal.SIGTERM)
        host.wait(timeout=30)

    with Program(BINARY, ARTEFACTS, prepare) as program:
        without_tray_host(program)
    print("ok")


def pixel(display, x, y):
    shot = subprocess.run(["import", "-display", display, "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8",
                           "txt:-"], capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in shot.split("srgb(")[1].split(")")[0].split(",")[:3])


def near(colour, css):
    return all(abs(a - int(css[1 + 2 * i:3 + 2 * i], 16)) <= 12 for i, a in enumerate(colour))


def with_tray_host(program, opened):
    d, env, library, screens = program.driver, program.env, program.library, program.screens
    js = d.execute_script
    take = os.path.join(library, OPEN)
    wait_for("the take's editor", lambda: js("return !!(window.qx && window.qx.track)"))
    pellumo = the_program(program)

    # The trash button's icon is drawn by the page: it has a size whatever fonts the machine has.
    size = js("var s = document.querySelector('.takes li .item-trash svg'); if (!s) return null;"
              "s.parentNode.style.visibility = 'visible'; var r = s.getBoundingClientRect(); return [r.width, r.height]")
    assert size and size[0] > 0 and size[1] > 0, size
    assert js("return document.querySelector('.takes li .item-trash').textContent.trim()") == ""
    screens.take("1-trash-icon")

    # "Folder" opens the take's folder when no file manager is on the bus; the window goes on answering meanwhile.
    links = d.find_elements(By.CSS_SELECTOR, ".takes li.on .link")
    assert [(l.get_attribute("title"), l.text) for l in links] == [("Show in Folder", "Folder")]
    links[0].click()
    wait_for("the folder opened", lambda: os.path.exists(opened))
    with open(opened) as f:
        assert f.read() == take + "\n"
    assert js("return document.querySelector('.takes li.on .name').textContent") == OPEN, "the selection stays"

    # The delete dialog keeps the keyboard; Enter on a focused Cancel cancels; Enter on the dialog moves the take.
    other = os.path.join(library, OTHER)

    def open_dialog():
        js("var b = document.querySelectorAll('.takes li .item-trash')[1]; b.style.visibility = 'visible'; b.click()")
        wait_for("the dialog with the focus",
                 lambda: js("var m = document.querySelector('.modal'); return !!m && document.activeElement === m"))

    def focused():
        return js("var a = document.activeElement; return a.classList.contains('modal') ? 'dialog' : a.textContent")

    open_dialog()
    ring = []
    for _ in range(3):
        ActionChains(d).send_keys(Keys.TAB).perform()
        ring.append(focused())
    assert ring == ["CancelEsc", "Move to TrashEnter", "dialog"], ring
    js("document.querySelector('.takes li .link').focus()")
    assert focused() == "dialog", "focus that leaves the dialog comes back"
    ActionChains(d).send_keys(Keys.TAB).perform()
    assert focused() == "CancelEsc"
    screens.take("2-dialog-cancel-focused")
    ActionChains(d).send_keys(Keys.ENTER).perform()
    wait_for("the dialog closed", lambda: not d.find_elements(By.CSS_SELECTOR, ".modal"))
    time.sleep(0.5)  # a wrong confirm would come from the same key press
    assert os.path.isdir(other), "Enter on Cancel cancels"
    open_dialog()
    ActionChains(d).send_keys(Keys.ENTER).perform()
    wait_for("the take gone", lambda: not os.path.exists(other))
    wait_for("the list without it", lambda: js("return document.querySelectorAll('.takes li').length") == 1)

    # After a slider drag the editor's keys are the editor's again: Ctrl+Z takes the drag back.
    padding = read_project(take)["style"]["padding"]
    slider = d.find_element(By.XPATH, "//label[.//span[text()='Padding']]//input[@type='range']")
    ActionChains(d).click_and_hold(slider).move_by_offset(60, 0).release().perform()
    wait_for("the dragged padding saved", lambda: read_project(take)["style"]["padding"] != padding)
    dragged = read_project(take)["style"]["padding"]
    assert js("return document.activeElement.type") == "range", "the slider has the keyboard"
    ActionChains(d).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
    wait_for("the padding back in project.json", lambda: read_project(take)["style"]["padding"] == padding)
    print("Ctrl+Z after the drag: padding %r, dragged to %r, back to %r" % (padding, dragged, padding))
    # After a click on a checkbox, Z adds a zoom at the playhead (3 s, to leave room for one at the start).
    js("window.qx.seek(3)")
    wait_for("the playhead at the application", lambda: js("var s = window.qx.sent; return Math.abs(s.t - 3) < 0.05"))
    shadow = d.find_element(By.XPATH, "//label[contains(., 'Shadow')]/input[@type='checkbox']")
    shadow.click()
    wait_for("the shadow off in project.json", lambda: read_project(take)["style"]["shadow"] is False)
    assert js("return document.activeElement.type") == "checkbox"
    ActionChains(d).send_keys("z").perform()
    wait_for("a zoom in project.json", lambda: len(read_project(take)["zooms"]) == 1)
    assert read_project(take)["zooms"][0]["start"] == 3.0, read_project(take)["zooms"]
    screens.take("3-keys-after-controls")

    # A web process that dies takes nothing with it: the page comes back on the same take, as saved. The driver's
    # session ends with the page, so from here the test sees the screen and acts through the X server.
    ActionChains(d).send_keys(Keys.ESCAPE).perform()
    wait_for("the style panel", lambda: js("return document.querySelector('.inspector h2').textContent") == "Style")

    def centre(selector):
        r = js("var r = document.querySelector(arguments[0]).getBoundingClientRect();"
               "return [r.left + r.width / 2, r.top + r.height / 2]", selector)
        return int(r[0]), int(r[1])

    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", str(visible_windows(env)[0])], env=env,
                              capture_output=True, text=True, check=True).stdout
    origin = dict(line.split("=") for line in geometry.split())
    at = lambda xy: (xy[0] + int(origin["X"]), xy[1] + int(origin["Y"]))  # noqa: E731
    swatch = at(centre(".swatches .swatch:nth-child(2)"))  # #db2777, shown by the style panel only
    checkbox = at(centre(".inspector label.check input"))
    assert near(pixel(program.display, *swatch), "#db2777"), pixel(program.display, *swatch)
    d.find_element(By.CSS_SELECTOR, "#qx-timeline .zoom").click()
    wait_for("the zoom's panel", lambda: js("return document.querySelector('.inspector h2').textContent") == "Zoom 1")
    wait_for("the swatch gone from the screen", lambda: not near(pixel(program.display, *swatch), "#db2777"))
    web = [p for p in descendants(pellumo) if (comm(p) or "").startswith("WebKitWebProces")]
    assert len(web) == 1, [(p, comm(p)) for p in descendants(pellumo)]
    os.kill(web[0], signal.SIGKILL)
    # The new page has no zoom selected: the style panel is back on the screen.
    wait_for("the page back", lambda: near(pixel(program.display, *swatch), "#db2777"), timeout=60)
    assert running(pellumo)
    # Its checkbox shows the saved shadow (off), so a click turns it on; then Z adds a zoom at the start.
    subprocess.run(["xdotool", "mousemove", str(checkbox[0]), str(checkbox[1]), "click", "1"], env=env, check=True)
    wait_for("the shadow on in project.json", lambda: read_project(take)["style"]["shadow"] is True)
    subprocess.run(["xdotool", "key", "z"], env=env, check=True)
    wait_for("keys reach the new page's editor", lambda: len(read_project(take)["zooms"]) == 2)
    screens.take("4-after-the-web-process-died")

    # With a tray host, closing the window hides it; the program goes on, and the shortcut still records.
    def takes():
        return sorted(n for n in os.listdir(library) if os.path.isfile(os.path.join(library, n, "project.json")))

    tray = Tray()
    close_main_window(program)
    wait_for("the window hidden", lambda: not visible_windows(env))
    assert running(pellumo)
    screens.take("5-closed-to-the-tray")
    shortcut = ["xdotool", "key", "--clearmodifiers", "ctrl+shift+2"]
    subprocess.run(shortcut, env=env, check=True)
    wait_for("the recording to start", lambda: tray.first_item()[1] == "Stop Recording")
    time.sleep(1.5)
    subprocess.run(shortcut, env=env, check=True)
    wait_for("the recorded take", lambda: len(takes()) == 2, timeout=60)
    wait_for("the window back once it's saved", lambda: visible_windows(env))

    # A second start shows the running copy's window, and ends.
    close_main_window(program)
    wait_for("the window hidden again", lambda: not visible_windows(env))
    second = subprocess.run([BINARY], env=env, timeout=60, capture_output=True, text=True)
    assert second.returncode == 0, (second.returncode, second.stderr)
    wait_for("the running copy's window shown", lambda: visible_windows(env))
    assert running(pellumo)
    screens.take("6-shown-by-a-second-start")

    # "Exit" while recording: the take is finished and saved, then the program ends.
    before = set(takes())
    tray.click_first()
    wait_for("the recording to start from the tray", lambda: tray.first_item()[1] == "Stop Recording")
    time.sleep(1.5)
    click_tray_item(tray, "Exit")
    wait_for("the program to end", lambda: not running(pellumo), timeout=60)
    new = set(os.listdir(library)) - before - {OPEN}
    assert len(new) == 1, new
    folder = os.path.join(library, new.pop())
    for name in ("screen.mov", "events.json", "project.json"):
        assert os.path.isfile(os.path.join(folder, name)), (name, os.listdir(folder))
    assert read_project(folder)["duration"] > 0.5
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                            os.path.join(folder, "screen.mov")], capture_output=True, text=True, check=True)
    assert float(probe.stdout) > 0.5, probe.stdout


def without_tray_host(program):
    js = program.driver.execute_script
    wait_for("the take's editor", lambda: js("return !!document.querySelector('#qx-video')"))
    pellumo = the_program(program)
    close_main_window(program)
    wait_for("the program to end", lambda: not running(pellumo))


if __name__ == "__main__":
    main()
