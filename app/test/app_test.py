#!/usr/bin/python3
"""The desktop program itself, driven through WebKitWebDriver on a virtual X server.

Usage: app_test.py PELLUMO_BINARY ARTEFACT_FOLDER

Makes a library holding one take recorded by ffmpeg, and checks that the take opens and plays, that Z adds a zoom
at the playhead which "project.json" then holds, that Ctrl+Z takes it away, and that the global shortcut and the
tray menu each record a new take that becomes the selected one. Screenshots of the whole screen go to
ARTEFACT_FOLDER.
"""
import os
import subprocess
import sys
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from rig import Program, Tray, check_page_track, make_take, read_project, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]


def main():
    takes_made = {}

    def prepare(library):
        takes_made["first"] = make_take(library, "2025-03-07 14.05.09")

    with Program(BINARY, ARTEFACTS, prepare) as program:
        run(program, takes_made["first"])


def run(program, take):
    d, env, library, screens = program.driver, program.env, program.library, program.screens
    js = d.execute_script

    # The newest take is open, and its recording plays.
    wait_for("the take's editor", lambda: js("return !!document.querySelector('#qx-video')"))
    assert js("return document.querySelector('.takes li.on .name').textContent") == "2025-03-07 14.05.09"
    wait_for("the track in the page", lambda: js("return !!(window.qx && window.qx.track)"))
    check_page_track(js, BINARY, take)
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


if __name__ == "__main__":
    main()
