// The page's side of the UI layer (app/ui/page.js) in Debian's Chromium: patches made by morphdom keep what the
// user and the preview script hold, and DOM events reach the application as one message each.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const morphdom = await readFile(path.join(here, "..", "..", "ui", "morphdom.js"), "utf8");
const pageScript = await readFile(path.join(here, "..", "..", "ui", "page.js"), "utf8");

let browser;
let page;

before(async () => {
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
});
after(async () => {
  await browser.close();
});

// A fresh page with the layer installed; what it posts to the application lands in window.sent.
async function fresh() {
  if (page) await page.close();
  page = await browser.newPage();
  await page.setContent("<!doctype html><html><head></head><body></body></html>");
  await page.addScriptTag({
    content: "window.sent = []; window.webkit = { messageHandlers: { ui: { postMessage: (m) => window.sent.push(m) } } };",
  });
  await page.addScriptTag({ content: morphdom });
  await page.addScriptTag({ content: pageScript });
}

const patch = (html) => page.evaluate((h) => window.pellumoUi.patch(h), html);
const sent = () => page.evaluate(() => window.sent);

const takes = (keys) =>
  `<ul class="takes">${keys.map((k) => `<li data-key="take ${k}"><span class="name">${k}</span></li>`).join("")}</ul>`;

