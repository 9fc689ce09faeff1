#!/usr/bin/python3
"""Damaged takes in the desktop program, driven through WebKitWebDriver on a virtual X server.

Usage: damaged_take_test.py PELLUMO_BINARY ARTEFACT_FOLDER

Makes a library whose two newest takes hold a crafted "project.json" (50 000 nested arrays; a length of
ten million seconds) beside a sound take whose pointer log and sound level track are damaged too. The
program starts, lists all three, shows the newest one's error in the editor area, moves it to the Trash
from the window, shows the next one's error, and opens the sound take as if it had no log and no level
track.
"""
import json
import os
import sys

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from rig import Program, check_page_track, make_take, read_project, wait_for
from stage import STRIDE

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]
SOUND, LONG, DEEP = "2025-03-07 14.05.09", "2025-03-07 14.05.10", "2025-03-07 14.05.11"
NESTED = "[" * 50000 + "]" * 50000
DEEP_HEAD = '{"duration": 2.0, "width": 1280, "height": 720, "zooms": [], "later": '


def prepare(library):
    sound = make_take(library, SOUND, seconds=2)
    for name in ("events.json", "loudness.json"):
        with open(os.path.join(sound, name), "w") as f:
            f.write('{"later": %s}' % NESTED)
    long_take = make_take(library, LONG, seconds=2)
    project = read_project(long_take)
    project["duration"] = 1e7
    with open(os.path.join(long_take, "project.json"), "w") as f:
        json.dump(project, f, indent=2)
    deep = make_take(library, DEEP, seconds=2)
    with open(os.path.join(deep, "project.json"), "w") as f:
        f.write(DEEP_HEAD + NESTED + "}")


def main():
    with Program(BINARY, ARTEFACTS, prepare) as program:
        run(program)


def run(program):
    d, library, screens = program.driver, program.library, program.screens
    js = d.execute_script

    def names():
        return js("return Array.from(document.querySelectorAll('.takes li .name')).map(function (e) {"
                  "return e.textContent; })")

    def editor_error():
        return js("var e = document.querySelector('.main .error'); return e && e.textContent")

    # Every take is listed; the damaged ones without a length.
    wait_for("the three takes", lambda: names() == [DEEP, LONG, SOUND])
    metas = js("return Array.from(document.querySelectorAll('.takes li .meta')).map(function (e) {"
               "return e.firstChild.textContent; })")
    assert not metas[0].startswith("0:") and ":" not in metas[0] and ":" not in metas[1], metas
    assert metas[2].startswith("0:02 · 1280×720"), metas

    # The newest is selected and its error fills the editor area, naming the file.
    deep_project = os.path.join(library, DEEP, "project.json")
    error = wait_for("the deep take's error", editor_error)
    # The document is one level deep at the key; the 64th bracket after it goes one level too deep.
    column = len(DEEP_HEAD) + 64
    assert error == ("Can't open this take's project: %s: line 1, column %d: more than 64 levels of nested "
                     "arrays and objects" % (deep_project, column)), error
    screens.take("1-deep-take")

    # It goes to the Trash from the window: its button shows while the pointer is over the item.
    item = d.find_element(By.CSS_SELECTOR, ".takes li.on")
    ActionChains(d).move_to_element(item).perform()
    wait_for("the trash button", lambda: item.find_element(By.CSS_SELECTOR, ".item-trash").is_displayed())
    item.find_element(By.CSS_SELECTOR, ".item-trash").click()
    wait_for("the dialog", lambda: d.find_elements(By.CSS_SELECTOR, ".modal"))
    assert d.find_element(By.CSS_SELECTOR, ".modal .delete-name").text == DEEP
    d.find_element(By.CSS_SELECTOR, ".modal button.danger").click()
    wait_for("the list without it", lambda: names() == [LONG, SOUND])
    assert not os.path.exists(os.path.join(library, DEEP))
    trashed = os.path.join(program.work, "data", "Trash", "files", DEEP)
    assert os.path.isfile(os.path.join(trashed, "screen.mov")), os.listdir(os.path.join(program.work, "data"))

    # The next one is selected: its length is out of range, and it says so.
    long_project = os.path.join(library, LONG, "project.json")
    wait_for("the long take's error", lambda: editor_error() == (
        "Can't open this take's project: %s: \"duration\": 10000000 is out of range: a take lasts from 0 to 86400 "
        "seconds" % long_project))
    screens.take("2-long-take")

    # The sound take opens and plays, without a pointer log or a level track.
    d.find_element(By.XPATH, "//ul[@class='takes']/li[span[@class='name' and text()='%s']]" % SOUND).click()
    wait_for("the sound take's editor", lambda: js("return !!document.querySelector('#qx-video')"))
    wait_for("the track in the page", lambda: js("return !!(window.qx && window.qx.track)"))
    frames = js("return Array.from(window.qx.track.frames)")
    assert len(frames) == STRIDE * 61 and all(frames[i + 5] == 0 for i in range(0, len(frames), STRIDE)), len(frames)
    check_page_track(js, BINARY, os.path.join(library, SOUND))
    assert editor_error() is None, editor_error()
    screens.take("3-sound-take")
    print("ok")


if __name__ == "__main__":
    main()
