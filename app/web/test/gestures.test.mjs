// Editing by hand in a real browser: zoom blocks dragged on the timeline, a zoom's focus picked on the picture, and
// the keys that move the video by frames and to its ends.
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { after, before, describe, test } from "node:test";
import { CLIP_SECONDS, Preview, launchBrowser, makeClip, makeFolder, makeTrack, startServer } from "./harness.mjs";

let folder, server, url, browser;

before(async () => {
  folder = await makeFolder();
  const clip = await makeClip(folder);
  ({ server, url } = await startServer(clip));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.close();
  if (folder) await rm(folder, { recursive: true, force: true });
});

function open(track = makeTrack()) {
  return Preview.started(browser.context, url, track);
}

function close(preview) {
  return preview.close();
}

function near(actual, expected, message, tolerance = 1e-9) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${message}: ${actual} is not ${expected}`);
}

// A timeline zoomed to twice its width and scrolled by 150 pixels: the blocks' lane, the timeline itself, is 1200
// pixels wide and begins left of the window. Two blocks with their grips, each in a group of its own as the program
// writes them, the second at 50%..60% of the lane; the program drew the blocks near the view only, from the
// project's fourth zoom on.
const FIRST_DRAWN = 3;
const LANE = `
  <div class="zooms" data-first="${FIRST_DRAWN}" data-selected="-1">
  <div class="blocks">
    <div class="zoom" style="left: 10%; width: 10%">1.8×<span class="grip start"></span><span class="grip end"></span></div>
  </div>
  <div class="blocks">
    <div class="zoom" style="left: 50%; width: 10%">2.0×<span class="grip start"></span><span class="grip end"></span></div>
  </div>
  </div>
  <div id="qx-playhead" class="playhead"></div>`;

async function zoomedTimeline(preview) {
  await preview.page.evaluate((lane) => {
    window.qx.timelineZoom = 2;
    const timeline = document.getElementById("qx-timeline");
    timeline.style.width = "200%";
    timeline.innerHTML = lane;
    document.getElementById("qx-timeline-scroll").scrollLeft = 150;
    const style = document.createElement("style");
    style.textContent = ".grip { position: absolute; top: 0; bottom: 0; width: 6px; }" +
      " .grip.start { left: 0; } .grip.end { right: 0; }";
    document.head.append(style);
  }, LANE);
}

// The centre of the element `selector` finds (the `index`th), in the page's pixels.
async function centre(preview, selector, index = 0) {
  return preview.page.evaluate(([s, i]) => {
    const box = document.querySelectorAll(s)[i].getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  }, [selector, index]);
}

async function drags(preview) {
  return (await preview.messages()).filter((m) => m.kind === "drag");
}

describe("dragging zoom blocks", () => {
  test("the middle and the edges of a block report the pointer as fractions of the lane, scaled and scrolled", async () => {
    const preview = await open();
    await zoomedTimeline(preview);
    const { mouse } = preview.page;
    const laneLeft = await preview.page.evaluate(() => document.getElementById("qx-timeline").getBoundingClientRect().left);
    const cases = [
      // what is held, the part reported
      ["#qx-timeline .zoom", 1, "move"],
      ["#qx-timeline .zoom .grip.end", 1, "end"],
      ["#qx-timeline .zoom .grip.start", 1, "start"],
    ];
    let gesture = 0;
    for (const [selector, block, part] of cases) {
      await preview.run("window.sent = []");
      const at = await centre(preview, selector, block);
      await mouse.move(at.x, at.y);
      await mouse.down();
      for (const dx of [10, 25, 40, 60]) {
        await mouse.move(at.x + dx, at.y + 30);
        await preview.frames(1);
      }
      await mouse.up();
      const sent = await drags(preview);
      const last = sent[sent.length - 1];
      assert.ok(last.gesture > gesture, `${part}: a new gesture`);
      gesture = last.gesture;
      assert.ok(sent.every((m) => m.gesture === gesture && m.zoom === FIRST_DRAWN + block && m.part === part),
        JSON.stringify(sent));
      assert.ok(sent.slice(0, -1).every((m) => !m.done) && last.done, "only the release ends the drag");
      assert.ok(sent.length >= 2, "the block follows the pointer before the release " + JSON.stringify(sent));
      near(last.from, (at.x - laneLeft) / 1200, `${part}: where the press was along the lane`);
      near(last.to - last.from, 60 / 1200, `${part}: the pointer's way along the lane`);
      assert.equal(await preview.video("currentTime") < 0.01, true, "a block's drag doesn't scrub");
    }
    await close(preview);
  });

  test("a press that hardly moves only selects: the drag ends where it began", async () => {
    const preview = await open();
    await zoomedTimeline(preview);
    const { mouse } = preview.page;
    const at = await centre(preview, "#qx-timeline .zoom", 1);
    await mouse.move(at.x, at.y);
    await mouse.down();
    await mouse.move(at.x + 2, at.y);
    await preview.frames(2);
    await mouse.up();
    const sent = await drags(preview);
    assert.equal(sent.length, 1, JSON.stringify(sent));
    assert.ok(sent[0].done && sent[0].to === sent[0].from, JSON.stringify(sent));
    await close(preview);
  });

  test("the pointer keeps its shape while a block is dragged, wherever it goes", async () => {
    const preview = await open();
    await zoomedTimeline(preview);
    const { mouse } = preview.page;
    const rootClass = () => preview.page.evaluate(() => document.documentElement.className);
    for (const [selector, name] of [["#qx-timeline .zoom", "qx-moving"], ["#qx-timeline .zoom .grip.end", "qx-resizing"]]) {
      const at = await centre(preview, selector, 1);
      await mouse.move(at.x, at.y);
      await mouse.down();
      await mouse.move(at.x, at.y - 300);
      assert.equal(await rootClass(), name, selector);
      await mouse.up();
      assert.equal(await rootClass(), "", selector);
    }
    await close(preview);
  });
});

