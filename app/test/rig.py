"""The rig shared by the tests that drive the desktop program: a virtual X server, WebKitWebDriver and the
program it starts, takes made by ffmpeg, screenshots and the tray's menu on the session bus.

Everything a rig starts is ended by process id when it closes. Run the tests on a session bus of their own
(dbus-run-session with session.conf beside this file), with NO_AT_BRIDGE=1.
"""
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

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


def start_xvfb(screen="1920x1080x24"):
    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", screen, "-noreset", "-nolisten", "tcp"],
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


def check_page_track(js, binary, folder):
    """Asserts that the page holds, bit for bit, the track `pellumo track` builds for the take in `folder`: the scene
    the export draws. The page's numbers are 32-bit floats; the command writes each in its shortest form."""
    made = json.loads(subprocess.run([binary, "track", folder], capture_output=True, check=True, text=True).stdout)
    held = js("var t = window.qx.track; return Object.assign({}, t, {frames: Array.from(t.frames)})")
    bits = lambda numbers: struct.pack("<%df" % len(numbers), *numbers)
    assert len(held["frames"]) == len(made["frames"]), (len(held["frames"]), len(made["frames"]))
    assert all(struct.unpack("<f", struct.pack("<f", v))[0] == v for v in held["frames"]), "the page's frames are not 32-bit"
    assert bits(held["frames"]) == bits(made["frames"]), "the page's frames differ from the export's"
    for key, value in made.items():
        if key != "frames":
            assert held.get(key) == value, (key, held.get(key), value)


def read_project(folder):
    with open(os.path.join(folder, "project.json")) as f:
        return json.load(f)


class Screens:
    def __init__(self, display, folder):
        self.display = display
        self.folder = folder
        os.makedirs(folder, exist_ok=True)

    def take(self, name):
        # The webview's own snapshot leaves the video out in compositing mode; the X server's picture has it.
        path = os.path.join(self.folder, name + ".png")
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True)
        print("screenshot", path)


class Tray:
    """The tray's menu as a tray host sees it: the dbusmenu object the indicator exports on the session bus."""

    def __init__(self):
        self.owner = wait_for("the tray menu on the session bus", self.find_owner)

    @staticmethod
    def call(dest, path, method, *params):
        # "--" keeps gdbus from reading a parameter such as -1 as an option of its own. A peer that doesn't answer
        # (one of the session's other names, asked whether it has the menu) is given up on after a few seconds.
        return subprocess.run(["gdbus", "call", "--session", "--timeout", "5", "--dest", dest, "--object-path", path,
                               "--method", method, "--"] + list(params), check=True, capture_output=True,
                              text=True).stdout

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



class Inspector:
    """The editor's inspector panels as a person uses them: the export panel's buttons by their text, and
    screenshots with a panel scrolled into view."""

    def __init__(self, driver, screens):
        self.driver, self.screens = driver, screens

    def export_button(self, label):
        return self.driver.execute_script(
            "var label = arguments[0]; return Array.from(document.querySelectorAll('.export button'))"
            ".find(function (b) { return b.textContent === label; }) || null", label)

    def press(self, label):
        wait_for("the button " + label, lambda: self.export_button(label)).click()

    def open_pauses(self):
        """Opens the pause settings when the inspector shows them folded, as a person does: a click on the heading."""
        self.driver.execute_script("var f = document.querySelector('.blanks.folded .fold'); if (f) f.click();")
        wait_for("the pause settings open",
                 lambda: self.driver.execute_script("var p = document.querySelector('.pauses'); return p && !p.hidden"))

    def shot(self, name, panel):
        self.driver.execute_script("document.querySelector(arguments[0]).scrollIntoView({block: 'start'})", panel)
        self.screens.take(name)


