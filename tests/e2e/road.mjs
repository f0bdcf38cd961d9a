// What the end-to-end tests share: the simulated device as a child process, a throw-away home for the
// application (XDG folders, a Downloads folder named in user-dirs.dirs, no session bus, so the token key
// lives in a key file of its own), the application's window through the WebDriver harness, and the
// page-side helpers the steps use.
//
// Paths come from the environment that CTest sets: ZOZIDE_AUTOMATION (the application built with
// automation allowed), ZOZIDE_DEVICE_SIM (the simulated device), ZOZIDE_X11_TYPE (the keyboard helper).

import { spawn } from "node:child_process";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { request } from "node:https";
import { join } from "node:path";
import { executable, makeHome as makeWindowHome, missingTools, openWindow, WAIT_MS } from "../support/window_driver.mjs";

export const AUTOMATION = process.env.ZOZIDE_AUTOMATION || "";
export const DEVICE_SIM = process.env.ZOZIDE_DEVICE_SIM || "";
export const X11_TYPE = process.env.ZOZIDE_X11_TYPE || "";
export const SIM_NAME = "ZOLT Simulator";
// The simulated desktop's background, as the canvas holds it.
export const BACKGROUND = [0x2e, 0x8b, 0x57];

// Why the road cannot be driven here, or null.
export function missingRoad() {
    const apps = [AUTOMATION, DEVICE_SIM].filter((p) => !p || !executable(p));
    if (apps.length) return `cannot drive the application: missing ${apps.join(", ") || "ZOZIDE_AUTOMATION"}`;
    const tools = ["/usr/bin/Xvnc", "/usr/bin/xterm"].filter((p) => !executable(p));
    if (tools.length) return `cannot simulate a desktop: missing ${tools.join(", ")}`;
    return missingTools(AUTOMATION);
}

// Waits until one of `lines` satisfies `predicate`, checking at every new line; fails after the bound.
export function waitForLine(lines, predicate, what, timeout = WAIT_MS) {
    return new Promise((resolve, reject) => {
        const test = () => {
            const found = lines.all.find(predicate);
            if (found !== undefined) {
                clearTimeout(timer);
                lines.off(test);
                resolve(found);
            }
        };
        const timer = setTimeout(() => {
            lines.off(test);
            reject(new Error(`timed out waiting for ${what}; saw:\n${lines.all.join("\n")}`));
        }, timeout);
        lines.on(test);
        test();
    });
}

// Lines of a growing text (a child's output), with listeners called on every new line.
class Lines {
    constructor() {
        this.all = [];
        this.listeners = new Set();
        this.rest = "";
    }
    feed(chunk) {
        const parts = (this.rest + chunk).split("\n");
        this.rest = parts.pop();
        if (!parts.length) return;
        this.all.push(...parts);
        for (const l of [...this.listeners]) l();
    }
    on(l) {
        this.listeners.add(l);
    }
    off(l) {
        this.listeners.delete(l);
    }
}

// One simulated device. `wrap` prefixes the command (for example ip netns exec NAME).
export async function startSim({ address = "127.0.0.2", state, folder, name = SIM_NAME, code, newCertificate,
    animate, wrap = [] } = {}) {
    const args = ["--address", address, "--name", name, "--state", state];
    if (folder) args.push("--folder", folder);
    if (code) args.push("--code", code);
    if (newCertificate) args.push("--new-certificate");
    if (animate) args.push("--animate");
    const argv = [...wrap, DEVICE_SIM, ...args];
    const child = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", "pipe"] });
    const out = new Lines();
    let err = "";
    child.stdout.on("data", (d) => out.feed(String(d)));
    child.stderr.on("data", (d) => (err += d));
    const exited = new Promise((resolve) => child.once("exit", resolve));
    await Promise.race([
        waitForLine(out, (l) => l === "ready", "the simulated device", 30000),
        exited.then((code) => {
            throw new Error(`the simulated device ended (${code}): ${err}`);
        }),
    ]);
    const field = (label) =>
        out.all.find((l) => l.trim().startsWith(label)).trim().slice(label.length).trim();
    const trace = field("trace:");
    return {
        address,
        code: field("access code:"),
        fingerprint: field("fingerprint:"),
        state,
        out,
        // The xterm shell's trace lines.
        async trace() {
            try {
                return (await readFile(trace, "utf8")).split("\n").filter(Boolean);
            } catch {
                return [];
            }
        },
        // The SHA-256 digests of the tokens it issued.
        async tokens() {
            return (await readFile(join(state, "tokens"), "utf8")).split("\n").filter(Boolean);
        },
        async stopVnc() {
            child.stdin.write("stop-vnc\n");
            await waitForLine(out, (l) => l === "vnc stopped", "the VNC server to stop");
        },
        async stop() {
            if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
            await exited;
        },
    };
}

