// Drives WebKitGTK windows in tests and benchmarks over the WebDriver wire protocol: a private Xvfb
// display, WebKitWebDriver on loopback, and one session on a browser binary that speaks WebKit's
// automation protocol (MiniBrowser, or the application's automation build). Only Node's built-in
// modules are used; the protocol is spoken with fetch. Everything listens on 127.0.0.1.
//
//   const win = await openWindow({ binary, args });    // display + driver + session
//   await win.session.navigate(url);
//   await win.session.until("document.title === 'x'"); // waits on the page, bounded
//   await win.close();
//
//   const app = await openApp();                       // the application's window, its page loaded
//   await app.session.invoke("list_nodes");           // { ok: true, value } or { ok: false, error }
//   await app.close();
//
// Beside them: a private home with a stand-in for the system's default application of http, https,
// mailto and tel addresses, the X11 probe, a session bus of a test's own, and a loopback HTTP server.
//
// Paths come from the environment that CTest sets for tests registered with zozide_add_window_test:
// ZOZIDE_APP (the shipped program), ZOZIDE_AUTOMATION (the automation build), ZOZIDE_X11 (the probe),
// ZOZIDE_DRAG_SOURCE (the drag source), ZOZIDE_FILE_OPENS (the file watch).

import { execFile, spawn } from "node:child_process";
import { accessSync, constants, mkdirSync, writeFileSync } from "node:fs";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer as createHttpServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

export const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
export const WEBDRIVER = process.env.ZOZIDE_WEBDRIVER || "/usr/bin/WebKitWebDriver";
export const XVFB = process.env.ZOZIDE_XVFB || "/usr/bin/Xvfb";

// Upper bound for anything the page or the browser is waited for.
export const WAIT_MS = 15000;

// WebDriver's names for special keys.
export const KEY = {
    Backspace: "\uE003",
    Tab: "\uE004",
    Enter: "\uE007",
    Shift: "\uE008",
    Control: "\uE009",
    Escape: "\uE00C",
};

export function executable(path) {
    try {
        accessSync(path, constants.X_OK);
        return true;
    } catch {
        return false;
    }
}

// Why a window cannot be driven here, or null when it can. Tests skip with this text.
export function missingTools(binary = MINIBROWSER) {
    const missing = [XVFB, WEBDRIVER, binary].filter((p) => !executable(p));
    return missing.length ? `cannot drive a WebKitGTK window: missing ${missing.join(", ")}` : null;
}

// Waits until check() gives a truthy value and returns it; fails after `timeout` ms.
export async function waitFor(check, { timeout = 30000, interval = 50, what = "the condition" } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, interval));
    }
}

// A free TCP port on 127.0.0.1.
export function freePort() {
    return new Promise((resolve, reject) => {
        const server = createNetServer();
        server.once("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

function waitExit(child) {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => child.once("exit", resolve));
}

async function stopChild(child) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await waitExit(child);
}

// A private X display; Xvfb picks a free display number itself and reports it on fd 3. It does not
// reset when its last client leaves, so that probes between two clients never meet a server in the
// middle of a reset.
export async function startDisplay({ width = 1920, height = 1080 } = {}) {
    const child = spawn(
        XVFB,
        ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp", "-noreset"],
        { stdio: ["ignore", "ignore", "pipe", "pipe"] },
    );
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const number = await new Promise((resolve, reject) => {
        let out = "";
        const timer = setTimeout(() => reject(new Error(`Xvfb gave no display: ${stderr}`)), WAIT_MS);
        child.stdio[3].on("data", (d) => {
            out += d;
            if (out.includes("\n")) {
                clearTimeout(timer);
                resolve(out.trim());
            }
        });
        child.once("exit", (code) => {
            clearTimeout(timer);
            reject(new Error(`Xvfb ended (${code}): ${stderr}`));
        });
    });
    return { display: `:${number}`, width, height, stop: () => stopChild(child) };
}

// The environment a child of the tests gets: this process's, without any display or session bus of
// the machine, with `extra` on top.
export function childEnv(extra) {
    const env = { ...process.env };
    for (const key of ["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"]) delete env[key];
    return { ...env, ...extra };
}

// WebKitWebDriver on loopback, with the browser it starts put on `display`. `base` is the environment
// it starts from (this process's unless a test isolates it, see childEnv), `env` goes on top.
export async function startDriver({ display, env = {}, base = process.env }) {
    const port = await freePort();
    const child = spawn(WEBDRIVER, [`--port=${port}`, "--host=127.0.0.1"], {
        stdio: ["ignore", "pipe", "pipe"],
        env: { ...base, GDK_BACKEND: "x11", NO_AT_BRIDGE: "1", WAYLAND_DISPLAY: "", ...env, DISPLAY: display },
    });
    let log = "";
    child.stdout.on("data", (d) => (log += d));
    child.stderr.on("data", (d) => (log += d));
    const url = `http://127.0.0.1:${port}`;
    // The driver says nothing when it is up: ask for its status until it answers, bounded.
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
        if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${log}`);
        try {
            const reply = await fetch(`${url}/status`);
            if (reply.ok) break;
        } catch {
            // Not listening yet.
        }
        if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not answer on ${url}: ${log}`);
        await new Promise((r) => setTimeout(r, 50));
    }
    return { url, log: () => log, stop: () => stopChild(child) };
}

