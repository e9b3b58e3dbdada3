// The page shell's building blocks: elements, the content area, the notice, buttons and the
// confirmation dialog.

const NOTICE_MS = 7500;

const content = document.getElementById("content");
const notice = document.getElementById("notice");
const dialog = document.getElementById("dialog");
const dialogTitle = document.getElementById("dialog-title");
const dialogBody = document.getElementById("dialog-body");
const dialogAccept = document.getElementById("dialog-accept");

// The pending hide of the notice.
let timer = null;

export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === "className") node.className = value;
    else if (key.startsWith("aria") || key.startsWith("data")) {
      node.setAttribute(key.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase()), value);
    } else node[key] = value;
  }
  node.append(...children.filter((child) => child !== null && child !== undefined && child !== false));
  return node;
}

export function setContent(...nodes) {
  content.replaceChildren(...nodes);
}

export function showNotice(text) {
  announce(text, false);
}

/// A failure: the notice in its own style, announced at once (role "alert").
export function showFailure(text) {
  announce(text, true);
}

function announce(text, failed) {
  clearTimeout(timer);
  notice.textContent = String(text);
  notice.classList.toggle("failure", failed);
  notice.setAttribute("role", failed ? "alert" : "status");
  notice.hidden = false;
  timer = setTimeout(() => {
    notice.hidden = true;
    timer = null;
  }, NOTICE_MS);
}

/// A button that stays disabled while its handler runs and shows a rejection as a notice.
export function actionButton(label, handler, style) {
  const button = el("button", { type: "button", className: style }, label);
  button.addEventListener("click", async () => {
    // Disabling the button takes the keyboard focus away from it, and a dialog closed
    // meanwhile cannot hand it back, so the focus returns here unless it went somewhere
    // that is still on screen.
    const focused = document.activeElement === button;
    button.disabled = true;
    try {
      await handler();
    } catch (failure) {
      showFailure(failure);
    } finally {
      button.disabled = false;
      const now = document.activeElement;
      const lost = now === null || now === document.body || now.getClientRects().length === 0;
      if (focused && lost && button.isConnected) button.focus();
    }
  });
  return button;
}

export function plainButton(label, onClick, style) {
  const button = el("button", { type: "button", className: style }, label);
  button.addEventListener("click", onClick);
  return button;
}

/// Opens the modal dialog; true only when it was closed through the accept button. The body
/// is a text, or a list of texts and elements. A `destructive` accept button is styled as
/// such; "Cancel" has the focus either way.
export function confirmAction(title, body, accept = "Continue", { destructive = false } = {}) {
  dialogTitle.textContent = title;
  if (Array.isArray(body)) dialogBody.replaceChildren(...body);
  else dialogBody.textContent = body;
  dialogAccept.textContent = accept;
  dialogAccept.className = destructive ? "destructive" : "primary";
  dialog.returnValue = "";
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "accept"), { once: true });
  });
}
