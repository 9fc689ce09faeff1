#!/usr/bin/python3
"""The program in a Wayland session, driven through WebKitWebDriver: its window on a virtual X server (as under
XWayland), its screen and its shortcut through the real desktop portal of a headless sway (the Wayland rig, run by
pellumo_wayland_rig), whose screen chooser never answers, as a dialog the user has not answered yet.

Usage: wayland_test.py PELLUMO_BINARY ARTEFACT_FOLDER PELLUMO_WAYLAND_RIG

Without a global shortcuts portal (sway offers none) the program starts with the tray's hint; a recording started
from the tray shows in the window that the desktop asks which screen to share, and the window's Stop cancels. With one (a backend of the tests' own behind the real portal,
binding the key under another name), the hint names the key the desktop bound and follows it when it changes; a
press starts a recording exactly once, its release does nothing, and a second press stops it.
"""
import os
import subprocess
import sys

from selenium.webdriver.common.by import By

from rig import Program, Tray, wait_for

BINARY, ARTEFACTS, RIG = sys.argv[1], sys.argv[2], sys.argv[3]

TRAY_HINT = "Pellumo's icon in the notification area records from any app. Its windows are left out."
WAITING = "Waiting for you to choose the screen to share in the desktop's dialog. Stop cancels."
CANCELLED = "The recording was cancelled before it started"
BACKEND = "org.freedesktop.impl.portal.desktop.pellumotest"


class WaylandRig:
    """pellumo_wayland_rig, ended by closing its standard input; its bus becomes this script's session bus."""

    def __init__(self, *args):
        self.process = subprocess.Popen([RIG] + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.env = {}
        for line in self.process.stdout:
            line = line.strip()
            if line == "ready":
                break
            name, _, value = line.partition("=")
            self.env[name] = value
        else:
            raise AssertionError("the Wayland rig did not come up (exit %s)" % self.process.wait())
        self.old_bus = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.env["DBUS_SESSION_BUS_ADDRESS"]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.old_bus or ""
        self.process.stdin.close()
        self.process.wait(timeout=60)
        return False

    def program_env(self):
        # The window goes to the virtual X server; WAYLAND_DISPLAY makes it a Wayland session for the program.
        return dict(self.env, GDK_BACKEND="x11")


def steer(method, *args):
    """Our shortcuts backend, told to send a signal (or asked what it was asked)."""
    return subprocess.run(["gdbus", "call", "--session", "--dest", BACKEND, "--object-path", "/org/pellumo/test",
                           "--method", "org.pellumo.test.Shortcuts." + method, "--"] + list(args),
                          check=True, capture_output=True, text=True).stdout.strip()


def page(program):
    js = program.driver.execute_script

    def text(selector):
        return js("var e = document.querySelector(arguments[0]); return e ? e.textContent : null", selector)
    return js, text


def window_shown(program):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pellumo$"], env=program.env,
                           capture_output=True, text=True)
    return bool(found.stdout.split())


def shot(program, name):
    """A screenshot once the page has painted two frames: a window brought back may show an old picture at first."""
    program.driver.execute_async_script(
        "var done = arguments[0]; requestAnimationFrame(function () { requestAnimationFrame(done); });")
    program.screens.take(name)


def click(program, selector):
    """True once the element took the click: a window the tray just brought back may not take it yet."""
    program.driver.find_element(By.CSS_SELECTOR, selector).click()
    return True


def click_tray_item(tray, label):
    item = next(i for i in tray.items() if i[1] is not None and i[1].replace("_", "") == label)
    tray.call(tray.owner, "/org/ayatana/NotificationItem/pellumo/Menu", "com.canonical.dbusmenu.Event", str(item[0]),
              "clicked", "<0>", "0")


def without_shortcuts_portal():
    with WaylandRig("--wait") as rig, Program(BINARY, os.path.join(ARTEFACTS, "tray"), env=rig.program_env()) as program:
        js, text = page(program)
        wait_for("the sidebar", lambda: text(".sidebar .hint"))
        assert text(".sidebar .hint") == TRAY_HINT, text(".sidebar .hint")
        assert text(".sidebar .waiting") is None
        tray = Tray()

        # Started from the tray: a click in the window would wait for the window, which steps aside for the recording.
        tray.click_first()
        wait_for("the waiting text", lambda: text(".sidebar .waiting") == WAITING)
        assert text(".sidebar .record") == "Stop"
        assert tray.first_item()[1] == "Stop Recording"
        # The window stepped aside for the recording; the tray brings it back, still waiting.
        wait_for("the window to step aside", lambda: not window_shown(program))
        click_tray_item(tray, "Show Pellumo")
        wait_for("the window back", lambda: window_shown(program))
        shot(program, "1-waiting-for-the-desktop")
        assert text(".sidebar .hint") == TRAY_HINT, "the shortcut's portal never answered: still the tray's hint"

        wait_for("the Stop button pressed in the window", lambda: click(program, ".sidebar .record"))
        wait_for("the start cancelled", lambda: text(".sidebar .error") == CANCELLED)
        assert text(".sidebar .waiting") is None
        assert text(".sidebar .record") == "Record"
        shot(program, "2-cancelled")


def with_shortcuts_portal():
    args = ["--wait", "--shortcuts", "bind", "Ctrl+Alt+R"]
    with WaylandRig(*args) as rig, Program(BINARY, os.path.join(ARTEFACTS, "portal"), env=rig.program_env()) as program:
        js, text = page(program)
        wait_for("the bound key in the hint", lambda: text(".sidebar .hint") == "Ctrl+Alt+R or " + TRAY_HINT)
        assert steer("Asked") == "('toggle-recording|Start or stop a recording|CTRL+SHIFT+2',)", steer("Asked")
        tray = Tray()
        assert tray.first_item()[1] == "Start Recording"

        # A press starts; its release does nothing. The renamed key arrives after both, in the order sent.
        steer("Press")
        wait_for("the waiting text", lambda: text(".sidebar .waiting") == WAITING)
        steer("Release")
        steer("Change", "Ctrl+Alt+S")
        wait_for("the renamed key", lambda: text(".sidebar .hint") == "Ctrl+Alt+S or " + TRAY_HINT)
        assert text(".sidebar .record") == "Stop", "one press, one toggle"
        assert text(".sidebar .waiting") == WAITING
        assert text(".sidebar .error") is None
        assert tray.first_item()[1] == "Stop Recording"
        click_tray_item(tray, "Show Pellumo")
        wait_for("the window back", lambda: window_shown(program))
        shot(program, "1-started-by-the-shortcut")

        # A second press stops: the desktop's question is withdrawn.
        steer("Press")
        wait_for("the start cancelled", lambda: text(".sidebar .error") == CANCELLED)
        assert text(".sidebar .record") == "Record"
        assert tray.first_item()[1] == "Start Recording"


def main():
    without_shortcuts_portal()
    with_shortcuts_portal()


if __name__ == "__main__":
    main()
