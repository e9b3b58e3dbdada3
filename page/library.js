// The Library view: installed and saved games with their play, update, pin and removal
// buttons.
import { actionButton, confirmAction, el, setContent, showFailure, showNotice } from "./dom.js";
import { gameCard, gameTitle, installRoutine, playInstalled } from "./games.js";
import { call, Failure, listen } from "./host.js";
import { openView } from "./navigation.js";
import { GameStatus, formatSize, watchGames, watchQueue } from "./progress.js";
import { page } from "./state.js";

export async function loadLibrary(mine) {
  const [list, queue, updates] = await Promise.all([
    call("library"),
    call("downloads").catch(() => []),
    knownUpdates(mine),
  ]);
  if (page.epoch !== mine) return;
  if (updates) page.updates = updates;
  // What is installing and waiting, in order, kept current by "install-queue" events while
  // this load is on screen.
  const downloads = el("section", { className: "downloads", ariaLabel: "Downloads" });
  const drawQueue = (entries) => {
    const rows = (Array.isArray(entries) ? entries : []).map((entry) =>
      el(
        "li",
        { className: `download download-${entry.state === "installing" ? "installing" : "waiting"}` },
        el("span", { className: "download-title" }, queuedTitle(entry)),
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
  // The queue goes under the cards: its rows come and go without moving a card.
  const draw = () =>
    setContent(
      ...(page.library.length === 0
        ? [el("p", { className: "empty" }, "Games you install or save from Discover appear here.")]
        : [sortControl(draw), el("div", { className: "grid" }, ...sortedLibrary().map((g) => libraryCard(titled(g), statusOf(g))))]),
      downloads,
    );
  draw();
  watchPlayTime(mine);
  redrawLibrary = () => {
    if (page.epoch === mine) draw();
  };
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
      const text = g.shared ? `Reclaim ${formatSize(g.reclaimable_bytes)} of installed files.` : "Remove this game from your library.";
      // With its last installed version a native game's saves may go too, if the player says so.
      const last = hasPath && page.library.filter((other) => other.project === g.project && other.path).length === 1;
      const deleteSaves = el("input", { type: "checkbox", className: "delete-saves" });
      const body = last
        ? [text, el("label", { className: "dialog-option" }, deleteSaves, ` Also delete ${gameTitle(g)}'s saved games and settings`)]
        : text;
      const accepted = await confirmAction(removalTitle(g), body, "Remove", { destructive: true });
      if (!accepted) return;
      await call("uninstall", { project: g.project, version: g.shared ? g.version : null, delete_saves: last && deleteSaves.checked });
      openView("library");
    }),
  );
  const update = hasPath && !g.historical && !g.pinned ? updateOf(g) : null;
  // Beside "Play": the one click that brings the game up to date.
  if (update) buttons.splice(1, 0, actionButton("Update", () => installRoutine(g, update.channel, false, false, status)));
  const card = gameCard(g, `${hasPath ? "Installed" : "Web bookmark"} · ${g.version}`, buttons, status);
  const facts = cardFacts(g);
  card.querySelector(".card-body > .small").after(facts);
  const playTime = hasPath ? playTimeLine(g) : null;
  if (playTime) facts.after(playTime);
  if (update) (playTime ?? facts).after(el("p", { className: "update-available" }, updateText(update)));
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
  const options = launchOptions(g);
  box.append(...options.nodes);
  const show = (settings) => {
    options.show(settings);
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
      showFailure(failure);
    }
  };
  call("game_settings", { project: g.project }).then(show, (failure) => showFailure(failure));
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

// An installed version without an entry of its own (an older one kept beside the active
// one) has no metadata: it borrows the title and cover of a stored entry of the same
// project, else the catalogue's.
function titled(g) {
  if (g.metadata) return g;
  const same = (other) => other.project === g.project && other.metadata;
  const known = page.library.find(same) ?? page.games.find(same);
  return known ? { ...g, metadata: known.metadata } : g;
}

