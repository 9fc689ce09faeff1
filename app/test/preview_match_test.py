#!/usr/bin/python3
"""The preview shows what the export renders: the paused editor's stage, photographed by the X server at one CSS
pixel per output pixel, against the export's own frames.

Usage: preview_match_test.py PELLUMO_BINARY ARTEFACT_FOLDER EXPORT_FRAMES_TOOL

Two takes of a detailed 1920x1080 test picture with a moving pointer and a zoom at scale 2 that follows it, one with
the colour tags the recorder writes and one without any (which also plays a stretch at twice the speed); the default
style with click rings and a pointer that fades once still. At three paused times (before the zoom with a click's
ring, inside it with another, and after it with the pointer half faded) the stage is compared with the composer's
frame for that time (before encoding) region by region: the content, the band along its edge, the background with
the shadow, the pointer's and the ring's neighbourhoods; and the whole stage with the exported MP4's frame decoded by
ffmpeg. Prints the table of PSNR figures; fails below the bounds set here.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

from rig import Program, wait_for
from stage import STRIDE, PausedStage, composer_frames, psnr, save_png

BINARY, ARTEFACTS, FRAMES_TOOL = sys.argv[1], sys.argv[2], sys.argv[3]

FPS = 30
SECONDS = 3
# At full scale from 1.3 s to 1.9 s, its focus following the pointer.
ZOOM = {"start": 0.7, "end": 2.5, "scale": 2.0, "x": 0.4, "y": 0.45, "follow": True}
# Rings from 0.25 s and from 1.5 s; the pointer stops at 2 s and fades from 2.5 s.
CLICKS = [{"t": 0.25, "x": 0.31, "y": 0.36, "button": "Left"}, {"t": 1.5, "x": 0.6, "y": 0.48, "button": "Right"}]
TIMES = [("before", 12), ("inside", 48), ("after", 78)]  # frame numbers at 30 fps
TAKES = {"tagged": "2025-03-07 10.00.00", "untagged": "2025-03-07 11.00.00"}
# The untagged take plays 1.0-2.2 s at twice the speed: the time "inside" lies in it, with the zoom easing there at
# the output's pace, and the MP4's frame for a time is the one the output's timeline puts it at.
SPEEDS = {"untagged": [{"start": 1.0, "end": 2.2, "rate": 2.0}]}
SCREEN = "2800x1500x24"

# Lean bounds under the figures this machine gives run after run (content 43-45 dB, edge 42, background 49.5,
# pointer 38-40); each catches the return of a fault it was found with: the video or the pointer off by a fraction
# of a pixel (content 34, pointer 21-24), an edge between two pixels (23-25), a second colour rule for untagged
# video (24-28). The whole stage against the MP4 cannot beat the encoding's own loss, which the table shows beside
# it (the composer's frame against the MP4); the goal of 30 dB is its bound.
BOUNDS = {"content": 40.0, "edge": 38.0, "background": 45.0, "pointer": 35.0, "ring": 30.0, "mp4": 30.0}


def make_take(library, name, tagged, speeds=None):
    folder = os.path.join(library, name)
    os.makedirs(folder)
    # testsrc2 has fine lines, text and saturated colours; the tags are those the recorder writes.
    tags = ["-colorspace", "smpte170m", "-color_primaries", "smpte170m", "-color_trc", "smpte170m"] if tagged else []
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                    "-t", str(SECONDS), "-c:v", "libx264", "-preset", "ultrafast", "-qp", "10", "-pix_fmt", "yuv420p"]
                   + tags + ["-movflags", "+faststart", "-f", "mp4", os.path.join(folder, "screen.mov")], check=True)
    # Slow at first, then from 0.7 s fast enough to leave the zoom's dead zone: at 1.6 s the camera is on its way
    # after the pointer.
    cursor = [{"t": i / 10, "x": 0.3 + 0.2 * i / 30 + 0.25 * max(i / 10 - 0.7, 0), "y": 0.35 + 0.25 * i / 30}
              for i in range(21)]
    with open(os.path.join(folder, "events.json"), "w") as f:
        json.dump({"cursor": cursor, "clicks": CLICKS}, f)
    project = {"duration": float(SECONDS), "width": 1920, "height": 1080, "zooms": [ZOOM],
               "style": {"background": {"Gradient": ["#4f46e5", "#db2777"]}, "padding": 0.06, "radius": 0.015,
                         "shadow": True, "aspect": "Source", "cursor_scale": 1.5, "cursor_smoothing": 0.08,
                         "click_rings": True, "ring_color": "#ffffff", "hide_still_pointer": True,
                         "still_delay": 0.5}}
    if speeds:
        project["speeds"] = speeds
    with open(os.path.join(folder, "project.json"), "w") as f:
        json.dump(project, f, indent=2)
    return folder


def output_frame(track, n):
    """The MP4's frame that shows recording frame n: its time through the output's timeline the page was given."""
    t = n / FPS
    for start, end, out, rate in track["pieces"]:
        if start <= t < end:
            return int(round((out + (t - start) / rate) * FPS))
    raise AssertionError("frame %d is cut" % n)


def mp4_frames(folder, numbers, work):
    output = os.path.join(work, os.path.basename(folder) + ".mp4")
    done = subprocess.run([BINARY, "export", folder, "--size", "1080p", "--fps", str(FPS), "--output", output],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]
    frames = {}
    for n in numbers:
        # The export tags its picture BT.709 and limited range; the scaler is told so, and interpolates the
        # chroma rather than repeating it.
        raw = subprocess.run(["ffmpeg", "-v", "error", "-i", output, "-vf",
                              "select=eq(n\\,%d),scale=in_color_matrix=bt709:in_range=tv"
                              ":flags=bicubic+accurate_rnd+full_chroma_int" % n, "-vframes", "1",
                              "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
        frames[n] = np.frombuffer(raw, np.uint8).reshape(1080, 1920, 3)
    return frames


def main():
    folders = {}

    def prepare(library):
        for kind, name in TAKES.items():
            folders[kind] = make_take(library, name, kind == "tagged", SPEEDS.get(kind))

    numbers = sorted({m for _, n in TIMES for m in (n - 1, n, n + 1)})
    rows, failures = [], []
    with tempfile.TemporaryDirectory(prefix="pellumo-preview-match-") as work:
        with Program(BINARY, ARTEFACTS, prepare, screen=SCREEN) as program:
            d = program.driver
            js = d.execute_script
            for kind, name in TAKES.items():
                folder = folders[kind]
                composed = composer_frames(FRAMES_TOOL, folder, numbers, work)

                wait_for("the take list", lambda: js("return document.querySelectorAll('.takes li').length") == 2)
                js("Array.from(document.querySelectorAll('.takes li')).find(function (li) {"
                   "return li.querySelector('.name').textContent === %r; }).click()" % name)
                wait_for("the take %s open" % name,
                         lambda: js("return document.querySelector('.takes li.on .name').textContent") == name)
                wait_for("its track in the page",
                         lambda: js("var t = window.qx && window.qx.track; var v = document.getElementById('qx-video');"
                                    "return !!(t && v && v.readyState >= 2 && t.frames.length === %d)"
                                    % (STRIDE * (SECONDS * FPS + 1))))
                # The page holds the frames as 32-bit floats; they cross WebDriver as a plain list.
                track = js("var t = window.qx.track; return Object.assign({}, t, {frames: Array.from(t.frames)})")
                paused = PausedStage(program, work, SCREEN)
                shown = {n: output_frame(track, n) for _, n in TIMES}
                exported = mp4_frames(folder, sorted(shown.values()), work)
                for label, n in TIMES:
                    stage, masks = paused.at(n, track, composed[n])
                    save_png(stage, os.path.join(ARTEFACTS, "%s-%s-stage.png" % (kind, label)))
                    # The paused picture is the composer's frame n, not a neighbour.
                    near = {m: psnr(stage, composed[m], masks["content"]) for m in (n - 1, n, n + 1)}
                    figures = {region: psnr(stage, composed[n], mask) for region, mask in masks.items()}
                    figures["mp4"] = psnr(stage, exported[shown[n]])
                    figures["encoding"] = psnr(composed[n], exported[shown[n]])
                    rows.append((kind, label, n, figures, max(near, key=near.get)))
                    for region, bound in BOUNDS.items():
                        if region not in figures:
                            if label != "after":  # the frames before and inside the zoom show a ring
                                failures.append("%s %s: no %s in the frame" % (kind, label, region))
                        elif figures[region] < bound:
                            failures.append("%s %s %s: %.1f dB < %.1f" % (kind, label, region, figures[region], bound))
                    if max(near, key=near.get) != n:
                        failures.append("%s %s: the stage matches frame %s better than frame %d: %r"
                                        % (kind, label, max(near, key=near.get), n, near))

    print("PSNR of the stage at 1:1 (dB): regions against the composer's frame, the whole stage against the MP4;")
    print("encoding: the composer's frame against the MP4")
    print("%-9s %-7s %5s %8s %8s %11s %8s %8s %8s %9s" % ("take", "time", "frame", "content", "edge", "background",
                                                            "pointer", "ring", "mp4", "encoding"))
    for kind, label, n, f, best in rows:
        print("%-9s %-7s %5d %8.1f %8.1f %11.1f %8.1f %8.1f %8.1f %9.1f" % (
            kind, label, n, f["content"], f["edge"], f["background"], f["pointer"], f.get("ring", float("nan")),
            f["mp4"], f["encoding"]))
    if failures:
        raise AssertionError("\n".join(failures))
    print("ok")


if __name__ == "__main__":
    main()
