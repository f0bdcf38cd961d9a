// The window side of the discovery road, run inside the client namespace by discovery_road.test.mjs:
// pairs the device named by ZOZIDE_E2E_PAIR_HOST/_CODE into a fresh home, opens the application, presses
// "Find devices" and prints the discovered rows as one line "ROWS [...]". Refuses to run in the
// machine's own network namespace, where the sweep would reach the machine's real networks.

import { execFileSync } from "node:child_process";
import { makeHome, openApp } from "./road.mjs";

const namespace = execFileSync("ip", ["netns", "identify", String(process.pid)], { encoding: "utf8" }).trim();
if (!namespace) {
    console.error("refusing to scan: not inside a test network namespace");
    process.exit(2);
}

const home = await makeHome();
let app;
try {
    const { ZOZIDE_E2E_PAIR_HOST: address, ZOZIDE_E2E_PAIR_CODE: code } = process.env;
    await home.pairedWith({ address, code });
    app = await openApp(home);
    await app.session.click("#discover-btn");
    await app.page.until(
        "!document.getElementById('discover-btn').disabled && " +
            "document.getElementById('discovered').childElementCount > 0",
    );
    const rows = await app.page.js(`
        return [...document.querySelectorAll('#discovered .disc-row')].map((r) => ({
        host: r.dataset.host,
        name: r.querySelector('.disc-name').textContent,
        paired: r.querySelector('.disc-tag')?.textContent === 'paired',
    }))`);
    console.log(`ROWS ${JSON.stringify(rows)}`);
} finally {
    await app?.close();
    await home.remove();
}