describe("the focus picked on the picture", () => {
  // A view of the recording's right half, lower part: x 0.25, y 0.1, size 0.5, in every frame.
  const viewed = () => makeTrack({ frame: () => [0.25, 0.1, 0.5, 0, 0, 0] });

  async function content(preview) {
    return preview.page.evaluate(() => {
      const box = document.getElementById("qx-content").getBoundingClientRect();
      return { x: box.left, y: box.top, w: box.width, h: box.height };
    });
  }

  // The program names the selected zoom on the blocks' lane, drawn or not (here it is scrolled far out of view).
  async function selectSecond(preview) {
    await preview.page.evaluate(() => {
      document.querySelector("#qx-timeline .zooms").dataset.selected = "1";
      window.videoClicks = 0;
      document.getElementById("qx-video").addEventListener("click", () => window.videoClicks++);
    });
  }

  async function focuses(preview) {
    return (await preview.messages()).filter((m) => m.kind === "focus");
  }

  test("a click reports the recording's point under the pointer, through the padding and the view", async () => {
    const preview = await open(viewed());
    await preview.frames();
    await selectSecond(preview);
    const box = await content(preview);
    await preview.page.mouse.click(box.x + box.w * 0.2, box.y + box.h * 0.6);
    const sent = await focuses(preview);
    const last = sent[sent.length - 1];
    assert.equal(last.zoom, 1, "the selected zoom the lane names");
    assert.ok(last.done && sent.slice(0, -1).every((m) => !m.done), JSON.stringify(sent));
    near(last.x, 0.25 + 0.2 * 0.5, "across", 1e-3);
    near(last.y, 0.1 + 0.6 * 0.5, "down", 1e-3);
    assert.equal(await preview.page.evaluate(() => window.videoClicks), 0, "the click doesn't reach the video");
    assert.equal(await preview.video("paused"), true);
    await close(preview);
  });

  test("a drag follows the pointer and stays inside the recording", async () => {
    const preview = await open(viewed());
    await preview.frames();
    await selectSecond(preview);
    const box = await content(preview);
    const { mouse } = preview.page;
    await mouse.move(box.x + box.w * 0.5, box.y + box.h * 0.5);
    await mouse.down();
    await mouse.move(box.x + box.w * 0.3, box.y + box.h * 0.5);
    await preview.frames(2);
    await mouse.move(box.x - 50, box.y + box.h + 50);
    await mouse.up();
    const sent = await focuses(preview);
    assert.ok(sent.some((m) => !m.done && Math.abs(m.x - (0.25 + 0.3 * 0.5)) < 1e-3), JSON.stringify(sent));
    const last = sent[sent.length - 1];
    assert.ok(last.done, JSON.stringify(sent));
    near(last.x, 0.25, "the content box's left edge", 1e-6);
    near(last.y, 0.6, "the content box's bottom edge", 1e-6);
    await close(preview);
  });

  test("without a selected zoom, or on the padding, a click picks nothing and plays as before", async () => {
    const preview = await open(viewed());
    await preview.frames();
    const box = await content(preview);
    await preview.page.mouse.click(box.x + box.w * 0.5, box.y + box.h * 0.5);
    await selectSecond(preview);
    await preview.page.mouse.click(box.x - 5, box.y + 5);
    await preview.frames();
    assert.deepEqual(await focuses(preview), []);
    await close(preview);
  });
});

describe("keys that move the video", () => {
  test("Home and End go to the ends, comma and full stop step one frame of the track", async () => {
    const preview = await open(makeTrack({ fps: 30 }));
    await preview.seek(10);
    const steps = [
      ["Period", 10 + 1 / 30], ["Period", 10 + 2 / 30], ["Comma", 10 + 1 / 30],
      ["End", CLIP_SECONDS], ["Comma", CLIP_SECONDS - 1 / 30], ["Home", 0], ["Comma", 0], ["Period", 1 / 30],
    ];
    for (const [key, expected] of steps) {
      await preview.page.keyboard.press(key);
      near(await preview.video("currentTime"), expected, key, 1e-3);
    }
    // From between two frames a step lands on the neighbouring frame of the nearest one.
    await preview.seek(5.01);
    await preview.page.keyboard.press("Period");
    near(await preview.video("currentTime"), 5 + 1 / 30, "from between frames", 1e-3);
    const sent = (await preview.messages()).filter((m) => m.kind === "key");
    assert.deepEqual(sent, [], "these keys stay in the page");
    await preview.page.keyboard.press("Shift+Slash");
    const asked = (await preview.messages()).filter((m) => m.kind === "key" && m.key === "?");
    assert.equal(asked.length, 1, "? goes to the application");
    await close(preview);
  });
});
