// Drives a WebKitGTK window for tests: a private Xvfb display, WebKitWebDriver on loopback, and one
// WebDriver session on a browser binary that speaks WebKit's automation protocol (MiniBrowser, or the
// application's automation build). Only Node's built-in modules are used; the WebDriver protocol is
// spoken with fetch. Everything listens on 127.0.0.1.
//
//   const win = await openWindow({ binary, args });   // display + driver + session
//   await win.session.navigate(url);
//   await win.session.until("document.title === 'x'"); // waits on the page, bounded
//   await win.close();
//
// The binary is started by the driver with `args` (for MiniBrowser "--automation"); it must allow
// automation on its web context and open its window for the driver's session. `env` adds variables
// for the browser (for example HOME or XDG folders of a test's own). The loopback server helper
// serves whatever a test needs the page to load.

import { spawn } from "node:child_process";
import { accessSync, constants, mkdirSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { dirname } from "node:path";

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

function waitExit(child) {
    if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => child.once("exit", resolve));
}

async function stopChild(child) {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await waitExit(child);
}

// A private X display; Xvfb picks a free display number itself and reports it on fd 3.
export async function startDisplay({ width = 1400, height = 1000 } = {}) {
    const child = spawn(
        XVFB,
        ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"],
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
    return { display: `:${number}`, stop: () => stopChild(child) };
}

function freePort() {
    return new Promise((resolve, reject) => {
        const server = createNetServer();
        server.once("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

// WebKitWebDriver on loopback, with the browser it starts put on `display`.
export async function startDriver({ display, env = {} }) {
    const port = await freePort();
    const child = spawn(WEBDRIVER, [`--port=${port}`, "--host=127.0.0.1"], {
        stdio: ["ignore", "pipe", "pipe"],
        env: {
            ...process.env,
            DISPLAY: display,
            GDK_BACKEND: "x11",
            NO_AT_BRIDGE: "1",
            WAYLAND_DISPLAY: "",
            ...env,
        },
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

    setWindowSize(width, height) {
        return this.cmd("POST", "/window/rect", { width, height });
    }

    // Runs `script` (a function body; `arguments` holds args) in the page; a returned promise is awaited.
    exec(script, ...args) {
        return this.cmd("POST", "/execute/sync", { script, args });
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
        const result = await this.cmd("POST", "/execute/async", { script, args });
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
    if (!reply.ok || (value && value.error)) {
        throw new WebDriverError(`${method} ${url}: ${value?.error}: ${value?.message}`);
    }
    return value;
}

// A display, a driver and one session on `binary`; close() ends all three.
export async function openWindow({
    binary = MINIBROWSER,
    args = ["--automation"],
    env = {},
    width = 1280,
    height = 820,
} = {}) {
    const display = await startDisplay();
    let driver;
    try {
        driver = await startDriver({ display: display.display, env });
        const session = await Session.create(driver.url, { binary, args });
        await session.setWindowSize(width, height).catch(() => {});
        return {
            session,
            display: display.display,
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
        throw e;
    }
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
