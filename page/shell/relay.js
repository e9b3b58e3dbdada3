// The other half of the bridge, injected into a script world of its own ("kivo-bridge") in
// the top frame of "main", only for documents of the launcher's own origin. Only this world
// holds the host's message handler, so every message the host receives comes from here, and
// it names the document that sent it. Text crosses between the worlds as JSON.
(() => {
  const handler = window.webkit?.messageHandlers?.kivo;
  if (!handler) return;
  const send = (type, detail) =>
    document.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(detail) }));
  // The host rejects a call with {"kind", "message"} as JSON text.
  const failure = (error) => {
    const text = error instanceof Error ? error.message : String(error);
    try {
      const { kind, message } = JSON.parse(text);
      if (typeof kind === "string" && typeof message === "string") return { kind, message };
    } catch {}
    return { kind: "failed", message: text };
  };

  document.addEventListener("kivo-bridge:request", (message) => {
    let request;
    try {
      request = JSON.parse(message.detail);
    } catch {
      return;
    }
    const { id, cmd, args } = request;
    handler.postMessage({ cmd, args, document: location.href }).then(
      (value) => send("kivo-bridge:reply", { id, ok: true, value }),
      (error) => send("kivo-bridge:reply", { id, ok: false, ...failure(error) }),
    );
  });

  // Events from the host arrive in this world (see emit.js) and go on to the page.
  Object.defineProperty(window, "kivoDeliver", {
    value: (name, payload) => send("kivo-bridge:event", { name: String(name), payload: String(payload) }),
  });
})();
