#!/usr/bin/python3
"""The pause and export panels in the desktop program, driven through WebKitWebDriver on a virtual X server.

Usage: panels_test.py PELLUMO_BINARY ARTEFACT_FOLDER

Takes made by ffmpeg: one whose sound is silent for two seconds, one without sound, one whose media can't be
decoded, one opened with pause removal already on, and a longer one to cancel. "Cut the pauses" analyses the sound
and cuts the silence; the export writes an H.264/AAC MP4 of the kept length beside the take while its progress bar
moves; "Copy" puts the file on the clipboard; Cancel leaves no file; a broken ffmpeg shows its error with "Try again". Screenshots of every state go to
ARTEFACT_FOLDER.
"""
import json
import os
import re
import stat
import subprocess
import sys
import urllib.parse

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from rig import Inspector, Program, make_take, read_project, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]

SILENT = "2025-03-07 14.05.09"     # sound, silent from 1.5 s to 3.5 s of 5 s
NO_SOUND = "2025-03-07 14.00.00"
SPOILT = "2025-03-07 13.00.00"     # headers list a sound stream; the media bytes are spoilt
OPENED_ON = "2025-03-07 12.00.00"  # pause removal on, no "loudness.json"
LONG = "2025-03-07 11.00.00"       # 6 s, to cancel mid-way


def record(folder, seconds, sound=True, silence=None):
    """Replaces the take's recording: a test picture and, when `sound`, a tone that is silent in `silence`."""
    args = ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30"]
    if sound:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
        if silence:
            args += ["-af", "volume=enable='between(t,%g,%g)':volume=0" % silence]
        args += ["-c:a", "aac"]
    args += ["-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
             "-movflags", "+faststart", "-f", "mp4", os.path.join(folder, "screen.mov")]
    subprocess.run(args, check=True)


def spoil(folder):
    path = os.path.join(folder, "screen.mov")
    with open(path, "rb") as f:
        data = bytearray(f.read())
    start = data.find(b"mdat") + 8
    data[start:] = b"\xff" * (len(data) - start)
    with open(path, "wb") as f:
        f.write(data)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,width,height,r_frame_rate:format=duration,format_name",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def minutes(seconds):
    whole = max(0, int(seconds))
    return "%d:%02d" % (whole // 60, whole % 60)


def main():
    work = {}

    def prepare(library):
        work["library"] = library
        take = make_take(library, SILENT, seconds=5)
        record(take, 5, silence=(1.5, 3.5))
        # The pointer rests through the take: its pause is silence alone.
        with open(os.path.join(take, "events.json"), "w") as f:
            json.dump({"cursor": [{"t": 0.0, "x": 0.5, "y": 0.5}], "clicks": []}, f)
        record(make_take(library, NO_SOUND, seconds=2), 2, sound=False)
        spoilt = make_take(library, SPOILT, seconds=1)
        record(spoilt, 1)
        spoil(spoilt)
        opened = make_take(library, OPENED_ON, seconds=5)
        record(opened, 5, silence=(1.5, 3.5))
        project = read_project(opened)
        project["blanks"] = {"threshold_db": -45.0, "min_pause_secs": 1.0, "margin_secs": 0.25}
        project["cuts"] = []
        with open(os.path.join(opened, "project.json"), "w") as f:
            json.dump(project, f, indent=2)
        make_take(library, LONG, seconds=6)

    # An ffmpeg first on PATH that is the real one until the file "broken" exists beside it.
    tools = os.path.join(os.environ.get("TMPDIR", "/tmp"), "pellumo-panels-tools-%d" % os.getpid())
    os.makedirs(tools, exist_ok=True)
    real = subprocess.run(["sh", "-c", "command -v ffmpeg"], check=True, capture_output=True, text=True).stdout.strip()
    wrapper = os.path.join(tools, "ffmpeg")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nif [ -e "%s/broken" ]; then echo "this ffmpeg is broken" >&2; exit 3; fi\nexec "%s" "$@"\n'
                % (tools, real))
    os.chmod(wrapper, stat.S_IRWXU)
    try:
        env = {"PATH": tools + os.pathsep + os.environ["PATH"]}
        with Program(BINARY, ARTEFACTS, prepare, env=env) as program:
            run(program, work["library"], tools)
    finally:
        for name in ("ffmpeg", "broken"):
            if os.path.exists(os.path.join(tools, name)):
                os.remove(os.path.join(tools, name))
        os.rmdir(tools)


