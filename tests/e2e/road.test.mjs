// The whole road in the real window: zozide-automation under Xvfb, driven through WebKitWebDriver, against
// a simulated device at 127.0.0.2 whose desktop is a real VNC server with a traced xterm. Each test opens
// the application on a throw-away home of its own; the device is shared, and tests that need it paired
// start from a home that an earlier claim has filled.
// Run: node --test tests/e2e/road.test.mjs (CTest sets the paths; see road.mjs).

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { KEY } from "../support/window_driver.mjs";
import { makeHome, missingRoad, openApp, openDesktop, SIM_NAME, startSim, traceLine, X11_TYPE }
    from "./road.mjs";

const why = missingRoad();
if (why) console.log(`SKIPPED: ${why}`);

const HOST = "127.0.0.2";

describe("the road in the real window", { skip: why || false }, () => {
    let scratch;
    let sim;
    let folder;
    const report = randomBytes(300 * 1024);

    before(async () => {
        scratch = await mkdtemp(join(tmpdir(), "zozide-e2e-device-"));
        folder = join(scratch, "files");
        await mkdir(join(folder, "Documents"), { recursive: true });
        await writeFile(join(folder, "Documents", "report.bin"), report);
        await writeFile(join(folder, "readme.txt"), "hello from the device\n");
        sim = await startSim({ address: HOST, state: join(scratch, "state"), folder });
    });

    after(async () => {
        await sim?.stop();
        await rm(scratch, { recursive: true, force: true });
    });

    // Runs `body(app, home)` with the application open on a fresh home; `paired` fills nodes.json first.
    async function withApp({ paired = false } = {}, body) {
        const home = await makeHome();
        if (paired) await home.pairedWith(sim);
        const app = await openApp(home);
        try {
            await body(app, home);
        } finally {
            await app.close();
            await home.remove();
        }
    }

    test("pairing with the printed code saves the device with its token protected", () =>
        withApp({}, async (app, home) => {
            const { session: s, page } = app;
            assert.equal(await page.js("return document.getElementById('saved').childElementCount"), 0);

            await page.recordStatus();
            await s.click("#host");
            await s.keys(HOST);
            await s.click("#code");
            await s.keys(sim.code, KEY.Enter);
            await page.viewerShows();
            assert.ok((await page.statuses()).includes(`Paired with ${SIM_NAME}. Opening desktop…`));
            assert.equal(
                await page.js("return document.querySelector(`.saved-go[data-host='${arguments[0]}']`).textContent",
                    HOST),
                `${SIM_NAME}${HOST}`,
            );

            const nodes = await home.nodes();
            assert.equal(nodes.length, 1);
            assert.deepEqual(
                { host: nodes[0].host, node_name: nodes[0].node_name, fingerprint: nodes[0].fingerprint },
                { host: HOST, node_name: SIM_NAME, fingerprint: sim.fingerprint },
            );
            // The device keeps the SHA-256 of each token it issued: no run of the file's text that could be a
            // token (48 hexadecimal digits) is one of them.
            const issued = new Set(await sim.tokens());
            const text = await readFile(home.nodesFile, "utf8");
            assert.match(nodes[0].token, /^zp1[sf]:/);
            for (let i = 0; i + 48 <= text.length; i++) {
                const digest = createHash("sha256").update(text.slice(i, i + 48)).digest("hex");
                assert.ok(!issued.has(digest), "a clear token in nodes.json");
            }
        }));

    test("a wrong code is refused by the device", () =>
        withApp({}, async (app, home) => {
            const { session: s, page } = app;
            await s.click("#host");
            await s.keys(HOST);
            await s.click("#code");
            const wrong = sim.code === "1111111111" ? "2222222222" : "1111111111";
            await s.keys(wrong, KEY.Enter);
            await page.statusIs(
                "Pairing failed: Pairing rejected — 403 Forbidden. " +
                    "Check the code (it expires after 10 min).",
                "status err",
            );
            assert.equal(await home.nodes(), null);
        }));

    test("the viewer names the device and shows its desktop's pixels", () =>
        withApp({ paired: true }, async (app) => {
            await openDesktop(app, HOST);
            assert.equal(await app.page.text("bar-node"), `${SIM_NAME}  ·  ${HOST}`);
        }));

    test("the hidden field and the key row type into the remote xterm", () =>
        withApp({ paired: true }, async (app) => {
            const { session: s, page } = app;
            await openDesktop(app, HOST);
            await traceLine(sim, (l) => l === "ready", "the xterm's shell");
            // Keys reach the desktop once the VNC handshake is over: the status line is emptied then.
            await page.until("document.getElementById('status').textContent === ''");
            await s.click("#kb-btn");
            await page.until("document.activeElement === document.getElementById('kbinput')");

            const marker = `echo typed-${Date.now()}`;
            await s.keys(marker, KEY.Enter);
            await traceLine(sim, (l) => l === `end 0 ${marker}`, "the typed command");

            await s.keys("sleep 600", KEY.Enter);
            await traceLine(sim, (l) => l === "start sleep 600", "the long command to start");
            await s.click("#kbk-ctrl");
            await page.until("document.getElementById('kbk-ctrl').classList.contains('on')");
            await s.keys("c");
            await traceLine(sim, (l) => l === "end 130 sleep 600", "the interrupted command");
            const lit = await page.js("return document.getElementById('kbk-ctrl').classList.contains('on')");
            assert.equal(lit, false);
        }));

    test("files: browse, download into Downloads, upload through the file chooser", () =>
        withApp({ paired: true }, async (app, home) => {
            const { session: s, page } = app;
            await openDesktop(app, HOST);
            await s.click("#files-btn");
            await page.until("document.getElementById('files-path').textContent === '/home/zolt'");
            await s.click(".fname.dir[data-dir='/home/zolt/Documents']");
            await page.until("document.getElementById('files-path').textContent === '/home/zolt/Documents'");

            await s.click(".fdl[data-file='/home/zolt/Documents/report.bin']");
            const saved = join(home.downloads, "report.bin");
            await page.fileStatusIs(`Saved to ${saved}`, "files-status ok");
            assert.ok((await readFile(saved)).equals(report), "the download's bytes");

            const local = join(home.root, "from the pc.txt");
            const content = `uploaded at ${Date.now()}\n`;
            await writeFile(local, content);
            await s.click("#files-upload");
            await typeIntoWindow(app.display, "Open File", local);
            await page.fileStatusIs("Uploaded from the pc.txt → /home/zolt/Documents", "files-status ok");
            await page.until("[...document.querySelectorAll('.fdl')].some((b) => b.dataset.file === args[0])",
                "/home/zolt/Documents/from the pc.txt");
            assert.equal(await readFile(join(folder, "Documents", "from the pc.txt"), "utf8"), content);
        }));

    test("Disconnect returns to the pairing view", () =>
        withApp({ paired: true }, async (app) => {
            await openDesktop(app, HOST);
            await app.session.click("#disconnect-btn");
            await app.page.pairShows();
            await app.page.statusIs("Disconnected.", "status ");
        }));

    test("forget removes the device, and a restart shows the list as it was left", async () => {
        const home = await makeHome();
        const other = { host: "127.0.0.3", token: "t", node_name: "Other device", fingerprint: "" };
        try {
            await home.pairedWith(sim, [other]);
            let app = await openApp(home);
            try {
                await app.page.until("document.querySelector(`.saved-x[data-forget='${args[0]}']`)", HOST);
                await app.session.click(`.saved-x[data-forget='${HOST}']`);
                await app.page.until("document.querySelectorAll('.saved-row').length === 1");
            } finally {
                await app.close();
            }
            assert.deepEqual((await home.nodes()).map((n) => n.host), [other.host]);
            app = await openApp(home);
            try {
                await app.page.until("document.querySelectorAll('.saved-row').length === 1");
                assert.deepEqual(
                    await app.page.js("return [...document.querySelectorAll('.saved-go')].map((b) => b.dataset.host)"),
                    [other.host],
                );
            } finally {
                await app.close();
            }
        } finally {
            await home.remove();
        }
    });
});

