// The page's one way to the host: every request is an action sent through `dispatch`, and
// the host's progress arrives as events.

const bridge = window.kivo;

/// Sends one action; resolves with its result or rejects with the failure text.
export function call(op, members = {}) {
  return bridge.invoke("dispatch", { action: { op, ...members } }).catch((failure) => {
    throw failure instanceof Error ? failure.message : String(failure);
  });
}

/// Calls `handler` with the payload of every `event` the host sends.
export function listen(event, handler) {
  return bridge.listen(event, (message) => handler(message.payload));
}
