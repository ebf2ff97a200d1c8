// Pieces of the full-stack browser tests: the real page, served by the HTTP test host, talking to
// the real engine, with real peers on loopback (opentracker and aria2c). Every process started here
// is registered with a Processes set and ended by it, also when a test fails.
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { once } from "node:events";
import { createWriteStream, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const TEST_HOST = process.env.ZARNOWEL_TEST_HOST;

// ---------------------------------------------------------------------------------------------
// Torrents

function bencode(value) {
  if (Buffer.isBuffer(value)) return Buffer.concat([Buffer.from(`${value.length}:`), value]);
  if (typeof value === "string") return bencode(Buffer.from(value, "utf8"));
  if (typeof value === "number") return Buffer.from(`i${value}e`);
  if (Array.isArray(value)) {
    return Buffer.concat([Buffer.from("l"), ...value.map(bencode), Buffer.from("e")]);
  }
  const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const parts = keys.flatMap((key) => [bencode(key), bencode(value[key])]);
  return Buffer.concat([Buffer.from("d"), ...parts, Buffer.from("e")]);
}

// Writes random files under parent/name and a v1 multi-file torrent of them next to them.
// `files` is a list of {path: "a/b.bin", size}; the torrent lists them in that order.
export function makeTorrent(parent, name, files, { pieceLength = 64 * 1024, announce } = {}) {
  const contents = files.map((file) => {
    const bytes = randomBytes(file.size);
    const target = join(parent, name, ...file.path.split("/"));
    mkdirSync(dirname(target), { recursive: true });
    writeFileSync(target, bytes);
    return bytes;
  });
  const all = Buffer.concat(contents);
  const hashes = [];
  for (let offset = 0; offset < all.length; offset += pieceLength) {
    hashes.push(
      createHash("sha1")
        .update(all.subarray(offset, offset + pieceLength))
        .digest(),
    );
  }
  const info = {
    files: files.map((file) => ({ length: file.size, path: file.path.split("/") })),
    name,
    "piece length": pieceLength,
    pieces: Buffer.concat(hashes),
  };
  const meta = announce ? { announce, info } : { info };
  const torrentFile = join(parent, `${name}.torrent`);
  writeFileSync(torrentFile, bencode(meta));
  const infoHash = createHash("sha1").update(bencode(info)).digest("hex");
  return {
    name,
    files,
    torrentFile,
    infoHash,
    dataParent: parent,
    digest: (index) => createHash("sha1").update(contents[index]).digest("hex"),
    magnet: (peerPorts) =>
      `magnet:?xt=urn:btih:${infoHash}&dn=${encodeURIComponent(name)}` +
      peerPorts.map((port) => `&x.pe=127.0.0.1:${port}`).join(""),
  };
}

export function fileDigest(path) {
  try {
    return createHash("sha1").update(readFileSync(path)).digest("hex");
  } catch {
    return null;
  }
}

// ---------------------------------------------------------------------------------------------
// Processes

export async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

function canConnect(port) {
  return new Promise((resolveConnect) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolveConnect(true);
    });
    socket.once("error", () => resolveConnect(false));
  });
}

// Polls `check` until it answers something true, and answers that, however long it takes: the
// test's own time limit ends a wait that never ends, and the line this prints says which it was.
export async function waitFor(what, check, everyMs = 200) {
  let last = await check();
  if (last) return last;
  process.stderr.write(`waiting for ${what}\n`);
  for (;;) {
    await new Promise((done) => setTimeout(done, everyMs));
    last = await check();
    if (last) return last;
  }
}

// Children still running when Node exits (a test abandoned at its time limit) are killed.
const everyChild = new Set();
process.on("exit", () => everyChild.forEach((child) => child.kill("SIGKILL")));

// The child processes of one test; `stopAll` ends each of them (TERM, then KILL after 3 s).
export class Processes {
  constructor(root) {
    this.root = root;
    this.children = [];
  }

  start(label, command, args, { cwd, onLine } = {}) {
    const log = createWriteStream(join(this.root, `${label}.log`));
    const child = spawn(command, args, { cwd, stdio: ["ignore", "pipe", "pipe"] });
    everyChild.add(child);
    const exited = once(child, "exit")
      .catch(() => undefined)
      .finally(() => everyChild.delete(child));
    child.on("error", (error) => log.write(`spawn failed: ${error.message}\n`));
    let pending = "";
    child.stdout.on("data", (chunk) => {
      log.write(chunk);
      if (!onLine) return;
      pending += chunk.toString();
      const lines = pending.split("\n");
      pending = lines.pop();
      lines.forEach(onLine);
    });
    child.stderr.on("data", (chunk) => log.write(chunk));
    this.children.push({ label, child, exited, log });
    return child;
  }

  logOf(label) {
    try {
      return readFileSync(join(this.root, `${label}.log`), "utf8");
    } catch {
      return "";
    }
  }

  async stopAll() {
    const running = this.children.reverse();
    this.children = [];
    await Promise.all(
      running.map(async ({ child, exited, log }) => {
        if (child.exitCode === null && child.signalCode === null) {
          child.kill("SIGTERM");
          const timer = setTimeout(() => child.kill("SIGKILL"), 3000);
          await exited;
          clearTimeout(timer);
        }
        log.end();
      }),
    );
  }
}

// opentracker on loopback; Debian's build serves only the whitelisted info hashes, so the
// announce URL comes first (it goes into the torrents), the tracker starts once they exist.
export async function trackerAddress() {
  const port = await freePort();
  return { port, announce: `http://127.0.0.1:${port}/announce` };
}

