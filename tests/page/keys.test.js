'use strict';
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

pageSuite('keys view', () => {

  const EVIL = `<img src=x onerror=alert(1)>&"'`;

  pageTest('program texts are shown literally, never as markup', {
    replies: {
      list_keys: { value: [fixtures.keyInfo({ name: EVIL, hosts: [EVIL], fingerprint: EVIL, public_key: EVIL, destination_mode: 'strict', pinned_host_keys: [EVIL] })] },
      agent_status: { value: { Error: { detail: EVIL } } },
    },
  }, async (p) => {
    await p.ready();
    const card = p.page.locator('.key-card').first();
    assert.equal(await card.locator('.key-name').textContent(), EVIL);
    assert.equal(await card.locator('.key-fp').textContent(), EVIL);
    assert.equal(await p.page.locator('#key-detail h2').textContent(), EVIL);
    const chips = await p.page.locator('#key-detail .chip').allTextContents();
    assert.ok(chips.includes(EVIL), `host chip: ${chips}`);
    assert.equal(await p.page.locator('#key-detail .mono-box').nth(1).textContent(), EVIL);
    assert.match(await p.page.locator('#key-detail').textContent(), /Strict host-key enforcement: <img src=x onerror=alert\(1\)>&"'/);
    assert.equal(await p.page.locator('#banner').textContent(), `Agent error. ${EVIL}`);
    assert.equal(await p.page.locator('img').count(), 0, 'no element was created from program text');
  });

  pageTest('agent status events drive the pill and the banner', async (p) => {
    await p.ready();
    const dotColour = () => p.page.locator('#agent-dot').evaluate((el) => getComputedStyle(el).backgroundColor);
    const bannerDisplay = () => p.display('#banner');

    await p.emit('agent-status', { PipeBusy: { pipe: fixtures.PIPE } });
    assert.equal(await p.text('#agent-text'), 'Agent: pipe busy');
    assert.notEqual(await bannerDisplay(), 'none');
    const busy = await p.page.locator('#banner').textContent();
    assert.match(busy, /^Agent pipe busy\. The built-in "OpenSSH Authentication Agent" service owns \\\\\.\\pipe\\openssh-ssh-agent/);
    assert.match(busy, /Stop-Service ssh-agent\nSet-Service ssh-agent -StartupType Disabled/);
    assert.match(busy, /Run in an elevated PowerShell\.$/);
    assert.equal(await dotColour(), 'rgb(232, 147, 12)');

    await p.emit('agent-status', fixtures.running());
    assert.equal(await p.text('#agent-text'), 'Agent running');
    assert.equal(await bannerDisplay(), 'none');
    assert.equal(await dotColour(), 'rgb(13, 166, 120)');

    await p.emit('agent-status', { Error: { detail: '' } });
    assert.equal(await p.text('#agent-text'), 'Agent error');
    assert.notEqual(await bannerDisplay(), 'none');
    assert.equal(await p.page.locator('#banner').textContent(), 'Agent error. unknown error');
    assert.equal(await dotColour(), 'rgb(229, 72, 77)');

    await p.emit('agent-status', { Error: { detail: 'starting' } });
    assert.equal(await p.page.locator('#banner').textContent(), 'Agent error. starting');

    await p.emit('agent-status', { Stopped: {} });
    assert.equal(await p.text('#agent-text'), 'Agent starting…');
    assert.equal(await p.page.locator('#banner').textContent(), 'Agent error. starting', 'an unknown state leaves the banner');
  });

  pageTest('an audit error stays on the page-error banner', async (p) => {
    await p.ready();
    await p.emit('audit-error', 'disk full (os error 28)');
    assert.equal(await p.text('#platform-error'), 'Audit unavailable. Security activity cannot be written to disk.');
    await p.emit('activity', fixtures.activityEntry());
    await p.settle();
    assert.notEqual(await p.display('#platform-error'), 'none');
  });

  pageTest('key list, selection, detail blocks and glyphs', {
    replies: {
      list_keys: {
        value: [
          fixtures.keyInfo({ id: 'a', name: 'hub', hosts: ['github.com', 'build.lan', 'ci.lan'] }),
          fixtures.keyInfo({ id: 'b', name: 'GitLab', hosts: [] }),
          fixtures.keyInfo({ id: 'c', name: 'old', require_pin: false, require_hello: true }),
          fixtures.keyInfo({ id: 'd', name: 'legacy', legacy_pin_kdf: true, require_hello: false }),
          fixtures.keyInfo({ id: 'e', name: 'Constructor', algorithm: 'toString' }),
        ],
      },
    },
  }, async (p) => {
    await p.ready();
    const detail = p.page.locator('#key-detail');
    // The first key is selected: GitHub mark plus one globe, chips per host.
    assert.deepEqual(await detail.locator('.detail-head use').evaluateAll((u) => u.map((x) => x.getAttribute('href'))), ['#m-github', '#i-globe']);
    assert.deepEqual(await detail.locator('.chip').allTextContents(), ['TPM', 'Non-exportable', 'GitHub', 'build.lan', 'ci.lan']);
    assert.match(await detail.textContent(), /TPM PIN \+ Windows Hello, fixed at creation/);
    assert.equal(await detail.locator('.protection-row').getAttribute('title'), 'Fixed at creation');

    await p.page.locator('.key-card').nth(1).click();
    assert.deepEqual(await detail.locator('.detail-head use').evaluateAll((u) => u.map((x) => x.getAttribute('href'))), ['#m-gitlab']);
    assert.deepEqual(await detail.locator('.chip').allTextContents(), ['TPM', 'Non-exportable', 'all hosts']);

    await p.page.locator('.key-card').nth(2).click();
    assert.deepEqual(await p.page.locator('.key-card').nth(2).locator('.chip').allTextContents(), ['Windows Hello', 'TPM', 'P-256']);
    assert.match(await detail.textContent(), /Signing disabled: this older key has no TPM signing PIN\./);
    assert.match(await detail.textContent(), /Windows Hello required, fixed at creation/);
    assert.equal(await detail.locator('.tag').count(), 0);

    await p.page.locator('.key-card').nth(3).click();
    assert.match(await detail.textContent(), /Legacy TPM PIN derivation\. Re-create this key/);
    assert.match(await detail.textContent(), /PIN required, fixed at creation/);

    // Names of the page's own lookup tables are ordinary texts.
    await p.page.locator('.key-card').nth(4).click();
    assert.deepEqual(await detail.locator('.detail-head use').evaluateAll((u) => u.map((x) => x.getAttribute('href'))), ['#i-key']);
    assert.deepEqual(await p.page.locator('.key-card').nth(4).locator('.chip').allTextContents(), ['PIN', 'Windows Hello', 'TPM', 'toString']);

    // The selected key vanishes: the first becomes selected; an empty list hides the detail.
    await p.setReply('list_keys', { value: [fixtures.keyInfo({ id: 'b', name: 'GitLab' })] });
    await p.page.locator('#key-detail button', { hasText: 'Delete' }).click();
    await p.page.locator('#confirm-yes').click();
    await p.page.locator('#policy-unlock-pin').fill('policy-pin-1');
    await p.page.locator('#policy-unlock-confirm').click();
    await p.waitForToast('Key deleted');
    assert.equal(await p.page.locator('.key-card.selected .key-name').textContent(), 'GitLab');
  });

  pageTest('copying the public key', {
    replies: { list_keys: { value: [fixtures.keyInfo({ public_key: 'ecdsa-sha2-nistp256 AAAA x@vorlind' })] } },
  }, async (p) => {
    await p.ready();
    await p.page.locator('#key-detail button', { hasText: 'Copy public key' }).click();
    assert.equal(await p.waitForToast(), 'public key copied');
    const [call] = await p.calls('plugin:clipboard-manager|write_text');
    assert.deepEqual(call.args, { text: 'ecdsa-sha2-nistp256 AAAA x@vorlind' });

    await p.setReply('plugin:clipboard-manager|write_text', { error: 'no clipboard' });
    await p.page.locator('#key-detail button', { hasText: 'Copy public key' }).click();
    await p.waitForToast('Copy failed: no clipboard');
  });

  pageTest('a failing list_keys shows a toast and the empty state', {
    replies: { list_keys: { error: 'boom' } },
  }, async (p) => {
    await p.ready();
    assert.deepEqual(await p.toasts(), ['Failed to load keys: boom']);
    assert.equal(await p.isHidden('#empty-state'), false);
  });

  pageTest('times are shown in the browser locale and time zone', {
    locale: 'de-DE', timezoneId: 'Asia/Tokyo',
    replies: { list_keys: { value: [fixtures.keyInfo({ created_at: '2024-03-05T22:07:09.123456789+00:00' })] } },
  }, async (p) => {
    await p.ready();
    // 22:07 UTC on the 5th is 07:07 on the 6th in Tokyo; German order is day.month.year.
    assert.match(await p.page.locator('#key-detail .detail-title .muted').textContent(), /^ecdsa-sha2-nistp256, created 06\.03\.24, 07:07:09$/);
  });

  pageTest('navigation switches views and the Setup card describes the platform', async (p) => {
    await p.ready();
    await p.page.locator('#nav-setup').click();
    assert.equal(await p.isHidden('#view-keys'), true);
    assert.equal(await p.isHidden('#view-setup'), false);
    assert.match(await p.page.locator('#nav-setup').getAttribute('class'), /\bactive\b/);
    const setup = await p.page.locator('#setup-card').textContent();
    assert.match(setup, /ssh git@github\.com/);
    assert.match(setup, /ECDSA P-256 in the TPM\. The private key cannot be exported\./);
    assert.match(setup, /Protection is chosen when you create the key and cannot be changed later\./);
    assert.match(setup, /Rollback detection: OS-protected high-water mark\. Policy authorization: global policy PIN is locked\./);
    assert.deepEqual(await p.commands(), ['platform_info', 'policy_state', 'list_keys', 'agent_status'], 'Setup refreshes nothing');
  });
  pageTest('a redraw of the key cards keeps the keyboard focus on the same card', {
    replies: {
      list_keys: { value: [fixtures.keyInfo({ id: 'a', name: 'alpha' }), fixtures.keyInfo({ id: 'b', name: 'beta' }), fixtures.keyInfo({ id: 'c', name: 'gamma' })] },
    },
  }, async (p) => {
    await p.ready();
    const focusedName = () => p.page.evaluate(() => {
      const card = document.activeElement && document.activeElement.closest('.key-card');
      return card ? card.querySelector('.key-name').textContent : null;
    });
    await p.page.locator('.key-card').first().focus();
    await p.page.keyboard.press('Tab');
    assert.equal(await focusedName(), 'beta');
    await p.page.keyboard.press('Enter');
    assert.equal(await p.page.locator('.key-card.selected .key-name').textContent(), 'beta');
    assert.equal(await focusedName(), 'beta', 'the redraw kept the focus on the card');
    await p.page.keyboard.press('Tab');
    assert.equal(await focusedName(), 'gamma', 'and Tab goes on from there');
    await p.page.locator('.key-card').nth(2).click();
    assert.equal(await focusedName(), 'gamma');
  });

  pageTest('a repeated agent status redraws nothing and keeps a text selection', async (p) => {
    await p.ready();
    await p.page.locator('#nav-setup').click();
    const marked = () => p.page.evaluate(() => {
      const pre = document.querySelector('#setup-card pre');
      return { same: pre.dataset.mark === 'kept', selected: String(window.getSelection()) };
    });
    await p.page.evaluate(() => {
      const pre = document.querySelector('#setup-card pre');
      pre.dataset.mark = 'kept';
      const range = document.createRange();
      range.selectNodeContents(pre);
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
    });
    const before = await marked();
    assert.match(before.selected, /Stop-Service/);
    await p.page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((list) => { window.__mutations += list.length; })
        .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    await p.emit('agent-status', fixtures.running());
    await p.emit('agent-status', fixtures.running());
    await p.settle();
    assert.deepEqual(await marked(), before, 'the Setup card was not rebuilt and the selection stays');
    assert.equal(await p.page.evaluate(() => window.__mutations), 0, 'nothing in the page changed');

    await p.emit('agent-status', { PipeBusy: { pipe: fixtures.PIPE } });
    assert.equal(await p.text('#agent-text'), 'Agent: pipe busy', 'a change is still shown');
  });

  pageTest('a toast shown during another stays for its own full time', {
    clock: true,
    replies: { list_keys: { value: [fixtures.keyInfo()] } },
  }, async (p) => {
    await p.ready();
    // The installed clock runs with real time until paused; pause far enough
    // ahead (a minute) that the target is still in the future on a busy machine.
    await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now() + 60000));
    // Clicked from the page itself: Playwright's own waits would run on the fake clock.
    const copy = { click: () => p.page.evaluate(() => document.getElementById('btn-copy-key').click()) };
    await copy.click();
    await p.page.clock.runFor(100);
    assert.equal(await p.isHidden('#toast'), false);
    await p.page.clock.runFor(2000);
    await copy.click();
    await p.page.clock.runFor(100);
    await p.page.clock.runFor(2000);
    assert.equal(await p.isHidden('#toast'), false, 'the first timer was cancelled');
    await p.page.clock.runFor(200);
    assert.equal(await p.isHidden('#toast'), true);
  });
});
