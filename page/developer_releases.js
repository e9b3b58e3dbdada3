// The Developer view's release list: stable selection, staged rollouts, playtesting, pinned
// links and download activity of the project being edited.
import { activityChart } from "./developer_chart.js";
import { dev } from "./developer_recipe.js";
import { actionButton, confirmAction, el, showNotice } from "./dom.js";
import { installRoutine } from "./games.js";
import { call } from "./host.js";
import { GameStatus } from "./progress.js";
import { page } from "./state.js";

const ACTIONS = [
  ["Set percentage", "set"],
  ["Promote to stable", "promote"],
  ["Cancel rollout", "cancel"],
];

const PERCENT_HELP = "Enter a whole percentage from 0 to 100";

// The whole percent that the percent field asks for. The registry takes whole percent only,
// so anything else (an empty field, a fraction, a value out of range) is refused here with a
// message, before any confirmation or request.
function percentOf(input) {
  const value = input.valueAsNumber;
  if (!Number.isInteger(value) || value < 0 || value > 100) throw new Error(PERCENT_HELP);
  return value;
}

// Whether the field still shows the running rollout's share as the registry reported it and
// that share is not whole, such as 12.5 for 1250 basis points: whole percent cannot send it
// back, and setting the share it already has changes nothing.
function keepsShare(input, share) {
  return Number.isFinite(share) && !Number.isInteger(share) && input.value === String(share);
}

// The chart of `answer`, or null when it cannot be drawn: the rows are the statistics, the
// chart only pictures them, so figures the chart cannot place never cost the rows.
function chartOf(answer) {
  try {
    return activityChart(answer);
  } catch {
    return null;
  }
}

async function downloadActivity(p, list) {
  const answer = await call("analytics", { project: p });
  const rows = Array.isArray(answer?.rows) ? answer.rows : [];
  const section = el(
    "section",
    { className: "activity" },
    el("h3", {}, "Native downloads · last 30 days"),
    ...(rows.length === 0
      ? [el("p", { className: "small" }, "No native transfers recorded.")]
      : rows.map((row) =>
          el(
            "p",
            { className: "activity-row" },
            `${row.day} · ${row.version} · ${row.target} · ${row.bytes} bytes served · ${row.verified} verified downloads`,
          ),
        )),
  );
  const chart = chartOf(answer);
  if (chart !== null) section.querySelector("h3").after(chart);
  list.querySelector(".activity")?.remove();
  list.append(section);
}

async function playtest(p, v, status) {
  const g = await call("game", { project: p, version: v });
  if (g.web) await call("play_web", { project: g.project, version: g.version });
  else await installRoutine(g, v, true, true, status);
}

function releasePanel(p, v, stable, rollout, percent) {
  const status = new GameStatus();
  const buttons = [
    actionButton("Playtest", () => playtest(p, v, status), "primary"),
    actionButton("Copy link", async () => {
      await call("copy_link", { project: p, version: v });
      showNotice("Pinned link copied");
    }),
  ];
  if (!rollout && stable !== null && v !== stable) {
    buttons.push(
      actionButton("Start rollout", async () => {
        await call("rollout", { project: p, action: "start", version: v, percent: percentOf(percent) });
        await releaseList();
      }),
    );
  }
  if (!rollout && v !== stable) {
    buttons.push(
      actionButton("Set stable", async () => {
        const body = `${p}\n${stable ?? "No stable release"} → ${v}`;
        if (!(await confirmAction("Change stable release?", body, "Set stable"))) return;
        await call("select", { project: p, version: v, previous: stable });
        await releaseList();
      }),
    );
  }
  return el(
    "section",
    { className: "release", dataVersion: String(v) },
    el("h3", {}, v === stable ? `${v} · stable` : String(v)),
    el("div", { className: "actions" }, ...buttons),
    status.node,
  );
}

/// Draws the release list of the recipe's project, replacing the one on screen.
export async function releaseList() {
  const p = dev.recipe.project;
  const mine = page.epoch;
  const history = await call("history", { project: p });
  if (page.epoch !== mine) return;
  document.getElementById("release-list")?.remove();
  const list = el("section", { id: "release-list", className: "panel" }, el("h2", {}, "Release history"));
  const percent = el("input", { type: "number", min: 0, max: 100, value: "10", ariaLabel: "Rollout percent" });
  const percentRow = el("label", { className: "percent" }, el("span", {}, "Rollout percent"), percent);
  const status = await call("rollout", { project: p, action: "status", version: null, percent: null });
  if (page.epoch !== mine) return;
  const rollout = status?.rollout ?? null;
  list.append(
    el("div", { className: "actions" }, percentRow, actionButton("Download activity", () => downloadActivity(p, list))),
  );
  if (rollout) {
    const share = rollout.basis_points / 100;
    percent.value = String(share);
    list.append(el("p", { className: "rollout" }, `${rollout.baseline} → ${rollout.candidate} · ${share}%`));
    list.append(
      el(
        "div",
        { className: "actions" },
        ...ACTIONS.map(([label, action]) =>
          actionButton(label, async () => {
            // The share the field shows unchanged needs no request; any other must be whole.
            const keep = action === "set" && keepsShare(percent, share);
            const asked = action === "set" && !keep ? percentOf(percent) : null;
            if (!(await confirmAction("Change rollout?", `${p} · ${action}`, "Confirm"))) return;
            if (!keep) await call("rollout", { project: p, action, version: null, percent: asked });
            await releaseList();
          }),
        ),
      ),
    );
  }
  const stable = typeof history?.channels?.stable === "string" ? history.channels.stable : null;
  for (const release of Array.isArray(history?.releases) ? history.releases : []) {
    list.append(releasePanel(p, release.version, stable, rollout, percent));
  }
  document.getElementById("content").append(list);
}
