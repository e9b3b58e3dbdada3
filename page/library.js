// The Library view: installed and saved games with their play, update, pin and removal
// buttons.
import { actionButton, confirmAction, el, setContent, showNotice } from "./dom.js";
import { gameCard, gameTitle, installRoutine, playInstalled } from "./games.js";
import { call } from "./host.js";
import { openView } from "./navigation.js";
import { GameStatus, watchQueue } from "./progress.js";
import { page } from "./state.js";

export async function loadLibrary(mine) {
  const [list, queue] = await Promise.all([call("library"), call("downloads").catch(() => [])]);
  if (page.epoch !== mine) return;
  // What is installing and waiting, in order, kept current by "install-queue" events while
  // this load is on screen.
  const downloads = el("section", { className: "downloads", ariaLabel: "Downloads" });
  const drawQueue = (entries) => {
    const rows = (Array.isArray(entries) ? entries : []).map((entry) =>
      el(
        "li",
        { className: `download download-${entry.state === "installing" ? "installing" : "waiting"}` },
        el("span", { className: "download-title" }, String(entry.title || entry.project)),
        el("span", { className: "small" }, entry.state === "installing" ? "Installing" : String(entry.message ?? "Waiting")),
        actionButton("Cancel", () => call("cancel_install", { project: entry.project, version: entry.version })),
      ),
    );
    downloads.replaceChildren(...(rows.length > 0 ? [el("h2", {}, "Downloads"), el("ol", { className: "download-list" }, ...rows)] : []));
    downloads.hidden = rows.length === 0;
  };
  drawQueue(queue);
  const stopQueue = watchQueue((entries) => {
    if (page.epoch !== mine) return stopQueue();
    drawQueue(entries);
  });
  page.library = Array.isArray(list) ? list : [];
  // One status area per entry for this load, so that a redraw keeps a running install's
  // progress and a repair offer on screen.
  const statuses = new Map();
  const statusOf = (g) => {
    const key = `${g.project} ${g.version}`;
    if (!statuses.has(key)) {
      const status = new GameStatus();
      if (g.path && !g.historical) status.resumeGame(g.project, gameTitle(g));
      statuses.set(key, status);
    }
    return statuses.get(key);
  };
  const draw = () =>
    setContent(
      downloads,
      page.library.length === 0
        ? el("p", { className: "empty" }, "Games you install or save from Discover appear here.")
        : el("div", { className: "grid" }, ...page.library.map((g) => libraryCard(g, statusOf(g)))),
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

function libraryCard(g, status) {
  const latest = page.games.find((entry) => entry.project === g.project);
  const hasPath = Boolean(g.path);
  const buttons = [];
  if (hasPath) {
    buttons.push(
      actionButton("Play", () => playInstalled(status, g, g.shared ? g.version : null, g.version), "primary"),
    );
  } else {
    buttons.push(
      actionButton("Play on Web", () => call("play_web", { project: g.project, version: g.pinned ? g.version : "stable" }), "primary"),
    );
  }
  if (hasPath && !g.historical && !g.pinned) {
    const channel = g.channel || "stable";
    const other = channel === "beta" ? "stable" : "beta";
    buttons.push(actionButton(`Check ${channel} for updates`, () => installRoutine(g, channel, false, false, status)));
    buttons.push(actionButton(`Switch to ${other}`, () => installRoutine(g, other, false, false, status)));
  }
  if (g.channel !== "beta" && hasPath && latest && latest.version !== g.version && !g.pinned) {
    buttons.push(actionButton(`Update to ${latest.version}`, () => installRoutine(latest, latest.version, false, false, status)));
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
      const text = g.shared ? `Reclaim ${g.reclaimable_bytes} bytes of installed files.` : "Remove this game from your library.";
      // With its last installed version a native game's saves may go too, if the player says so.
      const last = hasPath && page.library.filter((other) => other.project === g.project && other.path).length === 1;
      const deleteSaves = el("input", { type: "checkbox", className: "delete-saves" });
      const body = last
        ? [text, el("label", { className: "dialog-option" }, deleteSaves, ` Also delete ${gameTitle(g)}'s saved games and settings`)]
        : text;
      const accepted = await confirmAction(`Remove ${gameTitle(g)}?`, body, "Remove");
      if (!accepted) return;
      await call("uninstall", { project: g.project, version: g.shared ? g.version : null, delete_saves: last && deleteSaves.checked });
      openView("library");
    }),
  );
  const card = gameCard(g, `${hasPath ? "Installed" : "Web bookmark"} · ${g.version}`, buttons, status);
  if (hasPath && !g.historical) card.querySelector(".card-body").append(gameSettings(g));
  if (hasPath && !g.historical) card.querySelector(".card-body").append(menuEntries(g));
  return card;
}

// A native game's own settings, kept by the host: its sandbox (on until the player turns it
// off, after a plain warning) and, while confined, its network.
function gameSettings(g) {
  const network = el("input", { type: "checkbox", disabled: true, className: "setting-network" });
  const unconfined = el("input", { type: "checkbox", disabled: true, className: "setting-unconfined" });
  const box = el(
    "fieldset",
    { className: "game-settings" },
    el("legend", {}, "Settings"),
    el("label", {}, network, " Network access"),
    el("label", {}, unconfined, " Run without sandbox"),
  );
  const show = (settings) => {
    unconfined.checked = !settings.sandbox;
    network.checked = settings.network;
    unconfined.disabled = false;
    // Without its sandbox a game has the network like any program.
    network.disabled = !settings.sandbox;
  };
  const change = async (members, box) => {
    try {
      show(await call("game_settings", { project: g.project, ...members }));
    } catch (failure) {
      box.checked = !box.checked;
      showNotice(failure);
    }
  };
  call("game_settings", { project: g.project }).then(show, (failure) => showNotice(failure));
  network.addEventListener("change", () => change({ network: network.checked }, network));
  unconfined.addEventListener("change", async () => {
    if (unconfined.checked) {
      const accepted = await confirmAction(
        `Run ${gameTitle(g)} without sandbox?`,
        "Without its sandbox the game runs with all your rights: it can read, change and delete " +
          "your files, other games' saves and the launcher's own data, talk to the other programs " +
          "of your session, your key store among them, and send what it finds anywhere. Only do " +
          "this for a game you trust.",
        "Run without sandbox",
      );
      if (!accepted) {
        unconfined.checked = false;
        return;
      }
    }
    await change({ sandbox: !unconfined.checked }, unconfined);
  });
  return box;
}

// A native game's menu entry and desktop shortcut, kept by the host: each starts the game
// through the launcher, which checks its files and confines it every time.
function menuEntries(g) {
  const places = [
    ["menu", "Add to applications menu", "Remove from applications menu", "Added to the applications menu", "Removed from the applications menu"],
    ["desktop", "Add desktop shortcut", "Remove desktop shortcut", "Added a desktop shortcut", "Removed the desktop shortcut"],
  ];
  const row = el("div", { className: "menu-entries" });
  const draw = (present) => {
    row.replaceChildren(
      ...places.map(([member, add, remove, added, removed]) => {
        const there = Boolean(present?.[member]);
        return actionButton(there ? remove : add, async () => {
          const answer = await call("desktop_entry", { project: g.project, [member]: !there });
          draw(answer);
          showNotice(there ? removed : added);
        }, `menu-entry-${member}`);
      }),
    );
  };
  draw(null);
  call("desktop_entry", { project: g.project }).then(draw, () => {});
  return row;
}
