'use strict';
// A shown window at rest costs next to nothing: once a view has drawn, the
// page runs no endless animation and schedules nothing (no timer, no
// interval, no animation frame, no command sent over and over), on every
// view and with a prompt open. Anything that repeats would repaint or wake
// the page's process for as long as the window is shown.
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

const { activityEntry, keyInfo, PNG_DATA_URL } = fixtures;

// Runs before the page's script and the IPC double (whose replies are
// timers too): counts what is scheduled and what is still pending.
function countScheduling() {
  const counts = { scheduled: 0, pendingTimeouts: new Set(), liveIntervals: new Set(), frames: 0 };
  window.__scheduling = counts;
  const { setTimeout: setT, clearTimeout: clearT, setInterval: setI, clearInterval: clearI, requestAnimationFrame: raf } = window;
  window.setTimeout = function (fn, ...rest) {
    counts.scheduled += 1;
    let id;
    const run = typeof fn === 'function' ? function (...a) { counts.pendingTimeouts.delete(id); return fn.apply(this, a); } : fn;
    id = setT.call(window, run, ...rest);
    counts.pendingTimeouts.add(id);
    return id;
  };
  window.clearTimeout = function (id) { counts.pendingTimeouts.delete(id); return clearT.call(window, id); };
  window.setInterval = function (...a) {
    counts.scheduled += 1;
    const id = setI.apply(window, a);
    counts.liveIntervals.add(id);
    return id;
  };
  window.clearInterval = function (id) { counts.liveIntervals.delete(id); return clearI.call(window, id); };
  window.requestAnimationFrame = function (...a) { counts.scheduled += 1; counts.frames += 1; return raf.apply(window, a); };
}

const snapshot = (p) => p.page.evaluate(() => {
  const c = window.__scheduling;
  return {
    scheduled: c.scheduled,
    pending: c.pendingTimeouts.size,
    intervals: c.liveIntervals.size,
    // Animations that never end (CSS animations and transitions alike).
    endless: document.getAnimations()
      .filter((a) => a.effect && a.effect.getComputedTiming().endTime === Infinity)
      .map((a) => `${a.animationName || a.transitionProperty || 'animation'} on ${a.effect.target ? a.effect.target.className || a.effect.target.id : '?'}`),
  };
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits (from outside the page) until nothing is pending in it, then checks
// that nothing new is scheduled for a while and that no animation is endless.
async function assertAtRest(p, what) {
  let before = await snapshot(p);
  for (let i = 0; before.pending > 0 && i < 600; i += 1) {
    await sleep(100);
    before = await snapshot(p);
  }
  assert.equal(before.pending, 0, `${what}: the page's own work ends`);
  assert.deepEqual(before.endless, [], `${what}: no endless animation`);
  assert.equal(before.intervals, 0, `${what}: no interval`);
  await sleep(1500);
  const after = await snapshot(p);
  assert.equal(after.scheduled - before.scheduled, 0, `${what}: nothing scheduled at rest`);
  assert.deepEqual(after.endless, [], `${what}: no endless animation`);
}

const ENTRIES = [
  activityEntry({ ts: '2024-03-05T22:07:12Z', result: 'error: wrong PIN; 31 more wrong PINs lock every key on this TPM (x)' }),
  activityEntry({ ts: '2024-03-05T22:07:11Z', result: 'requested' }),
  activityEntry({ ts: '2024-03-05T22:07:10Z', result: 'ok', count: 3 }),
];

pageSuite('a shown window at rest schedules nothing', () => {
  const options = {
    init: countScheduling,
    // Motion as most users have it: animations run.
    reducedMotion: 'no-preference',
    replies: {
      list_keys: { value: [keyInfo({ name: 'work' }), keyInfo({ name: 'laptop' })] },
      get_activity: { value: ENTRIES },
      get_connections: { value: [activityEntry({ kind: 'connection', result: 'rejected-client-identity', key_name: null })] },
      get_client_icon: { value: PNG_DATA_URL },
    },
  };
  const VIEWS = [
    { name: 'Keys', async open(p) { await p.page.locator('.key-card').first().waitFor(); } },
    {
      name: 'Activity',
      async open(p) {
        await p.page.locator('#nav-activity').click();
        await p.page.locator('.act-row').first().waitFor();
        await p.page.locator('.act-row').first().click();
      },
    },
    {
      name: 'Setup',
      async open(p) {
        await p.page.locator('#nav-setup').click();
        await p.page.locator('#setup-card h3').first().waitFor();
      },
    },
    {
      name: 'a PIN prompt',
      async open(p) {
        await p.emit('pin-prompt', { id: 1, key_name: 'work', client: 'ssh', request: 'SSH login to build.lan' });
        await p.page.locator('#pin-modal:not([hidden])').waitFor();
        await p.page.locator('#pin-input:focus').waitFor();
      },
    },
    {
      name: 'the New Key dialog',
      async open(p) {
        await p.page.locator('#btn-new').click();
        await p.page.locator('#new-name:focus').waitFor();
      },
    },
    {
      name: 'a message about a PIN',
      async open(p) {
        await p.record([ENTRIES[0]]);
        await p.page.locator('#notices .notice').waitFor();
      },
    },
  ];
  for (const view of VIEWS) {
    pageTest(`${view.name}`, options, async (p) => {
      await p.ready();
      await view.open(p);
      await assertAtRest(p, view.name);
    });
  }
});
