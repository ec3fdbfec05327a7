'use strict';
// The page lets go of a typed PIN as soon as the command that carries it is
// sent (the bridge seals it then): while the program has not answered yet,
// the fields are empty and no string on the page's script heap holds the
// PIN. Page strings cannot be wiped; a PIN nothing refers to any more is
// freed with the next garbage collection instead of staying for the life
// of the page.
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

const { policyState } = fixtures;

// Distinctive, and typed key by key as a user does, so that no script of
// the test ever holds them in the page.
const KEY_PIN = 'kq4vz-kypn-83wd';
const POLICY_PIN = 'pq7mx-plcy-52rt';
const SIGN_PIN = 'sx2jw-sgnp-67hb';

const type = (p, selector, text) => p.page.locator(selector).pressSequentially(text);

// Whether a string on the page's script heap holds the text; the heap
// snapshot is taken after a full garbage collection, so only strings that
// something still refers to count.
async function heapHolds(p, text) {
  const cdp = await p.context.newCDPSession(p.page);
  const chunks = [];
  cdp.on('HeapProfiler.addHeapSnapshotChunk', (e) => chunks.push(e.chunk));
  try {
    await cdp.send('HeapProfiler.enable');
    await cdp.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  } finally {
    await cdp.detach();
  }
  return chunks.join('').includes(text);
}

const CASES = [
  {
    name: 'the new policy PIN, set in the trust dialog',
    command: 'set_policy_pin',
    replies: { policy_state: { value: policyState('migration-required', 'setup-required') } },
    pins: [POLICY_PIN],
    fields: ['#policy-new-pin', '#policy-new-pin2'],
    async send(p) {
      await p.page.locator('#policy-modal:not([hidden])').waitFor();
      await type(p, '#policy-new-pin', POLICY_PIN);
      await type(p, '#policy-new-pin2', POLICY_PIN);
      await p.page.locator('#policy-confirm').click();
    },
  },
  {
    name: 'a new key\'s PIN and the policy PIN that confirms the change',
    command: 'create_key',
    replies: { policy_state: { value: policyState('verified', 'locked') } },
    pins: [KEY_PIN, POLICY_PIN],
    fields: ['#new-pin', '#new-pin2', '#policy-unlock-pin'],
    async send(p) {
      await p.page.locator('#btn-new').click();
      await p.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'new-name');
      await type(p, '#new-pin', KEY_PIN);
      await type(p, '#new-pin2', KEY_PIN);
      await p.page.locator('#btn-create').click();
      await p.page.locator('#policy-unlock-modal:not([hidden])').waitFor();
      await type(p, '#policy-unlock-pin', POLICY_PIN);
      await p.page.locator('#policy-unlock-confirm').click();
    },
  },
  {
    name: 'the PIN that unlocks a signature',
    command: 'submit_pin',
    replies: {},
    pins: [SIGN_PIN],
    fields: ['#pin-input'],
    async send(p) {
      await p.emit('pin-prompt', { id: 4, key_name: 'work', client: 'ssh', request: 'SSH login to build.lan' });
      await p.page.locator('#pin-modal:not([hidden])').waitFor();
      await type(p, '#pin-input', SIGN_PIN);
      await p.page.locator('#pin-input').press('Enter');
    },
  },
];

pageSuite('PINs once sent', () => {
  for (const c of CASES) {
    pageTest(`${c.name}: the page holds it no more while the program works`, {
      replies: c.replies, holds: [c.command], forgetPins: true,
    }, async (p) => {
      await p.ready();
      await c.send(p);
      await p.waitForHeld(c.command);
      const [call] = await p.calls(c.command);
      assert.ok(c.pins.every((pin) => Object.values(call.args).includes(`<PIN of ${pin.length} characters>`)), 'the PINs were sent');
      for (const field of c.fields) assert.equal(await p.page.locator(field).inputValue(), '', `${field} is empty`);
      for (const pin of c.pins) assert.equal(await heapHolds(p, pin), false, `the page's heap holds ${pin}`);
      await p.release(c.command);
      await p.settle();
    });
  }
});
