// Frame rate of a full-screen, constantly changing remote desktop: the simulated device redraws its whole
// screen 60 times a second, with the frame number in the colour of its top left block. Shown two ways in
// one run, one after the other, in windows of the same size under Xvfb:
//   - in the application (zozide-automation), through its tunnel to the device's /ws/vnc;
//   - in MiniBrowser by noVNC alone, through Debian's websockify in front of the same VNC server;
//   - and, to tell the tunnel from the window, in the application's own page through websockify.
// Both count, at every animation frame of the page, how many new frame numbers the canvas shows.
// Prints the figures; judges nothing.
//
//   node bench/frames/frames.mjs   (ZOZIDE_AUTOMATION, ZOZIDE_DEVICE_SIM as for the end-to-end tests)

import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { freePort, missingTools, openWindow, startServer } from "../../tests/support/window_driver.mjs";
import { makeHome, missingRoad, openApp, startSim } from "../../tests/e2e/road.mjs";

const ROOT = fileURLToPath(new URL("../../", import.meta.url));
const NOVNC = process.env.ZOZIDE_NOVNC_DIR || join(ROOT, "node_modules/@novnc/novnc");
const WEBSOCKIFY = "/usr/bin/websockify";
const HOST = "127.0.0.3";
const SECONDS = Number(process.env.ZOZIDE_BENCH_SECONDS || 8);
const ROUNDS = 2;

// Counts the frame numbers that the canvas under `screen` shows, for `seconds`, in the page; the
// result lands in window.frameCount.
const COUNT = `
    delete window.frameCount;
    const done = (result) => { window.frameCount = result; };
    const seconds = arguments[0];
    const canvas = document.querySelector('#screen canvas');
    const g = canvas.getContext('2d');
    let last = -1, frames = 0, ticks = 0;
    const start = performance.now();
    function tick() {
        if (!canvas.isConnected) return done({ error: 'the viewer closed', fps: 0, ticks: 0 });
        const d = g.getImageData(32, 32, 1, 1).data;
        const value = d[0] | (d[1] << 8);
        if (value !== last) { frames++; last = value; }
        ticks++;
        const elapsed = (performance.now() - start) / 1000;
        if (elapsed < seconds) requestAnimationFrame(tick);
        else done({ fps: frames / elapsed, ticks: ticks / elapsed });
    }
    requestAnimationFrame(tick);`;

// Runs the count and fetches its result with short calls: one script that waits out the whole count
// (execute/async) fails now and then in WebKitWebDriver with "Could not parse script result".
async function countFrames(session) {
    await session.exec(COUNT, SECONDS);
    for (;;) {
        await new Promise((resolve) => setTimeout(resolve, 250));
        const result = await session.exec("return window.frameCount ?? null");
        if (result) return result;
    }
}

// Under WebDriver, the application's window renders the page that it loaded before the session attached
// at a fraction of the display's rate (an idle page: about 40 animation frames a second instead of 60);
// without a session, or after one more load, it gets 60. Loading the page once more after the session
// took the window measures what the application draws on its own, as MiniBrowser's figure does.
async function openAppFresh(home) {
    const app = await openApp(home);
    try {
        await app.session.navigate(await app.session.exec("return location.href"));
        await app.session.until("document.getElementById('status')?.textContent === 'Ready.'");
        return app;
    } catch (e) {
        await app.close();
        throw e;
    }
}

async function throughTunnel(sim) {
    const home = await makeHome();
    await home.pairedWith(sim);
    const app = await openAppFresh(home);
    try {
        await app.page.until("document.querySelector(`.saved-go[data-host='${args[0]}']`)", HOST);
        await app.session.click(`.saved-go[data-host='${HOST}']`);
        // Connected: the status line is emptied then.
        await app.page.until(
            "document.querySelector('#screen canvas') && document.getElementById('status').textContent === ''");
        return await countFrames(app.session);
    } finally {
        await app.close();
        await home.remove();
    }
}

// The application's own page, its viewer showing noVNC on the websockify address instead of a tunnel:
// the same window and page as the tunnel's figure, without the tunnel.
async function appThroughWebsockify(wsPort) {
    const home = await makeHome();
    const app = await openAppFresh(home);
    try {
        await app.session.cmd("POST", "/execute/async", {
            script: `const done = arguments[arguments.length - 1];
                import("./novnc/core/rfb.js").then(({ default: RFB }) => {
                    document.getElementById("pair-view").classList.add("hidden");
                    document.getElementById("viewer").classList.remove("hidden");
                    const rfb = new RFB(document.getElementById("screen"), arguments[0], {});
                    rfb.scaleViewport = true;
                    rfb.resizeSession = false;
                    rfb.addEventListener("connect", () => done(true));
                });`,
            args: [`ws://127.0.0.1:${wsPort}`],
        });
        return await countFrames(app.session);
    } finally {
        await app.close();
        await home.remove();
    }
}

