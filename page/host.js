// The page's one way to the host: every request is an action sent through `dispatch`, and
// the host's progress arrives as events.

const bridge = window.kivo;

/// A failed action: its text, shown as it is, and its kind, which the page branches on
/// ("damaged_install", "no_key", …). Reads as its text wherever it is shown.
export class Failure {
  constructor(message, kind) {
    this.message = String(message);
    this.kind = typeof kind === "string" ? kind : "failed";
  }

  toString() {
    return this.message;
  }
}

/// Sends one action; resolves with its result or rejects with a `Failure`.
export function call(op, members = {}) {
  return bridge.invoke("dispatch", { action: { op, ...members } }).catch((failure) => {
    throw failure instanceof Error ? new Failure(failure.message, failure.kind) : new Failure(failure);
  });
}

/// Calls `handler` with the payload of every `event` the host sends.
export function listen(event, handler) {
  return bridge.listen(event, (message) => handler(message.payload));
}
