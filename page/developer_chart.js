// The download activity chart: bytes served and verified downloads per day over the last 30
// days, stacked by version. Drawn as inline SVG with DOM methods only; registry text becomes
// text nodes, never markup.
import { el } from "./dom.js";

const SVG = "http://www.w3.org/2000/svg";
const DAY_COUNT = 30;
const SERIES = 6;
const WIDTH = 600;
const HEIGHT = 120;
const LEFT = 56;
const BOTTOM = 18;

function svg(tag, attributes = {}, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, String(value));
  node.append(...children);
  return node;
}

// Whether `text` is a calendar day written "YYYY-MM-DD": the pattern alone lets through
// days such as "2026-13-01" or "2026-02-30", which no date has.
function isDay(text) {
  if (typeof text !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(text)) return false;
  const time = Date.parse(`${text}T00:00:00Z`);
  return Number.isFinite(time) && new Date(time).toISOString().slice(0, 10) === text;
}

// "YYYY-MM-DD" of the UTC day `offset` days after `date`.
function dayAfter(date, offset) {
  const next = new Date(Date.parse(`${date}T00:00:00Z`) + offset * 86400000);
  return next.toISOString().slice(0, 10);
}

function bytesText(bytes) {
  const units = ["bytes", "KiB", "MiB", "GiB", "TiB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(1)} ${units[unit]}`;
}

function count(value) {
  const number = Number(value);
  return Number.isFinite(number) && number > 0 ? number : 0;
}

// One chart of `metric` ("bytes" or "verified"): a stacked bar per day.
function panel(caption, metric, days, versions, totals, format) {
  const peak = Math.max(0, ...days.map((day) => totals.get(day)?.[metric] ?? 0));
  const scale = Math.max(1, peak);
  const slot = (WIDTH - LEFT) / days.length;
  const plot = HEIGHT - BOTTOM;
  const bars = [];
  days.forEach((day, index) => {
    let top = plot;
    for (const [version, figures] of totals.get(day)?.byVersion ?? []) {
      const value = figures[metric];
      if (value <= 0) continue;
      const height = Math.max(1, (value / scale) * (plot - 6));
      top -= height;
      bars.push(
        svg(
          "rect",
          {
            class: `bar series-${versions.indexOf(version) % SERIES}`,
            x: (LEFT + index * slot + 1).toFixed(2),
            y: top.toFixed(2),
            width: Math.max(1, slot - 2).toFixed(2),
            height: height.toFixed(2),
          },
          svg("title", {}, `${day} · ${version} · ${format(value)}`),
        ),
      );
    }
  });
  const label = (x, y, text, anchor) => svg("text", { x, y, "text-anchor": anchor, class: "axis" }, text);
  return svg(
    "svg",
    { viewBox: `0 0 ${WIDTH} ${HEIGHT}`, role: "img", "aria-label": caption, class: `chart chart-${metric}` },
    svg("title", {}, caption),
    svg("line", { x1: LEFT, y1: plot, x2: WIDTH, y2: plot, class: "baseline" }),
    label(LEFT - 6, 12, format(peak), "end"),
    label(LEFT - 6, plot, format(0), "end"),
    label(LEFT, HEIGHT - 4, days[0], "start"),
    label(WIDTH, HEIGHT - 4, days[days.length - 1], "end"),
    ...bars,
  );
}

// The per-day figures of a statistics answer as {date, version, bytes, verified} entries:
// from its "chart" member (the day axis with one series per version) where the registry sends
// one, else from a "days" list of such entries, else from its rows, which carry a day each.
function dailyFigures(answer) {
  const chart = answer?.chart;
  if (Array.isArray(chart?.days) && Array.isArray(chart?.versions)) {
    return chart.versions.flatMap((series) =>
      chart.days.map((date, i) => ({
        date,
        version: series?.version,
        bytes: series?.bytes?.[i],
        verified: series?.verified?.[i],
      })),
    );
  }
  if (Array.isArray(answer?.days)) return answer.days;
  if (Array.isArray(answer?.rows) && answer.rows.length > 0) {
    return answer.rows.map((row) => ({ date: row?.day, version: row?.version, bytes: row?.bytes, verified: row?.verified }));
  }
  return null;
}

/// The chart of a statistics answer, or null when the answer carries no per-day figures.
export function activityChart(answer) {
  const entries = dailyFigures(answer);
  if (entries === null) return null;
  const dated = entries.filter((e) => isDay(e?.date));
  const today = new Date().toISOString().slice(0, 10);
  const last = dated.reduce((latest, e) => (e.date > latest ? e.date : latest), today);
  const days = Array.from({ length: DAY_COUNT }, (_, i) => dayAfter(last, i - (DAY_COUNT - 1)));
  const versions = [];
  // day → {bytes, verified, byVersion: Map(version → {bytes, verified})}
  const totals = new Map();
  for (const e of dated) {
    if (e.date < days[0]) continue;
    const version = String(e.version ?? "");
    if (!versions.includes(version)) versions.push(version);
    const day = totals.get(e.date) ?? { bytes: 0, verified: 0, byVersion: new Map() };
    const figures = day.byVersion.get(version) ?? { bytes: 0, verified: 0 };
    figures.bytes += count(e.bytes);
    figures.verified += count(e.verified);
    day.bytes += count(e.bytes);
    day.verified += count(e.verified);
    day.byVersion.set(version, figures);
    totals.set(e.date, day);
  }
  const order = (a, b) => a.localeCompare(b, "en", { numeric: true });
  versions.sort(order);
  for (const day of totals.values()) day.byVersion = new Map([...day.byVersion].sort(([a], [b]) => order(a, b)));
  return el(
    "figure",
    { className: "activity-chart" },
    panel("Bytes served per day", "bytes", days, versions, totals, bytesText),
    panel("Verified downloads per day", "verified", days, versions, totals, (n) => `${n} verified`),
    el(
      "figcaption",
      { className: "legend" },
      ...versions.map((version, index) =>
        el("span", { className: "legend-item" }, el("span", { className: `swatch series-${index % SERIES}` }), version),
      ),
    ),
  );
}