export class WebDriverError extends Error {}

async function wire(url, method, body) {
    const reply = await fetch(url, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    let json;
    try {
        json = JSON.parse(text);
    } catch {
        throw new WebDriverError(`${method} ${url}: ${reply.status} ${text}`);
    }
    const value = json.value;
    // An error is a failure status; a script's result that happens to hold an `error` member is not.
    const isError = (v) => v && typeof v.error === "string" &&
        Object.keys(v).every((key) => ["error", "message", "stacktrace", "data"].includes(key));
    if (!reply.ok || isError(value)) {
        throw new WebDriverError(`${method} ${url}: ${value?.error}: ${value?.message}`);
    }
    return value;
}

// One WebDriver session. Element references are plain objects as the protocol gives them.
export class Session {
    constructor(driverUrl, id) {
        this.base = `${driverUrl}/session/${id}`;
        this.id = id;
    }

    static async create(driverUrl, { binary = MINIBROWSER, args = ["--automation"] } = {}) {
        const reply = await wire(`${driverUrl}/session`, "POST", {
            capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
        });
        return new Session(driverUrl, reply.sessionId);
    }

    cmd(method, path, body) {
        return wire(this.base + path, method, body);
    }

    navigate(url) {
        return this.cmd("POST", "/url", { url });
    }

    url() {
        return this.cmd("GET", "/url");
    }

    windowRect() {
        return this.cmd("GET", "/window/rect");
    }

    setWindowRect(rect) {
        return this.cmd("POST", "/window/rect", rect);
    }

    setWindowSize(width, height) {
        return this.setWindowRect({ width, height });
    }

    // Runs `script` (a function body; `arguments` holds args) in the page; a returned promise is awaited.
    exec(script, ...args) {
        return this.cmd("POST", "/execute/sync", { script, args });
    }

    // As exec; the script calls arguments[arguments.length - 1] with its result.
    execAsync(script, ...args) {
        return this.cmd("POST", "/execute/async", { script, args });
    }

    // Calls zozide.invoke in the page: { ok: true, value } or { ok: false, error }.
    invoke(command, args) {
        return this.execAsync(
            `const done = arguments[arguments.length - 1];
            window.zozide.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])
                .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
            command,
            args === undefined ? null : args,
        );
    }

    // Waits until the page expression `predicate` is true (checked at every DOM change and animation
    // frame) and returns its value; fails with `what` after the upper bound.
    async until(predicate, { args = [], what = predicate, timeout = WAIT_MS } = {}) {
        const script = `
            const done = arguments[arguments.length - 1];
            const args = Array.prototype.slice.call(arguments, 0, -1);
            const test = () => { try { return (${predicate}); } catch (e) { return false; } };
            let finished = false;
            let frame = 0;
            const observer = new MutationObserver(check);
            const timer = setTimeout(() => finish({ timeout: true }), ${timeout});
            function finish(result) {
                if (finished) return;
                finished = true;
                observer.disconnect();
                cancelAnimationFrame(frame);
                clearTimeout(timer);
                done(result);
            }
            function check() {
                if (finished) return;
                const value = test();
                if (value) return finish({ value });
                cancelAnimationFrame(frame);
                frame = requestAnimationFrame(check);
            }
            observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
            check();`;
        const result = await this.execAsync(script, ...args);
        if (result && result.timeout) throw new WebDriverError(`timed out waiting for: ${what}`);
        return result.value;
    }

    async find(css) {
        return this.cmd("POST", "/element", { using: "css selector", value: css });
    }

    async click(css) {
        const element = await this.find(css);
        const id = Object.values(element)[0];
        return this.cmd("POST", `/element/${id}/click`, {});
    }

    // Real key presses to whatever has the focus, one press and release per character of each text.
    async keys(...texts) {
        const actions = [];
        for (const text of texts) {
            for (const ch of text) actions.push({ type: "keyDown", value: ch }, { type: "keyUp", value: ch });
        }
        await this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
        await this.cmd("DELETE", "/actions");
    }

    // Keys pressed with a modifier held, for example chord(KEY.Control, "a").
    async chord(modifier, key) {
        const actions = [
            { type: "keyDown", value: modifier },
            { type: "keyDown", value: key },
            { type: "keyUp", value: key },
            { type: "keyUp", value: modifier },
        ];
        await this.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
        await this.cmd("DELETE", "/actions");
    }

    // Waits for the page to paint what it holds now, then saves the viewport as a PNG.
    async screenshot(file) {
        await this.exec(
            "return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))",
        );
        const png = await this.cmd("GET", "/screenshot");
        mkdirSync(dirname(file), { recursive: true });
        writeFileSync(file, Buffer.from(png, "base64"));
        return file;
    }

    close() {
        return this.cmd("DELETE", "");
    }
}

// A display, a driver and one session on `binary`; close() ends all three.
//   args:     the browser's arguments (MiniBrowser and the automation build take --automation)
//   env:      further variables for the browser (for example HOME or XDG folders of a test's own)
//   isolated: the browser starts from childEnv() rather than this process's environment
//   size:     the window's size, set through the session; null leaves the browser's own
export async function openWindow({
    binary = MINIBROWSER,
    args = ["--automation"],
    env = {},
    isolated = false,
    size = { width: 1280, height: 820 },
} = {}) {
    const display = await startDisplay();
    let driver;
    try {
        driver = await startDriver({ display: display.display, env, base: isolated ? childEnv() : process.env });
        const session = await Session.create(driver.url, { binary, args });
        if (size) await session.setWindowSize(size.width, size.height).catch(() => {});
        return {
            session,
            display: display.display,
            screen: { width: display.width, height: display.height },
            x11: x11(display.display),
            driverLog: driver.log,
            async close() {
                await session.close().catch(() => {});
                await driver.stop();
                await display.stop();
            },
        };
    } catch (e) {
        if (driver) await driver.stop();
        await display.stop();
        throw new Error(`${e.message}\n${driver ? driver.log() : ""}`);
    }
}

// A private D-Bus session bus (dbus-daemon) whose socket lies in `folder`.
export async function startSessionBus(folder) {
    const child = spawn("dbus-daemon", ["--config-file=/usr/share/dbus-1/session.conf", "--nofork",
        "--print-address=1", `--address=unix:path=${join(folder, "session-bus")}`], {
        stdio: ["ignore", "pipe", "inherit"],
    });
    const address = await new Promise((resolve, reject) => {
        let text = "";
        child.stdout.on("data", (d) => {
            text += d;
            if (text.includes("\n")) resolve(text.split("\n")[0].trim());
        });
        child.once("exit", (code) => reject(new Error(`dbus-daemon ended (${code})`)));
    });
    return { address, stop: () => stopChild(child) };
}

// Starts a helper program and waits until it prints `ready` on a line of its own; later lines are
// collected in `lines`.
export async function startReadyProgram(program, args, env) {
    const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "inherit"] });
    const lines = [];
    await new Promise((resolve, reject) => {
        let text = "";
        child.stdout.on("data", (d) => {
            text += d;
            const parts = text.split("\n");
            text = parts.pop();
            for (const line of parts) {
                if (line === "ready") resolve();
                else lines.push(line);
            }
        });
        child.once("exit", (code) => reject(new Error(`${program} ended (${code})`)));
    });
    return { lines, stop: () => stopChild(child) };
}

// The X11 probe on one display: mapped top-level windows, and closing one.
export function x11(display) {
    const probe = process.env.ZOZIDE_X11;
    const env = { ...process.env, DISPLAY: display };
    return {
        async list() {
            const { stdout } = await run(probe, ["list"], { env });
            return stdout.split("\n").filter(Boolean).map((line) => {
                const [id, transientFor, geometry, ...title] = line.split("\t");
                const [, width, height, x, y] = geometry.match(/^(\d+)x(\d+)\+(-?\d+)\+(-?\d+)$/).map(Number);
                return { id, transientFor, width, height, x, y, title: title.join("\t") };
            });
        },
        async close(id) {
            await run(probe, ["close", id], { env });
        },
    };
}

// Drags one item from another X client onto the point (x, y) of `display`: kind "uri" (a link, or a
// file:// address as a file manager offers it) or "text". The source's window sits at the screen's
// bottom right, away from the windows under test. Resolves with "accepted" or "refused", as the
// source saw the drop end.
export async function dragOnto(display, screen, { x, y }, kind, value) {
    const { stdout } = await run(process.env.ZOZIDE_DRAG_SOURCE,
        [String(screen.width - 140), String(screen.height - 100), String(x), String(y), kind, value],
        { env: { ...childEnv(), DISPLAY: display, NO_AT_BRIDGE: "1", GDK_BACKEND: "x11" } });
    return stdout.trim();
}

// A private home: config, data and cache folders, and the test handler that records every address
// it is asked to open, one per line, in `opened`.
export async function makeHome() {
    const home = await mkdtemp(join(tmpdir(), "zozide-window-"));
    const dirs = {
        HOME: home,
        XDG_CONFIG_HOME: join(home, "config"),
        XDG_DATA_HOME: join(home, "data"),
        XDG_CACHE_HOME: join(home, "cache"),
    };
    for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true });
    const opened = join(home, "opened");
    const handler = join(home, "record-open");
    await writeFile(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
    await chmod(handler, 0o755);
    await mkdir(join(dirs.XDG_DATA_HOME, "applications"), { recursive: true });
    await writeFile(join(dirs.XDG_DATA_HOME, "applications", "zozide-test-opener.desktop"),
        "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\n" +
        `Exec=${handler} %u\n` +
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n");
    const schemes = ["http", "https", "mailto", "tel"];
    await writeFile(join(dirs.XDG_CONFIG_HOME, "mimeapps.list"),
        "[Default Applications]\n" + schemes.map((s) => `x-scheme-handler/${s}=zozide-test-opener.desktop\n`).join(""));
    return {
        path: home,
        env: { ...dirs, NO_AT_BRIDGE: "1", GTK_A11Y: "none", DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, "no-bus")}` },
        async opened() {
            try {
                return (await readFile(opened, "utf8")).split("\n").filter(Boolean);
            } catch {
                return [];
            }
        },
        remove: () => rm(home, { recursive: true, force: true, maxRetries: 10 }),
    };
}

// The application's window under WebDriver, on a display of its own, in a private home, its page
// loaded (and nothing more: the page's own start-up is the test's to wait for).
//   env:         further environment variables for the application
//   prepareHome: async (home) => {...}, run before the start, for example to write a nodes.json
//                under home.env.XDG_CONFIG_HOME
export async function openApp({ binary = process.env.ZOZIDE_AUTOMATION, env = {}, prepareHome } = {}) {
    const home = await makeHome();
    let win;
    try {
        if (prepareHome) await prepareHome(home);
        win = await openWindow({ binary, env: { ...home.env, ...env }, isolated: true, size: null });
        // The window opens on the application's own page; wait for its load.
        await waitFor(() => win.session.exec('return document.readyState === "complete" && location.href')
            .then((href) => href && href.startsWith("zozide://"), () => false), { what: "the page" });
    } catch (error) {
        await win?.close();
        await home.remove();
        throw error;
    }
    return {
        ...win,
        home,
        async close() {
            await win.close();
            await home.remove();
        },
    };
}

// A loopback HTTP server on a free port. `handler(req, res)` answers; returns its origin and close().
export async function startServer(handler, { onUpgrade } = {}) {
    const server = createHttpServer(handler);
    if (onUpgrade) server.on("upgrade", onUpgrade);
    await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(0, "127.0.0.1", resolve);
    });
    const { port } = server.address();
    return {
        origin: `http://127.0.0.1:${port}`,
        port,
        close: () =>
            new Promise((resolve) => {
                server.closeAllConnections?.();
                server.close(() => resolve());
            }),
    };
}
