// The page's global bridge object, injected by the window shell into the top frame of "main"
// before the page's own scripts run, and only into documents of the launcher's own origin.
// It is a user script, not an inline script, so the page's policy needs no hash for it.
//
// The host's message handler lives in a world of its own (see relay.js), where the page's
// scripts cannot reach it; this object talks to that world through events on the document.
// Invoke carries one command; listen and unlisten stay inside the page.
(() => {
  if (window.kivo) return;
  const listeners = new Map();
  const pending = new Map();
  let nextListener = 1;
  let nextCall = 1;

  const emit = (event, payload) => {
    for (const entry of [...listeners.values()]) {
      if (entry.event !== event) continue;
      try { entry.callback({ event, payload }); } catch (error) { console.error(error); }
    }
  };

  document.addEventListener("kivo-bridge:reply", (message) => {
    const { id, ok, value, message: text, kind } = JSON.parse(message.detail);
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value ?? null);
    // The failure's text is the error's message; its kind is what the page acts on.
    else call.reject(Object.assign(new Error(text), { kind }));
  });
  document.addEventListener("kivo-bridge:event", (message) => {
    const { name, payload } = JSON.parse(message.detail);
    emit(name, JSON.parse(payload));
  });

  const bridge = Object.freeze({
    invoke(command, args) {
      const id = nextCall++;
      const request = JSON.stringify({ id, cmd: String(command), args: args ?? {} });
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        document.dispatchEvent(new CustomEvent("kivo-bridge:request", { detail: request }));
      });
    },
    listen(event, callback) {
      const id = nextListener++;
      listeners.set(id, { event: String(event), callback });
      return id;
    },
    unlisten(id) {
      return listeners.delete(id);
    },
    __emit: emit,
  });
  Object.defineProperty(window, "kivo", { value: bridge, writable: false, configurable: false });
})();
