#!/usr/bin/python3
"""Editing zooms by hand in the desktop program, driven through WebKitWebDriver on a virtual X server.

Usage: timeline_test.py PELLUMO_BINARY ARTEFACT_FOLDER

A 10 s take with two zooms. Pointer actions drag a zoom block and its edges on the timeline; the new times are read
from "project.json"; a drag that would overlap the next zoom stops at it; a drag writes nothing until it is released
and Ctrl+Z takes it back in one step. With a zoom selected, a click on the picture sets its focus to the point of
the recording under the pointer, through the padding and the zoomed view. Home, End, "," and "." move the video;
"?" shows the list of keys and Escape closes it. Screenshots go to ARTEFACT_FOLDER.
"""
import json
import os
import sys

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from rig import Program, make_take, read_project, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]
TAKE = "2025-03-07 14.05.09"
SECONDS = 10
# The first zoom magnifies twice around the centre, so its held view is the middle half of the recording.
ZOOMS = [{"start": 1.0, "end": 2.0, "scale": 2.0, "x": 0.5, "y": 0.5},
         {"start": 4.0, "end": 5.0, "scale": 1.8, "x": 0.3, "y": 0.6}]


def near(a, b, tolerance):
    return abs(a - b) <= tolerance


def main():
    work = {}

    def prepare(library):
        folder = make_take(library, TAKE, seconds=SECONDS)
        project = read_project(folder)
        project["zooms"] = ZOOMS
        with open(os.path.join(folder, "project.json"), "w") as f:
            json.dump(project, f, indent=2)
        work["take"] = folder

    with Program(BINARY, ARTEFACTS, prepare) as program:
        run(program, work["take"])