// Device failures each need a device of their own at the same address: they run after the shared one is gone.
describe("when the device fails", { skip: why || false }, () => {
    let scratch;

    before(async () => {
        scratch = await mkdtemp(join(tmpdir(), "zozide-e2e-failing-"));
    });
    after(() => rm(scratch, { recursive: true, force: true }));

    test("stopping the VNC server while connected ends the viewer", async () => {
        const sim = await startSim({ address: HOST, state: join(scratch, "stop") });
        const home = await makeHome();
        try {
            await home.pairedWith(sim);
            const app = await openApp(home);
            try {
                await openDesktop(app, HOST);
                await sim.stopVnc();
                await app.page.pairShows();
                await app.page.statusIs("Disconnected.", "status ");

                // With the VNC server down, the next opening fails before the desktop's handshake.
                await app.session.click(`.saved-go[data-host='${HOST}']`);
                await app.page.statusIs("Connection closed by device.", "status err");
            } finally {
                await app.close();
            }
        } finally {
            await sim.stop();
            await home.remove();
        }
    });

    test("a device with another certificate than the one paired does not open", async () => {
        const state = join(scratch, "cert");
        let sim = await startSim({ address: HOST, state });
        const home = await makeHome();
        try {
            await home.pairedWith(sim);
            await sim.stop();
            // Same state (so the same tokens), a fresh certificate.
            sim = await startSim({ address: HOST, state, newCertificate: true });
            const app = await openApp(home);
            try {
                await app.page.until("document.querySelector(`.saved-go[data-host='${args[0]}']`)", HOST);
                await app.session.click(`.saved-go[data-host='${HOST}']`);
                await app.page.statusIs("Connection closed by device.", "status err");
                await app.page.pairShows();
            } finally {
                await app.close();
            }
        } finally {
            await sim.stop();
            await home.remove();
        }
    });
});

// Types `text` and Return into the top-level window titled `title` on `display` (the GTK file chooser).
async function typeIntoWindow(display, title, text) {
    const { execFile } = await import("node:child_process");
    await new Promise((resolve, reject) =>
        execFile(X11_TYPE, [title, text], { env: { ...process.env, DISPLAY: display } }, (error, _out, err) =>
            error ? reject(new Error(`${error.message}: ${err}`)) : resolve(),
        ),
    );
}
