#!/usr/bin/python3
"""The desktop program itself, driven through WebKitWebDriver on a virtual X server.

Usage: app_test.py PELLUMO_BINARY ARTEFACT_FOLDER

Starts Xvfb and WebKitWebDriver, makes a library holding one take recorded by ffmpeg, and checks that the take
opens and plays, that Z adds a zoom at the playhead which "project.json" then holds, that Ctrl+Z takes it away,
and that the global shortcut and the tray menu each record a new take that becomes the selected one. Screenshots
of the whole screen go to ARTEFACT_FOLDER. Everything started here is ended here, by process id.

Run it on a session bus of its own (dbus-run-session with session.conf beside this file), with NO_AT_BRIDGE=1.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.webkitgtk.options import Options

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]
MENU_PATH = "/org/ayatana/NotificationItem/pellumo/Menu"


def wait_for(what, check, timeout=30.0):
    """Polls `check` until it gives something true; fails the test with `what` after `timeout` seconds."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = check()
            if last:
                return last
        except Exception as error:  # the page may be between two documents
            last = error
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s (last: %r)" % (what, last))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"],
                            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise AssertionError("Xvfb did not start")
        number += chunk
    os.close(read)
    return xvfb, ":" + number.decode().strip()


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def end(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


def make_take(library, name, seconds=5):
    folder = os.path.join(library, name)
    os.makedirs(folder)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                    "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4", os.path.join(folder, "screen.mov")],
                   check=True)
    cursor = [{"t": i / 10, "x": 0.2 + 0.6 * i / (10 * seconds), "y": 0.3 + 0.4 * i / (10 * seconds)}
              for i in range(10 * seconds + 1)]
    with open(os.path.join(folder, "events.json"), "w") as f:
        json.dump({"cursor": cursor, "clicks": []}, f)
    project = {"duration": float(seconds), "width": 1280, "height": 720, "zooms": [],
               "style": {"background": {"Gradient": ["#4f46e5", "#db2777"]}, "padding": 0.06, "radius": 0.015,
                         "shadow": True, "aspect": "Source", "cursor_scale": 1.5, "cursor_smoothing": 0.08}}
    with open(os.path.join(folder, "project.json"), "w") as f:
        json.dump(project, f, indent=2)
    return folder


def read_project(folder):
    with open(os.path.join(folder, "project.json")) as f:
        return json.load(f)


class Screens:
    def __init__(self, display):
        self.display = display
        os.makedirs(ARTEFACTS, exist_ok=True)

    def take(self, name):
        # The webview's own snapshot leaves the video out in compositing mode; the X server's picture has it.
        path = os.path.join(ARTEFACTS, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True)
        print("screenshot", path)


