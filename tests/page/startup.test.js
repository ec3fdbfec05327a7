'use strict';
const { useBrowser, pageSuite, pageTest, fixtures, CONTRACT, assert } = require('./lib/harness');

useBrowser();

pageSuite('start-up', () => {

  const EVENTS = Object.keys(CONTRACT.events);

  pageTest('the contract lists 19 commands, 3 plugin commands and 5 events', async () => {
    assert.equal(Object.keys(CONTRACT.commands).length, 19);
    assert.deepEqual(Object.keys(CONTRACT.pluginCommands).sort(), ['plugin:clipboard-manager|write_text', 'plugin:event|listen', 'plugin:event|unlisten']);
    assert.deepEqual([...EVENTS].sort(), ['activity', 'agent-status', 'audit-error', 'pin-dismiss', 'pin-prompt']);
  });

  pageTest('subscribes to all five events before any command, then reads in order', { holds: ['plugin:event|listen', 'platform_info'] }, async (p) => {
    await p.waitForHeld('plugin:event|listen', 5);
    for (let i = 0; i < 4; i++) await p.release('plugin:event|listen');
    await p.settle();
    assert.deepEqual(await p.commands(), [], 'nothing is sent while a subscription is unconfirmed');

    const listens = await p.calls('plugin:event|listen');
    assert.deepEqual(listens.map((c) => c.args.event).sort(), [...EVENTS].sort());
    for (const c of listens) {
      assert.deepEqual(c.keys, ['event', 'target', 'handler']);
      assert.deepEqual(c.args.target, { kind: 'Any' });
    }

    await p.release('plugin:event|listen');
    await p.waitForHeld('platform_info');
    // While start-up runs: Keys view, no subtitle yet, neutral pill, nothing else shown.
    assert.equal(await p.text('#keys-subtitle'), '');
    assert.equal(await p.text('#agent-text'), 'agent: starting…');
    for (const id of ['#backend-pill', '#platform-error', '#banner', '#toast', '#empty-state', '#key-detail', '#view-activity', '#view-setup']) {
      assert.equal(await p.isHidden(id), true, `${id} hidden`);
    }
    assert.equal(await p.page.locator('#btn-new').isEnabled(), true);
    assert.equal(await p.page.locator('#btn-empty-new').isEnabled(), true);

    await p.release('platform_info');
    await p.ready();
    assert.deepEqual(await p.commands(), ['platform_info', 'policy_state', 'list_keys', 'agent_status']);
    assert.equal(await p.text('#backend-text'), 'TPM 2.0, hardware-backed');
    assert.equal(await p.text('#keys-subtitle'), 'Stored in the TPM. Hardware prevents export.');
    assert.equal(await p.text('#agent-text'), 'Agent running');
    assert.equal(await p.isHidden('#empty-state'), false, 'verified policy with no keys shows the empty state');
  });

  pageTest('a refused subscription stops start-up', {
    replies: { 'plugin:event|listen': [{ value: 1 }, { error: 'Command plugin:event|listen not allowed by ACL' }, { value: 3 }] },
  }, async (p) => {
    await p.page.locator('#platform-error:not([hidden])').waitFor();
    await p.settle();
    assert.equal(await p.text('#platform-error'), 'Application initialization failed. Command plugin:event|listen not allowed by ACL');
    assert.deepEqual(await p.commands(), []);
    assert.equal(await p.text('#agent-text'), 'agent: starting…');
  });

  pageTest('a failing platform_info leaves the defaults and start-up goes on', {
    replies: {
      platform_info: { error: 'no <backend> & more' },
      list_keys: { value: [fixtures.keyInfo({ name: 'one' })] },
    },
  }, async (p) => {
    await p.ready();
    assert.deepEqual(await p.commands(), ['platform_info', 'policy_state', 'list_keys', 'agent_status']);
    assert.equal(await p.text('#platform-error'), 'Backend unavailable. Could not read platform info: no <backend> & more. Key operations will not work.');
    assert.equal(await p.page.locator('#platform-error code').innerText(), 'no <backend> & more');
    assert.equal(await p.text('#backend-text'), 'Software keys, testing only');
    assert.match(await p.page.locator('#backend-dot').getAttribute('class'), /\bwarn\b/);
    assert.equal(await p.text('#keys-subtitle'), 'Software-backed keys, for development and testing');
    const chips = await p.page.locator('.key-card .chip').allInnerTexts();
    assert.ok(chips.includes('SOFTWARE'), `storage chip reads Software: ${chips}`);
  });

  pageTest('a failing policy_state blocks keys without an empty state', {
    replies: { policy_state: { error: 'TPM gone' } },
  }, async (p) => {
    await p.ready();
    assert.deepEqual(await p.commands(), ['platform_info', 'policy_state', 'agent_status']);
    assert.equal(await p.text('#platform-error'), 'Policy verification unavailable. TPM gone');
    assert.equal(await p.page.locator('#btn-new').isDisabled(), true);
    assert.equal(await p.page.locator('#btn-empty-new').isDisabled(), true);
    assert.equal(await p.isHidden('#empty-state'), true);
  });

  pageTest('a failing agent_status keeps the starting pill until an event', {
    replies: { agent_status: { error: 'nope' } },
  }, async (p) => {
    await p.ready();
    assert.equal(await p.text('#agent-text'), 'agent: starting…');
    assert.equal(await p.isHidden('#platform-error'), true);
    await p.emit('agent-status', fixtures.running());
    assert.equal(await p.text('#agent-text'), 'Agent running');
  });

  pageTest('the test server enforces the real policy and the harness sees breaches', async (p) => {
    await p.ready();
    await p.page.evaluate(() => {
      const d = document.createElement('div');
      d.setAttribute('style', 'color: red');
      document.body.append(d);
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.append(s);
    });
    await p.page.waitForFunction(() => window.__ipcDouble.report().csp.length >= 2);
    assert.equal(await p.page.evaluate(() => window.__inlineRan), undefined);
    const response = await p.page.request.get(p.page.url());
    assert.match(response.headers()['content-security-policy'],
      /^default-src 'self'; script-src 'self'; style-src 'self'; connect-src ipc: \S+; img-src 'self' data:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'$/);
    await p.page.evaluate(() => window.__ipcDouble.clearCsp());
    p.problems.length = 0;
  });

  pageTest('context menu and the reload shortcut are cancelled', async (p) => {
    await p.ready();
    const prevented = await p.page.evaluate(() => {
      const results = [];
      for (const init of [{ key: 'r', ctrlKey: true }, { key: 'R', ctrlKey: true, shiftKey: true }, { key: 'r', metaKey: true }, { key: 'r' }]) {
        const e = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
        document.body.dispatchEvent(e);
        results.push(e.defaultPrevented);
      }
      const m = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.body.dispatchEvent(m);
      results.push(m.defaultPrevented);
      return results;
    });
    assert.deepEqual(prevented, [true, true, true, false, true]);
  });

  pageTest('the plugin permission check refuses other plugin commands', async (p) => {
    await p.ready();
    const refused = await p.page.evaluate(() => window.__vorlindIpc.invoke('plugin:dialog|message', { message: 'x' }).then(() => 'ok', (e) => e));
    assert.equal(refused, 'Command plugin:dialog|message not allowed by ACL');
  });
});
