'use strict';
// A busy client makes the program send "activity" for every request, often
// many in one batch. The Activity view reads the logs at most twice a second
// whatever comes, never for list requests, always ends showing the last entry,
// and a PIN prompt amid the flood opens at once.
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

const { activityEntry } = fixtures;

const times = (n, fn) => Array.from({ length: n }, (_, i) => fn(i));

async function openActivity(p) {
  await p.ready();
  await p.page.locator('#nav-activity').click();
  await p.page.locator('#activity-list .section-title').first().waitFor();
}

// From here on the page's time moves only through runFor; the page is driven
// through evaluate, as Playwright's own waits would run on the fake clock.
// The pause lies a minute ahead, so the view's opening read is long past.
async function pauseClock(p) {
  await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now() + 60000));
  return p.page.evaluate(() => Date.now());
}

const entryOf = (kind, n) => activityEntry({
  kind,
  key_name: kind === 'connection' ? null : 'work',
  client: `client-${n}`,
  result: kind === 'connection' ? 'rejected-client-identity' : 'ok',
});

const readTimes = async (p, since) => (await p.calls('get_activity')).filter((c) => c.at >= since).map((c) => c.at);
const firstClient = (p, name) => p.page.evaluate((n) => {
  const el = document.querySelector(`.act-section[data-section="${n}"] .act-client-name`);
  return el ? el.textContent : null;
}, name);

// No window of one second holds more than two reads.
function assertAtMostTwoASecond(reads) {
  for (const t of reads) {
    const inSecond = reads.filter((u) => u >= t && u < t + 1000);
    assert.ok(inSecond.length <= 2, `${inSecond.length} reads within a second from ${t}: ${reads}`);
  }
}

pageSuite('Activity view under a flood of events', () => {
  // batches: [ms after the pause, entries in that batch]
  const FLOODS = [
    { name: '200 signatures in one batch', kind: 'sign', section: 'signatures', batches: [[0, 200]] },
    { name: 'batches of 40 signatures every 250 ms', kind: 'sign', section: 'signatures', batches: times(8, (i) => [i * 250, 40]) },
    { name: 'a refused connection every 20 ms for 3 s', kind: 'connection', section: 'connections', batches: times(150, (i) => [i * 20, 1]) },
    { name: '200 list requests', kind: 'list', section: 'signatures', batches: [[0, 200]] },
  ];

  for (const flood of FLOODS) {
    pageTest(`${flood.name}: at most two reads a second, ending with the last entry`, { clock: true }, async (p) => {
      await openActivity(p);
      const start = await pauseClock(p);
      let elapsed = 0;
      let n = 0;
      for (const [at, count] of flood.batches) {
        if (at > elapsed) await p.page.clock.runFor(at - elapsed);
        elapsed = at;
        await p.record(times(count, () => entryOf(flood.kind, ++n)));
      }
      await p.page.clock.runFor(3000);

      const reads = await readTimes(p, start);
      assertAtMostTwoASecond(reads);
      if (flood.kind === 'list') {
        assert.deepEqual(reads, [], 'list requests are never shown, so they read nothing');
        assert.equal(await firstClient(p, flood.section), null, 'the view still shows the empty log');
      } else {
        assert.ok(reads.length >= 1);
        assert.equal(await firstClient(p, flood.section), `client-${n}`, 'the last entry is shown');
        assert.equal((await p.calls('get_connections')).length, reads.length + 1, 'each read takes both logs');
      }
    });
  }

  pageTest('an event during a read waits for that read, then one read shows it', { clock: true, holds: ['get_activity'] }, async (p) => {
    await p.ready();
    await p.page.locator('#nav-activity').click();
    await p.waitForHeld('get_activity', 1);
    const start = await pauseClock(p);
    await p.record([entryOf('sign', 1)]);
    await p.page.clock.runFor(5000);
    assert.equal((await p.calls('get_activity')).length, 1, 'no second read while the first is under way');
    await p.unhold('get_activity');
    await p.release('get_activity');
    await p.page.clock.runFor(100);
    assert.equal((await readTimes(p, start)).length, 1, 'one read follows at once');
    await p.page.clock.runFor(100);
    assert.equal(await firstClient(p, 'signatures'), 'client-1');
  });

  pageTest('a read due when the view is left is dropped; opening the view reads at once', { clock: true }, async (p) => {
    await openActivity(p);
    const start = await pauseClock(p);
    await p.record([entryOf('sign', 1)]);
    await p.page.clock.runFor(100);
    await p.record([entryOf('sign', 2)]);
    await p.page.evaluate(() => document.getElementById('nav-keys').click());
    await p.page.clock.runFor(3000);
    await p.record(times(50, (i) => entryOf('sign', 3 + i)));
    await p.page.clock.runFor(3000);
    assert.equal((await readTimes(p, start)).length, 1, 'only the read of the first event');

    await p.page.evaluate(() => document.getElementById('nav-activity').click());
    await p.page.clock.runFor(100);
    assert.equal((await readTimes(p, start)).length, 2);
    assert.equal(await firstClient(p, 'signatures'), 'client-52');
  });

  pageTest('a PIN prompt amid a batch of events opens at once', { clock: true }, async (p) => {
    await openActivity(p);
    const start = await pauseClock(p);
    const prompt = { id: 7, key_name: 'work', client: 'ssh', request: 'Sign in to github.com' };
    const before = times(100, (i) => entryOf('sign', i + 1));
    const after = times(100, (i) => entryOf('sign', i + 101));
    // One batch: events, the prompt, more events, all in one turn; the dialog
    // is looked at before the page gets another turn.
    const shown = await p.page.evaluate(([a, pin, b]) => {
      const double = window.__ipcDouble;
      for (const e of a) double.record(e);
      double.emit('pin-prompt', pin);
      for (const e of b) double.record(e);
      return { hidden: document.getElementById('pin-modal').hidden, text: document.getElementById('pin-prompt-text').textContent };
    }, [before, prompt, after]);
    assert.deepEqual(shown, { hidden: false, text: 'ssh wants to sign with "work". Sign in to github.com' });
    await p.page.clock.runFor(100);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'pin-input', 'the field has the focus');
    assert.ok((await readTimes(p, start)).length <= 1, 'the batch read the logs at most once so far');
  });
});