def run(program, take):
    d, screens = program.driver, program.screens
    js = d.execute_script

    def zooms():
        return [(z["start"], z["end"]) for z in read_project(take)["zooms"]]

    def blocks():
        return d.find_elements(By.CSS_SELECTOR, "#qx-timeline .zoom")

    wait_for("the editor with its zoom blocks and the page's channel",
             lambda: len(blocks()) == 2 and js("return !!(window.qx && window.qx.send && window.qx.track)"))
    wait_for("the video's metadata", lambda: js("return document.getElementById('qx-video').readyState >= 1"))
    # Seconds per pixel along the blocks' lane, which is the whole recording wide.
    width = js("return document.querySelector('#qx-timeline .zoom').parentElement.getBoundingClientRect().width")
    px = lambda seconds: int(round(seconds * width / SECONDS))  # noqa: E731
    sec = lambda pixels: pixels * SECONDS / width  # noqa: E731
    tolerance = sec(1) + 1e-6
    print("lane %.0f px wide, %.4f s a pixel" % (width, sec(1)))

    # The pointer's shapes: a block moves, its edges resize.
    cursors = js("var b = document.querySelector('#qx-timeline .zoom'); return [getComputedStyle(b).cursor,"
                 " getComputedStyle(b.querySelector('.grip.start')).cursor,"
                 " getComputedStyle(b.querySelector('.grip.end')).cursor]")
    assert cursors == ["move", "ew-resize", "ew-resize"], cursors

    def drag(element, pixels, steps=3):
        chain = ActionChains(d).click_and_hold(element)
        for _ in range(steps):
            chain.move_by_offset(pixels // steps, 0)
        chain.move_by_offset(pixels - steps * (pixels // steps), 0).release().perform()

    def grip(i, edge):
        return blocks()[i].find_element(By.CSS_SELECTOR, ".grip." + edge)

    # --- The whole block moves by the pointer's way, its length kept.
    moved = px(1.5)
    drag(blocks()[0], moved)
    wait_for("the moved zoom in project.json", lambda: zooms()[0] != (1.0, 2.0))
    start, end = zooms()[0]
    assert near(start, 1.0 + sec(moved), tolerance) and near(end - start, 1.0, 1e-9), zooms()
    assert js("return document.querySelector('.inspector h2').textContent") == "Zoom 1", "the dragged zoom is selected"
    screens.take("1-moved")

    # --- Into the next zoom: the block stops at it.
    drag(blocks()[0], px(4))
    wait_for("the zoom against its neighbour", lambda: near(zooms()[0][1], 4.0, 1e-9))
    assert near(zooms()[0][0], 3.0, 1e-9) and zooms()[1] == (4.0, 5.0), zooms()

    # --- The right edge of the second zoom, then its left edge into the first one.
    drag(grip(1, "end"), px(2))
    wait_for("the longer zoom", lambda: zooms()[1][1] != 5.0)
    assert zooms()[1][0] == 4.0 and near(zooms()[1][1], 5.0 + sec(px(2)), tolerance), zooms()
    second_end = zooms()[1][1]
    drag(grip(1, "start"), -px(3))
    wait_for("the second zoom's start at the first one's end",
             lambda: js("return document.querySelector('.inspector h2').textContent") == "Zoom 2")
    assert zooms()[1] == (4.0, second_end), "the start can't go into the zoom before: %r" % zooms()
    # The left edge of the first zoom, the other way.
    drag(grip(0, "start"), -px(1.5))
    wait_for("the first zoom longer", lambda: zooms()[0][0] < 2.9)
    assert near(zooms()[0][0], zooms()[0][1] - 1.0 - sec(px(1.5)), 2 * tolerance) and near(zooms()[0][1], 4.0, 1e-9), \
        zooms()
    screens.take("2-edges")

    # --- A drag writes nothing until released, and Ctrl+Z takes the whole drag back.
    before = read_project(take)
    left = js("return document.querySelector('#qx-timeline .zoom').style.left")
    ActionChains(d).click_and_hold(blocks()[0]).move_by_offset(-px(0.5), 0).move_by_offset(-px(0.5), 0).perform()
    wait_for("the block following the pointer",
             lambda: js("return document.querySelector('#qx-timeline .zoom').style.left") != left)
    assert read_project(take) == before, "project.json is written on release only"
    ActionChains(d).release().perform()
    wait_for("the drag saved", lambda: read_project(take) != before)
    assert near(zooms()[0][0], before["zooms"][0]["start"] - sec(2 * px(0.5)), tolerance), zooms()
    ActionChains(d).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
    wait_for("the drag undone", lambda: read_project(take) == before)

    # --- A click on the picture sets the selected zoom's focus to the point under the pointer.
    content = d.find_element(By.ID, "qx-content")
    box = js("var r = arguments[0].getBoundingClientRect(); return [r.width, r.height]", content)
    stage = js("var r = document.getElementById('qx-stage').getBoundingClientRect(); return [r.width, r.height]")
    assert box[0] < stage[0] and box[1] < stage[1], "the padding shows around the content: %r in %r" % (box, stage)

    def click_picture(u, v):
        # Offsets are from the element's centre.
        ActionChains(d).move_to_element_with_offset(content, int(round((u - 0.5) * box[0])),
                                                    int(round((v - 0.5) * box[1]))).click().perform()

    def focus(i):
        z = read_project(take)["zooms"][i]
        return z["x"], z["y"]

    def view():
        return js("return window.qx.view")

    first = blocks()[0]
    first.click()
    wait_for("the first zoom selected", lambda: js("return document.querySelector('.inspector h2').textContent") == "Zoom 1")
    start, end = zooms()[0]
    assert end - start > 1.3, "the zoom holds its magnification in the middle: %r" % zooms()
    # In the middle of the zoom the stage shows the middle half of the recording.
    js("window.qx.seek(arguments[0])", (start + end) / 2)
    wait_for("the zoomed view", lambda: near(view()["size"], 0.5, 1e-4) and near(view()["x"], 0.25, 1e-4))
    click_picture(0.25, 0.75)
    wait_for("the focus moved", lambda: focus(0) != (0.5, 0.5))
    x, y = focus(0)
    pixel = 1.0 / box[0] + 1.0 / box[1]
    assert near(x, 0.25 + 0.25 * 0.5, pixel) and near(y, 0.25 + 0.75 * 0.5, pixel), (x, y)
    assert js("return document.getElementById('qx-video').paused"), "the click on the picture doesn't play"
    screens.take("3-focus-zoomed")
    # Where no zoom is, the stage shows the whole recording.
    js("window.qx.seek(0.2)")
    wait_for("the whole recording on the stage", lambda: view()["size"] == 1)
    click_picture(0.8, 0.1)
    wait_for("the focus moved again", lambda: focus(0) != (x, y))
    assert near(focus(0)[0], 0.8, pixel) and near(focus(0)[1], 0.1, pixel), focus(0)
    assert focus(1) == (0.3, 0.6), "the other zoom keeps its focus"
    ActionChains(d).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
    wait_for("the focus back", lambda: focus(0) == (x, y))

    # --- Keys: Home and End, one frame back and on, and the list of keys.
    def video_time():
        return js("return document.getElementById('qx-video').currentTime")

    d.find_element(By.CSS_SELECTOR, ".transport .time").click()  # the keyboard to the page, not a control
    ActionChains(d).send_keys(Keys.END).perform()
    wait_for("the end", lambda: near(video_time(), js("return window.qx.duration()"), 1e-3))
    ActionChains(d).send_keys(Keys.HOME).perform()
    wait_for("the start", lambda: video_time() == 0)
    ActionChains(d).send_keys(".").perform()
    wait_for("one frame on", lambda: near(video_time(), 1 / 30, 1e-3))
    ActionChains(d).send_keys(".").perform()
    wait_for("two frames on", lambda: near(video_time(), 2 / 30, 1e-3))
    ActionChains(d).send_keys(",").perform()
    wait_for("one frame back", lambda: near(video_time(), 1 / 30, 1e-3))
    ActionChains(d).send_keys("?").perform()
    wait_for("the list of keys", lambda: js("return !!document.querySelector('.keys')"))
    assert "Home" in js("return document.querySelector('.keys').textContent")
    screens.take("4-keys")
    ActionChains(d).send_keys(Keys.ESCAPE).perform()
    wait_for("the list closed", lambda: not js("return !!document.querySelector('.keys')"))
    assert js("return document.querySelector('.inspector h2').textContent") == "Zoom 1", "the zoom stays selected"


if __name__ == "__main__":
    main()
