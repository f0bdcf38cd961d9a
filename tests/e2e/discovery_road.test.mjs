// Discovery on the real window, inside network namespaces that this test makes: a client namespace,
// where the application (with its display and driver) runs through `ip netns exec`, joined by a veth
// pair to a peer namespace that holds two simulated devices in the client's /24, one of them paired.
// The sweep never sees the machine's own networks.
// Run: node --test tests/e2e/discovery_road.test.mjs (as root; CTest sets the paths, see road.mjs).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { missingRoad, startSim } from "./road.mjs";

const run = promisify(execFile);
const CLIENT = `zze2e-c${process.pid}`;
const PEER = `zze2e-p${process.pid}`;
const NET = "10.77.5";
const DEVICES = [
    { host: `${NET}.20`, name: "Bench Unit", paired: false },
    { host: `${NET}.30`, name: "Lab Unit", paired: true },
];

async function ip(...words) {
    await run("ip", words);
}

async function makeLab() {
    await ip("netns", "add", CLIENT);
    await ip("netns", "add", PEER);
    await ip("-n", CLIENT, "link", "set", "lo", "up");
    await ip("-n", PEER, "link", "set", "lo", "up");
    await ip("-n", CLIENT, "link", "add", "c0", "type", "veth", "peer", "name", "p0", "netns", PEER);
    await ip("-n", CLIENT, "addr", "add", `${NET}.10/24`, "dev", "c0");
    await ip("-n", CLIENT, "link", "set", "c0", "up");
    await ip("-n", CLIENT, "route", "add", "default", "via", `${NET}.1`);
    await ip("-n", PEER, "addr", "add", `${NET}.1/24`, "dev", "p0");
    for (const d of DEVICES) await ip("-n", PEER, "addr", "add", `${d.host}/24`, "dev", "p0");
    await ip("-n", PEER, "link", "set", "p0", "up");
}

async function removeLab() {
    for (const ns of [CLIENT, PEER]) await ip("netns", "del", ns).catch(() => {});
}

let why = missingRoad();
if (!why) {
    try {
        await makeLab();
    } catch (e) {
        why = `cannot create network namespaces (needs root and iproute2): ${e.message}`;
        await removeLab();
    }
}
if (why) console.log(`SKIPPED: ${why}`);

describe("discovery in the real window", { skip: why || false }, () => {
    let scratch;
    const sims = [];

    before(async () => {
        scratch = await mkdtemp(join(tmpdir(), "zozide-e2e-discovery-"));
        for (const d of DEVICES) {
            sims.push(await startSim({ address: d.host, name: d.name, state: join(scratch, d.host),
                wrap: ["ip", "netns", "exec", PEER] }));
        }
    });

    after(async () => {
        for (const sim of sims) await sim.stop();
        await removeLab();
        if (scratch) await rm(scratch, { recursive: true, force: true });
    });

    test("two devices on the /24 are listed in address order, the paired one tagged", async () => {
        const paired = sims[DEVICES.findIndex((d) => d.paired)];
        const inner = fileURLToPath(new URL("./discovery_window.mjs", import.meta.url));
        const { stdout } = await run("ip", ["netns", "exec", CLIENT, process.execPath, inner], {
            env: { ...process.env, ZOZIDE_E2E_PAIR_HOST: paired.address, ZOZIDE_E2E_PAIR_CODE: paired.code },
            timeout: 120000,
        });
        const line = stdout.split("\n").find((l) => l.startsWith("ROWS "));
        assert.ok(line, `no rows reported:\n${stdout}`);
        assert.deepEqual(JSON.parse(line.slice(5)), DEVICES);
    });
});
