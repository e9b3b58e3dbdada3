// The recipe being edited, the open tab and the build output: what the Developer view keeps
// while the page lives, also across switches to other views.
import { el } from "./dom.js";

const LOG_LIMIT = 48000;

export const dev = {
  // The recipe's members plus the page's own texts argText, requiredText and targetText.
  recipe: {},
  // "Project", "Releases" or "Account".
  tab: "Project",
  logs: "",
  // True once earlier output fell out of logs: the view then points to the full log.
  logCut: false,
  // The project the last build ran with, which names its full log.
  logProject: "",
};

function lines(text) {
  return String(text ?? "")
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

/// Makes `r` (a saved recipe, or a new one) the recipe being edited.
export function loadRecipe(r) {
  const archives = r.archives !== null && typeof r.archives === "object" ? r.archives : {};
  dev.recipe = {
    ...r,
    argText: (Array.isArray(r.args) ? r.args : []).join("\n"),
    requiredText: (Array.isArray(r.required) ? r.required : []).join("\n"),
    targetText: Object.entries(archives)
      .map(([key, value]) => `${key}=${value}`)
      .join("\n"),
  };
}

/// The recipe as the host takes it, built from the editor now.
export function payload() {
  // A Map keeps a key such as "__proto__" an ordinary member when it becomes an object.
  const archives = new Map();
  for (const line of lines(dev.recipe.targetText)) {
    const at = line.indexOf("=");
    if (at <= 0) throw new Error("Use platform=archive for each native build");
    archives.set(line.slice(0, at), line.slice(at + 1));
  }
  return {
    ...dev.recipe,
    args: lines(dev.recipe.argText),
    required: lines(dev.recipe.requiredText),
    archives: Object.fromEntries(archives),
  };
}

/// A labelled input bound to one member of the recipe: edits land in the recipe at once,
/// so they survive tab switches and reopenings of the view.
export function formField(caption, member, { multiline = false, full = false, placeholder = "" } = {}) {
  const input = multiline ? el("textarea", { rows: 3 }) : el("input", { type: "text" });
  input.placeholder = placeholder;
  input.value = dev.recipe[member] ?? "";
  input.name = member;
  input.addEventListener("input", () => {
    dev.recipe[member] = input.value;
  });
  return el("label", { className: full ? "field full" : "field" }, el("span", {}, caption), input);
}

let drawPending = false;

/// Adds one line of build output to the log; the log block, when on screen, follows once per
/// frame, so a chatty build does not lay out 48,000 characters for every line.
export function appendLog(line) {
  appendLines([line]);
}

/// Adds the lines of one "build-log" event to the log. The host gathers lines, and sends
/// only the last ones of a gathering longer than the log (counted in `skipped`).
export function appendLines(lines, skipped = 0) {
  if (!Array.isArray(lines) || lines.length === 0) return;
  const text = dev.logs + lines.map(String).join("\n") + "\n";
  if (text.length > LOG_LIMIT || skipped > 0) dev.logCut = true;
  dev.logs = text.slice(-LOG_LIMIT);
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    showLog();
  });
}

export function clearLog() {
  dev.logs = "";
  dev.logCut = false;
  showLog();
}

/// Puts the log into its block (when the block is on screen) and scrolls to the end.
export function showLog() {
  const block = document.getElementById("build-log");
  if (!block) return;
  block.textContent = dev.logs;
  block.scrollTop = block.scrollHeight;
  const note = document.getElementById("build-log-note");
  if (note) note.hidden = !dev.logCut;
}
