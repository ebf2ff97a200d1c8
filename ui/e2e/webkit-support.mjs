// The built page in WebKitGTK, the program's renderer: a private X display, and a web view set up
// as the program's (webkit-view.py) behind a small page object with the calls the width sweeps
// make of a Playwright page.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { resolve } from "node:path";
import { DIST, fakeHostScript } from "./support.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const PYTHON = process.env.ZARNOWEL_SYSTEM_PYTHON ?? "/usr/bin/python3";

// Starts Xvfb on a free display (-displayfd); answers its DISPLAY and a stop function.
export function startDisplay() {
  const xvfb = spawn(
    "Xvfb",
    ["-displayfd", "3", "-screen", "0", "2000x1200x24", "-nolisten", "tcp"],
    {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    },
  );
  return new Promise((resolveStart, rejectStart) => {
    let text = "";
    xvfb.on("error", rejectStart);
    xvfb.on("exit", (code) => rejectStart(new Error(`Xvfb ended with ${code}`)));
    xvfb.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        resolveStart({ display: `:${text.trim()}`, stop: () => xvfb.kill() });
      }
    });
  });
}

// Opens a view under `conditions` (see webkit-view.py) on `display`.
export async function openWebKit(display, conditions) {
  const child = spawn(PYTHON, [resolve(here, "webkit-view.py"), DIST, JSON.stringify(conditions)], {
    stdio: ["pipe", "pipe", "inherit"],
    env: {
      ...process.env,
      DISPLAY: display,
      NO_AT_BRIDGE: "1",
      GDK_BACKEND: "x11",
      // The web view's sandbox cannot start as root inside a container; tests only.
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1",
    },
  });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error("the WebKit view ended");
    const message = JSON.parse(value);
    if (message.error) throw new Error(message.error);
    return message;
  };
  const send = (command) => {
    child.stdin.write(`${JSON.stringify(command)}\n`);
    return next();
  };
  await next();

  const call = async (body) => (await send({ cmd: "call", body })).value;
  const evaluate = (fn, arg) =>
    call(
      `return JSON.stringify(await (${fn})(${JSON.stringify(arg) ?? "undefined"}) ?? null);`,
    ).then((text) => JSON.parse(text));
  const page = {
    evaluate,
    async setViewportSize({ width, height }) {
      await send({ cmd: "resize", width, height });
      await evaluate(
        () =>
          new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))),
      );
    },
    async screenshot({ path }) {
      await send({ cmd: "snapshot", path });
    },
    // Waits as long as it takes: a page that never shows `selector` is ended by the test's own
    // time limit.
    async waitForSelector(selector) {
      await evaluate(
        (wanted) =>
          new Promise((done) => {
            if (document.querySelector(wanted)) return done(true);
            const observer = new MutationObserver(() => {
              if (!document.querySelector(wanted)) return;
              observer.disconnect();
              done(true);
            });
            observer.observe(document, { childList: true, subtree: true });
          }),
        selector,
      );
    },
    async click(selector) {
      await this.waitForSelector(selector);
      await evaluate((wanted) => document.querySelector(wanted).click(), selector);
    },
  };
  return {
    page,
    // Loads the page afresh with the fake host holding `initial`.
    async load(initial) {
      await send({ cmd: "load", script: `(${fakeHostScript})(${JSON.stringify(initial)});` });
      await page.waitForSelector(".app-container");
    },
    close() {
      child.stdin.end();
      return new Promise((done) => child.on("exit", done));
    },
  };
}
