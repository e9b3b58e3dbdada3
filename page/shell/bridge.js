// The page's global bridge object, injected by the window shell into the top frame of "main"
// before the page's own scripts run, for the launcher's own origin only. It is a user
// script, not an inline script, so the page's policy needs no hash for it. Invoke carries
// one command; listen and unlisten stay inside the page.
(() => {
  const handler = window.webkit?.messageHandlers?.kivo;
  if (!handler) return;
  const listeners = new Map();
  let next = 1;
  const bridge = Object.freeze({
    invoke(command, args) {
      return handler.postMessage({ cmd: String(command), args: args ?? {} });
    },
    listen(event, callback) {
      const id = next++;
      listeners.set(id, { event: String(event), callback });
      return id;
    },
    unlisten(id) {
      return listeners.delete(id);
    },
    __emit(event, payload) {
      for (const entry of [...listeners.values()]) {
        if (entry.event !== event) continue;
        try { entry.callback({ event, payload }); } catch (error) { console.error(error); }
      }
    },
  });
  Object.defineProperty(window, "kivo", { value: bridge, writable: false, configurable: false });
})();
