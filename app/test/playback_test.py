#!/usr/bin/python3
"""Playback in the desktop program, on takes the recorder made, with a sound server as on a desktop.

Usage: playback_test.py PELLUMO_BINARY ARTEFACT_FOLDER

`pellumo record` makes three short takes of a moving picture while a tone plays into the microphone. In the program:
the first Play of a take left open for a while starts at once (its sound stream holds no seconds of silence); the
take plays to its end; a seek while paused then shows the picture at the new place, and Play plays again from there,
twice over. Switching takes twenty times leaves the web process its threads and the sound server one stream. The
paused editor left alone asks for no animation frames. Screenshots go to ARTEFACT_FOLDER.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from rig import Program, SoundServer, children, end, start_xvfb, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]

TAKES = 3
SECONDS = 4
SWITCHES = 20
# A take is looked at this long before its first Play.
LOOKED_AT = 8

VIDEO = "var v = document.getElementById('qx-video');"


def record_takes(library, sound):
    """Takes made by the recorder on a screen of their own: test bars moving across it, a tone heard."""
    xvfb, display = start_xvfb("1280x720x24")
    env = dict(sound.env, DISPLAY=display, PELLUMO_LIBRARY=library, NO_AT_BRIDGE="1")
    bars = subprocess.Popen(["gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "horizontal-speed=4", "!",
                             "video/x-raw,width=1280,height=720", "!", "ximagesink"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the moving picture on screen", lambda: "1280x720" in subprocess.run(
            ["xwininfo", "-display", display, "-root", "-tree"], capture_output=True, text=True).stdout)
        for _ in range(TAKES):
            made = subprocess.run([BINARY, "record", "--seconds", str(SECONDS)], env=env, capture_output=True,
                                  text=True, timeout=300)
            assert made.returncode == 0, made.stderr
            # Take folders are named by the second they start in.
            time.sleep(1.1)
    finally:
        end(bars.pid)
        bars.wait(timeout=30)
        end(xvfb.pid)
        xvfb.wait(timeout=30)
    names = sorted(os.listdir(library))
    assert len(names) == TAKES, names
    return names


def web_process(program):
    """The program's WebKit web process."""
    def find():
        for parent in children(program.driver_process.pid):
            for pid in children(parent):
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().startswith("WebKitWebProces"):
                        return pid
        return None
    return wait_for("the web process", find)


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def state(js):
    return js(VIDEO + "return {t: v.currentTime, paused: v.paused, seeking: v.seeking, ended: v.ended,"
                      " ready: v.readyState, button: document.querySelector('.transport .play').textContent}")


class Stage:
    """The content box of the stage, as the X server shows it."""

    def __init__(self, program, work):
        self.program, self.path = program, os.path.join(work, "screen.rgb")

    def picture(self):
        d = self.program.driver
        # Two animation frames and a moment: the script has drawn, the compositor has painted.
        d.execute_async_script("var done = arguments[0]; requestAnimationFrame(function () {"
                               "requestAnimationFrame(function () { setTimeout(done, 300); }); });")
        x, y, w, h = d.execute_script("var r = document.getElementById('qx-content').getBoundingClientRect();"
                                      "return [r.left, r.top, r.width, r.height]")
        win = d.get_window_rect()
        subprocess.run(["import", "-display", self.program.display, "-window", "root", "-depth", "8",
                        "rgb:" + self.path], check=True)
        screen = np.fromfile(self.path, np.uint8).reshape(1080, 1920, 3)
        # Inside the rounded corners.
        left, top = int(win["x"] + x) + 8, int(win["y"] + y) + 8
        return screen[top:top + int(h) - 16, left:left + int(w) - 16].astype(np.float64)


def distance(a, b):
    return float(np.mean(np.abs(a - b)))


def open_take(program, name):
    js = program.driver.execute_script
    js("var name = arguments[0]; Array.from(document.querySelectorAll('.takes li')).find(function (li) {"
       "return li.querySelector('.name').textContent === name; }).click()", name)
    wait_for("the take %s open" % name, lambda: js("return document.querySelector('.takes li.on .name').textContent")
             == name)
    # Its recording's first picture is in, and its first play, unseen, is over.
    wait_for("its recording loaded", lambda: js(VIDEO + "return !!(v && window.qx.track && v.readyState >= 2"
                                                        " && v.dataset.warmed === '1' && v.paused && !v.seeking)"),
             timeout=120)


def plays_past(js, what, t):
    """Waits until the video plays past `t`; fails with the video's state."""
    try:
        wait_for(what, lambda: js(VIDEO + "return !v.paused && v.currentTime > %r" % t), timeout=60)
    except AssertionError as error:
        raise AssertionError("%s: %r" % (error, state(js)))


