// What the Discover and Library views show of a game, and installing one.
import { el, showNotice } from "./dom.js";
import { call } from "./host.js";
import { openView } from "./navigation.js";
import { isDamaged, runningInstall, watchQueue } from "./progress.js";
import { sampleCovers } from "./samples.js";
import { page } from "./state.js";

export function gameTitle(g) {
  const title = g?.metadata?.title;
  return typeof title === "string" && title !== "" ? title : g.project;
}

export function coverImage(g) {
  const image = el("img", { alt: "", referrerPolicy: "no-referrer", className: "cover" });
  const cover = g?.metadata?.cover;
  const builtIn = sampleCovers[g.project];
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

// How a target key reads to players: "linux-x86_64" is "Linux x86-64".
const SYSTEMS = { linux: "Linux", macos: "macOS", windows: "Windows" };
const PROCESSORS = { x86_64: "x86-64", aarch64: "Arm64" };
const MACOS = { aarch64: "Apple silicon", x86_64: "Intel" };

export function platformName(key) {
  const text = String(key);
  const dash = text.indexOf("-");
  if (dash <= 0) return text;
  const system = text.slice(0, dash);
  const processor = text.slice(dash + 1);
  if (system === "macos") return MACOS[processor] ? `macOS (${MACOS[processor]})` : `macOS ${processor}`;
  return `${SYSTEMS[system] ?? system} ${PROCESSORS[processor] ?? processor}`;
}

/// The platforms a release or catalogue entry has native builds for, when it names them.
export function nativePlatforms(g) {
  const targets = g?.native_targets;
  if (Array.isArray(targets)) return targets.map(String);
  if (targets !== null && typeof targets === "object") return Object.keys(targets);
  return [];
}

/// True when the game has native builds for other machines only and no web build: this
/// machine cannot play it.
export function unavailableHere(g) {
  const web = g?.web;
  if (web !== undefined && web !== null && web !== false && web !== 0 && web !== "") return false;
  return nativePlatforms(g).length > 0 && !nativeAvailable({ ...g, native: true });
}

/// "This game has builds for macOS (Apple silicon) only", or with several: "… for A and B only".
export function platformsText(g) {
  const names = nativePlatforms(g).map(platformName);
  const list = names.length <= 1 ? names.join("") : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
  return `This game has builds for ${list} only`;
}

export function nativeAvailable(g) {
  if (g.native !== true) return false;
  const targets = g.native_targets;
  if (targets === undefined || targets === null) return true;
  if (Array.isArray(targets)) return targets.length === 0 || targets.includes(page.platform);
  if (typeof targets === "object") {
    const names = Object.keys(targets);
    return names.length === 0 || names.includes(page.platform);
  }
  return false;
}

/// Installs (and, when `launch`, starts) a release while `status` (a GameStatus) shows the
/// progress.
export async function installRoutine(g, selector, pin, launch, status) {
  const stopWaiting = announceInstall(g, selector);
  const install = () => call("install", { project: g.project, version: selector, pin });
  const entry = await status.track(g.project, selector, install).finally(stopWaiting);
  if (launch) await playInstalled(status, g, undefined, entry?.version);
  // Asked again for what is installed: nothing was downloaded, and the notice says so.
  const current = entry?.up_to_date === true && typeof entry.version === "string";
  showNotice(launch ? "Game opened" : current ? `${gameTitle(g)} ${entry.version} is up to date` : "Installed");
  openView("library");
}

// What starting an install says: that it downloads, or, while another install of this
// launcher runs, that it waits for that one, and then that it downloads once its turn
// comes. Returns what stops following the queue.
function announceInstall(g, selector) {
  const downloading = `Downloading and verifying ${gameTitle(g)}…`;
  const running = runningInstall();
  if (!running) {
    showNotice(downloading);
    return () => {};
  }
  const title = typeof running.title === "string" && running.title !== "" ? running.title : running.project;
  showNotice(`Waiting for ${title} to finish`);
  const stop = watchQueue((queue) => {
    const mine = queue.find((entry) => entry?.project === g.project && entry.version === selector);
    if (mine?.state !== "installing") return;
    stop();
    showNotice(downloading);
  });
  return stop;
}

/// Starts an installed game (`version` as play_local takes it). When its tree is damaged,
/// `status` offers to repair `installed`, the exact version the game is installed as.
export async function playInstalled(status, g, version, installed) {
  status.clear();
  try {
    const started = await call("play_local", version === undefined ? { project: g.project } : { project: g.project, version });
    if (started?.started === true) status.followGame(g.project, gameTitle(g), started);
  } catch (failure) {
    if (isDamaged(failure) && typeof installed === "string") {
      status.offerRepair(failure, { project: g.project, version: installed, title: gameTitle(g) });
    }
    throw failure;
  }
}

export function hero(g, { small, button } = {}) {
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

// A game's card: its cover, title, one line of small text, its buttons and, when given, the
// status area under them.
export function gameCard(g, small, buttons, status) {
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
      status?.node,
    ),
  );
}
