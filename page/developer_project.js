// The Developer view's Project tab: the recipe editor, the local build with its live log, and
// validating and publishing a preview.
import { appendLog, clearLog, dev, formField, loadRecipe, payload, showLog } from "./developer_recipe.js";
import { actionButton, confirmAction, el, plainButton, showNotice } from "./dom.js";
import { call } from "./host.js";
import { openView } from "./navigation.js";
import { page } from "./state.js";

const reopen = () => openView("developer");

function projectPicker(saved) {
  const picker = el(
    "select",
    { className: "project-picker", ariaLabel: "Saved projects" },
    el("option", { value: "" }, "Select a saved project"),
    ...saved.map((r) => el("option", { value: String(r.project ?? "") }, String(r.project ?? ""))),
  );
  picker.addEventListener("change", () => {
    if (picker.selectedIndex <= 0) return;
    const chosen = saved[picker.selectedIndex - 1];
    loadRecipe(chosen);
    reopen();
  });
  return picker;
}

async function chooseFolder() {
  const folder = await call("pick_directory");
  if (typeof folder !== "string" || folder === "") return;
  dev.recipe.directory = folder;
  reopen();
}

async function runBuild() {
  const recipe = payload();
  const command = JSON.stringify([recipe.executable ?? "", ...recipe.args]);
  const accepted = await confirmAction("Run local build?", `${recipe.directory ?? ""}\n${command}`, "Run build");
  if (!accepted) return;
  clearLog();
  dev.logProject = String(recipe.project ?? "");
  const outcome = await call("build", { recipe });
  appendLog(String(outcome));
}

async function publishPreview() {
  const recipe = payload();
  const body = `${recipe.project ?? ""}@${recipe.version ?? ""} will be available by pinned link.`;
  if (!(await confirmAction("Publish preview?", body, "Publish"))) return;
  await call("publish", { recipe });
  showNotice("Preview published");
  dev.tab = "Releases";
  reopen();
}

/// The native archives field, offering this machine's platform key (from `host`) first: as
/// the example line and as a button that starts a line for it.
function nativeArchives() {
  const key = typeof page.platform === "string" ? page.platform : "";
  const field = formField("Native archives · platform=path, one per line", "targetText", {
    multiline: true,
    full: true,
    placeholder: key === "" ? "" : `${key}=build/game.tar.gz`,
  });
  if (key === "") return [field];
  const area = field.querySelector("textarea");
  const add = plainButton(`Add ${key} archive`, () => {
    const text = area.value;
    const listed = text.split("\n").some((line) => line.trim().startsWith(`${key}=`));
    if (!listed) {
      const separator = text === "" || text.endsWith("\n") ? "" : "\n";
      area.value = `${text}${separator}${key}=`;
    }
    dev.recipe.targetText = area.value;
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  });
  const rules =
    `This machine is ${key}. An archive is a gzip-compressed tar: for a Linux key (linux-…), ` +
    "exactly one executable at its root with the game's files beside it; for a macOS key " +
    "(macos-…), one top-level .app bundle.";
  return [
    field,
    el("div", { className: "field full" }, el("span", { className: "small" }, rules), el("div", { className: "actions" }, add)),
  ];
}

/// The Build output panel: the log's last lines and the way to the whole log, a file the
/// host keeps per project and opens with the desktop's viewer.
function buildOutput(log) {
  const note = el(
    "p",
    { id: "build-log-note", className: "small" },
    "Only the last lines are shown here; earlier lines are in the full log.",
  );
  note.hidden = !dev.logCut;
  const open = actionButton("Open full log", () =>
    call("build_log", { project: dev.logProject || String(dev.recipe.project ?? ""), open: true }),
  );
  return el(
    "section",
    { className: "panel" },
    el("h3", {}, "Build output"),
    note,
    log,
    el("div", { className: "actions" }, open),
  );
}

/// The Project tab's content, given the saved recipes.
export function drawProject(saved) {
  const log = el("pre", { id: "build-log", className: "build-log", tabIndex: 0 });
  // Filled and scrolled once it is on screen, where it has a height to scroll.
  requestAnimationFrame(showLog);
  return [
    el(
      "div",
      { className: "row" },
      projectPicker(saved),
      actionButton("New project", async () => {
        loadRecipe({ version: "1.0.0" });
        reopen();
      }),
    ),
    el(
      "section",
      { className: "panel" },
      el("h2", {}, "Local project"),
      el(
        "div",
        { className: "fields" },
        formField("Project · namespace/name", "project"),
        formField("Release version", "version"),
        formField("Working directory", "directory", { full: true }),
      ),
      el("div", { className: "actions" }, actionButton("Choose folder", chooseFolder)),
      el(
        "div",
        { className: "fields" },
        formField("Build executable", "executable"),
        formField("Arguments · one per line", "argText", { multiline: true }),
      ),
      el(
        "div",
        { className: "actions" },
        actionButton("Run build", runBuild, "primary"),
        actionButton("Cancel build", () => call("cancel")),
      ),
    ),
    buildOutput(log),
    el(
      "section",
      { className: "panel" },
      el("h2", {}, "Release package"),
      el(
        "div",
        { className: "fields" },
        formField("Web build directory", "web"),
        formField("Required web paths · one per line", "requiredText", { multiline: true }),
        ...nativeArchives(),
        formField("Game title", "title"),
        formField("Cover image URL", "cover"),
        formField("Description", "description", { multiline: true }),
        formField("Controls", "controls", { multiline: true }),
      ),
      el(
        "div",
        { className: "actions" },
        actionButton("Save recipe", async () => {
          await call("save", { recipe: payload() });
          showNotice("Recipe saved");
          reopen();
        }),
        actionButton("Validate", async () => showNotice(await call("validate", { recipe: payload() }))),
        actionButton("Publish preview", publishPreview, "primary"),
      ),
    ),
  ];
}
