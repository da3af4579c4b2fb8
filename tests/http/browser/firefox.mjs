// Debian's Firefox ESR, headless, driven over its WebDriver BiDi remote
// protocol (playwright-core drives only its own builds of Firefox). Just what
// the tests need: open a page, evaluate an expression in it, answer a dialog
// and close, each step bounded in time. Node's WebSocket client needs
// --experimental-websocket on Node 20 (run.sh passes it).
//
//   const ff = await launchFirefox("/usr/bin/firefox-esr");
//   await ff.goto("http://127.0.0.1:8080/");
//   const title = await ff.evaluate("document.title");
//   await ff.close();

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const STEP_MS = 20_000;  // any one command or wait

function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Firefox: ${what} took more than ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

export async function launchFirefox(executable, { width = 1600, height = 1000 } = {}) {
  if (typeof WebSocket !== "function")
    throw new Error("this node has no WebSocket client (node --experimental-websocket)");
  const profile = mkdtempSync(join(tmpdir(), `camcast-firefox-${process.pid}-`));
  // No first-run pages, updates or telemetry: nothing that talks to the outside.
  writeFileSync(join(profile, "user.js"), [
    'user_pref("browser.shell.checkDefaultBrowser", false);',
    'user_pref("browser.startup.homepage_override.mstone", "ignore");',
    'user_pref("browser.aboutwelcome.enabled", false);',
    'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
    'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);',
    'user_pref("app.update.disabledForTesting", true);',
    'user_pref("browser.safebrowsing.malware.enabled", false);',
    'user_pref("browser.safebrowsing.phishing.enabled", false);',
    'user_pref("network.captive-portal-service.enabled", false);',
    'user_pref("network.connectivity-service.enabled", false);',
    'user_pref("extensions.update.enabled", false);',
    'user_pref("remote.prefs.recommended", true);',
    "",
  ].join("\n"));
  const child = spawn(executable, ["--headless", "--no-remote", "--profile", profile,
                                   "--remote-debugging-port", "0", `--width=${width}`,
                                   `--height=${height}`, "about:blank"],
                      { stdio: ["ignore", "ignore", "pipe"], env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: "1" } });
  let stderr = "";
  const ended = new Promise((resolve) => child.on("exit", resolve));
  let cleaned = false;
  const cleanup = () => {
    if (cleaned) return;
    cleaned = true;
    try { child.kill("SIGKILL"); } catch (e) { /* gone */ }
    try { rmSync(profile, { recursive: true, force: true }); } catch (e) { /* best effort */ }
  };
  process.on("exit", cleanup);

  try {
    const endpoint = await within(STEP_MS, "start", new Promise((resolve, reject) => {
      child.stderr.on("data", (d) => {
        stderr += d;
        const m = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(stderr);
        if (m) resolve(m[1]);
      });
      child.on("exit", (code) => reject(new Error(`Firefox ended with status ${code}: ${stderr.slice(-2000)}`)));
    }));
    const ws = new WebSocket(`${endpoint.replace(/\/$/, "")}/session`);
    await within(STEP_MS, "connect", new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error("cannot connect to Firefox's remote protocol"));
    }));
    let next = 1;
    const pending = new Map();
    const listeners = [];
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id !== undefined && pending.has(msg.id)) {
        const { resolve, reject } = pending.get(msg.id);
        pending.delete(msg.id);
        if (msg.type === "error") reject(new Error(`Firefox: ${msg.error}: ${msg.message}`));
        else resolve(msg.result);
      } else if (msg.type === "event") {
        for (const fn of listeners) fn(msg);
      }
    };
    const send = (method, params = {}) => within(STEP_MS, method, new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify({ id, method, params }));
    }));

    await send("session.new", { capabilities: { alwaysMatch: { acceptInsecureCerts: false, unhandledPromptBehavior: { default: "ignore" } } } });
    const tree = await send("browsingContext.getTree", {});
    const context = tree.contexts[0].context;
    const prompts = [];
    await send("session.subscribe", { events: ["browsingContext.userPromptOpened", "log.entryAdded"] });
    const logs = [];
    listeners.push((msg) => {
      if (msg.method === "browsingContext.userPromptOpened") prompts.push(msg.params);
      if (msg.method === "log.entryAdded") logs.push(`${msg.params.level}: ${msg.params.text}`);
    });

    const unwrap = (v) => {
      if (!v) return undefined;
      switch (v.type) {
        case "undefined": case "null": return null;
        case "string": case "boolean": return v.value;
        case "number": return typeof v.value === "number" ? v.value : Number(v.value);
        case "array": return v.value.map(unwrap);
        case "object": return Object.fromEntries(v.value.map(([k, x]) => [typeof k === "string" ? k : unwrap(k), unwrap(x)]));
        default: return v.value;
      }
    };

    return {
      prompts,  // every dialog the page opened: {type, message, ...}
      logs,     // the console's messages and the page's errors
      // Loads url in the tab and waits for its load event.
      goto: (url) => send("browsingContext.navigate", { context, url, wait: "complete" }),
      // Answers an open dialog (accept or dismiss).
      answerPrompt: (accept) => send("browsingContext.handleUserPrompt", { context, accept }),
      // The value of expression (awaited when it is a promise), as JSON-like data.
      evaluate: async (expression) => {
        const r = await send("script.evaluate", { expression, target: { context }, awaitPromise: true,
                                                   resultOwnership: "none" });
        if (r.type === "exception") throw new Error(`in Firefox: ${r.exceptionDetails.text}`);
        return unwrap(r.result);
      },
      // Polls expression until it is truthy; its last value otherwise fails the wait.
      waitFor: async (expression, what, timeoutMs = 15_000) => {
        const end = Date.now() + timeoutMs;
        let last;
        while (Date.now() < end) {
          try { last = await send("script.evaluate", { expression, target: { context }, awaitPromise: true }); } catch (e) { last = e.message; }
          if (last && last.type === "success" && unwrap(last.result)) return unwrap(last.result);
          await new Promise((r) => setTimeout(r, 200));
        }
        throw new Error(`${what} (last: ${JSON.stringify(last && last.result ? unwrap(last.result) : last)})`);
      },
      close: async () => {
        try { await within(5_000, "close", send("session.end", {})); } catch (e) { /* killed below */ }
        try { ws.close(); } catch (e) { /* closed */ }
        child.kill("SIGTERM");
        await within(10_000, "exit", ended).catch(() => {});
        cleanup();
      },
    };
  } catch (e) {
    cleanup();
    throw e;
  }
}