class Program:
    """The program under WebKitWebDriver on a virtual X server, with a library folder of its own.

    Use as a context manager: `with Program(binary, artefacts, prepare) as p:` where `prepare(library)` makes the
    takes the program finds at start. `p.driver` is the WebDriver session, `p.env` the program's environment.
    `screen` is the virtual screen, WIDTHxHEIGHTxDEPTH. `desktop(env)`, when given, starts what the display should
    have before the program comes (a window manager, a tray) and returns the processes, ended with the rest."""

    def __init__(self, binary, artefacts, prepare=None, env=None, screen="1920x1080x24", desktop=None):
        self.binary, self.artefacts, self.prepare, self.extra_env = binary, artefacts, prepare, env or {}
        self.screen = screen
        self.desktop = desktop
        self.desktop_processes = []

    def __enter__(self):
        self.work = tempfile.mkdtemp(prefix="pellumo-app-test-")
        self.library = os.path.join(self.work, "library")
        os.makedirs(self.library)
        if self.prepare:
            self.prepare(self.library)
        self.xvfb, self.display = start_xvfb(self.screen)
        self.env = dict(os.environ, DISPLAY=self.display, PELLUMO_LIBRARY=self.library,
                        XDG_DATA_HOME=os.path.join(self.work, "data"), XDG_CACHE_HOME=os.path.join(self.work, "cache"),
                        HOME=self.work, NO_AT_BRIDGE="1",
                        # No sound server: recordings have no sound, and nothing starts one on our behalf.
                        PULSE_SERVER="unix:" + os.path.join(self.work, "no-pulse"))
        self.env.update(self.extra_env)
        if self.desktop:
            try:
                self.desktop_processes = self.desktop(self.env)
            except BaseException:
                self.xvfb.send_signal(signal.SIGTERM)
                self.xvfb.wait(timeout=30)
                raise
        port = free_port()
        self.driver_process = subprocess.Popen(["WebKitWebDriver", "--host=127.0.0.1", "--port=%d" % port],
                                               env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.screens = Screens(self.display, self.artefacts)
        self.driver = None
        try:
            wait_for("WebKitWebDriver", lambda: socket.create_connection(("127.0.0.1", port)).close() or True)
            options = Options()
            options.binary_location = self.binary
            options.add_argument("--automation")
            options.set_capability("browserName", "Pellumo")
            self.driver = webdriver.Remote(command_executor="http://127.0.0.1:%d" % port, options=options)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        programs = children(self.driver_process.pid)  # the program WebKitWebDriver started
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception as error:
                print("closing the session:", error)
        self.driver_process.send_signal(signal.SIGTERM)
        self.driver_process.wait(timeout=30)
        for pid in programs:
            end(pid)
        for process in self.desktop_processes:
            end(process.pid)
            process.wait(timeout=30)
        self.xvfb.send_signal(signal.SIGTERM)
        self.xvfb.wait(timeout=30)
        shutil.rmtree(self.work, ignore_errors=True)


class SoundServer:
    """A PulseAudio server with folders of its own in `work`, as a desktop has: the default sink "speakers" plays into
    nothing, and the default source is the monitor of a sink "mic" that `hum` feeds a tone. Programs reach it through
    `env`. Everything it starts is ended by process id on close."""

    def __init__(self, work):
        os.makedirs(work, exist_ok=True)
        socket_path = os.path.join(work, "native")
        script = os.path.join(work, "server.pa")
        with open(script, "w") as f:
            f.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                    "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
                    "load-module module-null-sink sink_name=mic rate=48000 channels=2\n"
                    "set-default-sink speakers\nset-default-source mic.monitor\n" % socket_path)
        self.server = "unix:" + socket_path
        self.env = dict(os.environ, PULSE_SERVER=self.server)
        # No X display and no session bus, so it leaves nothing behind.
        server_env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        server_env.update(XDG_RUNTIME_DIR=work, HOME=work, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        self.pulse = subprocess.Popen(["pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
                                       "--use-pid-file=no"], env=server_env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.players = []
        try:
            wait_for("the sound server", lambda: subprocess.run(["pactl", "info"], env=self.env,
                                                                stdout=subprocess.DEVNULL,
                                                                stderr=subprocess.DEVNULL).returncode == 0)
        except BaseException:
            self.close()
            raise

    def hum(self):
        """A tone into the microphone until the server closes."""
        self.players.append(subprocess.Popen(
            ["gst-launch-1.0", "-q", "audiotestsrc", "freq=330", "volume=0.3", "!", "pulsesink", "device=mic"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def play(self, sound):
        """A sound file into the microphone, once it plays. A player that runs dry skips what it sends late (the
        server keeps to its clock): half a second of buffer outlasts a busy machine's pauses."""
        self.players.append(subprocess.Popen(["paplay", "--device=mic", "--latency-msec=500", sound], env=self.env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for("paplay to play", lambda: "protocol-native" in subprocess.run(
            ["pactl", "list", "short", "sink-inputs"], env=self.env, capture_output=True, text=True).stdout)

    def streams(self, pid=None):
        """The playback streams (of process `pid`, or all): each its "corked" state and its "latency" in seconds,
        what is buffered for it and the sink's own latency."""
        listed = subprocess.run(["pactl", "list", "sink-inputs"], env=self.env, capture_output=True, text=True,
                                check=True).stdout
        found = []
        for block in listed.split("Sink Input #")[1:]:
            fields = dict(re.findall(r"^\t([A-Za-z ]+): (.*)$", block, re.M))
            owner = re.search(r'application\.process\.id = "(\d+)"', block)
            if pid is not None and (not owner or int(owner.group(1)) != pid):
                continue
            latency = sum(int(fields.get(name, "0 usec").split()[0]) for name in ("Buffer Latency", "Sink Latency"))
            found.append({"corked": fields.get("Corked") == "yes", "latency": latency / 1e6})
        return found

    def close(self):
        for process in self.players + [self.pulse]:
            end(process.pid)
            process.wait(timeout=30)
