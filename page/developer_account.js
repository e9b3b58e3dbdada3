// The Developer view's Account tab: the publisher key of a namespace and the registry's
// account actions.
import { dev } from "./developer_recipe.js";
import { actionButton, confirmAction, el, showNotice } from "./dom.js";
import { call } from "./host.js";

const ACTIONS = [
  ["Connect key", "connect"],
  ["Claim namespace", "signup"],
  ["Rotate key", "rotate"],
  ["Revoke key", "revoke"],
  ["Recover namespace", "recover"],
];

const shown = (value) => (typeof value === "string" ? value : JSON.stringify(value));

// Shows a recovery code once; the dialog forgets it as soon as it closes.
async function showRecovery(code) {
  await confirmAction("Save your recovery code", shown(code), "Saved");
  document.getElementById("dialog-body").textContent = "";
}

// Puts the text of `code` on the clipboard; where the page may not, leaves it selected for
// copying by hand.
function copyButton(code) {
  const button = el("button", { type: "button", className: "copy" }, "Copy");
  button.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(code.textContent);
      button.textContent = "Copied";
    } catch {
      getSelection().selectAllChildren(code);
      button.textContent = document.execCommand("copy") ? "Copied" : "Selected";
    }
  });
  return button;
}

// The registry acted but the key store could not take the key it handed out: the key and
// the recovery code exist nowhere else, so they are shown once, with the store's failure.
async function showUnsaved(answer) {
  const secrets = [];
  if (typeof answer.unsaved_key === "string") secrets.push(["Publisher key", answer.unsaved_key]);
  if (answer.recovery !== undefined && answer.recovery !== null) secrets.push(["Recovery code", shown(answer.recovery)]);
  if (secrets.length === 0) return;
  const body = [answer.store_error, "\n"];
  for (const [name, value] of secrets) {
    const code = el("code", { className: "secret", dataSecret: name }, value);
    body.push("\n", `${name}: `, code, " ", copyButton(code));
  }
  body.push(
    "\n\nWrite them down now: they are shown only this once.",
    secrets[0][0] === "Publisher key" ? " Store the key later with Connect key." : "",
  );
  await confirmAction("Your new key was not stored", body, "Saved");
  document.getElementById("dialog-body").textContent = "";
}

export function drawAccount() {
  const project = typeof dev.recipe.project === "string" ? dev.recipe.project : "";
  const namespace = el("input", {
    type: "text",
    placeholder: "Publisher namespace",
    ariaLabel: "Publisher namespace",
    value: project.split("/")[0],
  });
  const secret = el("input", {
    type: "password",
    placeholder: "Publishing key or recovery code",
    ariaLabel: "Publishing key or recovery code",
    autocomplete: "off",
  });
  const buttons = ACTIONS.map(([label, action]) =>
    actionButton(label, async () => {
      const name = namespace.value;
      if (!(await confirmAction(label, `${name} · ${label}?`, label))) return;
      const answer = await call("account", { namespace: name, action, secret: secret.value });
      secret.value = "";
      if (typeof answer?.store_error === "string") {
        await showUnsaved(answer);
        showNotice(answer.store_error);
        return;
      }
      // Only a code the registry handed out is shown; rotate and revoke answer null.
      if (answer?.recovery !== undefined && answer?.recovery !== null) await showRecovery(answer.recovery);
      showNotice(`${label} completed`);
    }),
  );
  return el(
    "section",
    { className: "panel" },
    el("h2", {}, "Publisher account"),
    el("div", { className: "fields" }, namespace, secret),
    el("div", { className: "actions" }, ...buttons),
  );
}
