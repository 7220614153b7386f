// The injected scripts. They only run on pages of qv://localhost, in the top
// frame (the shell's injection settings guarantee both).
#include "app/shell/scripts.h"

namespace qv::app::shell {

const std::string_view kBridgeScript = R"JS(
(function () {
  if (window.top !== window) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
  if (!handler) return;
  document.addEventListener("qv:request", function (ev) {
    var req;
    try {
      req = JSON.parse(ev.detail);
    } catch (e) {
      return;
    }
    function answer(reply) {
      document.dispatchEvent(
        new CustomEvent("qv:reply", { detail: JSON.stringify({ id: req.id, reply: String(reply) }) })
      );
    }
    handler.postMessage({ cmd: String(req.cmd), args: String(req.args) }).then(answer, function (e) {
      answer(JSON.stringify({ ok: false, error: String((e && e.message) || e) }));
    });
  });
})();
)JS";

const std::string_view kApiScript = R"JS(
(function () {
  if (window.top !== window || window.__QV__) return;
  var nextId = 1;
  var pending = new Map();
  var handlers = new Map();
  var handlerOfEvent = new Map();
  document.addEventListener("qv:reply", function (ev) {
    var msg, reply;
    try {
      msg = JSON.parse(ev.detail);
    } catch (e) {
      return;
    }
    var p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    try {
      reply = JSON.parse(msg.reply);
    } catch (e) {
      p.reject("malformed reply from the shell");
      return;
    }
    if (reply.ok) p.resolve(reply.value);
    else p.reject(reply.error);
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try {
        text = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        reject(String(e));
        return;
      }
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(
        new CustomEvent("qv:request", { detail: JSON.stringify({ id: id, cmd: String(cmd), args: text }) })
      );
    });
  }
  function listen(event, handler) {
    var hid = nextId++;
    handlers.set(hid, handler);
    return invoke("plugin:event|listen", { event: event, target: { kind: "Any" }, handler: hid }).then(
      function (eventId) {
        handlerOfEvent.set(eventId, hid);
        return eventId;
      },
      function (e) {
        handlers.delete(hid);
        throw e;
      }
    );
  }
  function unlisten(event, eventId) {
    var hid = handlerOfEvent.get(eventId);
    handlerOfEvent.delete(eventId);
    if (hid !== undefined) handlers.delete(hid);
    return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
  }
  function dispatch(hid, event, eventId, payload) {
    var h = handlers.get(hid);
    if (h) h({ event: event, id: eventId, payload: payload });
  }
  Object.defineProperty(window, "__QV__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __dispatch: dispatch }),
    writable: false,
    configurable: false
  });
})();
)JS";

const std::string_view kDialogScript = R"JS(
(function () {
  if (window.top !== window || !window.__QV__) return;
  window.alert = function (message) {
    window.__QV__.invoke("plugin:dialog|message", { message: String(message) });
  };
  window.confirm = function (message) {
    return window.__QV__.invoke("plugin:dialog|message", { message: String(message), buttons: "OkCancel" });
  };
})();
)JS";

const std::string_view kOpenerScript = R"JS(
(function () {
  if (window.top !== window || !window.__QV__) return;
  document.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath();
    var a = null;
    for (var i = 0; i < path.length; i++) {
      if (path[i] && path[i].nodeName && path[i].nodeName.toUpperCase() === "A") {
        a = path[i];
        break;
      }
    }
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try {
      url = new URL(a.href);
    } catch (err) {
      return;
    }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__QV__.invoke("plugin:opener|open_url", { url: url.href });
  });
})();
)JS";

const std::string_view kMapDebugScript = R"JS(
window.__QV_MAP_DEBUG__ = { answers: [] };
)JS";

}  // namespace qv::app::shell
