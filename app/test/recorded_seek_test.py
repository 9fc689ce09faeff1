#!/usr/bin/python3
"""Seeking in takes the recorder made: paused seeks to many places, forwards and back and by one frame, show the
export's picture, in a take recorded now and in one whose recording was cut as earlier versions cut it (fragments
every half second, most starting on a predicted picture: seeking through its index showed grey pictures until the
editor wrote it anew).

A recorder on a busy machine misses pictures (the one before lasts in its place), and so does the test picture's
player. Where a seek falls between two pictures the recording holds, WebKit's player may show the later one while
the export keeps the earlier: either is taken there. A grey or wrongly decoded picture matches neither.

Usage: recorded_seek_test.py PELLUMO_BINARY ARTEFACT_FOLDER EXPORT_FRAMES_TOOL
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from rig import Program, start_xvfb, wait_for
from stage import PausedStage, composer_frames, psnr, regions, save_png

BINARY, ARTEFACTS, FRAMES_TOOL = sys.argv[1], sys.argv[2], sys.argv[3]

FPS = 30
SCREEN = "2800x1500x24"
# Forwards and back across the key frames (every two seconds), and single frame steps.
FRAMES = [15, 200, 45, 130, 131, 75, 230, 100, 101, 160, 20, 185]
# A grey picture, or one decoded from the wrong reference, is far below this; the figures are printed.
BOUND = 32.0
NAMES = {"recorded": "2025-05-02 09.00.00", "older": "2025-05-02 08.00.00"}


def record(library):
    """Eight seconds of a moving test picture, recorded by the program itself on a display of its own."""
    xvfb, display = start_xvfb("1280x720x24")
    env = dict(os.environ, DISPLAY=display, PELLUMO_LIBRARY=library, SDL_AUDIODRIVER="dummy",
               PULSE_SERVER="unix:" + os.path.join(library, "no-pulse"))
    player = subprocess.Popen(["ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0",
                               "-f", "lavfi", "testsrc2=size=1280x720:rate=30"], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)  # the player's first pictures on the screen
        done = subprocess.run([BINARY, "record", "--seconds", "8"], env=env, capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    finally:
        player.send_signal(signal.SIGTERM)
        player.wait(timeout=30)
        xvfb.send_signal(signal.SIGTERM)
        xvfb.wait(timeout=30)
    made = [name for name in os.listdir(library) if os.path.isdir(os.path.join(library, name))]
    assert len(made) == 1, made
    recorded = os.path.join(library, NAMES["recorded"])
    os.rename(os.path.join(library, made[0]), recorded)
    # The same streams as earlier versions cut them.
    older = os.path.join(library, NAMES["older"])
    shutil.copytree(recorded, older)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", os.path.join(recorded, "screen.mov"), "-map", "0", "-c",
                    "copy", "-movflags", "+empty_moov+delay_moov+default_base_moof", "-frag_duration", "500000",
                    "-f", "mp4", os.path.join(older, "screen.mov")], check=True)


def frame_times(video):
    """The times of the recording's pictures, in order."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                          "-of", "csv=p=0", video], check=True, capture_output=True, text=True).stdout
    return sorted(float(line.split(",")[0]) for line in out.split() if line.strip())


def next_picture(times, n):
    """The export's frame that shows the recording's first picture after frame n's time."""
    t = n / FPS
    later = [x for x in times if x > t + 1e-6]
    return max(n + 1, int(later[0] * FPS + 0.5)) if later else n


def main():
    rows, failures = [], []
    with tempfile.TemporaryDirectory(prefix="pellumo-recorded-seek-") as work:
        with Program(BINARY, ARTEFACTS, record, screen=SCREEN) as program:
            d = program.driver
            js = d.execute_script
            recorded = os.path.join(program.library, NAMES["recorded"])
            times = frame_times(os.path.join(recorded, "screen.mov"))
            gaps = {n: next_picture(times, n) for n in FRAMES}
            composed = composer_frames(FRAMES_TOOL, recorded, sorted(set(FRAMES) | set(gaps.values())), work)
            for kind, name in NAMES.items():
                wait_for("the take list", lambda: js("return document.querySelectorAll('.takes li').length") == 2)
                js("Array.from(document.querySelectorAll('.takes li')).find(function (li) {"
                   "return li.querySelector('.name').textContent === %r; }).click()" % name)
                wait_for("the take %s open" % name,
                         lambda: js("return document.querySelector('.takes li.on .name').textContent") == name)
                wait_for("its track and its video in the page", lambda: js(
                    "var t = window.qx && window.qx.track; var v = document.getElementById('qx-video');"
                    "return !!(t && v && v.readyState >= 2)"), timeout=60)
                track = js("var t = window.qx.track; return Object.assign({}, t, {frames: Array.from(t.frames)})")
                paused = PausedStage(program, work, SCREEN)
                for n in FRAMES:
                    stage, masks = paused.at(n, track, composed[n], FPS)
                    figure = psnr(stage, composed[n], masks["content"])
                    later = psnr(stage, composed[gaps[n]], regions(track, gaps[n], (1080, 1920))["content"])
                    rows.append((kind, n, max(figure, later), gaps[n] if later > figure else None))
                    if max(figure, later) < BOUND:
                        for what, picture in (("stage", stage), ("export", composed[n])):
                            save_png(picture, os.path.join(ARTEFACTS, "%s-%d-%s.png" % (kind, n, what)))
                        failures.append("%s frame %d: %.1f dB < %.1f" % (kind, n, figure, BOUND))

    print("PSNR of the paused stage's content against the composer's frame (dB)")
    for kind, n, figure, gap in rows:
        print("%-9s %4d %6.1f%s" % (kind, n, figure, "" if gap is None else "  (the next picture: frame %d)" % gap))
    if failures:
        raise AssertionError("\n".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
