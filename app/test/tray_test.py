#!/usr/bin/python3
"""Stopping a recording from the tray, in the real program on a virtual X server, on both kinds of tray.

Usage: tray_test.py PELLUMO_BINARY ARTEFACT_FOLDER

An X system tray (trayer) under a window manager (openbox), with no StatusNotifier host on the bus: the indicator's
icon sits in the tray and a click on it shows the program's own menu. The icon turns into the recording sign while
a recording runs; a click on the desktop is recorded, while the clicks on the icon and on "Stop Recording" are not;
the take ends where the menu opened, though the file runs on to the click; the window comes back where it was.

A StatusNotifier host on the session bus (played by this test through the menu's bus object, as a host does): the
icon the host is told of changes while recording, and the take ends where the host said it was about to show the
menu, before the pointer went to the corner and clicked there.
Screenshots go to ARTEFACT_FOLDER.
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

from rig import MENU_PATH, Program, Tray, end, read_project, wait_for

BINARY, ARTEFACTS = sys.argv[1], sys.argv[2]
HOLD = "0.15"                       # seconds a click holds the button down, as a hand does
DESKTOP_CLICK = (900, 700)          # on the bare desktop: part of the take
MENU_OPEN = 2.5                     # seconds the menu stays open before "Stop Recording" is clicked
ITEM_PATH = "/org/ayatana/NotificationItem/pellumo"


def x(env, *args):
    return subprocess.run(["xdotool"] + [str(a) for a in args], env=env, check=True, capture_output=True,
                          text=True).stdout


def click(env, at):
    x(env, "mousemove", "--sync", at[0], at[1], "sleep", "0.2", "mousedown", "1", "sleep", HOLD, "mouseup", "1",
      "sleep", "0.2")


def geometry(env, window):
    """(x, y, width, height) of a window, its place on the screen."""
    out = x(env, "getwindowgeometry", window)
    px, py = re.search(r"Position: (-?\d+),(-?\d+)", out).groups()
    w, h = re.search(r"Geometry: (\d+)x(\d+)", out).groups()
    return int(px), int(py), int(w), int(h)


def visible(env, *search):
    found = subprocess.run(["xdotool", "search", "--onlyvisible"] + list(search), env=env, capture_output=True,
                           text=True).stdout
    return [int(w) for w in found.split()]


def main_windows(env):
    """The program's main window while it is on the screen: the tray's icon is a small window of the same name."""
    return [w for w in visible(env, "--name", "^Pellumo$") if geometry(env, w)[2] >= 400]


def pixel(display, at):
    shot = subprocess.run(["import", "-display", display, "-window", "root", "-crop", "1x1+%d+%d" % at, "-depth", "8",
                           "txt:-"], capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in shot.split("srgb(")[1].split(")")[0].split(",")[:3])


def near(colour, rgb, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, rgb))


def duration_of(path):
    return float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                                check=True, capture_output=True, text=True).stdout)


def record_button(program):
    return program.driver.execute_script("var b = document.querySelector('button.record'); return b && b.textContent")


def start_recording(program):
    wait_for("the Record button", lambda: record_button(program) == "Record")
    # A script's click: WebDriver's own would wait for the page to be drawn, and the window is about to hide.
    program.driver.execute_script("document.querySelector('button.record').click()")
    wait_for("the recording", lambda: record_button(program) == "Stop" and not main_windows(program.env), timeout=60)


def the_take(program):
    js = program.driver.execute_script
    wait_for("the take in the list", lambda: js("return document.querySelectorAll('.takes li').length") == 1,
             timeout=120)
    wait_for("the Record button back", lambda: record_button(program) == "Record")
    name = js("return document.querySelector('.takes li.on .name').textContent")
    return os.path.join(program.library, name)


def check_take(take, menu_places):
    """One click, the desktop's; nothing of the way to the menu; the take ends before the file does."""
    with open(os.path.join(take, "events.json")) as f:
        events = json.load(f)
    clicks = [(round(c["x"] * 1920), round(c["y"] * 1080)) for c in events["clicks"]]
    assert len(clicks) == 1 and all(abs(a - b) <= 2 for a, b in zip(clicks[0], DESKTOP_CLICK)), clicks
    for sample in events["cursor"]:
        at = (sample["x"] * 1920, sample["y"] * 1080)
        for left, top, right, bottom in menu_places:
            assert not (left <= at[0] <= right and top <= at[1] <= bottom), ("the way to the menu was kept", sample)
    project = read_project(take)
    recorded = duration_of(os.path.join(take, "screen.mov"))
    print("take %.3f s, its file %.3f s" % (project["duration"], recorded))
    assert recorded - project["duration"] >= MENU_OPEN - 0.5, (recorded, project["duration"])
    assert events["cursor"][-1]["t"] <= project["duration"], events["cursor"][-1]