class Tray:
    """The tray's menu as a tray host sees it: the dbusmenu object the indicator exports on the session bus."""

    def __init__(self):
        self.owner = wait_for("the tray menu on the session bus", self.find_owner)

    @staticmethod
    def call(dest, path, method, *params):
        # "--" keeps gdbus from reading a parameter such as -1 as an option of its own.
        return subprocess.run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method,
                               "--"] + list(params), check=True, capture_output=True, text=True).stdout

    def find_owner(self):
        names = re.findall(r"'(:[0-9.]+)'", self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus.ListNames"))
        for name in names:
            try:
                self.call(name, MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
                return name
            except subprocess.CalledProcessError:
                continue
        return None

    def items(self):
        """(id, label, enabled) of every item, the root (which has no label) first."""
        layout = self.call(self.owner, MENU_PATH, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
        items = []
        for match in re.finditer(r"\((\d+), \{([^{}]*)\}, (?:@av )?\[", layout):
            props = match.group(2)
            label = re.search(r"'label': <'([^']*)'>", props)
            enabled = "'enabled': <false>" not in props
            items.append((int(match.group(1)), label.group(1) if label else None, enabled))
        return items

    def first_item(self):
        return next(item for item in self.items() if item[1] is not None)

    def click_first(self):
        item_id = self.first_item()[0]
        self.call(self.owner, MENU_PATH, "com.canonical.dbusmenu.Event", str(item_id), "clicked", "<0>", "0")


def main():
    work = tempfile.mkdtemp(prefix="pellumo-app-test-")
    library = os.path.join(work, "library")
    take = make_take(library, "2025-03-07 14.05.09")
    xvfb, display = start_xvfb()
    env = dict(os.environ, DISPLAY=display, PELLUMO_LIBRARY=library, XDG_DATA_HOME=os.path.join(work, "data"),
               XDG_CACHE_HOME=os.path.join(work, "cache"), HOME=work, NO_AT_BRIDGE="1",
               # No sound server: recordings have no sound, and nothing starts one on our behalf.
               PULSE_SERVER="unix:" + os.path.join(work, "no-pulse"))
    port = free_port()
    driver_process = subprocess.Popen(["WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % port], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    screens = Screens(display)
    d = None
    try:
        wait_for("WebKitWebDriver", lambda: socket.create_connection(("127.0.0.1", port)).close() or True)
        options = Options()
        options.binary_location = BINARY
        options.add_argument("--automation")
        options.set_capability("browserName", "Pellumo")
        d = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=options)
        js = d.execute_script

        # The newest take is open, and its recording plays.
        wait_for("the take's editor", lambda: js("return !!document.querySelector('#qx-video')"))
        assert js("return document.querySelector('.takes li.on .name').textContent") == "2025-03-07 14.05.09"
        wait_for("the track in the page", lambda: js("return !!(window.qx && window.qx.track)"))
        js("window.testVideo = document.getElementById('qx-video')")
        d.find_element(By.CSS_SELECTOR, ".transport .play").click()
        wait_for("the video to play", lambda: js("var v = document.getElementById('qx-video');"
                                                 "return !v.paused && v.currentTime > 0.5"))
        wait_for("the play button to show pause", lambda: d.find_element(By.CSS_SELECTOR, ".transport .play").text == "❚❚")
        # The page was patched while the video played (the button's text); the video is the same element, still playing.
        before = js("return document.getElementById('qx-video').currentTime")
        wait_for("the video to go on playing", lambda: js("var v = document.getElementById('qx-video');"
                                                          "return v === window.testVideo && !v.paused && v.currentTime > %r"
                                                          % (before + 0.3)))
        screens.take("1-playing")
        d.find_element(By.CSS_SELECTOR, ".transport .play").click()
        wait_for("the video to pause", lambda: js("return document.getElementById('qx-video').paused"))

        # The in-window route serves the same recording by its token, one range at a time.
        token = js("return document.getElementById('qx-video').getAttribute('src')").rsplit("/", 1)[1]
        answer = d.execute_async_script(
            "var done = arguments[arguments.length - 1];"
            "fetch('/media/' + arguments[0], {headers: {Range: 'bytes=10-109'}}).then(function (r) {"
            "  return r.arrayBuffer().then(function (b) {"
            "    done([r.status, r.headers.get('Content-Range'), Array.from(new Uint8Array(b))]); }); })"
            ".catch(function (e) { done(String(e)); });", token)
        with open(os.path.join(take, "screen.mov"), "rb") as f:
            recording = f.read()
        assert answer[:2] == [206, "bytes 10-109/%d" % len(recording)], answer[:2]
        assert bytes(answer[2]) == recording[10:110]

        # Z adds a zoom at the playhead; project.json holds it at once.
        # The script reports the playhead once it has moved more than 0.1 s, so the seek goes well away from it.
        now = js("return document.getElementById('qx-video').currentTime")
        target = 1.5 if abs(now - 1.5) > 0.2 else 3.0
        js("window.qx.seek(%r)" % target)
        t = wait_for("the playhead to reach the application",
                     lambda: js("var v = document.getElementById('qx-video'); var s = window.qx.sent;"
                                "return Math.abs(v.currentTime - %r) < 0.05 && s.t === v.currentTime && !s.playing"
                                " ? s.t : null" % target))
        d.find_element(By.TAG_NAME, "body").send_keys("z")
        zooms = wait_for("a zoom in project.json", lambda: read_project(take)["zooms"])
        assert len(zooms) == 1 and zooms[0]["start"] == t and zooms[0]["end"] == min(t + 2.5, 5.0), (t, zooms)
        assert zooms[0]["scale"] == 1.8, zooms
        wait_for("the selected zoom block", lambda: d.find_elements(By.CSS_SELECTOR, "#qx-timeline .zoom.selected"))
        assert d.find_element(By.CSS_SELECTOR, ".inspector h2").text == "Zoom 1"
        screens.take("2-zoom-added")

        # Ctrl+Z takes it away again.
        ActionChains(d).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
        wait_for("project.json without the zoom", lambda: read_project(take)["zooms"] == [])
        wait_for("the timeline without the zoom", lambda: not d.find_elements(By.CSS_SELECTOR, "#qx-timeline .zoom"))

        # The global shortcut records a take of its own, which opens when it's saved.
        def record_name():
            return js("var b = document.querySelector('button.record'); return b && b.textContent")

        def takes():
            return js("return Array.from(document.querySelectorAll('.takes li .name')).map(function (e) {"
                      "return e.textContent; })")

        tray = Tray()
        assert tray.first_item()[1:] == ("Start Recording", True), tray.items()
        xdotool = ["xdotool", "key", "--clearmodifiers", "ctrl+shift+2"]
        subprocess.run(xdotool, env=env, check=True)
        wait_for("the recording to start", lambda: record_name() == "Stop")
        wait_for("the tray to offer the stop", lambda: tray.first_item()[1] == "Stop Recording")
        time.sleep(2)
        subprocess.run(xdotool, env=env, check=True)
        wait_for("the new take", lambda: len(takes()) == 2, timeout=60)
        wait_for("the record button back", lambda: record_name() == "Record")
        new = takes()[0]
        assert new != "2025-03-07 14.05.09", takes()
        wait_for("the new take selected", lambda: js("return document.querySelector('.takes li.on .name').textContent") == new)
        folder = os.path.join(library, new)
        for name in ("screen.mov", "events.json", "project.json"):
            assert os.path.isfile(os.path.join(folder, name)), (folder, os.listdir(folder))
        assert read_project(folder)["duration"] > 1.0
        wait_for("the new take's editor", lambda: js("return !!document.querySelector('#qx-video')"))
        time.sleep(1)
        screens.take("3-recorded-by-shortcut")

        # The tray's first item does the same.
        tray.click_first()
        wait_for("the recording to start from the tray", lambda: record_name() == "Stop")
        time.sleep(1.5)
        tray.click_first()
        wait_for("the tray's take", lambda: len(takes()) == 3, timeout=60)
        wait_for("the tray's take selected",
                 lambda: js("return document.querySelector('.takes li.on .name').textContent") == takes()[0])
        wait_for("the tray back at rest", lambda: tray.first_item()[1:] == ("Start Recording", True))
        screens.take("4-recorded-by-tray")
        print("ok")
    finally:
        programs = children(driver_process.pid)  # the program WebKitWebDriver started
        if d is not None:
            try:
                d.quit()
            except Exception as error:
                print("closing the session:", error)
        driver_process.send_signal(signal.SIGTERM)
        driver_process.wait(timeout=30)
        for pid in programs:
            end(pid)
        xvfb.send_signal(signal.SIGTERM)
        xvfb.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
