#!/usr/bin/python3
"""The editor's timeline in the desktop program, driven through WebKitWebDriver on a virtual X server.

Usage: timeline_view_test.py PELLUMO_BINARY ARTEFACT_FOLDER

Two takes made by ffmpeg: one of 5 s whose sound is silent from 1.5 s to 3.5 s, and one of three minutes with a
short zoom in it. The timeline draws the first take's sound, flat where it is silent; its trim handles, dragged
with the pointer, write where the video starts and ends to "project.json", one undo step each; the trimmed take
exports to the trimmed length. On the long take the timeline zooms in (Ctrl and the wheel, and its buttons) and the short
zoom's block, scrolled into view, stays clickable at every scale (the timeline draws the blocks near its view only).
A take crowded with 3000 zooms shows them as bands while the whole take is in view; zoomed in, its blocks are drawn
where the view is, and a click on one selects that very zoom. Screenshots go to ARTEFACT_FOLDER.
"""
import json
import os
import re
import subprocess
import sys

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from rig import Program, make_take, read_project, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]

SOUND = "2025-03-07 14.05.09"  # 5 s, silent from 1.5 s to 3.5 s; the newest, so it opens first
LONG = "2025-03-07 10.00.00"   # 180 s without sound, a zoom of 0.5 s at 100 s
LONG_SECONDS = 180
SHORT_ZOOM = {"start": 100.0, "end": 100.5, "scale": 2.0, "x": 0.5, "y": 0.5}
CROWDED = "2025-03-07 09.00.00"  # 180 s with a zoom of 0.05 s every 0.06 s
CROWDED_ZOOMS = [{"start": i * 0.06, "end": i * 0.06 + 0.05, "scale": 1.8, "x": 0.5, "y": 0.5} for i in range(3000)]


def record(folder, seconds, size, silence=None):
    """Replaces the take's recording: a test picture and, unless `silence` is None, a tone that is silent there."""
    args = ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=%s:rate=30" % size]
    if silence:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                 "-af", "volume=enable='between(t,%g,%g)':volume=0" % silence, "-c:a", "aac"]
    args += ["-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
             "-movflags", "+faststart", "-f", "mp4", os.path.join(folder, "screen.mov")]
    subprocess.run(args, check=True)


def write_project(folder, change):
    project = read_project(folder)
    change(project)
    with open(os.path.join(folder, "project.json"), "w") as f:
        json.dump(project, f, indent=2)


def probe_duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_type,duration",
                          "-of", "json", path], check=True, capture_output=True, text=True).stdout
    info = json.loads(out)
    return float(info["format"]["duration"]), {s["codec_type"]: float(s["duration"]) for s in info["streams"]}


def main():
    work = {}

    def prepare(library):
        work["library"] = library
        record(make_take(library, SOUND, seconds=5), 5, "1280x720", silence=(1.5, 3.5))
        long_take = make_take(library, LONG, seconds=1)
        record(long_take, LONG_SECONDS, "320x180")
        write_project(long_take, lambda p: p.update(duration=float(LONG_SECONDS), width=320, height=180,
                                                    zooms=[SHORT_ZOOM]))
        crowded = make_take(library, CROWDED, seconds=1)
        record(crowded, LONG_SECONDS, "320x180")
        write_project(crowded, lambda p: p.update(duration=float(LONG_SECONDS), width=320, height=180,
                                                  zooms=CROWDED_ZOOMS))

    with Program(BINARY, ARTEFACTS, prepare) as program:
        run(program, work["library"])


