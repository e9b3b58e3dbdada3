// Kestrel: hover over the meadow, dive on the voles, avoid the crows.
"use strict";
(() => {
  const GUSTS = {{GUSTS}}; // newer builds add wind gusts
  const canvas = document.getElementById("sky");
  const ctx = canvas.getContext("2d");
  const scoreText = document.getElementById("score");
  const bestText = document.getElementById("best");
  const keys = new Set();
  let best = 0;
  let state;

  function reset() {
    state = { x: 320, y: 120, vx: 0, vy: 0, diving: false, score: 0, over: false,
      voles: [], crows: [], t: 0, wind: 0 };
  }

  function spawn(list, y, speed) {
    const fromLeft = Math.random() < 0.5;
    list.push({ x: fromLeft ? -20 : 660, y, vx: (fromLeft ? 1 : -1) * speed });
  }

  function step(dt) {
    const s = state;
    if (s.over) return;
    s.t += dt;
    if (GUSTS) s.wind = Math.sin(s.t / 1.7) * 40;
    const ax = (keys.has("ArrowRight") || keys.has("d") ? 1 : 0) -
               (keys.has("ArrowLeft") || keys.has("a") ? 1 : 0);
    const ay = (keys.has("ArrowDown") || keys.has("s") ? 1 : 0) -
               (keys.has("ArrowUp") || keys.has("w") ? 1 : 0);
    s.diving = keys.has(" ");
    s.vx += (ax * 420 - s.vx * 2) * dt + s.wind * dt;
    s.vy += ((s.diving ? 700 : ay * 380) - s.vy * 2) * dt;
    s.x = Math.max(12, Math.min(628, s.x + s.vx * dt));
    s.y = Math.max(12, Math.min(368, s.y + s.vy * dt));
    if (Math.random() < dt * 0.9) spawn(s.voles, 375, 40 + Math.random() * 40);
    if (Math.random() < dt * (0.3 + s.score / 40)) spawn(s.crows, 40 + Math.random() * 220, 90 + Math.random() * 80);
    for (const list of [s.voles, s.crows]) for (const o of list) o.x += o.vx * dt;
    s.voles = s.voles.filter((v) => {
      if (Math.hypot(v.x - s.x, v.y - s.y) < 18) { s.score += 1; return false; }
      return v.x > -40 && v.x < 680;
    });
    s.crows = s.crows.filter((c) => c.x > -40 && c.x < 680);
    if (s.crows.some((c) => Math.hypot(c.x - s.x, c.y - s.y) < 20)) {
      s.over = true;
      best = Math.max(best, s.score);
    }
  }

  function bird(x, y, colour, span) {
    ctx.fillStyle = colour;
    ctx.beginPath();
    ctx.moveTo(x - span, y - 4);
    ctx.quadraticCurveTo(x, y - 14, x + span, y - 4);
    ctx.quadraticCurveTo(x, y + 6, x - span, y - 4);
    ctx.fill();
  }

  function draw() {
    const s = state;
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    ctx.fillStyle = "#6da34d";
    ctx.fillRect(0, 370, canvas.width, 30);
    ctx.fillStyle = "#8a6a4f";
    for (const v of s.voles) { ctx.beginPath(); ctx.ellipse(v.x, v.y, 8, 5, 0, 0, 7); ctx.fill(); }
    for (const c of s.crows) bird(c.x, c.y, "#1d1d24", 16);
    bird(s.x, s.y, s.diving ? "#b5542a" : "#c8743c", s.diving ? 10 : 20);
    if (GUSTS && Math.abs(s.wind) > 20) {
      ctx.fillStyle = "rgba(255,255,255,0.8)";
      ctx.fillText(s.wind > 0 ? "gust →" : "← gust", 300, 20);
    }
    if (s.over) {
      ctx.fillStyle = "rgba(0,0,0,0.5)";
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      ctx.fillStyle = "#fff";
      ctx.font = "28px system-ui, sans-serif";
      ctx.fillText("Caught by the crows — press R", 140, 200);
      ctx.font = "15px system-ui, sans-serif";
    }
    scoreText.textContent = String(s.score);
    bestText.textContent = String(best);
  }

  let last = performance.now();
  function frame(now) {
    step(Math.min(0.05, (now - last) / 1000));
    last = now;
    draw();
    requestAnimationFrame(frame);
  }

  addEventListener("keydown", (e) => {
    if (e.key === "r" || e.key === "R") reset();
    keys.add(e.key.length === 1 ? e.key.toLowerCase() : e.key);
    if (e.key.startsWith("Arrow") || e.key === " ") e.preventDefault();
  });
  addEventListener("keyup", (e) => keys.delete(e.key.length === 1 ? e.key.toLowerCase() : e.key));
  reset();
  canvas.focus();
  requestAnimationFrame(frame);
})();