def seek(js, t):
    js("window.qx.seek(%r)" % t)
    wait_for("the video at %.2f s, its picture in" % t,
             lambda: js(VIDEO + "return v.paused && !v.seeking && v.readyState >= 2 && Math.abs(v.currentTime - %r)"
                                " < 1e-3" % t), timeout=60)


def main():
    with tempfile.TemporaryDirectory(prefix="pellumo-playback-") as work:
        sound = SoundServer(os.path.join(work, "sound"))
        try:
            sound.hum()
            names = []

            def prepare(library):
                names.extend(record_takes(library, sound))

            with Program(BINARY, ARTEFACTS, prepare, env={"PULSE_SERVER": sound.server}) as program:
                run(program, names, sound, work)
        finally:
            sound.close()


def run(program, names, sound, work):
    d, screens = program.driver, program.screens
    js = d.execute_script
    web = web_process(program)
    stage = Stage(program, work)

    def play():
        d.find_element("css selector", ".transport .play").click()

    # The newest take opens by itself. Looked at for a while, its first Play starts at once: its sound stream never
    # holds seconds of silence for the picture to wait out.
    open_take(program, names[-1])
    duration = js(VIDEO + "return v.duration")
    assert SECONDS - 0.5 < duration < SECONDS + 0.5, duration
    time.sleep(LOOKED_AT)
    play()
    most = [0.0]

    def moving():
        most[0] = max([most[0]] + [s["latency"] for s in sound.streams(web)])
        return js(VIDEO + "return !v.paused && v.currentTime > 0.5")

    wait_for("the first Play to play", moving, timeout=120)
    assert most[0] < 2.0, "the first Play held %.1f s of sound back" % most[0]
    play()
    wait_for("the pause", lambda: js(VIDEO + "return v.paused"))

    # The pictures at two places and near the end, seen by paused seeks.
    places = [1.0, 2.0]
    last = duration - 0.05
    seen = {}
    for t in places + [last]:
        seek(js, t)
        seen[t] = stage.picture()
    # The recorder repeats a frame when the machine is too busy to capture the next: how far the pictures differ.
    print("pictures against the last: %s" % ", ".join("%.1f s %.2f" % (t, distance(seen[t], seen[last]))
                                                      for t in places))

    for round, t in enumerate(places):
        # Played to its end: the button offers Play again.
        seek(js, duration - 1.0)
        play()
        plays_past(js, "the video to play", duration - 0.9)
        wait_for("the end", lambda: js(VIDEO + "return v.ended && v.paused"), timeout=60)
        wait_for("the button to offer Play", lambda: state(js)["button"] == "▶")

        # A seek while paused at the end shows the picture at the new place.
        seek(js, t)
        picture = stage.picture()
        screens.take("%d-seeked-after-the-end" % (round + 1))
        assert distance(picture, seen[t]) < 1.0 and distance(picture, seen[t]) <= distance(picture, seen[last]), \
            "after the end, a seek to %.1f s shows another picture than before (%.2f from it, %.2f from the last)" % (
                t, distance(picture, seen[t]), distance(picture, seen[last]))
        wait_for("one sound stream, silent", lambda: [s["corked"] for s in sound.streams(web)] == [True])

        # Play plays again from there, with one sound stream that plays now.
        play()
        plays_past(js, "the video to play again", t + 0.5)
        streams = wait_for("a playing sound stream", lambda: [s for s in sound.streams(web) if not s["corked"]])
        assert len(sound.streams(web)) == 1 and streams[0]["latency"] < 2.0, sound.streams(web)
        screens.take("%d-playing-again" % (round + 1))
        play()
        wait_for("the pause", lambda: js(VIDEO + "return v.paused"))

    # Switching takes: after a few, twenty more leave the web process its threads and the sound server one stream.
    for i in range(3):
        open_take(program, names[i % TAKES])
    settled = threads(web)
    for i in range(SWITCHES):
        open_take(program, names[(i + 3) % TAKES])
    wait_for("one sound stream", lambda: len(sound.streams(web)) == 1)
    after = wait_for("the web process's threads back",
                     lambda: (lambda n: n if n <= settled + 4 else None)(threads(web)))
    print("web process threads: %d after a few takes, %d after %d more switches" % (settled, after, SWITCHES))

    # Left alone while paused, the page asks for no animation frames.
    js("window.drawsAsked = 0; var ask = window.requestAnimationFrame; window.requestAnimationFrame = function (f) {"
       " if (f === window.qx.draw) window.drawsAsked++; return ask.call(window, f); };")
    time.sleep(1)
    asked = js("return window.drawsAsked")
    assert asked == 0, "the paused editor asked for %d drawings" % asked
    screens.take("4-paused")
    print("ok")


if __name__ == "__main__":
    main()
