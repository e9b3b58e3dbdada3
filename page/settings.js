// The Settings view: the download limit, kept by the host in the record store.
import { actionButton, el, setContent, showNotice } from "./dom.js";
import { call } from "./host.js";
import { page } from "./state.js";

export async function loadSettings(mine) {
  const settings = await call("settings");
  if (page.epoch !== mine) return;
  const limit = settings?.download_limit;
  const field = el("input", {
    // Text, not a number field: a number field hands over "" for "abc", which would read as
    // "no limit"; the host judges what was typed.
    type: "text",
    id: "download-limit",
    inputMode: "numeric",
    autocomplete: "off",
    placeholder: "No limit",
    value: typeof limit === "number" ? String(limit) : "",
  });
  const label = el("label", { htmlFor: "download-limit" }, "Download limit (KiB/s)");
  const hint = el("p", { className: "small" }, "Applies to game downloads from the next request on. Leave empty for no limit.");
  const save = actionButton(
    "Save",
    async () => {
      const text = field.value.trim();
      // Sent as typed: the host judges the value and says what it accepts.
      const value = text === "" ? null : Number(text);
      const saved = await call("set_settings", { download_limit: Number.isNaN(value) ? text : value });
      field.value = typeof saved?.download_limit === "number" ? String(saved.download_limit) : "";
      showNotice("Settings saved");
    },
    "primary",
  );
  setContent(
    el("section", { className: "panel settings" }, el("h2", {}, "Downloads"), label, field, hint, el("div", { className: "actions" }, save)),
    automaticUpdates(settings),
  );
}

// "Update games automatically": off until the player turns it on; saved as it is changed.
function automaticUpdates(settings) {
  const box = el("input", { type: "checkbox", id: "auto-update", checked: settings?.auto_update === true });
  box.addEventListener("change", async () => {
    try {
      const saved = await call("set_settings", { auto_update: box.checked });
      box.checked = saved?.auto_update === true;
      showNotice("Settings saved");
    } catch (failure) {
      box.checked = !box.checked;
      showNotice(failure);
    }
  });
  return el(
    "section",
    { className: "panel settings" },
    el("h2", {}, "Updates"),
    el("label", { htmlFor: "auto-update" }, box, " Update games automatically"),
    el("p", { className: "small" }, "Installs each update the launcher finds, one game at a time, within the download limit."),
  );
}
