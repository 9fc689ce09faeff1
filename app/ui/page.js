// The page's side of the UI layer: patches the document from the application's HTML with morphdom and sends
// DOM events back to the handlers the application gave the elements. Needs `morphdom` evaluated before it.
// An element written as a placeholder (`data-kept`) is one the application left as it was: the page keeps the
// element it holds under that key, untouched.
(function () {
  "use strict";
  if (window.pellumoUi) return;

  function post(message) {
    window.webkit.messageHandlers.ui.postMessage(message);
  }

  // The range control under the pointer while it is dragged: patches don't move it under the user's hand.
  var dragged = null;

  function isTextField(el) {
    if (el.tagName === "TEXTAREA") return true;
    if (el.tagName !== "INPUT") return false;
    var type = (el.getAttribute("type") || "text").toLowerCase();
    return ["text", "search", "number", "email", "url", "tel", "password"].indexOf(type) >= 0;
  }

  // An identity key given by the view comes first, as it does in the application's handler addresses: the video
  // keeps its id across takes but is keyed by its source, so another recording gets a fresh element.
  function nodeKey(node) {
    if (node.nodeType !== 1) return undefined;
    return node.getAttribute("data-key") || node.id || undefined;
  }

  function keepScriptOwned(from, to) {
    var keep = from.getAttribute("data-keep") || "";
    var style = from.getAttribute("style");
    if (style === null) to.removeAttribute("style");
    else to.setAttribute("style", style);
    for (var i = 0; i < from.attributes.length; i++) {
      var a = from.attributes[i];
      if (a.name.indexOf("data-") === 0 && !to.hasAttribute(a.name)) to.setAttribute(a.name, a.value);
    }
    if (keep.split(" ").indexOf("text") >= 0) to.textContent = from.textContent;
  }

  function keepUserValue(from, to) {
    to.value = from.value;
    to.setAttribute("value", from.value);
  }

  // morphdom meets a keyed element that the page has no element for by moving every later sibling behind it, so
  // a zoom added first on a timeline of three hundred would move all three hundred. An empty element under the new
  // key, put first beside a keyed sibling the page holds, is patched in place instead. `held` is morphdom's index of
  // the page's keyed elements, which takes the new ones too.
  function makeRoom(to, held) {
    var wanted = to.querySelectorAll("[data-key]:not([data-kept])");
    for (var j = 0; j < wanted.length; j++) {
      var el = wanted[j];
      var key = el.getAttribute("data-key");
      if (held[key]) continue;
      var before = el.previousElementSibling && held[nodeKey(el.previousElementSibling)];
      var after = el.nextElementSibling && held[nodeKey(el.nextElementSibling)];
      if (!before && !after) continue;
      var room = document.createElementNS(el.namespaceURI, el.localName);
      room.setAttribute("data-key", key);
      if (before) before.after(room);
      else after.before(room);
      held[key] = room;
    }
  }

  // A media element out of the document keeps its player (the decoding pipeline, its threads and its sound stream)
  // until the collector finds the element, which may take many patches. Emptied, it lets them go at once.
  function emptyMedia(node) {
    if (node.nodeType !== 1 || (node.tagName !== "VIDEO" && node.tagName !== "AUDIO")) return;
    node.pause();
    node.removeAttribute("src");
    node.load();
  }

  function patch(html) {
    // Parsed inside a template, whose document is inert: a new video element there doesn't start loading.
    var template = document.createElement("template");
    template.innerHTML = "<div>" + html + "</div>";
    var to = template.content.firstElementChild;
    // A key is used once in a document, so nothing inside an element the patch keeps can be matched anywhere else:
    // the index of the page's keyed elements leaves their insides out, and a patch costs what it writes, not what
    // the page holds.
    var kept = Object.create(null);
    var placeholders = to.querySelectorAll("[data-kept]");
    for (var i = 0; i < placeholders.length; i++) kept[placeholders[i].getAttribute("data-key")] = true;
    var lost = false;
    morphdom(document.body, to, {
      childrenOnly: true,
      getNodeKey: nodeKey,
      skipIndexingChildren: function (el) {
        return kept[nodeKey(el)] === true;
      },
      onIndexed: function (held) {
        makeRoom(to, held);
      },
      onBeforeElUpdated: function (from, to) {
        if (to.hasAttribute("data-kept")) return false;
        if (from.hasAttribute("data-keep")) keepScriptOwned(from, to);
        if (from === dragged || (from === document.activeElement && isTextField(from))) keepUserValue(from, to);
        return !from.isEqualNode(to);
      },
      // An element whose children the page's script makes (data-keep "children") keeps them.
      onBeforeElChildrenUpdated: function (from) {
        return (from.getAttribute("data-keep") || "").split(" ").indexOf("children") < 0;
      },
      onNodeAdded: function (node) {
        if (node.nodeType === 1 && node.hasAttribute("data-kept")) lost = true;
      },
      onNodeDiscarded: emptyMedia,
    });
    // The preview script lays out what a patch brought.
    document.dispatchEvent(new Event("pellumo-patched"));
    // A placeholder that found no element to keep: this document can't be trusted, so ask for all of it.
    if (lost) {
      console.error("ui: a patch kept an element the page did not have");
      post({ h: "", type: "resend" });
    }
  }

  function target(event, type) {
    var t = event.target;
    if (!t || !t.closest) return null;
    return t.closest('[data-on~="' + type + '"]');
  }

  function send(el, type, extra) {
    var message = { h: el.getAttribute("data-h"), type: type };
    for (var k in extra) message[k] = extra[k];
    post(message);
  }

  // The innermost element with a click handler takes the click, and only it.
  document.addEventListener("click", function (event) {
    var el = target(event, "click");
    if (el) send(el, "click", {});
  });

  function control(type) {
    return function (event) {
      var el = target(event, type);
      if (!el || el !== event.target) return;
      send(el, type, { value: String(el.value === undefined ? "" : el.value), checked: !!el.checked });
    };
  }
  document.addEventListener("input", control("input"));
  document.addEventListener("change", control("change"));

  // Captured on the way down, so an element that handles keys keeps them from the rest of the page.
  window.addEventListener(
    "keydown",
    function (event) {
      var el = target(event, "keydown");
      if (!el) return;
      event.stopPropagation();
      send(el, "keydown", {
        key: event.key,
        cmd: event.ctrlKey || event.metaKey,
        shift: event.shiftKey,
        self: event.target === el,
      });
    },
    true
  );

  // While a modal dialog is open the keyboard stays in it: Tab goes round its own controls, and focus that lands
  // outside it is brought back.
  function modal() {
    return document.querySelector('[aria-modal="true"]');
  }

  function focusable(root) {
    var all = [root].concat(Array.prototype.slice.call(root.querySelectorAll("button, input, select, textarea, [tabindex]")));
    return all.filter(function (el) {
      return !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0;
    });
  }

  window.addEventListener(
    "keydown",
    function (event) {
      var dialog = modal();
      if (!dialog || event.key !== "Tab") return;
      var ring = focusable(dialog);
      if (ring.length === 0) return;
      var at = ring.indexOf(document.activeElement);
      var next = event.shiftKey ? (at <= 0 ? ring.length - 1 : at - 1) : (at + 1) % ring.length;
      event.preventDefault();
      ring[next].focus();
    },
    true
  );

  document.addEventListener("focusin", function (event) {
    var dialog = modal();
    if (dialog && !dialog.contains(event.target)) dialog.focus();
  });

  // Media events don't bubble; capturing sees them on their way to the element.
  ["loadedmetadata", "loadeddata", "error"].forEach(function (type) {
    document.addEventListener(
      type,
      function (event) {
        var el = event.target;
        if (el && el.getAttribute && (el.getAttribute("data-on") || "").split(" ").indexOf(type) >= 0) send(el, type, {});
      },
      true
    );
  });

  window.addEventListener(
    "pointerdown",
    function (event) {
      var t = event.target;
      if (t && t.tagName === "INPUT" && (t.getAttribute("type") || "") === "range") dragged = t;
    },
    true
  );
  function release() {
    dragged = null;
  }
  window.addEventListener("pointerup", release, true);
  window.addEventListener("pointercancel", release, true);

  window.pellumoUi = { patch: patch };
})();
