#!/usr/bin/python3
"""Cutting and speeding up by hand in the desktop program, driven through WebKitWebDriver on a virtual X server.

Usage: cuts_test.py PELLUMO_BINARY ARTEFACT_FOLDER

A 10 s take. S splits at the playhead; a drag on the timeline's lane selects a stretch, the stretch panel removes it
(a cut by hand) or gives it 4x; each is undone and redone with the keys. The preview plays the sped-up stretch at
its rate and shows the output's length; the export lasts what the editor shows. Screenshots go to ARTEFACT_FOLDER.
"""
import json
import os
import subprocess
import sys

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from rig import Inspector, Program, make_take, read_project, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]
TAKE = "2025-03-07 14.05.09"
SECONDS = 10


def main():
    work = {}

    def prepare(library):
        work["library"] = library
        work["take"] = make_take(library, TAKE, seconds=SECONDS)

    with Program(BINARY, ARTEFACTS, prepare) as program:
        run(program, work["take"], work["library"])


def run(program, take, library):
    d, screens = program.driver, program.screens
    js = d.execute_script
    project = lambda: read_project(take)  # noqa: E731

    wait_for("the editor and the page's channel", lambda: js("return !!(window.qx && window.qx.send && window.qx.track)"))
    wait_for("the video's metadata", lambda: js("return document.getElementById('qx-video').readyState >= 1"))
    lane = d.find_element(By.ID, "qx-lane")
    width = js("return arguments[0].getBoundingClientRect().width", lane)
    tolerance = SECONDS / width * 2

    def lane_drag(start, end):
        # Offsets are from the lane's centre.
        x = lambda t: int(round((t / SECONDS - 0.5) * width))  # noqa: E731
        ActionChains(d).move_to_element_with_offset(lane, x(start), 0).click_and_hold() \
            .move_by_offset((x(end) - x(start)) // 2, 0).move_to_element_with_offset(lane, x(end), 0) \
            .release().perform()

    def keys(*sequence, ctrl=False, shift=False):
        chain = ActionChains(d)
        if ctrl:
            chain.key_down(Keys.CONTROL)
        if shift:
            chain.key_down(Keys.SHIFT)
        chain.send_keys(*sequence)
        if shift:
            chain.key_up(Keys.SHIFT)
        if ctrl:
            chain.key_up(Keys.CONTROL)
        chain.perform()

    def shown_length():
        return js("return document.querySelector('.transport .time').textContent")

    # --- S splits at the playhead.
    js("window.qx.seek(4)")
    wait_for("the playhead at 4 s", lambda: abs(js("return document.getElementById('qx-video').currentTime") - 4) < 0.01)
    wait_for("the application told of the playhead", lambda: js("return Math.abs(window.qx.sent.t - 4) < 0.01"))
    keys("s")
    wait_for("the split saved", lambda: project().get("splits") == [4.0])
    wait_for("the split mark", lambda: d.find_elements(By.CSS_SELECTOR, "#qx-lane .split"))

    # --- A stretch dragged out on the lane and removed: a cut by hand.
    lane_drag(1, 3)
    wait_for("the stretch panel", lambda: js("var h = document.querySelector('.inspector .stretch h2');"
                                             " return h && h.textContent === 'Stretch'"))
    screens.take("1-selected")
    d.find_element(By.XPATH, "//div[contains(@class,'stretch')]//button[text()='Remove']").click()
    wait_for("the cut saved", lambda: project().get("cuts"))
    cut = project()["cuts"][0]
    assert cut.get("by_hand") is True and abs(cut["start"] - 1) < tolerance and abs(cut["end"] - 3) < tolerance, cut
    removed = cut["end"] - cut["start"]
    wait_for("the shorter length shown", lambda: shown_length().endswith("/ 0:0%d" % int(SECONDS - removed)))
    screens.take("2-cut")

    # --- A stretch given 4x: a block of its own with its label.
    lane_drag(5, 9)
    wait_for("the rates", lambda: d.find_elements(By.CSS_SELECTOR, ".stretch button[data-rate='4×']"))
    d.find_element(By.CSS_SELECTOR, ".stretch button[data-rate='4×']").click()
    wait_for("the speed saved", lambda: project().get("speeds"))
    speed = project()["speeds"][0]
    assert speed["rate"] == 4 and abs(speed["start"] - 5) < tolerance and abs(speed["end"] - 9) < tolerance, speed
    wait_for("the speed block", lambda: js("var b = document.querySelector('#qx-lane .speed');"
                                           " return b && b.textContent === '4×'"))
    fast = speed["end"] - speed["start"]
    expected = SECONDS - removed - fast + fast / 4
    # The preview plays the stretch at its rate, and tells the output's time there.
    js("window.qx.seek(7)")
    wait_for("the video at 4x in the stretch", lambda: js("return document.getElementById('qx-video').playbackRate") == 4)
    label = js("return document.getElementById('qx-time').textContent")
    assert label == "0:0%d" % int(7 - removed - (7 - speed["start"]) * 3 / 4), label
    js("window.qx.seek(0.5)")
    wait_for("the video at 1x outside it", lambda: js("return document.getElementById('qx-video').playbackRate") == 1)
    screens.take("3-sped-up")

    # --- Each undone, then redone, one step each.
    done = project()
    keys("z", ctrl=True)
    wait_for("the speed undone", lambda: not project().get("speeds"))
    keys("z", ctrl=True)
    wait_for("the cut undone", lambda: not project().get("cuts"))
    keys("z", ctrl=True)
    wait_for("the split undone", lambda: not project().get("splits"))
    screens.take("4-undone")
    for _ in range(3):
        keys("z", ctrl=True, shift=True)
    wait_for("everything redone", lambda: project() == done)

    # --- The export lasts what the editor computes.
    inspector = Inspector(d, screens)
    inspector.press("Export MP4")
    wait_for("the saved file", lambda: js("var p = document.querySelector('.export p.hint');"
                                          " return p && p.textContent.indexOf('Saved') === 0"), timeout=300)
    output = os.path.join(library, TAKE + ".mp4")
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "json",
                            output], capture_output=True, check=True, text=True).stdout
    streams = {s["codec_type"]: float(s["duration"]) for s in json.loads(probe)["streams"]}
    print("computed %.3f s, picture %.3f s, sound %.3f s" % (expected, streams["video"], streams["audio"]))
    assert abs(streams["video"] - expected) <= 1.5 / 30, (streams, expected)
    assert abs(streams["audio"] - streams["video"]) <= 1 / 30 + 0.05, streams
    screens.take("5-exported")


if __name__ == "__main__":
    main()
