// Opening views. Each view registers its loader here; a loader draws into the content area
// and drops its answers once a later load has taken over (the epoch has moved on).
import { el, plainButton, setContent } from "./dom.js";
import { page } from "./state.js";

const heading = document.getElementById("heading");
const loaders = {};

/// Makes `openView(name)` run `loader(epoch)`.
export function registerView(name, loader) {
  loaders[name] = loader;
}

export async function openView(name) {
  page.view = name;
  const mine = ++page.epoch;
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
    if (page.epoch !== mine) return;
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
