#!/usr/bin/python3
"""The whole flow in the desktop program, as a person lives it, on a virtual X server with a virtual microphone.

Usage: e2e_test.py PELLUMO_BINARY ARTEFACT_FOLDER

A sound server of the test's own plays tones with two-second silences between them into a null sink whose monitor
is the default source. The window's Record button starts a recording and the window steps aside; a scene (a small
GTK window) is clicked by a scripted pointer; the tray's "Stop Recording" saves the take, which opens with a zoom
for the clicks. Z adds a zoom, "Cut the pauses" cuts the silences, and the export panel writes a 1080p 30 fps MP4
that a real player plays to its end and whose length is the kept length of "project.json". Screenshots of every
step go to ARTEFACT_FOLDER.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.by import By

from rig import Inspector, Program, SoundServer, Tray, end, read_project, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]

RATE = 48000
TONE, SILENCE = 2.5, 2.0  # seconds of one cycle of the microphone's sound
HOLD = 0.15               # seconds a click holds the button down, as a hand does

# The scene: a window with one big button, placed away from the corner; it says where it is, and counts its clicks.
SCENE = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk

out = open(sys.argv[1], "a", buffering=1)
window = Gtk.Window(title="Scene")
window.move(600, 300)
window.set_default_size(720, 420)
button = Gtk.Button(label="Press me")
button.connect("clicked", lambda b: out.write("clicked\n"))
window.add(button)
window.connect("destroy", Gtk.main_quit)

def placed(*args):
    x, y = window.get_window().get_origin()[1:]
    out.write("at %d %d %d %d\n" % (x, y, window.get_allocated_width(), window.get_allocated_height()))
    return False

window.connect("map-event", lambda *a: GLib.timeout_add(200, placed) and False)
window.show_all()
Gtk.main()
"""


class Microphone(SoundServer):
    """The rig's sound server, its microphone fed the cycle of tones and silences. Ended by process id on close."""

    def __init__(self, work):
        super().__init__(work)
        try:
            cycle, sound = os.path.join(work, "cycle.wav"), os.path.join(work, "sound.wav")
            subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "2", "-b", "16", cycle, "synth", str(TONE), "sine",
                            "440", "vol", "0.5", "pad", "0", str(SILENCE)], check=True)
            subprocess.run(["sox", cycle, sound, "repeat", "40"], check=True)
            self.play(sound)
        except BaseException:
            self.close()
            raise


def kept_length(project):
    """The project's length once its cuts are taken out: the union of its removed stretches inside the recording."""
    duration = project["duration"]
    removed = sorted((max(c["start"], 0.0), min(c["end"], duration)) for c in project.get("cuts", [])
                     if not c.get("keep") and min(c["end"], duration) > max(c["start"], 0.0))
    gone, reach = 0.0, 0.0
    for start, stop in removed:
        start = max(start, reach)
        if stop > start:
            gone += stop - start
        reach = max(reach, stop)
    return duration - gone


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,width,height,r_frame_rate:format=duration",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    work = tempfile.mkdtemp(prefix="pellumo-e2e-")
    microphone = None
    try:
        microphone = Microphone(work)
        with Program(BINARY, ARTEFACTS, env={"PULSE_SERVER": microphone.server}) as program:
            run(program, work)
    finally:
        if microphone is not None:
            microphone.close()
        shutil.rmtree(work, ignore_errors=True)