// The card's second line: what the version takes on the disk, and whether it is a previous
// version or pinned.
function cardFacts(g) {
  const facts = [];
  if (g.historical) facts.push("Previous version");
  else if (g.pinned) facts.push(`Pinned to ${g.version}`);
  if (g.path && typeof g.reclaimable_bytes === "number") {
    // Byte-identical versions share one folder, which neither frees alone.
    facts.push(g.reclaimable_bytes > 0 ? `${formatSize(g.reclaimable_bytes)} on disk` : "Files shared with another version");
  }
  return el("p", { className: "small card-facts", hidden: facts.length === 0 }, facts.join(" · "));
}

// "Remove Drift Lane 1.0.0?" for an installed version, "Remove Kestrel?" for a bookmark.
function removalTitle(g) {
  return g.shared ? `Remove ${gameTitle(g)} ${g.version}?` : `Remove ${gameTitle(g)}?`;
}

// A queued install is named by its title; one still waiting may only know its project, whose
// title the page has from the catalogue or the library.
function queuedTitle(entry) {
  if (typeof entry.title === "string" && entry.title !== "" && entry.title !== entry.project) return entry.title;
  return gameTitle(titled({ project: entry.project }));
}

// Play time and the Library's order. The host counts a game's play while it runs; the card
// says how long and how lately, and the Library sorts by either, by name or by size.

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

/// "3 h 12 min", "12 min", "under a minute".
export function playedFor(seconds) {
  const minutes = Math.floor(Math.max(0, Number(seconds) || 0) / 60);
  if (minutes === 0) return "under a minute";
  const hours = Math.floor(minutes / 60);
  if (hours === 0) return `${minutes} min`;
  return minutes % 60 === 0 ? `${hours} h` : `${hours} h ${minutes % 60} min`;
}