async function browserThroughWebsockify(wsPort) {
    const page = `<!doctype html><html><body style="margin:0;background:#000">
        <div id="screen" style="width:100vw;height:100vh"></div>
        <script type="module">
            import RFB from "/novnc/core/rfb.js";
            const rfb = new RFB(document.getElementById("screen"), "ws://127.0.0.1:${wsPort}", {});
            rfb.scaleViewport = true;
            rfb.resizeSession = false;
            rfb.addEventListener("connect", () => { window.connected = true; });
        </script></body></html>`;
    const server = await startServer(async (req, res) => {
        const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
        if (path === "/") {
            res.writeHead(200, { "Content-Type": "text/html" });
            return res.end(page);
        }
        const file = normalize(join(NOVNC, path.replace(/^\/novnc\//, "/")));
        if (!path.startsWith("/novnc/") || !file.startsWith(NOVNC)) return res.writeHead(404).end();
        try {
            const type = extname(file) === ".js" ? "text/javascript" : "application/octet-stream";
            res.writeHead(200, { "Content-Type": type }).end(await readFile(file));
        } catch {
            res.writeHead(404).end();
        }
    });
    const win = await openWindow();
    try {
        await win.session.navigate(`${server.origin}/`);
        await win.session.until("window.connected === true && document.querySelector('#screen canvas')");
        return await countFrames(win.session);
    } finally {
        await win.close();
        await server.close();
    }
}

const why = missingRoad() || missingTools() ||
    (existsSync(WEBSOCKIFY) ? null : `missing ${WEBSOCKIFY} (Debian package websockify)`);
if (why) {
    console.log(`frames benchmark skipped: ${why}`);
    process.exit(0);
}

const scratch = await mkdtemp(join(tmpdir(), "zozide-bench-frames-"));
const sim = await startSimAnimated();
try {
    const vncPort = Number(sim.out.all.find((l) => l.includes("VNC on")).match(/127\.0\.0\.1:(\d+)/)[1]);
    const wsPort = await freePort();
    const proxy = spawn(WEBSOCKIFY, [`127.0.0.1:${wsPort}`, `127.0.0.1:${vncPort}`], { stdio: "ignore" });
    const rows = [
        ["zozide, through its tunnel", () => throughTunnel(sim), []],
        ["zozide's page, websockify", () => appThroughWebsockify(wsPort), []],
        ["MiniBrowser noVNC, websockify", () => browserThroughWebsockify(wsPort), []],
    ];
    // WebKitGTK 2.50's threaded compositor now and then dies of a trap (invalid opcode) under this
    // load, taking its web process with it: in MiniBrowser, which composites (the application draws
    // without compositing). Such a round is run again, and the run says how often and where.
    const lost = [];  // the rows whose web process died, once per death
    const measured = async (name, measure) => {
        for (let attempt = 1; ; attempt++) {
            try {
                return await measure();
            } catch (e) {
                if (attempt === 3 || !/page crash or hang|Could not parse script result/.test(String(e.message))) throw e;
                lost.push(name);
            }
        }
    };
    try {
        for (let round = 0; round < ROUNDS; round++) {
            for (const [name, measure, results] of rows) results.push(await measured(name, measure));
        }
    } finally {
        proxy.kill("SIGTERM");
    }
    const mean = (xs, key) => xs.reduce((a, b) => a + b[key], 0) / xs.length;
    console.log(`frame rate of a full-screen animation (1024x768, drawn at 60/s), ${SECONDS} s per window:`);
    for (const [name, , results] of rows) {
        const each = results.map((x) => x.fps.toFixed(1)).join(", ");
        console.log(`  ${name.padEnd(31)} ${mean(results, "fps").toFixed(1).padStart(5)} frames/s` +
            `   (rounds: ${each}; page animation frames ${mean(results, "ticks").toFixed(1)}/s)`);
    }
    const ratio = (a, b) => ((100 * mean(rows[a][2], "fps")) / mean(rows[b][2], "fps")).toFixed(1);
    console.log(`  tunnel / MiniBrowser with websockify: ${ratio(0, 2)} % (goal: at least 95 %)`);
    console.log(`  tunnel / the same page with websockify: ${ratio(0, 1)} %`);
    if (lost.length) console.log(`  rounds run again after their web process died: ${lost.length} (${lost.join("; ")})`);
} finally {
    await sim.stop();
    await rm(scratch, { recursive: true, force: true });
}

function startSimAnimated() {
    return startSim({ address: HOST, state: join(scratch, "state"), animate: true });
}