export async function startTracker(processes, { port }, infoHashes) {
  const dir = join(processes.root, "tracker");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "whitelist.txt"), infoHashes.map((hash) => `${hash}\n`).join(""));
  const p = String(port);
  processes.start(
    "opentracker",
    "opentracker",
    ["-i", "127.0.0.1", "-p", p, "-P", p, "-d", dir, "-w", "whitelist.txt"],
    { cwd: dir },
  );
  await waitFor("opentracker to listen", () => canConnect(port));
}

// aria2c seeding a made torrent from its own files, without DHT, LPD or peer exchange;
// `uploadLimit` (aria2c's form, e.g. "256K") slows it down.
export async function startSeeder(processes, torrent, { uploadLimit = "0" } = {}) {
  const port = await freePort();
  processes.start("aria2c", "aria2c", [
    "--seed-ratio=0.0",
    "--bt-seed-unverified=true",
    "--check-integrity=false",
    "--enable-dht=false",
    "--enable-dht6=false",
    "--bt-enable-lpd=false",
    "--enable-peer-exchange=false",
    "--disable-ipv6=true",
    `--listen-port=${port}`,
    `--max-overall-upload-limit=${uploadLimit}`,
    `--dir=${torrent.dataParent}`,
    "--summary-interval=0",
    "--console-log-level=warn",
    torrent.torrentFile,
  ]);
  await waitFor("aria2c to listen", () => canConnect(port));
  return port;
}

// The HTTP test host on a fresh data folder; answers once it has printed its port.
export async function startHost(processes, dataDir, trackers) {
  if (!TEST_HOST) throw new Error("ZARNOWEL_TEST_HOST names no test host binary");
  mkdirSync(dataDir, { recursive: true });
  if (trackers)
    writeFileSync(join(dataDir, "trackers.txt"), trackers.map((t) => `${t}\n`).join(""));
  let announced;
  const listening = new Promise((resolveListening) => (announced = resolveListening));
  const child = processes.start("host", TEST_HOST, ["--data-dir", dataDir, "--http-port", "0"], {
    onLine: (line) => {
      const match = /^listening on 127\.0\.0\.1:(\d+)$/.exec(line);
      if (match) announced(Number(match[1]));
    },
  });
  const failed = once(child, "exit").then(() => {
    throw new Error(`test host ended early:\n${processes.logOf("host")}`);
  });
  const port = await Promise.race([listening, failed]);
  failed.catch(() => undefined);
  return { port, url: `http://127.0.0.1:${port}/`, invoke: (cmd, args) => invoke(port, cmd, args) };
}

// One command through the host's HTTP bridge: the answer, or a thrown Error with the error text.
export async function invoke(port, cmd, args = {}) {
  const response = await fetch(`http://127.0.0.1:${port}/invoke/${cmd}`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(args),
  });
  const body = await response.json();
  if ("error" in body) throw new Error(body.error);
  return body.ok;
}

export async function makeRoot() {
  return mkdtemp(join(tmpdir(), "zarnowel-fullstack-"));
}

export function removeRoot(root) {
  return rm(root, { recursive: true, force: true });
}

// ---------------------------------------------------------------------------------------------
// The page

// Runs in the page before its own scripts: carries the page's bridge calls to the test host over
// same-origin HTTP and feeds the host's statistics events to the page. "invoke" resolves with the
// JSON text of the answer exactly as the host wrote it (numbers untouched); "open-dialog"
// answers window.__fullstack.pick; "open-url" answers null.
function hostBridgeScript() {
  const state = { pick: null, calls: [] };
  window.__fullstack = state;
  const OK_PREFIX = '{"ok":';
  const invokeHost = async (cmd, args) => {
    let text;
    try {
      const response = await fetch(`/invoke/${encodeURIComponent(cmd)}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(args ?? {}),
      });
      text = await response.text();
    } catch (error) {
      throw `The test host cannot be reached: ${error}`;
    }
    if (text.startsWith(OK_PREFIX) && text.endsWith("}")) return text.slice(OK_PREFIX.length, -1);
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {
      // reported below with the raw text
    }
    throw body && typeof body.error === "string" ? body.error : `Unexpected answer: ${text}`;
  };
  window.webkit = {
    messageHandlers: {
      zarnowel: {
        postMessage: async (message) => {
          state.calls.push(JSON.parse(JSON.stringify(message)));
          if (message.kind === "invoke") return invokeHost(message.cmd, message.args);
          if (message.kind === "open-dialog") return JSON.stringify(state.pick);
          return "null";
        },
      },
    },
  };
  const events = new EventSource("/events");
  events.addEventListener("torrent://stats", (event) => {
    if (typeof window.__zarnowelEvent === "function") {
      window.__zarnowelEvent("torrent://stats", event.data);
    }
  });
}

export async function openHostPage(browser, host, viewport = { width: 1280, height: 800 }) {
  const context = await browser.newContext({ viewport });
  // What the page shows comes from the real engine and its peers: a wait for it lasts as long as
  // it takes (the test's own time limit ends one that never ends).
  context.setDefaultTimeout(0);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  page.on("request", (request) => {
    if (!request.url().startsWith(host.url)) problems.push(`outside request: ${request.url()}`);
  });
  await page.addInitScript(hostBridgeScript);
  await page.goto(host.url);
  await page.waitForSelector(".app-container");
  return { page, context, problems };
}
