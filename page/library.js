// The Library view: installed and saved games with their play, update, pin and removal
// buttons.
import { actionButton, confirmAction, el, setContent } from "./dom.js";
import { gameCard, gameTitle, installRoutine } from "./games.js";
import { call } from "./host.js";
import { openView } from "./navigation.js";
import { page } from "./state.js";

export async function loadLibrary(mine) {
  const list = await call("library");
  if (page.epoch !== mine) return;
  page.library = Array.isArray(list) ? list : [];
  const draw = () =>
    setContent(
      page.library.length === 0
        ? el("p", { className: "empty" }, "Games you install or save from Discover appear here.")
        : el("div", { className: "grid" }, ...page.library.map(libraryCard)),
    );
  draw();
  // Only feeds the "Update to " buttons, so its failure changes nothing.
  call("catalog").then(
    (answer) => {
      if (page.epoch !== mine) return;
      page.games = Array.isArray(answer) ? answer : [];
      draw();
    },
    () => {},
  );
}

function libraryCard(g) {
  const latest = page.games.find((entry) => entry.project === g.project);
  const hasPath = Boolean(g.path);
  const buttons = [];
  if (hasPath) {
    buttons.push(
      actionButton("Play", () => call("play_local", { project: g.project, version: g.shared ? g.version : null }), "primary"),
    );
  } else {
    buttons.push(
      actionButton("Play on Web", () => call("play_web", { project: g.project, version: g.pinned ? g.version : "stable" }), "primary"),
    );
  }
  if (hasPath && !g.historical && !g.pinned) {
    const channel = g.channel || "stable";
    const other = channel === "beta" ? "stable" : "beta";
    buttons.push(actionButton(`Check ${channel} for updates`, () => installRoutine(g, channel, false, false)));
    buttons.push(actionButton(`Switch to ${other}`, () => installRoutine(g, other, false, false)));
  }
  if (g.channel !== "beta" && hasPath && latest && latest.version !== g.version && !g.pinned) {
    buttons.push(actionButton(`Update to ${latest.version}`, () => installRoutine(latest, latest.version, false, false)));
  }
  if (!g.historical) {
    buttons.push(
      actionButton(g.pinned ? "Unpin" : `Pin ${g.version}`, async () => {
        await call("pin", { project: g.project, pin: !g.pinned });
        openView("library");
      }),
    );
  }
  buttons.push(
    actionButton(hasPath ? "Uninstall" : "Remove", async () => {
      const accepted = await confirmAction(
        `Remove ${gameTitle(g)}?`,
        g.shared ? `Reclaim ${g.reclaimable_bytes} bytes of installed files.` : "Remove this game from your library.",
        "Remove",
      );
      if (!accepted) return;
      await call("uninstall", { project: g.project, version: g.shared ? g.version : null });
      openView("library");
    }),
  );
  return gameCard(g, `${hasPath ? "Installed" : "Web bookmark"} · ${g.version}`, buttons);
}
