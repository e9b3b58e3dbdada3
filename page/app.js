// The launcher page. It owns no data: every list comes from the host through `dispatch`, and
// every button sends one or two actions and then redraws.

const bridge = window.kivo;

// Covers shipped with the launcher for the two sample projects.
const covers = { "fernhill/kestrel": "kestrel.png", "copperleaf/drift-lane": "drift.png" };

const NOTICE_MS = 7500;
const LOG_LIMIT = 48000;

let view = "discover";
let epoch = 0;
let games = [];
let library = [];
let platform;
let timer = null;
// The developer console's state outlives view changes.
let logs = "";

const content = document.getElementById("content");
const heading = document.getElementById("heading");
const notice = document.getElementById("notice");
const dialog = document.getElementById("dialog");
const dialogTitle = document.getElementById("dialog-title");
const dialogBody = document.getElementById("dialog-body");
const dialogAccept = document.getElementById("dialog-accept");

// ---- common routines ----

/// Sends one action; resolves with its result or rejects with the failure text.
function call(op, members = {}) {
  return bridge.invoke("dispatch", { action: { op, ...members } }).catch((failure) => {
    throw failure instanceof Error ? failure.message : String(failure);
  });
}

function el(tag, props = {}, ...children) {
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

function setContent(...nodes) {
  content.replaceChildren(...nodes);
}

function showNotice(text) {
  clearTimeout(timer);
  notice.textContent = String(text);
  notice.hidden = false;
  timer = setTimeout(() => {
    notice.hidden = true;
    timer = null;
  }, NOTICE_MS);
}

/// A button that stays disabled while its handler runs and shows a rejection as a notice.
function actionButton(label, handler, style) {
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
      showNotice(failure);
    } finally {
      button.disabled = false;
      const now = document.activeElement;
      const lost = now === null || now === document.body || now.getClientRects().length === 0;
      if (focused && lost && button.isConnected) button.focus();
    }
  });
  return button;
}

function plainButton(label, onClick, style) {
  const button = el("button", { type: "button", className: style }, label);
  button.addEventListener("click", onClick);
  return button;
}

/// Opens the modal dialog; true only when it was closed through the accept button.
function confirmAction(title, body, accept = "Continue") {
  dialogTitle.textContent = title;
  dialogBody.textContent = body;
  dialogAccept.textContent = accept;
  dialog.returnValue = "";
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "accept"), { once: true });
  });
}

function gameTitle(g) {
  const title = g?.metadata?.title;
  return typeof title === "string" && title !== "" ? title : g.project;
}

function coverImage(g) {
  const image = el("img", { alt: "", referrerPolicy: "no-referrer", className: "cover" });
  const cover = g?.metadata?.cover;
  const builtIn = covers[g.project];
  let fellBack = false;
  image.addEventListener("error", () => {
    if (!fellBack && builtIn && image.getAttribute("src") !== builtIn) {
      fellBack = true;
      image.src = builtIn;
    } else {
      fellBack = true;
      image.hidden = true;
    }
  });
  if (typeof cover === "string" && cover.startsWith("https://")) image.src = cover;
  else if (builtIn) image.src = builtIn;
  else image.hidden = true;
  // The frame keeps the layout and shows the title's initial when there is no picture.
  return el("div", { className: "media", dataInitial: gameTitle(g).slice(0, 1).toUpperCase() }, image);
}

function nativeAvailable(g) {
  if (g.native !== true) return false;
  const targets = g.native_targets;
  if (targets === undefined || targets === null) return true;
  if (Array.isArray(targets)) return targets.length === 0 || targets.includes(platform);
  if (typeof targets === "object") {
    const names = Object.keys(targets);
    return names.length === 0 || names.includes(platform);
  }
  return false;
}

async function installRoutine(g, selector, pin, launch) {
  showNotice(`Downloading and verifying ${gameTitle(g)}…`);
  await call("install", { project: g.project, version: selector, pin });
  if (launch) await call("play_local", { project: g.project });
  showNotice(launch ? "Game opened" : "Installed");
  openView("library");
}

function appendLog(line) {
  logs = (logs + line + "\n").slice(-LOG_LIMIT);
  const block = document.getElementById("build-log");
  if (block) {
    block.textContent = logs;
    block.scrollTop = block.scrollHeight;
  }
}

// ---- views ----

const loaders = { discover: loadDiscover, library: loadLibrary, developer: loadDeveloper };

async function openView(name) {
  view = name;
  const mine = ++epoch;
  for (const button of document.querySelectorAll(".nav-button")) {
    button.classList.toggle("active", button.dataset.view === name);
    if (button.dataset.view === name) button.setAttribute("aria-current", "page");
    else button.removeAttribute("aria-current");
  }
  heading.textContent = name.charAt(0).toUpperCase() + name.slice(1);
  setContent(el("p", { className: "loading" }, "Loading…"));
  try {
    await loaders[name](mine);
  } catch (failure) {
    if (epoch !== mine) return;
    setContent(
      el(
        "div",
        { className: "failure panel" },
        el("p", {}, String(failure)),
        el(
          "div",
          { className: "actions" },
          plainButton("Try again", () => openView(name), "primary"),
          name === "discover" ? plainButton("Open offline library", () => openView("library")) : null,
        ),
      ),
    );
  }
}

