'use strict';
// Layout under long program texts and narrow windows: nothing runs out of its
// box or out of the window.
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

const { keyInfo, activityEntry, policyState, platformInfo, discardOutcome } = fixtures;

const LONG_NAME = 'n'.repeat(64);
const LONG_HOST = ['a'.repeat(63), 'b'.repeat(63), 'c'.repeat(63), 'd'.repeat(61)].join('.');
const LONG_PATH = '/home/' + 'u'.repeat(120) + '/.local/share/vorlind/' + 'x'.repeat(120) + '/keys.json.quarantine-1';

// Descendants of the box (or the box itself) that reach beyond the box, or
// beyond the window.
const overflowing = (p, selector) => p.page.evaluate((sel) => {
  const box = document.querySelector(sel);
  const outer = box.getBoundingClientRect();
  const out = [];
  for (const el of [box, ...box.querySelectorAll('*')]) {
    if (el.closest('svg') || el.getClientRects().length === 0) continue;
    const r = el.getBoundingClientRect();
    if (r.right > Math.min(outer.right, innerWidth) + 0.5 || r.left < Math.max(outer.left, 0) - 0.5) {
      out.push(`${el.tagName.toLowerCase()}${el.id ? '#' + el.id : ''}.${el.className} [${Math.round(r.left)}, ${Math.round(r.right)}] outside [${Math.round(outer.left)}, ${Math.round(outer.right)}]`);
    }
  }
  if (box.scrollWidth > box.clientWidth + 1) out.push(`${sel} scrolls sideways: ${box.scrollWidth} > ${box.clientWidth}`);
  return out;
}, selector);

const NARROW = { width: 880, height: 640 };

