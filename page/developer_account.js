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

// Shows a recovery code once; the dialog forgets it as soon as it closes.
async function showRecovery(code) {
  await confirmAction("Save your recovery code", typeof code === "string" ? code : JSON.stringify(code), "Saved");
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
