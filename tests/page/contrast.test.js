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

// Each group: replies for start-up, then the steps that bring its states on
// screen one after the other; every state is checked.
const settled = (p) => p.page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => a.effect && a.effect.getComputedTiming().iterations !== Infinity)
  // (A cancelled animation rejects its promise; it has settled too.)
  .map((a) => a.finished.catch(() => null))));

const GROUPS = [
  {
    name: 'views',
    replies: {
      list_keys: { value: KEYS },
      policy_state: {
        value: policyState('verified', 'locked', {
          set_aside: [
            { id: 'vorlind-0123456789abcdef0123456789abcdef', path: '/home/u/.local/share/io.vorlind.agent/tpm-keys/set-aside/vorlind-0123456789abcdef0123456789abcdef' },
            { id: 'vorlind-fedcba9876543210fedcba9876543210', error: 'Permission denied' },
          ],
        }),
      },
      agent_status: { value: { Error: { detail: 'socket gone' } } },
      platform_info: { error: 'no backend' },
      get_activity: { value: ENTRIES },
      get_connections: { value: [activityEntry({ kind: 'connection', key_name: null, result: 'rejected-client-identity' })] },
    },
    steps: [
      ['keys view with banners and a toast', async (p) => {
        // The toast's own colours, shown without its timer so that it stays.
        await p.page.evaluate(() => {
          const toast = document.getElementById('toast');
          toast.textContent = 'public key copied';
          toast.hidden = false;
        });
      }],
      ['second key and the theme editor', async (p) => {
        await p.page.locator('.key-card').nth(1).click();
        await p.page.locator('#theme-editor-toggle').click();
        await p.page.locator('.slot[data-slot="ink"]').click();
      }],
      ['activity view with every tone opened', async (p) => {
        await p.page.locator('#keys-subtitle').click();
        await p.page.locator('#nav-activity').click();
        await p.page.locator('.act-card.expandable .act-row').first().waitFor();
        for (const row of await p.page.locator('.act-card.expandable .act-row').all()) await row.click();
      }],
      ['setup view', async (p) => { await p.page.locator('#nav-setup').click(); }],
    ],
  },
  {
    name: 'dialogs',
    replies: { list_keys: { value: KEYS } },
    steps: [
      ['new-key dialog with an error', async (p) => {
        await p.page.locator('#btn-new').click();
        await p.page.locator('.dest-tile[data-dest="github"]').click();
        await p.page.locator('#btn-create').click();
        await p.page.locator('#modal-error:not([hidden])').waitFor();
      }],
      ['delete question', async (p) => {
        await p.page.locator('#btn-cancel').click();
        await p.page.locator('#btn-delete-key').click();
        await p.page.locator('#confirm-modal:not([hidden])').waitFor();
      }],
      ['PIN dialog with an error', async (p) => {
        await p.page.locator('#confirm-no').click();
        await p.emit('pin-prompt', { id: 1, key_name: 'work', client: 'ssh', request: 'Sign in to github.com' });
        await p.page.locator('#pin-ok').click();
        await p.page.locator('#pin-error:not([hidden])').waitFor();
      }],
    ],
  },
  {
    name: 'recovery dialog',
    replies: { policy_state: { value: policyState({ status: 'quarantined', detail: 'bad signature' }, 'locked') } },
    steps: [
      ['recovery dialog', async (p) => { await p.page.locator('#policy-recovery-modal:not([hidden])').waitFor(); }],
    ],
  },
  {
    name: 'trust dialog',
    replies: { policy_state: { value: policyState('migration-required', 'setup-required', { keys: [keyInfo({ name: 'legacy' })] }) } },
    steps: [
      ['trust dialog', async (p) => { await p.page.locator('#policy-modal:not([hidden])').waitFor(); }],
    ],
  },
  {
    name: 'empty keys view',
    replies: {},
    steps: [['empty keys view', async () => {}]],
  },
];

pageSuite('text contrast', () => {
  for (const theme of ['soft', 'Oru', 'neon']) {
    for (const group of GROUPS) {
      pageTest(`${theme}: ${group.name}`, { storage: { 'vorlind-theme': theme }, replies: group.replies }, async (p) => {
        await p.ready();
        for (const [name, show] of group.steps) {
          await show(p);
          // Dialogs rise and fade in; measure the settled colours.
          await settled(p);
          await check(p, `${theme}, ${name}`);
        }
      });
    }
  }
});