pageSuite('layout', () => {
  pageTest('long names and hosts wrap inside the key card and the delete question', {
    viewport: NARROW,
    replies: {
      list_keys: { value: [keyInfo({ name: LONG_NAME, hosts: [LONG_HOST], destination_mode: 'strict', pinned_host_keys: ['SHA256:' + 'P'.repeat(43)] })] },
      agent_status: { value: { Error: { detail: LONG_PATH } } },
    },
  }, async (p) => {
    await p.ready();
    assert.deepEqual(await overflowing(p, '#key-detail'), []);
    assert.deepEqual(await overflowing(p, '#banner'), []);
    await p.page.locator('#btn-delete-key').click();
    await p.page.locator('#confirm-modal:not([hidden])').waitFor();
    assert.deepEqual(await overflowing(p, '#confirm-modal .modal'), []);
    await p.page.locator('#confirm-yes').click();
    await p.page.locator('#policy-unlock-modal:not([hidden])').waitFor();
    assert.deepEqual(await overflowing(p, '#policy-unlock-modal .modal'), []);
  });

  pageTest('long texts wrap inside the PIN dialog, the recovery dialog and the trust dialog', {
    viewport: NARROW,
    replies: {
      policy_state: [
        { value: policyState({ status: 'quarantined', detail: 'cannot parse ' + LONG_PATH }, 'setup-required') },
        { value: policyState({ status: 'quarantined', detail: 'cannot parse ' + LONG_PATH }, 'setup-required') },
        { value: policyState({ status: 'migration-required' }, 'setup-required', { keys: [keyInfo({ name: LONG_NAME, hosts: [LONG_HOST] })] }) },
      ],
      discard_quarantined_policy: { value: discardOutcome({ backup: LONG_PATH, failure_after: 'io error: ' + LONG_PATH + '.enrolled: Input/output error (os error 5)' }) },
    },
  }, async (p) => {
    await p.ready();
    await p.page.locator('#policy-recovery-modal:not([hidden])').waitFor();
    assert.deepEqual(await overflowing(p, '#policy-recovery-modal .modal'), []);
    await p.page.locator('#policy-discard').click();
    await p.page.locator('#confirm-yes').click();
    await p.page.locator('#policy-backup-result:not([hidden])').waitFor();
    assert.deepEqual(await overflowing(p, '#policy-recovery-modal .modal'), []);
    await p.page.locator('#policy-recovery-close').click();
    await p.page.locator('#policy-modal:not([hidden])').waitFor();
    assert.deepEqual(await overflowing(p, '#policy-modal .modal'), []);
    await p.emit('pin-prompt', { id: 3, key_name: LONG_NAME, client: LONG_PATH, request: 'SSH login to ' + LONG_HOST });
    await p.page.locator('#pin-modal:not([hidden])').waitFor();
    assert.deepEqual(await overflowing(p, '#pin-modal .modal'), []);
  });

  pageTest('a long socket path wraps in the Setup card and the busy banner', {
    viewport: NARROW,
    replies: {
      platform_info: { value: { ...platformInfo(), os: 'linux', endpoint: LONG_PATH } },
      agent_status: { value: { PipeBusy: { pipe: LONG_PATH } } },
    },
  }, async (p) => {
    await p.ready();
    assert.deepEqual(await overflowing(p, '#banner'), []);
    await p.page.locator('#nav-setup').click();
    assert.deepEqual(await overflowing(p, '#setup-card'), []);
  });

  pageTest('a long toast wraps within the window', {
    viewport: NARROW,
    clock: true,
    replies: { list_keys: { value: [keyInfo()] }, 'plugin:clipboard-manager|write_text': { error: 'clipboard refused: ' + LONG_PATH } },
  }, async (p) => {
    await p.ready();
    // The toast stays while the page's clock stands still; Playwright's own
    // waits would run on the fake clock, so the page clicks itself.
    await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now() + 60000));
    await p.page.evaluate(() => document.getElementById('btn-copy-key').click());
    await p.page.clock.runFor(100);
    assert.match(await p.waitForToast(), /^Copy failed: clipboard refused: /);
    assert.equal(await p.isHidden('#toast'), false);
    assert.deepEqual(await overflowing(p, '#toast'), []);
    const box = await p.page.locator('#toast').boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= NARROW.width, `toast within the window: ${JSON.stringify(box)}`);
  });

  for (const motion of ['no-preference', 'reduce']) {
    pageTest(`dialogs ${motion === 'reduce' ? 'appear without motion when less is asked for' : 'rise into place'}`, { reducedMotion: motion }, async (p) => {
      await p.ready();
      await p.page.locator('#btn-new').click();
      const animation = await p.page.locator('#modal .modal').evaluate((el) => getComputedStyle(el).animationName);
      assert.equal(animation, motion === 'reduce' ? 'none' : 'rise');
    });
  }

  for (const locale of ['de-DE', 'en-US']) {
    pageTest(`the Activity grid shows every column at 880 px (${locale})`, {
      viewport: NARROW,
      locale,
      replies: {
        get_activity: { value: [activityEntry({ result: 'requested', key_name: LONG_NAME, client: LONG_NAME }), activityEntry({ result: 'ok' })] },
        get_connections: { value: [activityEntry({ kind: 'connection', key_name: null, result: 'unidentified-client' })] },
      },
    }, async (p) => {
      await p.ready();
      await p.page.locator('#nav-activity').click();
      await p.page.locator('.act-row').first().waitFor();
      const problems = await p.page.evaluate(() => {
        const out = [];
        for (const grid of document.querySelectorAll('.act-grid')) {
          const holder = (grid.closest('.act-card') || grid.closest('.act-section')).getBoundingClientRect();
          const cells = [...grid.children];
          if (cells.length !== 5) out.push(`a row with ${cells.length} cells`);
          let previous = null;
          for (const cell of cells) {
            const r = cell.getBoundingClientRect();
            if (r.right > holder.right + 0.5 || r.left < holder.left - 0.5) out.push(`${cell.className} [${r.left}, ${r.right}] outside [${holder.left}, ${holder.right}]`);
            if (previous && r.left < previous.right - 0.5) out.push(`${cell.className} overlaps the cell before it`);
            // The fixed columns (time, action, status) show their content whole.
            if (!cell.matches('.act-key, .act-client, .act-client *') && cell.scrollWidth > cell.clientWidth + 1) out.push(`${cell.className} cut: ${cell.scrollWidth} > ${cell.clientWidth}`);
            for (const inner of cell.querySelectorAll('.badge')) {
              const b = inner.getBoundingClientRect();
              if (b.right > holder.right + 0.5) out.push(`badge of ${cell.className} runs out of its card`);
            }
            previous = r;
          }
        }
        return out;
      });
      assert.deepEqual(problems, []);
    });
  }
});