describe("patching", () => {
  test("a keyed item inserted first keeps the others as they are, once each", async () => {
    await fresh();
    await patch(`${takes(["a"])}<main><div class="editor" data-key="editor a"><video id="qx-video"></video></div></main>`);
    await page.evaluate(() => (window.itemA = document.querySelector('[data-key="take a"]')));
    await patch(`${takes(["b", "a"])}<main><div class="editor" data-key="editor b"><video id="qx-video"></video></div></main>`);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".name")].map((e) => e.textContent)), ["b", "a"]);
    assert.equal(await page.evaluate(() => document.querySelector('[data-key="take a"]') === window.itemA), true);
    assert.equal(await page.evaluate(() => document.querySelectorAll(".editor").length), 1);
  });

  test("an element under a new key is made afresh; under the same key it stays", async () => {
    await fresh();
    const editor = (key, src) => `<div class="editor" data-key="${key}"><span>${key}</span>` +
      `<video id="qx-video" data-key="video ${src}" src="${src}" preload="none"></video></div>`;
    await patch(editor("editor a", "a.mp4"));
    await page.evaluate(() => {
      window.editorA = document.querySelector(".editor");
      window.videoA = document.getElementById("qx-video");
    });
    await patch(editor("editor a", "a.mp4") + "<p>a message</p>");
    assert.equal(await page.evaluate(() => document.getElementById("qx-video") === window.videoA), true,
      "the video stays the same element while its source does");
    await patch(editor("editor b", "b.mp4"));
    assert.equal(await page.evaluate(() => document.querySelectorAll(".editor").length), 1);
    assert.equal(await page.evaluate(() => document.querySelector(".editor") === window.editorA), false);
    assert.equal(await page.evaluate(() => document.getElementById("qx-video") === window.videoA), false);
    assert.equal(await page.evaluate(() => document.getElementById("qx-video").getAttribute("src")), "b.mp4");
  });

  test("a video a patch takes out lets its recording go at once, wherever it was", async () => {
    await fresh();
    const editor = (take, src) => `<div class="editor" data-key="editor ${take}"><div class="stage"><div>` +
      `<video id="qx-video" data-key="video ${src}" src="${src}" preload="metadata"></video></div></div></div>`;
    await patch(editor("a", "a.mp4"));
    await page.waitForFunction(() => document.getElementById("qx-video").networkState !== HTMLMediaElement.NETWORK_EMPTY);
    // Its source, and its network state: NETWORK_EMPTY (0) once it holds nothing.
    const held = () => page.evaluate(() => [window.gone.getAttribute("src"), window.gone.currentSrc, window.gone.networkState]);
    // Another source for the same take (the in-window route), then another take.
    await page.evaluate(() => (window.gone = document.getElementById("qx-video")));
    await patch(editor("a", "/media/a.mp4"));
    assert.deepEqual(await held(), [null, "", 0]);
    await page.evaluate(() => (window.gone = document.getElementById("qx-video")));
    await patch(editor("b", "b.mp4"));
    assert.deepEqual(await held(), [null, "", 0]);
    assert.equal(await page.evaluate(() => document.getElementById("qx-video").getAttribute("src")), "b.mp4");
  });

  test("every patch tells the page's other scripts that it is done", async () => {
    await fresh();
    await page.evaluate(() => {
      window.patches = [];
      document.addEventListener("pellumo-patched", () => window.patches.push(document.body.textContent));
    });
    await patch("<p>one</p>");
    await patch("<p>two</p>");
    assert.deepEqual(await page.evaluate(() => window.patches), ["one", "two"]);
  });

  // A placeholder stands for the element the page holds under its key: that element stays, as it is, wherever the
  // placeholder puts it; the document ends as the same patch written out whole would leave it.
  test("an element a patch keeps by its placeholder stays as the page holds it", async () => {
    await fresh();
    const item = (k, text) => `<li data-key="${k}" class="item" data-h="h${k}" data-on="click"><b>${text}</b></li>`;
    const kept = (k) => `<li data-key="${k}" data-kept></li>`;
    await patch(`<ul id="one">${item("a", "A")}${item("b", "B")}</ul><ul id="two">${item("c", "C")}</ul><p>1</p>`);
    await page.evaluate(() => {
      window.held = ["a", "b", "c"].map((k) => document.querySelector(`[data-key="${k}"]`));
      window.held[0].mark = "set by the script";
    });
    // "b" changes; "a" moves into the other list; "c" stays; "d" is new.
    const whole = `<ul id="one">${item("b", "B2")}</ul><ul id="two">${item("c", "C")}${item("a", "A")}${item("d", "D")}</ul><p>2</p>`;
    await patch(`<ul id="one">${item("b", "B2")}</ul><ul id="two">${kept("c")}${kept("a")}${item("d", "D")}</ul><p>2</p>`);
    assert.deepEqual(await page.evaluate(() => [
      document.querySelector('[data-key="a"]') === window.held[0],
      document.querySelector('[data-key="c"]') === window.held[2],
      window.held[0].mark,
      document.querySelectorAll("[data-kept]").length,
    ]), [true, true, "set by the script", 0]);
    assert.equal(await page.evaluate((whole) => {
      const t = document.createElement("template");
      t.innerHTML = "<body>" + whole + "</body>";
      const expected = document.createElement("body");
      expected.append(...t.content.childNodes);
      return document.body.isEqualNode(expected);
    }, whole), true, "the document is the whole patch's");
    assert.deepEqual(await sent(), []);
  });

  test("a new keyed element among three hundred moves none of them", async () => {
    await fresh();
    const block = (k) => `<div data-key="zoom ${k}" class="zoom">${k}</div>`;
    const keys = Array.from({ length: 300 }, (_, i) => 5 + 12 * i);
    await patch(`<div id="qx-timeline">${keys.map(block).join("")}</div>`);
    await page.evaluate(() => {
      window.blocks = [...document.querySelectorAll(".zoom")];
      window.changes = [];
      new MutationObserver((records) => {
        for (const r of records)
          if (r.target.id === "qx-timeline") window.changes.push([r.addedNodes.length, r.removedNodes.length]);
      }).observe(document.body, { childList: true, subtree: true });
    });
    for (const first of [true, false]) {
      await patch(`<div id="qx-timeline">${first ? block(0) : ""}${keys.map((k) => `<div data-key="zoom ${k}" data-kept></div>`).join("")}</div>`);
    }
    const changes = await page.evaluate(() => window.changes);
    assert.deepEqual(changes, [[1, 0], [0, 1]], "one block added, then removed; the others never moved");
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".zoom")].every((b, i) => b === window.blocks[i])), true);
  });

  // The page looks inside none of the elements a patch keeps, so what moves around them must still be found: kept
  // groups trade places and keep the keyed blocks in them, a keyed element leaves a part the patch writes out for a
  // new one, a new group is made between the kept ones.
  test("kept groups keep their keyed insides while keyed elements around them move", async () => {
    await fresh();
    const group = (g, zooms) => `<div data-key="${g}" class="blocks">${zooms.map((z) => `<b data-key="${z}">${z}</b>`).join("")}</div>`;
    await patch(`<div id="tl">${group("g0", ["z1", "z2"])}${group("g1", ["z3"])}</div><aside><p data-key="sel">z3</p></aside>`);
    await page.evaluate(() => (window.held = ["z1", "z2", "z3", "sel"].map((k) => document.querySelector(`[data-key="${k}"]`))));
    const kept = (g) => `<div data-key="${g}" data-kept></div>`;
    const rest = `<section><aside><p data-key="sel">z3, scale 2</p></aside></section>`;
    await patch(`<div id="tl">${kept("g1")}${group("g2", ["z4"])}${kept("g0")}</div>${rest}`);
    assert.deepEqual(await page.evaluate(() => window.held.map((e) => e === document.querySelector(`[data-key="${e.dataset.key}"]`))),
      [true, true, true, true]);
    assert.equal(await page.evaluate((whole) => {
      const t = document.createElement("template");
      t.innerHTML = whole;
      const expected = document.createElement("body");
      expected.append(...t.content.childNodes);
      return document.body.isEqualNode(expected);
    }, `<div id="tl">${group("g1", ["z3"])}${group("g2", ["z4"])}${group("g0", ["z1", "z2"])}</div>${rest}`), true);
    assert.deepEqual(await sent(), []);
  });

  test("a placeholder the page has nothing for asks for the whole document", async () => {
    const cases = [
      ["no element under its key", `<p>x</p><div data-key="gone" data-kept></div>`],
      ["the element under its key is of another kind", `<p>x</p><section data-key="held" data-kept></section>`],
      ["inside a new element", `<p>x</p><div data-key="held"></div><ul><li data-key="gone" data-kept></li></ul>`],
    ];
    for (const [what, html] of cases) {
      await fresh();
      await patch(`<p>x</p><div data-key="held"><i>in</i></div>`);
      await patch(html);
      assert.deepEqual(await sent(), [{ h: "", type: "resend" }], what);
    }
  });

  test("what the preview script owns survives a patch", async () => {
    await fresh();
    const html = (text) => `<div id="qx-content" class="content" data-keep="style"><video id="qx-video" data-keep="style"></video></div>` +
      `<span id="qx-time" data-keep="style text">0:00</span><div class="background" style="background: red"></div><p>${text}</p>`;
    await patch(html("one"));
    await page.evaluate(() => {
      document.getElementById("qx-content").style.left = "10%";
      document.getElementById("qx-video").style.transform = "scale(2)";
      document.getElementById("qx-video").dataset.primed = "1";
      document.getElementById("qx-time").textContent = "1:05";
    });
    await patch(html("two").replace("background: red", "background: blue"));
    assert.deepEqual(await page.evaluate(() => [
      document.getElementById("qx-content").style.left,
      document.getElementById("qx-video").style.transform,
      document.getElementById("qx-video").dataset.primed,
      document.getElementById("qx-time").textContent,
      document.querySelector(".background").style.background,
      document.querySelector("p").textContent,
    ]), ["10%", "scale(2)", "1", "1:05", "blue", "two"]);
  });

  test("children the preview script makes survive a patch; the element's siblings are still patched", async () => {
    await fresh();
    const html = (text) => `<div id="qx-timeline" data-keep="style"><div id="qx-ruler" data-keep="style children"></div>` +
      `<div class="zoom">${text}</div></div>`;
    await patch(html("1.8×"));
    await page.evaluate(() => {
      const ruler = document.getElementById("qx-ruler");
      for (const label of ["0:00", "0:05"]) ruler.appendChild(document.createElement("span")).textContent = label;
    });
    await patch(html("2.0×"));
    assert.deepEqual(await page.evaluate(() => [
      [...document.querySelectorAll("#qx-ruler span")].map((e) => e.textContent),
      document.querySelector(".zoom").textContent,
    ]), [["0:00", "0:05"], "2.0×"]);
  });

  test("a slider under the pointer and a field being typed into keep the user's values", async () => {
    await fresh();
    const html = (v, name) => `<input id="s" type="range" min="0" max="1" step="0.01" value="${v}">` +
      `<input id="t" type="text" value="${name}"><input id="u" type="range" min="0" max="1" step="0.01" value="${v}">`;
    await patch(html("0.2", "first"));
    await page.evaluate(() => {
      const s = document.getElementById("s");
      s.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }));
      s.value = "0.7";
      const t = document.getElementById("t");
      t.focus();
      t.value = "typed";
    });
    await patch(html("0.3", "from the application"));
    assert.deepEqual(await page.evaluate(() => ["s", "t", "u"].map((id) => document.getElementById(id).value)),
      ["0.7", "typed", "0.3"]);
    await page.evaluate(() => {
      window.dispatchEvent(new PointerEvent("pointerup"));
      document.getElementById("t").blur();
    });
    await patch(html("0.4", "after"));
    assert.deepEqual(await page.evaluate(() => ["s", "t"].map((id) => document.getElementById(id).value)), ["0.4", "after"]);
  });
});

