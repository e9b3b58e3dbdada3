// The Developer view. The console itself arrives with the developer tools; until then the
// view only lists what is saved, so nothing here pretends to work.
import { el, setContent } from "./dom.js";
import { call } from "./host.js";
import { page } from "./state.js";

const LOG_LIMIT = 48000;

// The build output outlives view changes.
let logs = "";

/// Adds one line of build output to the log (and to its block when the view shows it).
export function appendLog(line) {
  logs = (logs + line + "\n").slice(-LOG_LIMIT);
  const block = document.getElementById("build-log");
  if (block) {
    block.textContent = logs;
    block.scrollTop = block.scrollHeight;
  }
}

export async function loadDeveloper(mine) {
  const saved = await call("recipes");
  if (page.epoch !== mine) return;
  const recipes = Array.isArray(saved) ? saved : [];
  const list =
    recipes.length === 0
      ? el("p", { className: "empty" }, "No saved recipes yet.")
      : el(
          "ul",
          { className: "recipes" },
          ...recipes.map((r) =>
            el(
              "li",
              {},
              el("strong", {}, r.project || "Unnamed project"),
              el("span", { className: "small" }, [r.version, r.title].filter(Boolean).join(" · ")),
            ),
          ),
        );
  setContent(
    el(
      "section",
      { className: "panel" },
      el("h2", {}, "Saved recipes"),
      list,
      el(
        "p",
        { className: "coming" },
        "The developer console — builds with live output, validation, publishing, releases and the publisher account — is coming in a later version.",
      ),
    ),
  );
}