def run(program, work):
    d, env, library, screens = program.driver, program.env, program.library, program.screens
    js = d.execute_script

    def text(selector):
        return js("var e = document.querySelector(arguments[0]); return e ? e.textContent : null", selector)

    def record_name():
        return text("button.record")

    inspector = Inspector(d, screens)

    # --- An empty library; the window's Record button starts a recording, and the window steps aside.
    wait_for("the Record button", lambda: record_name() == "Record")
    tray = Tray()
    screens.take("1-empty")
    # A script's click: WebDriver's own would wait for the page to be drawn, and the window is about to hide.
    js("document.querySelector('button.record').click()")
    wait_for("the recording to start", lambda: tray.first_item()[1] == "Stop Recording", timeout=60)
    wait_for("the window to step aside", lambda: "map-state=IsViewable" not in subprocess.run(
        ["xwininfo", "-display", program.display, "-name", "Pellumo"], capture_output=True, text=True).stdout)

    # --- A scene, clicked by a scripted pointer while it is recorded.
    scene_log = os.path.join(work, "scene.log")
    open(scene_log, "w").close()
    scene = subprocess.Popen([sys.executable, "-c", SCENE, scene_log], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def scene_lines():
            with open(scene_log) as f:
                return f.read().split("\n")

        placed = wait_for("the scene on screen", lambda: next((l for l in scene_lines() if l.startswith("at ")), None))
        x, y, w, h = (int(v) for v in placed.split()[1:])
        time.sleep(1)
        targets = [(x + w // 4, y + h // 3), (x + w // 2, y + h // 2), (x + 3 * w // 4, y + 2 * h // 3)]
        for tx, ty in targets:
            subprocess.run(["xdotool", "mousemove", "--sync", str(tx), str(ty), "sleep", "0.4", "mousedown", "1",
                            "sleep", str(HOLD), "mouseup", "1", "sleep", "0.4"], env=env, check=True)
        wait_for("the scene to see its clicks", lambda: scene_lines().count("clicked") == len(targets))
        screens.take("2-recording-the-scene")
        # Room after the clicks for a zoom of our own, and for more than one silence of the microphone.
        time.sleep(2 * (TONE + SILENCE))

        # --- The tray stops the recording (the window is out of the way): the take is saved and opens.
        assert record_name() == "Stop", record_name()
        tray.click_first()
        wait_for("the take in the list", lambda: js("return document.querySelectorAll('.takes li').length") == 1,
                 timeout=120)
        wait_for("the record button back", lambda: record_name() == "Record")
    finally:
        end(scene.pid)
        scene.wait(timeout=30)
    name = wait_for("the take selected", lambda: text(".takes li.on .name"))
    take = os.path.join(library, name)
    wait_for("the take's editor", lambda: js("return !!document.querySelector('#qx-video')"))
    wait_for("the track in the page", lambda: js("return !!(window.qx && window.qx.track)"))
    # Besides the recorder's three files, the editor's analysis may already have written the level track.
    assert sorted(set(os.listdir(take)) - {"loudness.json"}) == ["events.json", "project.json", "screen.mov"], \
        os.listdir(take)
    recorded = probe(os.path.join(take, "screen.mov"))
    assert {s["codec_type"] for s in recorded["streams"]} == {"video", "audio"}, recorded
    project = read_project(take)
    with open(os.path.join(take, "events.json")) as f:
        clicks = json.load(f)["clicks"]
    # The pointer's clicks are in the take, on the scene, and made its zooms.
    assert clicks, "no clicks in events.json"
    for click in clicks:
        assert x - 2 <= click["x"] * 1920 <= x + w + 2 and y - 2 <= click["y"] * 1080 <= y + h + 2, (click, placed)
    assert project["zooms"], project
    screens.take("3-take-opened")

    # --- Z adds a zoom after the clicks' zooms.
    auto = len(project["zooms"])
    target = round(max(z["end"] for z in project["zooms"]) + 0.5, 2)
    assert target + 1.0 < project["duration"], (target, project["duration"])
    js("window.qx.seek(%r)" % target)
    wait_for("the playhead to reach the application",
             lambda: js("var v = document.getElementById('qx-video'); var s = window.qx.sent;"
                        "return Math.abs(v.currentTime - %r) < 0.05 && s.t === v.currentTime && !s.playing"
                        % target))
    d.find_element(By.TAG_NAME, "body").send_keys("z")
    zooms = wait_for("the new zoom in project.json",
                     lambda: (lambda z: z if len(z) == auto + 1 else None)(read_project(take)["zooms"]))
    assert any(abs(z["start"] - target) < 0.05 for z in zooms), (target, zooms)
    wait_for("the selected zoom block", lambda: d.find_elements(By.CSS_SELECTOR, "#qx-timeline .zoom.selected"))
    screens.take("4-zoom-added")

    # --- "Cut the pauses" finds the microphone's silences and cuts them, never a click.
    inspector.open_pauses()
    wait_for("the pause panel", lambda: js("var b = document.querySelector('.blanks input[type=checkbox]');"
                                           "return b && !b.disabled && !b.checked"))
    js("document.querySelector('.blanks input[type=checkbox]').click()")
    project = wait_for("cuts in project.json", lambda: (lambda p: p if p.get("blanks") and p.get("cuts") else None)(
        read_project(take)), timeout=120)
    removed = [c for c in project["cuts"] if not c.get("keep")]
    assert removed, project["cuts"]
    for cut in removed:
        # A cut lies inside one silence, less its margins: never longer than the silence itself.
        assert 0 < cut["end"] - cut["start"] <= SILENCE + 0.1, removed
        for click in clicks:
            assert not cut["start"] <= click["t"] <= cut["end"], ("a click was cut", click, cut)
    kept = kept_length(project)
    assert kept < project["duration"] - 1.0, (kept, project)
    wait_for("the cut count", lambda: js("var h = document.querySelectorAll('.blanks p.hint');"
                                         "return h.length && /^\\d+ cuts? · /.test(h[h.length - 1].textContent)"))
    inspector.shot("5-pauses-cut", ".blanks")

    # --- The export panel writes the MP4 at 1080p and 30 fps.
    inspector.press("1080p")
    inspector.press("30 fps")
    wait_for("30 fps chosen", lambda: "on" in inspector.export_button("30 fps").get_attribute("class").split())
    inspector.press("Export MP4")
    inspector.shot("6-exporting", ".export")
    wait_for("the saved file", lambda: text(".export p.hint") == "Saved %s.mp4" % name, timeout=300)
    inspector.shot("7-exported", ".export")
    output = os.path.join(library, name + ".mp4")
    final = read_project(take)
    assert final["cuts"] == project["cuts"] and len(final["zooms"]) == auto + 1, final

    # --- A real player plays it to its end without an error.
    played = subprocess.run(["gst-launch-1.0", "playbin", "uri=file://" + output,
                             "video-sink=fakesink", "audio-sink=fakesink"],
                            capture_output=True, text=True, timeout=240,
                            env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
    said = played.stdout + played.stderr
    assert played.returncode == 0 and "Got EOS" in said and "ERROR" not in said, said

    # --- Its length is the kept length: one frame, and the sound encoder's padding, at most apart.
    info = probe(output)
    streams = {s["codec_type"]: s for s in info["streams"]}
    assert streams["video"]["codec_name"] == "h264" and streams["audio"]["codec_name"] == "aac", info
    assert (streams["video"]["width"], streams["video"]["height"]) == (1920, 1080), info
    assert streams["video"]["r_frame_rate"] == "30/1", info
    length = float(info["format"]["duration"])
    tolerance = 1 / 30 + 2 * 1024 / RATE
    print("recorded %.3f s, kept %.3f s, exported %.3f s" % (final["duration"], kept, length))
    assert abs(length - kept) <= tolerance, (length, kept, tolerance)
    print("ok")


if __name__ == "__main__":
    main()
