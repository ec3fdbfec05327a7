'use strict';
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

const { activityEntry, PNG_DATA_URL } = fixtures;

async function openActivity(p) {
  await p.ready();
  await p.page.locator('#nav-activity').click();
  await p.page.locator('#activity-list .section-title').first().waitFor();
}
const section = (p, name) => p.page.locator(`.act-section[data-section="${name}"]`);

pageSuite('Activity view', () => {
  pageTest('two reads started close together draw only the later result', { holds: ['get_activity'] }, async (p) => {
    await p.ready();
    await p.page.locator('#nav-activity').click();
    await p.waitForHeld('get_activity', 1);
    // Choosing Activity again reads again at once, while the first read waits.
    await p.page.locator('#nav-activity').click();
    await p.waitForHeld('get_activity', 2);
    assert.equal((await p.calls('get_connections')).length, 0, 'no get_connections before its get_activity completes');
    // Record every drawing of the list.
    await p.page.evaluate(() => {
      window.__drawn = [];
      new MutationObserver(() => window.__drawn.push(document.getElementById('activity-list').textContent))
        .observe(document.getElementById('activity-list'), { childList: true });
    });
    await p.release('get_activity', { value: [activityEntry({ key_name: 'EARLIER' })] });
    await p.release('get_activity', { value: [activityEntry({ key_name: 'LATER' })] });
    await section(p, 'signatures').locator('.act-key', { hasText: 'LATER' }).waitFor();
    await p.settle();
    const drawn = await p.page.evaluate(() => window.__drawn);
    assert.ok(drawn.every((t) => !t.includes('EARLIER')), 'the older refresh never drew');
    assert.equal(drawn.filter((t) => t.includes('LATER')).length, 1, 'drawn once');
    const order = (await p.calls()).filter((c) => c.cmd === 'get_activity' || c.cmd === 'get_connections');
    let reads = 0;
    for (const c of order) {
      if (c.cmd === 'get_activity') reads += 1;
      else reads -= 1;
      assert.ok(reads >= 0, 'each get_connections follows its get_activity');
      assert.deepEqual(c.args, { limit: 200 });
    }
  });

  pageTest('twenty rows of one program ask for one icon', {
    replies: {
      get_activity: { value: Array.from({ length: 20 }, (_, i) => activityEntry({ key_name: `k${i}` })) },
      get_connections: { value: [activityEntry({ kind: 'connection', client: 'other', client_path: null, result: 'rejected-client-identity', key_name: null })] },
      get_client_icon: { value: PNG_DATA_URL },
    },
  }, async (p) => {
    await openActivity(p);
    await p.page.locator('.act-section[data-section="signatures"] .client-icon:not([hidden])').first().waitFor();
    const requests = await p.calls('get_client_icon');
    assert.deepEqual(requests.map((c) => c.args).sort((a, b) => a.name.localeCompare(b.name)), [
      { path: null, name: 'other' },
      { path: '/usr/bin/ssh', name: 'ssh' },
    ]);
    assert.deepEqual(requests[0].keys, ['path', 'name']);
    assert.equal(await section(p, 'signatures').locator('.client-icon:not([hidden])').count(), 20);
  });

  pageTest('a null icon leaves the icons hidden', {
    replies: { get_activity: { value: [activityEntry(), activityEntry()] }, get_client_icon: { value: null } },
  }, async (p) => {
    await openActivity(p);
    await p.waitForCalls('get_client_icon');
    await p.settle();
    assert.equal((await p.calls('get_client_icon')).length, 1);
    assert.equal(await p.page.locator('.client-icon:not([hidden])').count(), 0);
  });

  pageTest('rows: results, details, process line, key and time', {
    replies: {
      get_activity: {
        value: [
          activityEntry({ result: 'ERROR:   boom', client_pid: 0, client_executable: 'C:\\Windows\\System32\\OpenSSH\\ssh.exe' }),
          activityEntry({ result: 'ok', client_pid: 77, client_executable: 'C:\\Windows\\System32\\OpenSSH\\ssh.exe' }),
          activityEntry({ result: 'requested', client_pid: null, client_executable: null }),
          activityEntry({ result: 'unverified-destination', client: '<script>x</script>' }),
          activityEntry({ result: '' }),
        ],
      },
      get_connections: { value: [activityEntry({ kind: 'connection', key_name: null, result: 'rejected-client-identity' })] },
    },
  }, async (p) => {
    await openActivity(p);
    const rows = section(p, 'signatures').locator('.act-card');
    assert.equal(await rows.count(), 5);
    assert.deepEqual(await section(p, 'signatures').locator('.act-header span').allTextContents(), ['Time', 'Action', 'Key', 'Client', 'Status']);

    const failed = rows.nth(0);
    assert.equal(await failed.locator('.badge').textContent(), 'Failed');
    assert.equal(await failed.locator('.act-process').textContent(), 'ssh.exe', 'pid 0 shows no PID');
    assert.equal(await failed.locator('.act-process').getAttribute('title'), 'C:\\Windows\\System32\\OpenSSH\\ssh.exe');
    assert.equal(await failed.locator('.act-details').isHidden(), true);
    await failed.locator('.act-row').click();
    assert.equal(await failed.locator('.act-details-text').textContent(), 'boom');
    await failed.locator('.act-row').click();
    assert.equal(await failed.locator('.act-details').isHidden(), true);

    const ok = rows.nth(1);
    assert.equal(await ok.locator('.badge').textContent(), 'Successful');
    assert.equal(await ok.locator('.act-process').textContent(), 'ssh.exe · PID 77');
    assert.equal(await ok.locator('.act-details').count(), 0, 'ok cannot be opened');
    assert.equal(await ok.locator('.act-kind').textContent(), 'sign');
    assert.equal(await ok.locator('.act-time').textContent(), '06.03.24, 07:07:09', 'local time in the browser locale');

    const requested = rows.nth(2);
    assert.equal(await requested.locator('.badge').textContent(), 'Requested');
    assert.equal(await requested.locator('.act-process').count(), 0, 'no process line without parts');
    await requested.locator('.act-row').click();
    assert.match(await requested.locator('.act-details-text').textContent(), /^Signature request received\./);
    const tones = await rows.locator('.badge').evaluateAll((bs) => bs.map((b) => getComputedStyle(b).color));
    assert.notEqual(tones[2], tones[0], 'requested is drawn in the accent colour, not red');

    const other = rows.nth(3);
    assert.equal(await other.locator('.act-client-name').textContent(), '<script>x</script>');
    await other.locator('.act-row').click();
    assert.equal(await other.locator('.act-details-text').textContent(), 'unverified-destination');

    assert.equal(await rows.nth(4).locator('.badge').textContent(), 'Failed');
    assert.equal(await rows.nth(4).locator('.act-details').count(), 0);

    const conn = section(p, 'connections').locator('.act-card').first();
    assert.equal(await conn.locator('.act-key').textContent(), '-');
    assert.equal(await conn.locator('.act-kind').textContent(), 'connection');
    await conn.locator('.act-row').click();
    assert.equal(await conn.locator('.act-details-text').textContent(), 'The connection was rejected because its process identity was not trusted.');

    // At most 560 px wide the header goes and a row folds into two lines:
    // time and status above, action, key and client below.
    await p.page.setViewportSize({ width: 520, height: 720 });
    assert.equal(await section(p, 'signatures').locator('.act-header').isHidden(), true);
    const middle = (sel) => ok.locator(sel).evaluate((el) => { const r = el.getBoundingClientRect(); return Math.round(r.top + r.height / 2); });
    const [time, status, kind, key, client] = await Promise.all(['.act-time', '.act-status', '.act-kind', '.act-key', '.act-client'].map(middle));
    assert.equal(status, time, 'time and status share the first line');
    assert.deepEqual([key, client], [kind, kind], 'action, key and client share the second line');
    assert.ok(kind > time, 'the second line is below the first');
  });

  pageTest('a folded entry shows how many requests it stands for', async (p) => {
    await openActivity(p);
    // The program's side: folded lines (with their count, after the result,
    // and for a line of several processes their number, without a pid) among
    // entries written one by one, newest first in the view.
    const cases = [
      { count: undefined, shown: null },
      { count: 2, shown: '× 2' },
      { count: 4812, shown: '× 4,812' },
      { count: 1234567, shown: '× 1,234,567' },
      { count: 4812, processes: 2400, shown: '× 4,812 from 2,400 processes', process: 'ssh-add' },
      { count: 2, processes: 2, shown: '× 2 from 2 processes', process: 'ssh-add' },
      { count: 7, processes: 1, shown: '× 7' },
      { count: 7, processes: '2400', shown: '× 7' },
    ];
    await p.record(cases.map((c, i) => {
      const entry = activityEntry({ key_name: `k${i}`, result: 'unknown-key' });
      if (c.count !== undefined) entry.count = c.count;
      if (c.processes !== undefined) {
        entry.processes = c.processes;
        entry.client_pid = null;
        entry.client_executable = '/usr/bin/ssh-add';
      }
      return entry;
    }));
    const rows = section(p, 'signatures').locator('.act-card');
    await rows.nth(cases.length - 1).waitFor();
    for (const [i, c] of cases.entries()) {
      const row = rows.nth(cases.length - 1 - i);
      assert.equal(await row.locator('.act-key').textContent(), `k${i}`);
      const count = row.locator('.act-count');
      if (c.shown === null) {
        assert.equal(await count.count(), 0, 'a line written on its own shows no count');
      } else {
        assert.equal(await count.textContent(), c.shown);
        assert.equal(await row.locator('.badge').textContent(), 'Failed', 'the status stays readable beside it');
      }
      if (c.process) assert.equal(await row.locator('.act-process').textContent(), c.process, 'no pid for several');
    }
  });

  pageTest('empty and failing logs show their empty texts', {
    replies: { get_activity: { error: 'read failed' }, get_connections: { value: [] } },
  }, async (p) => {
    await openActivity(p);
    assert.deepEqual(await p.page.locator('#activity-list .section-title').allTextContents(), ['Signatures', 'Connection security']);
    assert.equal(await section(p, 'signatures').textContent(), 'No signature activity yet. Try ssh -T git@github.com');
    assert.equal(await section(p, 'connections').textContent(), 'No connection warnings.');
    assert.equal(await p.page.locator('.act-header').count(), 0);
    assert.deepEqual(await p.toasts(), [], 'no toast');
  });

  pageTest('events refresh only the current Activity view', async (p) => {
    await p.ready();
    await p.emit('activity', activityEntry());
    await p.settle();
    assert.deepEqual(await p.commands(), ['platform_info', 'policy_state', 'list_keys', 'agent_status']);
    await p.setReply('get_activity', { value: [activityEntry({ key_name: 'fresh' })] });
    await p.page.locator('#nav-activity').click();
    await section(p, 'signatures').locator('.act-key', { hasText: 'fresh' }).waitFor();
    await p.page.locator('#nav-activity').click();
    await p.waitForCalls('get_activity', 2);
    await p.page.locator('#nav-keys').click();
    await p.emit('activity', activityEntry());
    await p.settle();
    assert.equal((await p.calls('get_activity')).length, 2);
  });

  pageTest('Clear log clears then refreshes; a failure changes nothing', {
    replies: {
      get_activity: [{ value: [activityEntry({ key_name: 'old' })] }, { value: [] }],
      clear_activity: [{ error: 'locked file' }, { value: null }],
    },
  }, async (p) => {
    await openActivity(p);
    await p.page.locator('#btn-clear-activity').click();
    await p.waitForCalls('clear_activity');
    await p.settle();
    assert.equal((await p.calls('get_activity')).length, 1, 'no refresh after a failed clear');
    assert.equal(await section(p, 'signatures').locator('.act-key').textContent(), 'old');
    await p.page.locator('#btn-clear-activity').click();
    await section(p, 'signatures').locator('.activity-empty').waitFor();
    const cmds = await p.commands();
    assert.deepEqual(cmds.slice(-3), ['clear_activity', 'get_activity', 'get_connections']);
    assert.deepEqual((await p.calls('clear_activity'))[1].args, {});
  });
});
