// The Discover view: the catalogue with its search and featured game, and a game's details.
import { actionButton, el, plainButton, setContent, showFailure, showNotice } from "./dom.js";
import {
  gameCard,
  gameTitle,
  hero,
  installRoutine,
  nativeAvailable,
  platformName,
  platformsText,
  unavailableHere,
} from "./games.js";
import { call } from "./host.js";
import { openView } from "./navigation.js";
import { GameStatus, formatSize } from "./progress.js";
import { sampleFeatured } from "./samples.js";
import { page } from "./state.js";

export async function loadDiscover(mine) {
  const early = page.firstCatalog;
  page.firstCatalog = null;
  const list = await (early ?? call("catalog"));
  if (page.epoch !== mine) return;
  page.games = Array.isArray(list) ? list : [];
  const search = el("input", { type: "search", placeholder: "Search games", ariaLabel: "Search games" });
  const grid = el("div", { className: "grid" });
  const none = el("p", { className: "empty no-match", hidden: true });
  const draw = () => {
    const wanted = search.value.toLowerCase();
    const shown = page.games.filter((g) => `${gameTitle(g)} ${g.project}`.toLowerCase().includes(wanted));
    grid.replaceChildren(...shown.map(catalogCard));
    noMatch(none, search.value, shown.length === 0 && page.games.length > 0);
  };
  search.addEventListener("input", draw);
  draw();
  const featured = page.games.find((g) => g.project === sampleFeatured) ?? page.games[0];
  setContent(
    featured
      ? hero(featured, {
          small: "Featured",
          button: actionButton("Open game", () => openDetails(featured.project, "stable"), "primary"),
        })
      : null,
    el("div", { className: "row" }, el("h2", {}, "All games"), search),
    grid,
    none,
  );
  markFirstCatalogPaint();
}

// The window benchmark's mark: set once, in the second animation frame after the first
// catalogue was drawn, which starts only when the frame showing the cards was painted.
let catalogPainted = false;
function markFirstCatalogPaint() {
  if (catalogPainted) return;
  catalogPainted = true;
  requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("kivo-first-catalog-paint")));
}

// Says that the search found nothing, rather than showing an empty grid.
function noMatch(node, text, shown) {
  node.textContent = shown ? `No games match “${text}”` : "";
  node.hidden = !shown;
}

function catalogCard(g) {
  const card = gameCard(g, `${g.project} · ${g.version}`, [
    actionButton("View game", () => openDetails(g.project, "stable")),
  ]);
  if (unavailableHere(g)) {
    card.classList.add("unavailable");
    card
      .querySelector(".card-body h3")
      .after(el("p", { className: "small unavailable-note" }, `Not available for ${platformName(page.platform)}`));
  }
  return card;
}

async function openDetails(project, selector) {
  const mine = ++page.epoch;
  const [g, history] = await Promise.all([call("game", { project, version: selector }), call("history", { project })]);
  if (page.epoch !== mine) return;
  const stable = history?.channels?.stable;

  const picker = el("select", { ariaLabel: "Release", className: "picker" });
  for (const release of Array.isArray(history?.releases) ? history.releases : []) {
    const text = release.version === stable ? `${release.version} · stable` : String(release.version);
    picker.append(el("option", { value: release.version }, text));
  }
  picker.value = g.version;
  picker.addEventListener("change", () => openDetails(project, picker.value).catch(showFailure));

  const actions = [];
  const status = new GameStatus();
  const native = nativeAvailable(g);
  const sizes = native ? sizesLine(project, g.version, mine) : null;
  if (native) {
    actions.push(
      actionButton("Install & Play", () => installRoutine(g, g.version, g.version !== stable, true, status), "primary"),
    );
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
      sizes,
      el("div", { className: "actions" }, ...actions),
      unavailableHere(g) ? el("p", { className: "unavailable-note" }, platformsText(g)) : null,
      status.node,
      typeof controls === "string" && controls !== "" ? el("p", { className: "controls" }, controls) : null,
    ),
  );
}

// "Download 12.3 MiB · 48.0 MiB on disk" for this machine's build, filled in when the host
// answers; only the download when the release does not say what it unpacks to, nothing when
// the host cannot tell.
function sizesLine(project, version, mine) {
  const line = el("p", { className: "small sizes", hidden: true });
  call("sizes", { project, version }).then(
    (sizes) => {
      if (page.epoch !== mine || typeof sizes?.download !== "number") return;
      const parts = [`Download ${formatSize(sizes.download)}`];
      if (typeof sizes.on_disk === "number") parts.push(`${formatSize(sizes.on_disk)} on disk`);
      line.textContent = parts.join(" · ");
      line.hidden = false;
    },
    () => {},
  );
  return line;
}