/// "today", "yesterday" or "3 Jan 2027", in this computer's time zone, for a Unix time. A date
/// ahead of the clock (one that went back since) is today.
export function playedOn(unixSeconds, now = new Date()) {
  const day = (date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
  const then = new Date(Number(unixSeconds) * 1000);
  const days = Math.round((day(now) - day(then)) / 86400000);
  if (days <= 0) return "today";
  if (days === 1) return "yesterday";
  return `${then.getDate()} ${MONTHS[then.getMonth()]} ${then.getFullYear()}`;
}

/// "Played 3 h 12 min · last played yesterday", or "Never played".
export function playTimeText(g) {
  if (!Number.isInteger(g.last_played)) return "Never played";
  return `Played ${playedFor(g.play_seconds)} · last played ${playedOn(g.last_played)}`;
}

function playTimeLine(g) {
  return el("p", { className: "small play-time", dataProject: g.project }, playTimeText(g));
}

// The figures an ended game's "game-state" carries go into the listing and the cards of its
// project at once, while this load is on screen.
function watchPlayTime(mine) {
  const stop = watchGames((event) => {
    if (page.epoch !== mine) return stop();
    if (event?.state !== "exited" || !Number.isInteger(event.play_seconds)) return;
    for (const g of page.library) {
      if (g.project !== event.project) continue;
      g.play_seconds = event.play_seconds;
      g.last_played = event.last_played;
    }
    for (const line of document.querySelectorAll("#content .play-time")) {
      if (line.dataset.project === event.project) line.textContent = playTimeText({ play_seconds: event.play_seconds, last_played: event.last_played });
    }
  });
}

const SORTS = [
  ["last_played", "Last played"],
  ["name", "Name"],
  ["size", "Size"],
];

// The listing in the chosen order; equal entries (versions of one game, games never played)
// keep the host's order.
function sortedLibrary() {
  const by = {
    last_played: (g) => [-(Number.isInteger(g.last_played) ? g.last_played : -Infinity)],
    name: (g) => [gameTitle(g).toLocaleLowerCase()],
    size: (g) => [-(Number.isFinite(g.size) ? g.size : -1)],
  }[page.librarySort] ?? (() => [0]);
  return page.library
    .map((g, index) => ({ g, key: by(g), index }))
    .sort((a, b) => (a.key[0] < b.key[0] ? -1 : a.key[0] > b.key[0] ? 1 : a.index - b.index))
    .map(({ g }) => g);
}

function sortControl(redraw) {
  const select = el(
    "select",
    { className: "library-sort", ariaLabel: "Sort by" },
    ...SORTS.map(([value, label]) => el("option", { value, selected: value === page.librarySort }, label)),
  );
  select.addEventListener("change", () => {
    page.librarySort = select.value;
    redraw();
    document.querySelector("#content .library-sort")?.focus();
  });
  return el("div", { className: "library-tools" }, el("label", {}, "Sort by ", select));
}

// A native game's launch options: arguments, one a line, handed to it as they are (no shell
// reads them), and variables as NAME=value lines. The host checks them and stores nothing
// it refuses.
function launchOptions(g) {
  const argumentsBox = el("textarea", { className: "setting-arguments", rows: 2, spellcheck: false, placeholder: "--fullscreen" });
  const environmentBox = el("textarea", { className: "setting-environment", rows: 2, spellcheck: false, placeholder: "NAME=value" });
  const lines = (text) => text.split("\n").filter((line) => line !== "");
  // Kept as soon as a field is left, like the switches above; what the host refuses stays
  // in the field, with the reason as a notice, and nothing of it is kept.
  const save = async () => {
    try {
      const environment = {};
      for (const line of lines(environmentBox.value)) {
        const equals = line.indexOf("=");
        if (equals < 0) throw new Failure(`Write each variable as NAME=value: ${line}`, "invalid_input");
        environment[line.slice(0, equals)] = line.slice(equals + 1);
      }
      show(await call("game_settings", { project: g.project, arguments: lines(argumentsBox.value), environment }));
      showNotice(`Launch options of ${gameTitle(g)} saved`);
    } catch (failure) {
      showFailure(failure);
    }
  };
  argumentsBox.addEventListener("change", save);
  environmentBox.addEventListener("change", save);
  const show = (settings) => {
    argumentsBox.value = (Array.isArray(settings.arguments) ? settings.arguments : []).join("\n");
    environmentBox.value = Object.entries(settings.environment ?? {})
      .map(([name, value]) => `${name}=${value}`)
      .join("\n");
  };
  return {
    // Folded away until asked for: most games need none.
    nodes: [
      el(
        "details",
        { className: "launch-options" },
        el("summary", {}, "Launch options"),
        el("label", { className: "launch-option" }, "Arguments, one a line", argumentsBox),
        el("label", { className: "launch-option" }, "Environment, NAME=value a line", environmentBox),
      ),
    ],
    show,
  };
}

// The host checks the installed games' channels at start and every few hours; reloading the
// Library while it is shown (Refresh, or after one of its actions) asks it to check again.
// A failure leaves the cards as they were.
let libraryEpoch = -1;
let redrawLibrary = () => {};

function knownUpdates(mine) {
  const again = page.view === "library" && libraryEpoch === mine - 1;
  libraryEpoch = mine;
  return call("updates", again ? { check: true } : {}).catch(() => null);
}

listen("updates", (answer) => {
  if (!answer || !Array.isArray(answer.updates)) return;
  page.updates = answer;
  if (page.view === "library") redrawLibrary();
});

// The update a check found for the version on this card.
function updateOf(g) {
  const updates = Array.isArray(page.updates?.updates) ? page.updates.updates : [];
  return updates.find((u) => u.project === g.project && u.installed === g.version) ?? null;
}

function updateText(update) {
  const bytes = Number(update.download_bytes);
  const size = bytes > 0 ? `${formatSize(bytes)} to download` : "nothing to download";
  return `Update available: ${update.version} · ${size}`;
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
