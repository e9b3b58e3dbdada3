// The Developer view: the tab row and the loader. Each tab draws from its own module; the
// recipe, the open tab and the build log live in developer_recipe.js.
import { drawAccount } from "./developer_account.js";
import { drawProject } from "./developer_project.js";
import { dev, formField, loadRecipe } from "./developer_recipe.js";
import { releaseList } from "./developer_releases.js";
import { actionButton, el, plainButton, setContent } from "./dom.js";
import { call } from "./host.js";
import { openView } from "./navigation.js";
import { page } from "./state.js";

export { appendLines } from "./developer_recipe.js";

const TABS = ["Project", "Releases", "Account"];

function tabRow() {
  return el(
    "div",
    { className: "tabs" },
    ...TABS.map((name) =>
      plainButton(
        name,
        () => {
          dev.tab = name;
          openView("developer");
        },
        name === dev.tab ? "tab active" : "tab",
      ),
    ),
  );
}

export async function loadDeveloper(mine) {
  const answer = await call("recipes");
  if (page.epoch !== mine) return;
  const saved = Array.isArray(answer) ? answer : [];
  if (dev.tab === "Account") {
    setContent(tabRow(), drawAccount());
    return;
  }
  if (!dev.recipe.version) loadRecipe(saved[0] ?? { version: "1.0.0" });
  if (dev.tab === "Releases") {
    setContent(
      tabRow(),
      el(
        "section",
        { className: "panel" },
        el(
          "div",
          { className: "fields" },
          formField("Project · namespace/name", "project"),
          el("div", { className: "actions field-actions" }, actionButton("Load releases", releaseList)),
        ),
      ),
    );
    if (!dev.recipe.project) return;
    try {
      await releaseList();
    } catch (failure) {
      // Below the tabs rather than in their place: a list that cannot load (no key yet, a
      // mistyped project) must not keep the publisher from the other tabs.
      if (page.epoch !== mine) return;
      document.getElementById("content").append(
        el(
          "div",
          { className: "failure panel" },
          el("p", {}, String(failure)),
          el("div", { className: "actions" }, plainButton("Try again", () => openView("developer"), "primary")),
        ),
      );
    }
    return;
  }
  setContent(tabRow(), ...drawProject(saved));
}
