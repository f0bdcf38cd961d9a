// The process around the window: closing the window ends it with status 0;
// a start-up failure (no display, no context thread) ends it with status
// 101, a report on standard error and no window; a web process that dies
// is replaced and the page loaded again, up to a limit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startDisplay, makeHome, childEnv, x11, waitFor, startReadyProgram } from '../support/window_driver.mjs';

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
  return { child, exited, stderr: () => stderr };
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

// The pid of the web process that the application `pid` runs now, or null.
async function webProcessOf(pid) {
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    // pid (comm) state ppid ...; comm may hold spaces and parentheses.
    const close = stat.lastIndexOf(')');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const [state, ppid] = stat.slice(close + 2).split(' ');
    if (Number(ppid) === pid && comm.startsWith('WebKitWebProces') && state !== 'Z') return Number(entry);
  }
  return null;
}

test('a web process that dies is replaced and the page loads again; the third end within 30 s stops that', async () => {
  // Every load of the page lists the paired devices, which opens their file.
  const folder = join(home.env.XDG_CONFIG_HOME, 'ZoltBridge');
  await mkdir(folder, { recursive: true, mode: 0o700 });
  const nodes = join(folder, 'nodes.json');
  await writeFile(nodes, '{"nodes":[]}', { mode: 0o600 });
  const opens = await startReadyProgram(process.env.ZOZIDE_FILE_OPENS, [nodes], childEnv());
  const { child, exited, stderr } = start();
  try {
    await waitFor(() => opens.lines.length > 0, { what: 'the page to list the devices' });
    let web = await waitFor(() => webProcessOf(child.pid), { what: 'the web process' });
    for (const end of [1, 2]) {
      const listed = opens.lines.length;
      process.kill(web, 'SIGKILL');
      web = await waitFor(async () => { const next = await webProcessOf(child.pid); return next !== web && next; },
        { what: `a new web process after end ${end}` });
      await waitFor(() => opens.lines.length > listed, { what: `the page to list the devices after end ${end}` });
    }
    assert.equal(stderr().match(/loading the page again/g)?.length, 2, stderr());

    process.kill(web, 'SIGKILL');
    await waitFor(() => stderr().includes('not loaded again'), { what: 'the reloads to stop' });
    assert.equal(await webProcessOf(child.pid), null);

    // The window still closes as ever.
    const [main] = (await x11(screen.display).list()).filter((w) => w.title === 'ZOLT Zozide');
    await x11(screen.display).close(main.id);
    assert.equal((await exited).code, 0, stderr());
  } finally {
    child.kill('SIGKILL');
    await opens.stop();
  }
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
