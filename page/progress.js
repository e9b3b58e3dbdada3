// The status line under a game's buttons: the progress of an install or repair that the view
// started, its failure, or the offer to repair a damaged installation.
import { actionButton, confirmAction, el, showFailure, showNotice } from "./dom.js";
import { call } from "./host.js";

const MIB = 1048576;
const PHASES = { download: "Downloading", verify: "Verifying", unpack: "Unpacking", check: "Checking" };
// A repair lists the files it replaced when there are no more than this.
const LISTED = 5;

// One function per install that a view is showing, each handed every "install-progress".
const watchers = new Set();
// The same for "install-queue": the installs of this launcher, running or waiting, in order.
const queueWatchers = new Set();

/// Hands one "install-progress" event to the installs on screen.
export function deliverProgress(event) {
  for (const watcher of [...watchers]) watcher(event);
}

// One function per started game that a view is showing, each handed every "game-state".
const gameWatchers = new Set();
// The last "game-state" of each project, so that a view drawn later (the Library after
// "Install & Play") still shows a game that runs or has just failed.
const lastGameStates = new Map();

/// Hands one "game-state" event to the games on screen.
export function deliverGameState(event) {
  if (typeof event?.project === "string") lastGameStates.set(event.project, event);
  for (const watcher of [...gameWatchers]) watcher(event);
}

/// Calls `watcher` with every "game-state" from now on; the answer stops that.
export function watchGames(watcher) {
  gameWatchers.add(watcher);
  return () => gameWatchers.delete(watcher);
}

/// "exit status 3" or "signal 9" of an ended game's "game-state"; nothing for a clean exit.
export function endedBadly(event) {
  if (Number.isInteger(event?.signal)) return `signal ${event.signal}`;
  if (Number.isInteger(event?.status) && event.status !== 0) return `exit status ${event.status}`;
  return "";
}

// The last "install-queue" the host sent.
let lastQueue = [];

/// The install of this launcher that runs now, as the last "install-queue" event named it.
export function runningInstall() {
  return lastQueue.find((entry) => entry?.state === "installing");
}

/// Hands one "install-queue" event to the installs on screen and the Library's queue list.
export function deliverQueue(queue) {
  const list = Array.isArray(queue) ? queue : [];
  lastQueue = list;
  for (const watcher of [...queueWatchers]) watcher(list);
}

/// Calls `watcher` with every queue the host reports until the returned function is called.
export function watchQueue(watcher) {
  queueWatchers.add(watcher);
  return () => queueWatchers.delete(watcher);
}

export function phaseName(phase) {
  return PHASES[phase] ?? String(phase);
}

/// A byte count as players read it: "512 B", "238 KiB", "12.3 MiB", "1.4 GiB".
export function formatSize(bytes) {
  const value = Number(bytes);
  const size = Number.isFinite(value) && value > 0 ? value : 0;
  if (size < 1024) return `${Math.round(size)} B`;
  const kib = Math.round(size / 1024);
  if (kib < 1024) return `${kib} KiB`;
  const mib = (size / MIB).toFixed(1);
  if (Number(mib) < 1024) return `${mib} MiB`;
  return `${(size / (MIB * 1024)).toFixed(1)} GiB`;
}

/// "1.5 MiB of 12.0 MiB · 3.2 MiB/s · about 4 s left"; no time while the host has no
/// estimate. The host smooths the rate, so the time left does not swing with a paced download.
export function progressFigures(event) {
  const figures = [`${formatSize(event.done)} of ${formatSize(event.total)}`, `${formatSize(event.bytes_per_second)}/s`];
  const left = timeLeft(event.seconds_left);
  if (left !== "") figures.push(left);
  return figures.join(" · ");
}

/// Nothing without an estimate or once nothing is left.
export function timeLeft(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "";
  const whole = Math.ceil(seconds);
  if (whole < 60) return `about ${whole} s left`;
  const minutes = Math.round(seconds / 60);
  return minutes < 90 ? `about ${minutes} min left` : `about ${Math.round(seconds / 3600)} h left`;
}

/// True for the failure of an installed tree that no longer matches its checksum.
export function isDamaged(failure) {
  return failure?.kind === "damaged_install";
}

function plural(count, one) {
  return `${count} ${one}${count === 1 ? "" : "s"}`;
}

/// The status area of one game in a view; `node` goes under the game's buttons.
export class GameStatus {
  constructor() {
    this.node = el("div", { className: "status", hidden: true });
  }

  clear() {
    this.node.replaceChildren();
    this.node.hidden = true;
  }

  show(...nodes) {
    this.node.replaceChildren(...nodes);
    this.node.hidden = false;
  }

  failed(failure) {
    this.show(el("p", { className: "status-failure" }, String(failure)));
  }