def run(program, library):
    d, screens = program.driver, program.screens
    js = d.execute_script
    take = os.path.join(library, SOUND)

    def text(selector):
        return js("var e = document.querySelector(arguments[0]); return e ? e.textContent : null", selector)

    def timeline_width():
        return js("return document.getElementById('qx-timeline').getBoundingClientRect().width")

    def ctrl(key, shift=False):
        chain = ActionChains(d).key_down(Keys.CONTROL)
        if shift:
            chain = chain.key_down(Keys.SHIFT)
        chain = chain.send_keys(key)
        if shift:
            chain = chain.key_up(Keys.SHIFT)
        chain.key_up(Keys.CONTROL).perform()

    def drag(selector, shares):
        """Presses the element and moves the pointer by each share of the timeline's width in turn, then lets go."""
        width = timeline_width()
        chain = ActionChains(d).click_and_hold(d.find_element(By.CSS_SELECTOR, selector))
        for share in shares:
            chain = chain.move_by_offset(round(share * width), 0)
        chain.release().perform()

    # --- The sound along the timeline: its analysis writes the level track without turning pause removal on.
    wait_for("the newest take's editor", lambda: text(".takes li.on .name") == SOUND and text(".blanks h2"))
    path = wait_for("the waveform", lambda: js("var p = document.querySelector('#qx-timeline .waveform path');"
                                               "return p && p.getAttribute('d')"), timeout=120)
    assert os.path.isfile(os.path.join(take, "loudness.json"))
    assert "blanks" not in read_project(take), read_project(take)
    assert js("var b = document.querySelector('.blanks input[type=checkbox]'); return [b.checked, b.disabled]") == [
        False, False]
    points = [(float(x), float(y)) for x, y in re.findall(r"[ML](-?[\d.]+) (-?[\d.]+)", path)]
    upper = points[:len(points) // 2]  # the upper edge, left to right; the lower one comes back
    silent = [y for x, y in upper if 1.7 <= x <= 3.3]
    loud = [y for x, y in upper if x <= 1.3 or 3.7 <= x <= 4.8]
    assert silent and all(y == 1.0 for y in silent), silent
    assert loud and all(y < 0.8 for y in loud), loud
    screens.take("1-waveform")

    # --- Trim the start: drag its handle to a fifth of the timeline (1 s), moving on the way.
    drag("#qx-timeline .trim-handle.start", [0.1, 0.15, -0.05])
    start = wait_for("the trimmed start in project.json", lambda: read_project(take).get("trim_start"))
    assert abs(start - 1.0) < 0.05, start
    wait_for("the shaded start", lambda: len(d.find_elements(By.CSS_SELECTOR, "#qx-timeline .trim-shade")) == 1)

    # Ctrl+Z undoes the whole drag in one step; Ctrl+Shift+Z brings it back.
    ctrl("z")
    wait_for("the start untrimmed again", lambda: "trim_start" not in read_project(take))
    wait_for("no shade", lambda: not d.find_elements(By.CSS_SELECTOR, "#qx-timeline .trim-shade"))
    ctrl("z", shift=True)
    wait_for("the trimmed start back", lambda: read_project(take).get("trim_start") == start)

    # --- Trim the end to 4 s.
    drag("#qx-timeline .trim-handle.end", [-0.1, -0.1])
    end = wait_for("the trimmed end in project.json", lambda: read_project(take).get("trim_end"))
    assert abs(end - 4.0) < 0.05, end
    assert read_project(take)["trim_start"] == start
    wait_for("two shaded ends", lambda: len(d.find_elements(By.CSS_SELECTOR, "#qx-timeline .trim-shade")) == 2)
    length = end - start
    wait_for("the output's length", lambda: text(".transport .time").endswith(" / %d:%02d" % divmod(int(length), 60)))
    screens.take("2-trimmed")

    # --- The export leaves the trimmed ends out, picture and sound.
    press = lambda label: wait_for("the button " + label, lambda: js(
        "var label = arguments[0]; return Array.from(document.querySelectorAll('.export button'))"
        ".find(function (b) { return b.textContent === label; }) || null", label)).click()
    press("30 fps")
    press("Export MP4")
    wait_for("the saved file", lambda: text(".export p.hint") == "Saved %s.mp4" % SOUND, timeout=240)
    total, streams = probe_duration(os.path.join(library, SOUND + ".mp4"))
    assert abs(total - length) < 0.15, (total, length)
    assert abs(streams["video"] - length) < 0.1 and abs(streams["audio"] - length) < 0.15, (streams, length)

    # --- A long take: the short zoom's block can be clicked whole, zoomed in, and at the most zoom.
    js("var name = arguments[0]; Array.from(document.querySelectorAll('.takes li')).find(function (li) {"
       "  return li.querySelector('.name').textContent === name; }).click()", LONG)
    wait_for("the long take's editor", lambda: text(".takes li.on .name") == LONG
             and js("return !!document.querySelector('#qx-timeline .zoom')"))
    wait_for("the track of the long take", lambda: js("return window.qx.duration()") == LONG_SECONDS)
    ruler = lambda: js("var r = document.getElementById('qx-ruler'); return r && r.dataset.step"
                       " ? [Number(r.dataset.step), Array.from(r.children).map(function (t) { return t.textContent; })]"
                       " : null")
    whole_step, labels = wait_for("the ruler", ruler)
    assert "0:00" in labels and "1:00" in labels, labels

    def scroll_to_zoom():
        """Scrolls the timeline as a user does until the short zoom is in the middle of its view."""
        js("var s = document.getElementById('qx-timeline-scroll');"
           "var w = document.getElementById('qx-timeline').getBoundingClientRect().width;"
           "s.scrollLeft = w * arguments[0] - s.clientWidth / 2", SHORT_ZOOM["start"] / LONG_SECONDS)
        wait_for("the zoom's block near the view", lambda: js("return !!document.querySelector('#qx-timeline .zoom')"))

    def pick(scale):
        wait_for("the zoom at %s" % scale, lambda: js("return window.qx.timelineZoom") == scale)
        scroll_to_zoom()
        block = d.find_element(By.CSS_SELECTOR, "#qx-timeline .zoom")
        assert block.size["width"] >= 8, (scale, block.size)
        block.click()
        wait_for("the zoom's panel at %s" % scale, lambda: text(".inspector h2") == "Zoom 1")
        ActionChains(d).send_keys(Keys.ESCAPE).perform()
        wait_for("the style panel again", lambda: text(".inspector h2") == "Style")

    pick(1)

    # Ctrl and the wheel, as the X server delivers them, zoom in around the pointer: held over the middle of the
    # block's half second (the block is drawn wider at this scale), the block stays under it and takes a click.
    win = d.get_window_rect()
    box = js("var r = document.querySelector('#qx-timeline .zoom').getBoundingClientRect();"
             "var whole = document.getElementById('qx-timeline').getBoundingClientRect().width;"
             "return [r.left + whole * arguments[0] / 2, r.top + r.height / 2, window.outerHeight - window.innerHeight]",
             (SHORT_ZOOM["end"] - SHORT_ZOOM["start"]) / LONG_SECONDS)
    at = [str(int(win["x"] + box[0])), str(int(win["y"] + box[2] + box[1]))]
    xdotool = lambda *args: subprocess.run(["xdotool"] + list(args), env=dict(os.environ, DISPLAY=program.display),
                                           check=True)
    xdotool("mousemove", *at)
    xdotool("keydown", "ctrl", *(["click", "4"] * 10), "keyup", "ctrl")
    wait_for("the zoom by Ctrl and the wheel", lambda: js("return window.qx.timelineZoom") > 4)
    xdotool("click", "1")
    wait_for("the zoom's panel after Ctrl and the wheel", lambda: text(".inspector h2") == "Zoom 1")
    ActionChains(d).send_keys(Keys.ESCAPE).perform()
    wait_for("the style panel again", lambda: text(".inspector h2") == "Style")

    js("Array.from(document.querySelectorAll('.timeline-bar button')).find(function (b) {"
       "  return b.textContent === 'Fit'; }).click()")
    pick(1)
    for _ in range(4):
        press_zoom = js("return Array.from(document.querySelectorAll('.timeline-bar button'))"
                        ".find(function (b) { return b.textContent === '+'; })")
        press_zoom.click()
    pick(16)
    wait_for("a wider timeline", lambda: timeline_width() > 15 * js(
        "return document.getElementById('qx-timeline-scroll').clientWidth"))
    step, labels = wait_for("a finer ruler", lambda: (lambda r: r if r and r[0] < whole_step else None)(ruler()))
    screens.take("3-long-take-zoomed")
    js("window.qx.zoomTimeline(1000)")
    most = LONG_SECONDS * 400 / js("return document.getElementById('qx-timeline-scroll').clientWidth")
    wait_for("the most zoom", lambda: abs(js("return window.qx.timelineZoom") - most) < 1e-6)
    scroll_to_zoom()
    block = d.find_element(By.CSS_SELECTOR, "#qx-timeline .zoom")
    block.click()
    wait_for("the zoom's panel at the most zoom", lambda: text(".inspector h2") == "Zoom 1")
    assert read_project(os.path.join(library, LONG))["zooms"] == [SHORT_ZOOM], "clicks never move a block"
    screens.take("4-long-take-most-zoom")

    # --- A take crowded with zooms: bands for the whole take, blocks where the view is once zoomed in.
    js("var name = arguments[0]; Array.from(document.querySelectorAll('.takes li')).find(function (li) {"
       "  return li.querySelector('.name').textContent === name; }).click()", CROWDED)
    wait_for("the crowded take's bands", lambda: text(".takes li.on .name") == CROWDED
             and js("return document.querySelectorAll('#qx-timeline .band.of-zooms').length") > 0
             and js("return document.querySelectorAll('#qx-timeline .zoom').length") == 0)
    screens.take("5-crowded-take-whole")
    js("window.qx.zoomTimeline(1000)")
    wanted = 1500  # from 90 s
    js("var s = document.getElementById('qx-timeline-scroll');"
       "var w = document.getElementById('qx-timeline').getBoundingClientRect().width;"
       "s.scrollLeft = w * arguments[0] - s.clientWidth / 2", CROWDED_ZOOMS[wanted]["start"] / LONG_SECONDS)
    wait_for("the blocks near the view", lambda: 0 < js("return document.querySelectorAll('#qx-timeline .zoom').length") < 400
             and not js("return document.querySelector('#qx-timeline .band')"))
    # The block under the wanted zoom's middle, as the pointer finds it.
    at = js("var w = document.getElementById('qx-timeline').getBoundingClientRect();"
            "var row = document.querySelector('#qx-timeline .zoom').getBoundingClientRect();"
            "var x = w.left + w.width * arguments[0]; var y = (row.top + row.bottom) / 2;"
            "var el = document.elementFromPoint(x, y); var block = el && el.closest('.zoom');"
            "return block ? [x, y] : null", (CROWDED_ZOOMS[wanted]["start"] + 0.025) / LONG_SECONDS)
    assert at, "a block under the wanted zoom"
    block = js("return document.elementFromPoint(arguments[0], arguments[1]).closest('.zoom')", at[0], at[1])
    block.click()
    wait_for("the wanted zoom's panel", lambda: text(".inspector h2") == "Zoom %d" % (wanted + 1))
    screens.take("6-crowded-take-zoomed")
    assert read_project(os.path.join(library, CROWDED))["zooms"] == CROWDED_ZOOMS, "a click moves nothing"
    print("ok")


if __name__ == "__main__":
    main()