function hero(g, { small, button } = {}) {
  const description = g?.metadata?.description;
  return el(
    "section",
    { className: "hero" },
    coverImage(g),
    el(
      "div",
      { className: "hero-text" },
      small ? el("p", { className: "small" }, small) : null,
      el("h2", {}, gameTitle(g)),
      typeof description === "string" && description !== "" ? el("p", { className: "description" }, description) : null,
      button ?? null,
    ),
  );
}

async function loadDiscover(mine) {
  const list = await call("catalog");
  if (epoch !== mine) return;
  games = Array.isArray(list) ? list : [];
  const search = el("input", { type: "search", placeholder: "Search games", ariaLabel: "Search games" });
  const grid = el("div", { className: "grid" });
  const draw = () => {
    const wanted = search.value.toLowerCase();
    grid.replaceChildren(
      ...games.filter((g) => `${gameTitle(g)} ${g.project}`.toLowerCase().includes(wanted)).map(catalogCard),
    );
  };
  search.addEventListener("input", draw);
  draw();
  const featured = games.find((g) => g.project === "fernhill/kestrel") ?? games[0];
  setContent(
    featured
      ? hero(featured, {
          small: "Featured",
          button: actionButton("Open game", () => openDetails(featured.project, "stable"), "primary"),
        })
      : null,
    el("div", { className: "row" }, el("h2", {}, "All games"), search),
    grid,
  );
}

// A game's card: its cover, title, one line of small text and its buttons.
function gameCard(g, small, buttons) {
  return el(
    "article",
    { className: "card" },
    coverImage(g),
    el(
      "div",
      { className: "card-body" },
      el("h3", {}, gameTitle(g)),
      el("p", { className: "small" }, small),
      el("div", { className: "actions" }, ...buttons),
    ),
  );
}

function catalogCard(g) {
  return gameCard(g, `${g.project} · ${g.version}`, [
    actionButton("View game", () => openDetails(g.project, "stable")),
  ]);
}

async function openDetails(project, selector) {
  const mine = ++epoch;
  const [g, history] = await Promise.all([call("game", { project, version: selector }), call("history", { project })]);
  if (epoch !== mine) return;
  const stable = history?.channels?.stable;

  const picker = el("select", { ariaLabel: "Release", className: "picker" });
  for (const release of Array.isArray(history?.releases) ? history.releases : []) {
    const text = release.version === stable ? `${release.version} · stable` : String(release.version);
    picker.append(el("option", { value: release.version }, text));
  }
  picker.value = g.version;
  picker.addEventListener("change", () => openDetails(project, picker.value).catch(showNotice));

  const actions = [];
  const native = nativeAvailable(g);
  if (native) {
    actions.push(actionButton("Install & Play", () => installRoutine(g, g.version, g.version !== stable, true), "primary"));
  }
  if (g.web) {
    actions.push(
      actionButton("Play on Web", () => call("play_web", { project, version: g.version }), native ? undefined : "primary"),
    );
    actions.push(
      actionButton("Save to Library", async () => {
        await call("bookmark", { project, version: g.version === stable ? "stable" : g.version });
        showNotice("Saved to Library");
      }),
    );
  }
  const controls = g?.metadata?.controls;
  setContent(
    plainButton("Back to Discover", () => openView("discover"), "back"),
    hero(g, { small: project }),
    el(
      "section",
      { className: "panel" },
      el("div", { className: "row" }, el("h2", {}, "Release"), picker),
      el("div", { className: "actions" }, ...actions),
      typeof controls === "string" && controls !== "" ? el("p", { className: "controls" }, controls) : null,
    ),
  );
}

async function loadLibrary(mine) {
  const list = await call("library");
  if (epoch !== mine) return;
  library = Array.isArray(list) ? list : [];
  const draw = () =>
    setContent(
      library.length === 0
        ? el("p", { className: "empty" }, "Games you install or save from Discover appear here.")
        : el("div", { className: "grid" }, ...library.map(libraryCard)),
    );
  draw();
  // Only feeds the "Update to " buttons, so its failure changes nothing.
  call("catalog").then(
    (answer) => {
      if (epoch !== mine) return;
      games = Array.isArray(answer) ? answer : [];
      draw();
    },
    () => {},
  );
}

function libraryCard(g) {
  const latest = games.find((entry) => entry.project === g.project);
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

// The console itself arrives with the developer tools; until then the view only lists what
// is saved, so nothing here pretends to work.
async function loadDeveloper(mine) {
  const saved = await call("recipes");
  if (epoch !== mine) return;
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

// ---- start-up ----

bridge.listen("build-log", (event) => appendLog(String(event.payload?.line ?? "")));
bridge.listen("upload", (event) => showNotice(`Uploaded ${(Number(event.payload) / 1048576).toFixed(2)} MiB`));
for (const button of document.querySelectorAll(".nav-button")) {
  button.addEventListener("click", () => openView(button.dataset.view));
}
document.getElementById("refresh").addEventListener("click", () => openView(view));
call("host").then(
  (key) => {
    platform = key;
    openView("discover");
  },
  (failure) => showNotice(failure),
);