def window_manager_and_tray(env):
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                             "--SetDockType", "false", "--SetPartialStrut", "false", "--transparent", "false",
                             "--tint", "0x202020"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return [wm, tray]


def with_x_system_tray(program):
    env, display, screens = program.env, program.display, program.screens
    wait_for("the Record button", lambda: record_button(program) == "Record")
    window = wait_for("the window", lambda: main_windows(env))[0]
    x(env, "windowmove", "--sync", window, 240, 130)
    time.sleep(0.5)
    place = geometry(env, window)
    # Our icon is the tray's only one: it fills the tray's window.
    tray = wait_for("the icon in the tray", lambda: visible(env, "--class", "trayer"))[0]
    left, top, width, height = wait_for("the icon's room", lambda: (lambda g: g if g[2] >= 16 else None)(
        geometry(env, tray)))
    icon = (left + width // 2, top + height // 2)
    edge = (left + 3, top + height // 2)  # inside the recording sign's red disc
    screens.take("1-x-tray-idle")
    idle_edge = pixel(display, edge)
    assert not near(idle_edge, (0xef, 0x44, 0x44)), idle_edge

    start_recording(program)
    wait_for("the recording sign in the tray", lambda: near(pixel(display, edge), (0xef, 0x44, 0x44)))
    screens.take("2-x-tray-recording")
    click(env, DESKTOP_CLICK)

    # The menu is a window of the program's own, named as it is, that comes with the click.
    before = set(visible(env, "--name", "^Pellumo$"))
    click(env, icon)
    menu = wait_for("the menu", lambda: [w for w in visible(env, "--name", "^Pellumo$") if w not in before and
                                         min(geometry(env, w)[2:]) > 40])[0]
    m = geometry(env, menu)
    screens.take("3-x-tray-menu")
    time.sleep(MENU_OPEN)
    # The first item, "Stop Recording", at the menu's top.
    click(env, (m[0] + m[2] // 2, m[1] + 16))
    take = the_take(program)
    screens.take("4-x-tray-saved")
    # The way to the icon came before the menu opened; inside the menu the pointer was after.
    check_take(take, [(m[0], m[1], m[0] + m[2], m[1] + m[3])])
    assert not near(pixel(display, edge), (0xef, 0x44, 0x44)), "the icon is back to its own picture"

    # The window comes back where it stood.
    back = wait_for("the window back", lambda: main_windows(env))[0]
    time.sleep(0.5)
    assert geometry(env, back) == place, (geometry(env, back), place)


def start_tray_host():
    host = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                              "desktop_test.py"), "--tray-host"],
                            stdout=subprocess.PIPE, text=True)
    if host.stdout.readline().strip() != "ready":
        host.kill()
        raise AssertionError("the tray host did not start")
    return host


def icon_name(tray):
    return tray.call(tray.owner, ITEM_PATH, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem",
                     "IconName")


def with_status_notifier_host(program):
    env, screens = program.env, program.screens
    wait_for("the Record button", lambda: record_button(program) == "Record")
    tray = Tray()
    idle = icon_name(tray)
    start_recording(program)
    wait_for("the item's recording icon", lambda: icon_name(tray) != idle and "recording" in icon_name(tray))
    click(env, DESKTOP_CLICK)
    # The host opens the menu: it asks for it to be ready, then draws it in a corner of its own, where the pointer
    # goes and clicks.
    tray.call(tray.owner, MENU_PATH, "com.canonical.dbusmenu.AboutToShow", "0")
    corner = (1900, 10)
    click(env, corner)
    time.sleep(MENU_OPEN)
    tray.click_first()
    take = the_take(program)
    screens.take("5-host-saved")
    check_take(take, [(1800, 0, 1920, 60)])
    assert icon_name(tray) == idle, icon_name(tray)


def main():
    with Program(BINARY, ARTEFACTS, desktop=window_manager_and_tray) as program:
        with_x_system_tray(program)
    host = start_tray_host()
    try:
        with Program(BINARY, ARTEFACTS) as program:
            with_status_notifier_host(program)
    finally:
        end(host.pid)
        host.wait(timeout=30)
    print("ok")


if __name__ == "__main__":
    main()
