'use strict';
// Every text the page shows meets WCAG AA contrast (4.5:1, 3:1 for large
// text) against its background, in every theme and in every view and dialog.
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');
const { textContrastProblems } = require('./lib/contrast');

useBrowser();

const { keyInfo, activityEntry, policyState } = fixtures;
const AA = { normal: 4.5, large: 3, exempt: '.brand-mark' };

const KEYS = [
  keyInfo({ name: 'work', hosts: ['github.com', 'build.lan'], destination_mode: 'strict', pinned_host_keys: ['SHA256:abc'] }),
  keyInfo({ name: 'old', require_pin: false, legacy_pin_kdf: true }),
];
const ENTRIES = [
  activityEntry({ result: 'ok' }),
  activityEntry({ result: 'requested' }),
  activityEntry({ result: 'denied' }),
];

async function check(p, what) {
  const problems = await p.page.evaluate(textContrastProblems, AA);
  assert.deepEqual(problems, [], `${what}: texts below WCAG AA`);
}

// Each state: replies for start-up and the steps that bring it on screen.
const STATES = [
  {
    name: 'keys view with banners and a toast',
    replies: { list_keys: { value: KEYS }, agent_status: { value: { Error: { detail: 'socket gone' } } }, platform_info: { error: 'no backend' } },
    show: async (p) => {
      await p.page.locator('#btn-copy-key').click();
      await p.page.locator('#toast:not([hidden])').waitFor();
    },
  },
  {
    name: 'keys view, second key and the theme editor',
    replies: { list_keys: { value: KEYS } },
    show: async (p) => {
      await p.page.locator('.key-card').nth(1).click();
      await p.page.locator('#theme-editor-toggle').click();
      await p.page.locator('.slot[data-slot="ink"]').click();
    },
  },
  {
    name: 'empty keys view',
    replies: {},
    show: async () => {},
  },
  {
    name: 'activity view with every tone opened',
    replies: { get_activity: { value: ENTRIES }, get_connections: { value: [activityEntry({ kind: 'connection', key_name: null, result: 'rejected-client-identity' })] } },
    show: async (p) => {
      await p.page.locator('#nav-activity').click();
      await p.page.locator('.act-card.expandable .act-row').first().waitFor();
      for (const row of await p.page.locator('.act-card.expandable .act-row').all()) await row.click();
    },
  },
  {
    name: 'setup view',
    replies: {},
    show: async (p) => { await p.page.locator('#nav-setup').click(); },
  },
  {
    name: 'new-key dialog with an error',
    replies: {},
    show: async (p) => {
      await p.page.locator('#btn-new').click();
      await p.page.locator('.dest-tile[data-dest="github"]').click();
      await p.page.locator('#btn-create').click();
      await p.page.locator('#modal-error:not([hidden])').waitFor();
    },
  },
  {
    name: 'delete question',
    replies: { list_keys: { value: KEYS } },
    show: async (p) => {
      await p.page.locator('#btn-delete-key').click();
      await p.page.locator('#confirm-modal:not([hidden])').waitFor();
    },
  },
  {
    name: 'PIN dialog with an error',
    replies: {},
    show: async (p) => {
      await p.emit('pin-prompt', { id: 1, key_name: 'work', client: 'ssh', request: 'Sign in to github.com' });
      await p.page.locator('#pin-ok').click();
      await p.page.locator('#pin-error:not([hidden])').waitFor();
    },
  },
  {
    name: 'recovery dialog',
    replies: { policy_state: { value: policyState({ status: 'quarantined', detail: 'bad signature' }, 'locked') } },
    show: async (p) => { await p.page.locator('#policy-recovery-modal:not([hidden])').waitFor(); },
  },
  {
    name: 'trust dialog',
    replies: { policy_state: { value: policyState('migration-required', 'setup-required', { keys: [{ ...keyInfo({ name: 'legacy' }) }] }) } },
    show: async (p) => { await p.page.locator('#policy-modal:not([hidden])').waitFor(); },
  },
];

pageSuite('text contrast', () => {
  for (const theme of ['soft', 'Oru', 'neon']) {
    for (const state of STATES) {
      pageTest(`${theme}: ${state.name}`, { storage: { 'vorlind-theme': theme }, replies: state.replies }, async (p) => {
        await p.ready();
        await state.show(p);
        // Dialogs rise and fade in; measure the settled colours.
        // (A cancelled animation rejects its promise; it has settled too.)
        await p.page.evaluate(() => Promise.all(document.getAnimations()
          .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
          .map((a) => a.finished.catch(() => null))));
        await check(p, `${theme}, ${state.name}`);
      });
    }
  }
});