// Waits until the trace holds a line that `predicate` accepts, polling the file: the xterm's shell writes
// it, and a file has no event to wait on here.
export async function traceLine(sim, predicate, what, timeout = WAIT_MS) {
    const deadline = Date.now() + timeout;
    for (;;) {
        const lines = await sim.trace();
        const found = lines.find(predicate);
        if (found) return found;
        if (Date.now() > deadline) {
            throw new Error(`timed out waiting for ${what}; trace:\n${lines.join("\n")}`);
        }
        await new Promise((r) => setTimeout(r, 50));
    }
}

// Claims a token from the device as the application would (used to prepare a paired home).
export function claim(address, code) {
    return new Promise((resolve, reject) => {
        const body = JSON.stringify({ code, device_name: "e2e" });
        const req = request(
            { host: address, port: 7900, path: "/pair/claim", method: "POST", rejectUnauthorized: false,
                headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } },
            (res) => {
                let text = "";
                res.on("data", (d) => (text += d));
                res.on("end", () =>
                    res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(text)));
            },
        );
        req.on("error", reject);
        req.end(body);
    });
}

// A throw-away home (the window tests' own, with its link-opener stand-in and no session bus), with a
// runtime folder and a Downloads folder that user-dirs.dirs names.
export async function makeHome() {
    const base = await makeWindowHome();
    const root = base.path;
    const env = { ...base.env, XDG_RUNTIME_DIR: join(root, "run") };
    await mkdir(env.XDG_RUNTIME_DIR, { mode: 0o700 });
    const downloads = join(root, "Downloads");
    await mkdir(downloads);
    await writeFile(join(env.XDG_CONFIG_HOME, "user-dirs.dirs"), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
    const nodesFile = join(env.XDG_CONFIG_HOME, "ZoltBridge", "nodes.json");
    return {
        root,
        env,
        downloads,
        nodesFile,
        async nodes() {
            try {
                return JSON.parse(await readFile(nodesFile, "utf8")).nodes;
            } catch {
                return null;
            }
        },
        // A nodes.json as an earlier pairing would have left it (a clear token is read as well), with
        // `others` after the device's record.
        async pairedWith(sim, others = []) {
            const reply = await claim(sim.address, sim.code);
            await mkdir(join(env.XDG_CONFIG_HOME, "ZoltBridge"), { recursive: true });
            const node = { host: sim.address, token: reply.device_token, node_name: reply.node,
                fingerprint: reply.fingerprint };
            await writeFile(nodesFile, JSON.stringify({ nodes: [node, ...others] }, null, 2));
        },
        remove: base.remove,
    };
}

// The application's window on a display of its own, its page loaded and started.
export async function openApp(home) {
    const win = await openWindow({ binary: AUTOMATION, args: ["--automation"], env: home.env });
    const s = win.session;
    await s.until("document.getElementById('status')?.textContent === 'Ready.'");
    return { ...win, page: pageHelpers(s) };
}

const LINE_IS = "document.getElementById(args[0]).textContent === args[1] && " +
    "document.getElementById(args[0]).className === args[2]";

export function pageHelpers(s) {
    const until = (predicate, ...args) => s.until(predicate, { args });
    return {
        until,
        js: (script, ...args) => s.exec(script, ...args),
        text: (id) => s.exec("return document.getElementById(arguments[0]).textContent", id),
        // The status line, or the file panel's, with this text and class.
        statusIs: (text, cls) => until(LINE_IS, "status", text, cls),
        fileStatusIs: (text, cls) => until(LINE_IS, "files-status", text, cls),
        // Every text the status line shows from now on, kept in the page.
        recordStatus: () =>
            s.exec(`window.__statuses = [];
                const el = document.getElementById('status');
                new MutationObserver(() => window.__statuses.push(el.textContent))
                    .observe(el, { childList: true, characterData: true, subtree: true });`),
        statuses: () => s.exec("return window.__statuses.slice()"),
        viewerShows: () => until("!document.getElementById('viewer').classList.contains('hidden')"),
        pairShows: () => until("!document.getElementById('pair-view').classList.contains('hidden')"),
        // The remote desktop's background in the four corners of the canvas.
        desktopShows: () =>
            until(`(() => {
                const c = document.querySelector('#screen canvas');
                if (!c || c.width < 200 || c.height < 200) return false;
                const g = c.getContext('2d');
                const corners = [[8, 8], [c.width - 8, 8], [8, c.height - 8], [c.width - 8, c.height - 8]];
                return corners.every(([x, y]) => {
                    const d = g.getImageData(x, y, 1, 1).data;
                    return d[0] === args[0][0] && d[1] === args[0][1] && d[2] === args[0][2];
                });
            })()`, BACKGROUND),
    };
}

// Opens a paired device's desktop from its saved row and waits for its pixels.
export async function openDesktop(app, host) {
    await app.page.until("document.querySelector(`.saved-go[data-host='${args[0]}']`)", host);
    await app.session.click(`.saved-go[data-host='${host}']`);
    await app.page.viewerShows();
    await app.page.desktopShows();
}