def run(program, library, tools):
    d, screens = program.driver, program.screens
    js = d.execute_script

    def text(selector):
        return js("var e = document.querySelector(arguments[0]); return e ? e.textContent : null", selector)

    def click(selector):
        js("document.querySelector(arguments[0]).click()", selector)

    def open_take(name):
        js("var name = arguments[0]; Array.from(document.querySelectorAll('.takes li')).find(function (li) {"
           "  return li.querySelector('.name').textContent === name; }).click()", name)
        wait_for("the editor of " + name,
                 lambda: text(".takes li.on .name") == name and js("return !!document.querySelector('.blanks')"))
        inspector.open_pauses()

    def checkbox():
        return js("var b = document.querySelector('.blanks input[type=checkbox]');"
                  "return b && {checked: b.checked, disabled: b.disabled}")

    inspector = Inspector(d, screens)

    def hint():
        return js("var h = document.querySelectorAll('.blanks p.hint'); return h.length ? h[h.length - 1].textContent : null")

    # --- Cut the pauses: the analysis writes the level track and the cuts cover the silence.
    take = os.path.join(library, SILENT)
    wait_for("the newest take's editor", lambda: text(".takes li.on .name") == SILENT and checkbox())
    assert js("return document.querySelector('.pauses').hidden"), "the style is open first"
    assert text(".blanks.folded .summary") == "Off"
    inspector.open_pauses()
    assert js("return !!document.querySelector('.look.folded')"), "one upper section at a time"
    assert checkbox() == {"checked": False, "disabled": False}, checkbox()
    inspector.shot("1-pauses-off", ".blanks")
    click(".blanks input[type=checkbox]")
    project = wait_for("cuts in project.json", lambda: (lambda p: p if p.get("blanks") and p.get("cuts") else None)(
        read_project(take)))
    assert os.path.isfile(os.path.join(take, "loudness.json"))
    assert project["blanks"] == {"threshold_db": -45.0, "min_pause_secs": 1.0, "margin_secs": 0.25}, project
    removed = [c for c in project["cuts"] if not c.get("keep")]
    assert len(removed) == 1 and 1.5 <= removed[0]["start"] < removed[0]["end"] <= 3.6, project["cuts"]
    kept = 5.0 - (removed[0]["end"] - removed[0]["start"])
    expected = ("1 cut · 0:05 → %s. The hatched stretches on the timeline are cut; click one to keep it."
                " Kept for what happens on screen: nothing." % minutes(kept))
    wait_for("the cut count", lambda: hint() == expected)
    assert checkbox() == {"checked": True, "disabled": False}, checkbox()
    assert js("return document.querySelectorAll('.blanks input[type=range]').length") == 2
    assert text(".blanks .field .value") == "-45 dB"
    assert js("return document.querySelectorAll('#qx-timeline .cut').length") == len(project["cuts"])
    inspector.shot("2-pauses-cut", ".blanks")

    # --- Export at 1080p and 30 fps: the bar moves, then the file is saved beside the take.
    output = os.path.join(library, SILENT + ".mp4")
    inspector.press("1080p")
    inspector.press("30 fps")
    wait_for("30 fps chosen", lambda: "on" in inspector.export_button("30 fps").get_attribute("class").split())
    # Every width the bar is given, as the page's patches set them.
    js("window.barWidths = [];"
       "new MutationObserver(function () {"
       "  var bar = document.querySelector('.export .progress .bar');"
       "  if (bar && window.barWidths[window.barWidths.length - 1] !== bar.style.width)"
       "    window.barWidths.push(bar.style.width);"
       "}).observe(document.body, {subtree: true, childList: true, attributes: true});")
    inspector.press("Export MP4")
    wait_for("the progress bar", lambda: js("return !!document.querySelector('.export .progress .bar')"))
    assert inspector.export_button("1080p").get_attribute("disabled") is not None
    assert "on" in inspector.export_button("30 fps").get_attribute("class").split()
    inspector.shot("3-export-running", ".export")
    wait_for("the saved file", lambda: text(".export p.hint") == "Saved %s.mp4" % SILENT, timeout=120)
    widths = [float(w.rstrip("%")) for w in js("return window.barWidths")]
    assert len(set(widths)) >= 2 and widths == sorted(widths), widths
    assert inspector.export_button("Show in Folder") and inspector.export_button("Export again")
    inspector.shot("4-export-saved", ".export")

    # --- Copy puts the file on the clipboard as a file manager and a chat take a file.
    inspector.press("Copy")

    def clipboard(target):
        return subprocess.run(["xclip", "-selection", "clipboard", "-t", target, "-o"],
                              env=dict(os.environ, DISPLAY=program.display), capture_output=True, timeout=30).stdout

    uri = "file://" + urllib.parse.quote(output)
    wait_for("the file on the clipboard", lambda: clipboard("text/uri-list") == (uri + "\r\n").encode())
    assert clipboard("x-special/gnome-copied-files") == ("copy\n" + uri).encode()
    targets = clipboard("TARGETS").decode().split()
    assert {"text/uri-list", "x-special/gnome-copied-files", "UTF8_STRING"} <= set(targets), targets
    assert clipboard("UTF8_STRING") == output.encode()

    # --- Everything fits the window at its first size, down to the export's last button, whichever upper section
    # is open: the pause settings (with pause removal on), the style, a zoom's settings.
    def fits(state):
        measured = js("var i = document.querySelector('.inspector');"
                      "var last = Array.from(document.querySelectorAll('.export button')).pop();"
                      "return {height: window.innerHeight, scrolls: i.scrollHeight > i.clientHeight,"
                      "        bottom: last.getBoundingClientRect().bottom}")
        assert measured["height"] == 820, measured
        assert not measured["scrolls"] and measured["bottom"] <= measured["height"], (state, measured)
        program.screens.take("fits-" + state)

    fits("pauses")
    click(".look.folded .fold")
    wait_for("the style open", lambda: js("return !!document.querySelector('.blanks.folded')"))
    fits("style")
    # A new take's style has every switch on, the still pointer's delay slider among them.
    switches = ("Array.from(Array.from(document.querySelectorAll('.inspector h2')).find(function (h) {"
                "  return h.textContent === 'Style'; }).parentNode.querySelectorAll('.check input'))"
                ".filter(function (i) { return !i.checked; })")
    for left in range(js("return %s.length" % switches), 0, -1):
        js("%s[0].click()" % switches)
        wait_for("a switch on", lambda: js("return %s.length" % switches) == left - 1)
    wait_for("the delay slider", lambda: js("return !!document.querySelector('.one-row input[type=range]')"))
    fits("style-all-on")
    js("window.qx.seek(0.5)")
    d.find_element(By.TAG_NAME, "body").send_keys("z")
    wait_for("the zoom's settings", lambda: text(".inspector h2") == "Zoom 1")
    fits("zoom")
    d.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
    wait_for("the style again", lambda: text(".inspector h2") == "Style")
    inspector.open_pauses()
    info = probe(output)
    streams = {s["codec_type"]: s for s in info["streams"]}
    assert streams["video"]["codec_name"] == "h264" and streams["audio"]["codec_name"] == "aac", info
    assert (streams["video"]["width"], streams["video"]["height"]) == (1920, 1080), info
    assert streams["video"]["r_frame_rate"] == "30/1", info
    assert "mp4" in info["format"]["format_name"], info
    assert abs(float(info["format"]["duration"]) - kept) < 0.2, (info["format"], kept)
    assert sorted(os.listdir(take)) == ["events.json", "loudness.json", "project.json", "screen.mov"], os.listdir(take)

    # --- A broken ffmpeg: the error in red and "Try again".
    open(os.path.join(tools, "broken"), "w").close()
    inspector.press("Export again")
    wait_for("the export's error", lambda: text(".export .error"), timeout=60)
    assert inspector.export_button("Try again").get_attribute("class") == "primary"
    inspector.shot("5-export-failed", ".export")
    os.remove(os.path.join(tools, "broken"))

    # --- Cancel mid-way: back to "Export MP4" with no message and no file.
    open_take(LONG)
    long_take = os.path.join(library, LONG)
    long_output = os.path.join(library, LONG + ".mp4")
    # Opening the take finds its level track for the timeline's waveform; the export must change nothing after.
    wait_for("the long take's waveform", lambda: js("return !!document.querySelector('#qx-timeline .waveform')"),
             timeout=60)
    before = {name: os.path.getmtime(os.path.join(long_take, name)) for name in os.listdir(long_take)}
    inspector.press("Export MP4")
    wait_for("the export under way",
             lambda: js("var b = document.querySelector('.export .progress .bar');"
                        "return b && parseFloat(b.style.width) > 0"), timeout=60)
    inspector.shot("6-export-cancelling", ".export")
    inspector.press("Cancel")
    wait_for("Export MP4 again", lambda: inspector.export_button("Export MP4"), timeout=60)
    assert not js("return !!document.querySelector('.export .error')")
    assert not os.path.exists(long_output), os.listdir(library)
    after = {name: os.path.getmtime(os.path.join(long_take, name)) for name in os.listdir(long_take)}
    assert after == before, (before, after)
    inspector.shot("7-export-cancelled", ".export")

    # --- The size is estimated before exporting; a GIF offers its own sizes and rates, and the file it writes is
    # near the estimate.
    def estimate():
        shown = js("var e = document.querySelector('.export .estimate'); return e ? e.textContent : ''")
        match = re.fullmatch(r"About ([0-9.]+) (KB|MB|GB)", shown)
        return match and float(match.group(1)) * {"KB": 1e3, "MB": 1e6, "GB": 1e9}[match.group(2)]

    wait_for("the MP4's estimated size", estimate, timeout=120)
    mp4_estimate = text(".export .estimate")
    inspector.press("GIF")
    inspector.press("480")
    inspector.press("10 fps")
    wait_for("the GIF's choices", lambda: inspector.export_button("Export GIF")
             and not inspector.export_button("1080p"))
    wait_for("the GIF's estimated size", lambda: estimate() and text(".export .estimate") != mp4_estimate,
             timeout=120)
    gif_estimate = estimate()
    inspector.shot("11-export-gif-estimated", ".export")
    inspector.press("Export GIF")
    wait_for("the saved GIF", lambda: text(".export p.hint") == "Saved %s.gif" % LONG, timeout=120)
    written = os.path.getsize(os.path.join(library, LONG + ".gif"))
    print("GIF: %d bytes estimated (%s), %d written" % (gif_estimate, mp4_estimate, written))
    assert written / 1.5 < gif_estimate < written * 1.5, (gif_estimate, written)

    # --- No sound: the box is disabled and says why.
    open_take(NO_SOUND)
    click(".blanks input[type=checkbox]")
    wait_for("the no-sound hint",
             lambda: hint() == "This recording has no sound, so there are no pauses to find.")
    assert checkbox() == {"checked": False, "disabled": True}, checkbox()
    assert not os.path.exists(os.path.join(library, NO_SOUND, "loudness.json"))
    inspector.shot("8-pauses-no-sound", ".blanks")

    # --- A recording that can't be read: the error in red; the next check tries again.
    open_take(SPOILT)
    spoilt = os.path.join(library, SPOILT)
    click(".blanks input[type=checkbox]")
    error = wait_for("the analysis error", lambda: text(".blanks .error"), timeout=60)
    assert error.startswith("Reading the sound failed: "), error
    assert checkbox() == {"checked": False, "disabled": False}, checkbox()
    inspector.shot("9-pauses-failed", ".blanks")
    record(spoilt, 1)
    click(".blanks input[type=checkbox]")
    wait_for("the analysis done on the next check", lambda: (hint() or "").startswith("0 cuts · 0:01 → 0:01"))
    assert not js("return !!document.querySelector('.blanks .error')")
    assert os.path.isfile(os.path.join(spoilt, "loudness.json"))

    # --- Opened with pause removal on and no level track: analysed at once, its pause settings open. Its pointer
    # moves all through the take, so its silence is kept, until "Keep what happens on screen" is unchecked.
    open_take(OPENED_ON)
    opened = os.path.join(library, OPENED_ON)
    wait_for("the hint of the take opened with pause removal on",
             lambda: re.fullmatch(r"0 cuts · 0:05 → 0:05\. The hatched stretches on the timeline are cut; click one to "
                                  r"keep it\. Kept for what happens on screen: 1\.[3-6] s\.", hint() or ""))
    assert os.path.isfile(os.path.join(opened, "loudness.json"))
    assert read_project(opened)["cuts"] == [], read_project(opened)
    inspector.shot("10-pauses-opened-on", ".blanks")
    keep = ".blanks .field ~ label.check input[type=checkbox]"
    assert js("var b = document.querySelector(arguments[0]); return b.checked && !b.disabled", keep)
    click(keep)
    project = wait_for("its cut", lambda: (lambda p: p if p["cuts"] else None)(read_project(opened)))
    assert project["blanks"]["keep_action"] is False, project
    assert len(project["cuts"]) == 1 and 1.5 <= project["cuts"][0]["start"], project
    wait_for("its cut count", lambda: (hint() or "").startswith("1 cut · 0:05 → "))
    assert "Kept for what happens" not in hint(), hint()
    inspector.shot("11-pauses-action-not-kept", ".blanks")
    print("ok")


if __name__ == "__main__":
    main()