describe("events", () => {
  test("the innermost element with a click handler takes the click, and only it", async () => {
    await fresh();
    await patch(`<li data-h="item" data-on="click"><span class="name">take</span>` +
      `<button data-h="link" data-on="click"><b>Folder</b></button></li>`);
    await page.click("b");
    await page.click(".name");
    assert.deepEqual(await sent(), [{ h: "link", type: "click" }, { h: "item", type: "click" }]);
  });

  test("controls send their value and checked state", async () => {
    await fresh();
    await patch(`<input id="r" type="range" min="0" max="1" step="0.1" value="0.5" data-h="r" data-on="input change">` +
      `<input id="c" type="checkbox" data-h="c" data-on="change"><input id="plain" type="text">`);
    await page.fill("#plain", "x");
    await page.check("#c");
    await page.evaluate(() => {
      const r = document.getElementById("r");
      r.value = "0.8";
      r.dispatchEvent(new Event("input", { bubbles: true }));
      r.dispatchEvent(new Event("change", { bubbles: true }));
    });
    assert.deepEqual(await sent(), [
      { h: "c", type: "change", value: "on", checked: true },
      { h: "r", type: "input", value: "0.8", checked: false },
      { h: "r", type: "change", value: "0.8", checked: false },
    ]);
  });

  test("an element that handles keys keeps them from the rest of the page", async () => {
    await fresh();
    await patch(`<div class="modal" tabindex="0" data-h="modal" data-on="keydown"><button>Cancel</button></div><p tabindex="0">x</p>`);
    await page.evaluate(() => {
      window.reached = [];
      document.addEventListener("keydown", (e) => window.reached.push(e.key));
    });
    await page.focus(".modal button");
    await page.keyboard.press("Enter");
    await page.focus(".modal");
    await page.keyboard.press("Enter");
    await page.focus("p");
    await page.keyboard.press("z");
    // Whether the key came to the element itself or to a control inside it.
    assert.deepEqual(await sent(), [
      { h: "modal", type: "keydown", key: "Enter", cmd: false, shift: false, self: false },
      { h: "modal", type: "keydown", key: "Enter", cmd: false, shift: false, self: true },
    ]);
    assert.deepEqual(await page.evaluate(() => window.reached), ["z"]);
  });

  test("a modal dialog keeps the keyboard while it is open", async () => {
    await fresh();
    await patch(`<button id="outside">outside</button><div class="modal" tabindex="0" role="dialog" aria-modal="true">` +
      `<button id="cancel">Cancel</button><button id="ok">Move</button><button disabled>off</button></div>`);
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.className);
    await page.focus(".modal");
    const ring = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
      await page.keyboard.press(key);
      ring.push(await focused());
    }
    assert.deepEqual(ring, ["cancel", "ok", "modal", "ok", "cancel"]);
    await page.evaluate(() => document.getElementById("outside").focus());
    assert.equal(await focused(), "modal", "focus that lands outside comes back");
    // Once the dialog is gone the page is free again.
    await patch(`<button id="outside">outside</button>`);
    await page.evaluate(() => document.getElementById("outside").focus());
    assert.equal(await focused(), "outside");
  });

  test("the video's metadata and error events, which don't bubble, are reported", async () => {
    await fresh();
    await patch(`<div data-h="outer" data-on="error"><video id="qx-video" data-h="v" data-on="loadedmetadata error"></video></div>`);
    await page.evaluate(() => {
      const v = document.getElementById("qx-video");
      v.dispatchEvent(new Event("loadedmetadata"));
      v.dispatchEvent(new Event("error"));
    });
    assert.deepEqual(await sent(), [{ h: "v", type: "loadedmetadata" }, { h: "v", type: "error" }]);
  });
});