  /// Shows the progress of `project` while `work` (an install or repair) runs, followed by
  /// the nodes in `keep`. A channel as the version matches the first release reported and
  /// then only that one. A failure stays in place of the progress; the caller's button
  /// shows it as a notice as well.
  async track(project, version, work, keep = []) {
    const phase = el("span", { className: "progress-phase" }, "Starting…");
    // The content area is a polite live region: the phase is announced, not every figure.
    const figures = el("span", { className: "progress-figures", ariaLive: "off" });
    // Without a value the bar is indeterminate until the first report.
    const bar = el("progress", { ariaLabel: "Install progress" });
    const text = el("div", { className: "progress-text" }, phase, figures);
    // Beside the bar: stops the install (or its wait) and leaves the game as it was.
    const cancel = actionButton("Cancel", () => call("cancel_install", { project, version }), "cancel-install");
    const line = el("div", { className: "progress-line" }, bar, cancel);
    this.show(el("div", { className: "progress" }, text, line), ...keep);
    let release = version === "stable" || version === "beta" ? null : version;
    let reported = false;
    // Waiting for another install: say so until this one's own progress arrives.
    const queued = (queue) => {
      if (reported) return;
      // The queue names an install by what it was asked for: the channel or the version.
      const mine = queue.find((entry) => entry?.project === project && entry.version === version);
      if (mine?.state === "waiting" && typeof mine.message === "string") {
        phase.textContent = mine.message;
        figures.textContent = "";
        bar.removeAttribute("value");
      } else if (mine?.state === "installing" && phase.textContent !== "Starting…") {
        phase.textContent = "Starting…";
      }
    };
    const stopQueue = watchQueue(queued);
    const watcher = (event) => {
      if (event?.project !== project || (release !== null && event.version !== release)) return;
      reported = true;
      release = event.version;
      const total = Number(event.total);
      bar.max = total > 0 ? total : 1;
      bar.value = total > 0 ? Math.min(Number(event.done), total) : 1;
      phase.textContent = phaseName(event.phase);
      figures.textContent = progressFigures(event);
    };
    watchers.add(watcher);
    try {
      const result = await work();
      this.clear();
      return result;
    } catch (failure) {
      this.failed(failure);
      throw failure;
    } finally {
      watchers.delete(watcher);
      stopQueue();
    }
  }

  /// Follows a game that play_local started (its answer `started`, {pid, log}): says it is
  /// running and, when it ends with a failing status or a signal, says so with a button that
  /// shows its log. A clean exit clears the line.
  followGame(project, title, started, told = false) {
    const pid = started?.pid;
    const ended = (event) => {
      gameWatchers.delete(watcher);
      const how = endedBadly(event);
      if (how === "") {
        this.clear();
        return;
      }
      const said = event.at_once === true ? `${title} quit at once (${how})` : `${title} stopped (${how})`;
      const button = actionButton("Show log", () => showLog(project, title));
      this.show(el("div", { className: "status-ended" }, el("p", { className: "status-failure" }, `${said}:`), button));
      if (!told) showFailure(`${said}: Show log`);
    };
    const watcher = (event) => {
      if (event?.project === project && event.pid === pid && event.state === "exited") ended(event);
    };
    // A game that quits at once may have ended before play_local answered.
    const last = lastGameStates.get(project);
    if (last?.pid === pid && last.state === "exited") {
      ended(last);
      return;
    }
    this.show(el("p", { className: "small status-running" }, `${title} is running`));
    gameWatchers.add(watcher);
  }

  /// Shows the project's last started game, as `followGame` would have, in a view drawn after
  /// it started: running, or how it failed.
  resumeGame(project, title) {
    const last = lastGameStates.get(project);
    if (last?.state === "running" || (last?.state === "exited" && endedBadly(last) !== "")) {
      this.followGame(project, title, { pid: last.pid }, true);
    }
  }

  /// Shows play_local's failure for a damaged installation with the button that repairs it;
  /// `game` is {project, version, title} of the installation.
  offerRepair(failure, game) {
    const repair = actionButton("Repair", async () => {
      let result;
      try {
        // The button stays, disabled, under the progress while the repair runs.
        result = await this.track(
          game.project,
          game.version,
          () => call("repair", { project: game.project, version: game.version }),
          [repair],
        );
      } catch (failed) {
        offer(failed);
        throw failed;
      }
      const differed = Array.isArray(result?.differed) ? result.differed.map(String) : [];
      showNotice(
        differed.length === 0
          ? `Repaired ${game.title}: no files differed`
          : `Repaired ${game.title}: ${plural(differed.length, "file")} replaced`,
      );
      if (differed.length > 0) this.show(el("p", { className: "small status-repaired" }, replacedText(differed)));
    });
    const offer = (text) => {
      const message = el("p", { className: "status-failure" }, String(text));
      this.show(el("div", { className: "status-damaged" }, message, repair));
    };
    offer(failure);
  }
}

/// Opens the log of a game's last run in the dialog: its last part, as text.
export async function showLog(project, title) {
  const log = await call("game_log", { project });
  const text = typeof log?.text === "string" && log.text !== "" ? log.text : "The game wrote nothing.";
  const body = [];
  if (log?.truncated === true) body.push(el("p", { className: "small" }, "The end of the log:"));
  body.push(el("pre", { className: "game-log" }, text));
  if (typeof log?.log === "string") body.push(el("p", { className: "small" }, log.log));
  await confirmAction(`Log of ${title}`, body, "Close");
}

function replacedText(paths) {
  const shown = paths.slice(0, LISTED).join(", ");
  const more = paths.length - LISTED;
  return more > 0 ? `Replaced: ${shown} and ${more} more` : `Replaced: ${shown}`;
}
