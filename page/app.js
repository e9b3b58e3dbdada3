// The launcher page's entry module. The page owns no data: every list comes from the host
// through `dispatch`, and every button sends one or two actions and then redraws. Each view
// lives in a module of its own and registers its loader here.
import { loadDeveloper, appendLines } from "./developer.js";
import { loadDiscover } from "./discover.js";
import { showFailure, showNotice } from "./dom.js";
import { call, listen } from "./host.js";
import { loadLibrary } from "./library.js";
import { openView, registerView } from "./navigation.js";
import { deliverGameState, deliverProgress, deliverQueue } from "./progress.js";
import { loadSettings } from "./settings.js";
import { page } from "./state.js";

// The catalogue is asked for at once, alongside the platform key, so that the first Discover
// view does not wait for one round trip after the other.
page.firstCatalog = call("catalog");
page.firstCatalog.catch(() => {});

registerView("discover", loadDiscover);
registerView("library", loadLibrary);
registerView("developer", loadDeveloper);
registerView("settings", loadSettings);

listen("build-log", (payload) => appendLines(payload?.lines, Number(payload?.skipped) || 0));
listen("install-progress", deliverProgress);
listen("install-queue", deliverQueue);
listen("game-state", deliverGameState);
listen("upload", (payload) => showNotice(`Uploaded ${(Number(payload) / 1048576).toFixed(2)} MiB`));
for (const button of document.querySelectorAll(".nav-button")) {
  button.addEventListener("click", () => openView(button.dataset.view));
}
document.getElementById("refresh").addEventListener("click", () => openView(page.view));
call("host").then(
  (key) => {
    page.platform = key;
    openView("discover");
  },
  (failure) => {
    page.firstCatalog = null;
    showFailure(failure);
  },
);
