// The simulated device started from a desktop session: the DISPLAY it inherits names another X server
// (or none that answers), and the device still comes up with its xterm on its own Xvnc desktop, never on
// the inherited one. Paths come from CTest: ZOZIDE_DEVICE_SIM (the device), ZOZIDE_X11 (the X11 probe).
import assert from 'node:assert/strict';
import { accessSync, constants } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startDisplay, startReadyProgram, x11 } from '../support/window_driver.mjs';

const DEVICE_SIM = process.env.ZOZIDE_DEVICE_SIM || '';
const ADDRESS = '127.0.5.1'; // RESOURCE_LOCK device_127_0_5_1
const SHELL_TITLE = 'ZOLT shell';

const missing = [DEVICE_SIM, process.env.ZOZIDE_X11 || '', '/usr/bin/Xvfb', '/usr/bin/Xvnc', '/usr/bin/xterm']
  .filter((p) => {
    try {
      accessSync(p, constants.X_OK);
      return false;
    } catch {
      return true;
    }
  });
const why = missing.length ? `cannot start a desktop: missing ${missing.join(', ')}` : null;
if (why) console.log(`SKIPPED: ${why}`);

let other;
before(async () => {
  if (!why) other = await startDisplay({ width: 640, height: 480 });
});
after(async () => {
  await other?.stop();
});

test('the inherited DISPLAY gives way to the device\'s own desktop', { skip: why || false }, async () => {
  const cases = [
    { what: 'another X server', display: () => other.display, others: true },
    { what: 'a display nobody serves', display: () => ':4095', others: false },
  ];
  for (const c of cases) {
    const state = await mkdtemp(join(tmpdir(), 'zozide-sim-display-'));
    const env = { ...process.env, DISPLAY: c.display() };
    let sim;
    try {
      sim = await startReadyProgram(DEVICE_SIM, ['--address', ADDRESS, '--state', state], env);
      const desktop = sim.lines.map((l) => l.match(/^\s*desktop:\s+Xvnc (:\d+),/)).find(Boolean);
      assert.ok(desktop, `${c.what}: no desktop line in ${sim.lines.join('\n')}`);
      assert.notEqual(desktop[1], c.display(), c.what);
      const own = (await x11(desktop[1]).list()).map((w) => w.title);
      assert.ok(own.includes(SHELL_TITLE), `${c.what}: windows on the device's desktop: ${own}`);
      if (c.others) {
        const shown = (await x11(c.display()).list()).map((w) => w.title);
        assert.deepEqual(shown, [], `${c.what}: windows on the inherited display`);
      }
    } finally {
      await sim?.stop();
      await rm(state, { recursive: true, force: true });
    }
  }
});
