// The process around the window: closing the window ends it with status 0;
// a start-up failure (no display, no context thread) ends it with status
// 101, a report on standard error and no window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { startDisplay, makeHome, childEnv, x11, waitFor } from '../support/window_driver.mjs';

const app = process.env.ZOZIDE_APP;
let screen;
let home;

before(async () => {
  screen = await startDisplay();
  home = await makeHome();
});

after(async () => {
  await screen?.stop();
  await home?.remove();
});

// Starts the application; `exited` resolves with its status and standard error.
function start({ display = screen.display, addressSpaceKiB } = {}) {
  const env = childEnv(display ? { ...home.env, DISPLAY: display } : home.env);
  const child = addressSpaceKiB
    ? spawn('/bin/sh', ['-c', `ulimit -v ${addressSpaceKiB} && exec "$0"`, app], { env })
    : spawn(app, [], { env });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.resume();
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, stderr })));
  return { child, exited };
}

test('closing the window ends the process with status 0', async () => {
  const { exited } = start();
  const probe = x11(screen.display);
  const [main] = await waitFor(async () => {
    const windows = (await probe.list()).filter((w) => w.title === 'ZOLT Zozide');
    return windows.length === 1 && windows;
  }, { what: 'the window' });
  await probe.close(main.id);
  const { code, stderr } = await exited;
  assert.equal(code, 0, stderr);
  assert.deepEqual(await probe.list(), []);
});

test('without a display the process ends with status 101', async () => {
  const { code, stderr } = await start({ display: null }).exited;
  assert.equal(code, 101);
  assert.match(stderr, /^thread 'main' failed at .*:\d+:\nerror while running the ZOLT Zozide application: no display/m);
});

// How far start-up gets under an address-space limit, in the order the
// limits rise: 0 the program does not even load, 1 the context thread's
// 8 MiB stack does not fit, 2 the thread runs but building the context runs
// out of memory, 3 start-up passes both and ends at the missing display.
const THREAD = 1;
const CONTEXT = 2;
async function stage(kib) {
  const { code, stderr } = await start({ display: null, addressSpaceKiB: kib }).exited;
  if (code === 101 && stderr.includes('unable to create thread with 8MiB stack')) return THREAD;
  if (code === 101 && stderr.includes('the generated context failed during its creation')) return CONTEXT;
  if (code === 101 && stderr.includes('no display')) return 3;
  return 0;
}

// A limit at which start-up stops at `wanted`, found by bisection.
async function limitFor(wanted) {
  let low = 1024;
  let high = 64 * 1024 * 1024;
  assert.equal(await stage(high), 3);
  while (high - low > 64) {
    const middle = Math.floor((low + high) / 2);
    const seen = await stage(middle);
    if (seen === wanted) return middle;
    if (seen > wanted) high = middle;
    else low = middle;
  }
  assert.fail(`no limit between ${low} and ${high} KiB stops start-up at stage ${wanted}`);
}

test('start-up failures on the context thread end the process with status 101 and no window', async () => {
  const cases = [
    [THREAD, /unable to create thread with 8MiB stack: .+ \(os error \d+\)\n$/],
    [CONTEXT, /^thread 'create-context' failed at .*:\d+:\n.+\nthe generated context failed during its creation\n$/m],
  ];
  for (const [wanted, report] of cases) {
    const limit = await limitFor(wanted);
    const { code, stderr } = await start({ addressSpaceKiB: limit }).exited;
    assert.equal(code, 101, stderr);
    assert.match(stderr, report);
    assert.deepEqual(await x11(screen.display).list(), []);
  }
});
