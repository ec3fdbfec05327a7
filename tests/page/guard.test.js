'use strict';
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

pageSuite('guarded calls and the policy PIN dialog', () => {

  const { policyState, keyInfo } = fixtures;
  const POLICY_PIN = 'policy-pin-1';
  const SETUP = 'Set up policy authentication before continuing.';
  const UNAVAILABLE = 'Key policy is unavailable.';

  // Calls sent after a given point, without the event subscriptions.
  async function callsSince(p, seq) {
    return (await p.calls()).filter((c) => c.seq > seq && !c.cmd.startsWith('plugin:'));
  }
  const lastSeq = async (p) => (await p.calls()).reduce((m, c) => Math.max(m, c.seq), 0);

  async function answerPolicyPin(p, pin = POLICY_PIN) {
    await p.page.locator('#policy-unlock-modal:not([hidden])').waitFor();
    await p.page.locator('#policy-unlock-pin').fill(pin);
    await p.page.locator('#policy-unlock-confirm').click();
  }

  // Each guarded flow: how to start it, which command it sends and its other arguments.
  const FLOWS = {
    delete: {
      start: policyState('verified', 'locked'),
      command: 'delete_key',
      args: { id: 'k1' },
      reason: 'Deleting "work" requires the global policy PIN.',
      async run(p) {
        await p.page.locator('#key-detail button', { hasText: 'Delete' }).click();
        await p.page.locator('#confirm-yes').click();
      },
      async refusal(p) { return (await p.waitForToast()).replace(/^Delete failed: /, ''); },
    },
    seal: {
      start: policyState('migration-required', 'locked'),
      command: 'seal_legacy_policy',
      args: {},
      reason: 'Finishing policy migration requires the global policy PIN.',
      async run(p) { await p.page.locator('#policy-confirm').click(); },
      async refusal(p) { return p.page.locator('#policy-error:not([hidden])').textContent(); },
    },
    discard: {
      start: policyState({ status: 'quarantined', detail: 'bad seal' }, 'locked'),
      command: 'discard_quarantined_policy',
      args: {},
      reason: 'Discarding quarantined policy metadata requires the global policy PIN.',
      async run(p) {
        await p.page.locator('#policy-discard').click();
        await p.page.locator('#confirm-yes').click();
      },
      async refusal(p) { return p.page.locator('#policy-recovery-error:not([hidden])').textContent(); },
    },
  };

  // policy state at the time of the guarded call x authentication x flow.
  // expect: 'pin' (asked, sent with the PIN), 'null' (sent with policyPin null), or a refusal text.
  const GUARD_TABLE = [
    ['delete', 'verified', 'locked', 'pin'],
    ['delete', 'verified', 'unlocked', 'pin'],
    ['delete', 'verified', 'not-required', 'null'],
    ['delete', 'verified', 'provider-managed', 'null'],
    ['delete', 'verified', 'setup-required', SETUP],
    ['delete', 'verified', 'reenrollment-required', SETUP],
    ['delete', 'verified', 'unavailable', SETUP],
    ['delete', 'quarantined', 'locked', UNAVAILABLE],
    ['delete', 'migration-required', 'locked', UNAVAILABLE],
    ['seal', 'migration-required', 'locked', 'pin'],
    ['seal', 'migration-required', 'not-required', 'null'],
    ['seal', 'verified', 'unlocked', 'pin'],
    ['seal', 'unavailable', 'locked', UNAVAILABLE],
    ['seal', 'migration-required', 'reenrollment-required', SETUP],
    ['discard', 'quarantined', 'setup-required', 'null'],
    ['discard', 'quarantined', 'locked', 'pin'],
    ['discard', 'quarantined', 'provider-managed', 'null'],
    ['discard', 'migration-required', 'setup-required', SETUP],
    ['discard', 'unavailable', 'locked', UNAVAILABLE],
  ];

  for (const [flowName, status, auth, expect] of GUARD_TABLE) {
    const flow = FLOWS[flowName];
    pageTest(`runGuarded: ${flowName} with ${status} / ${auth} -> ${expect}`, {
      replies: {
        policy_state: [{ value: flow.start }, { value: policyState(status === 'verified' ? 'verified' : { status, detail: 'x' }, auth) }],
        list_keys: { value: [keyInfo({ id: 'k1', name: 'work' })] },
      },
    }, async (p) => {
      await p.ready();
      const seq = await lastSeq(p);
      await flow.run(p);
      if (expect === 'pin') {
        await p.page.locator('#policy-unlock-modal:not([hidden])').waitFor();
        assert.equal(await p.text('#policy-unlock-reason'), flow.reason);
        await answerPolicyPin(p);
      }
      if (expect === 'pin' || expect === 'null') {
        await p.waitForCalls(flow.command);
        const sent = await callsSince(p, seq);
        assert.equal(sent[0].cmd, 'policy_state', 'the state is read again first');
        assert.equal(sent[1].cmd, flow.command);
        assert.deepEqual(sent[1].keys, [...Object.keys(flow.args), 'policyPin'], 'policyPin is the last key');
        assert.deepEqual(sent[1].args, { ...flow.args, policyPin: expect === 'pin' ? POLICY_PIN : null });
      } else {
        assert.equal(await flow.refusal(p), 'Error: ' + expect);
        const sent = await callsSince(p, seq);
        assert.deepEqual(sent.map((c) => c.cmd), ['policy_state'], 'nothing but the state read is sent');
      }
    });
  }

  pageTest('runGuarded applies a state it does not accept', {
    replies: {
      policy_state: [{ value: policyState() }, { value: policyState({ status: 'quarantined', detail: 'tampered' }, 'locked') }],
      list_keys: { value: [keyInfo({ id: 'k1', name: 'work' })] },
    },
  }, async (p) => {
    await p.ready();
    await FLOWS.delete.run(p);
    await p.waitForToast('Delete failed: Error: Key policy is unavailable.');
    assert.equal(await p.isHidden('#policy-recovery-modal'), false);
    assert.equal(await p.text('#policy-recovery-detail'), 'tampered');
    assert.equal(await p.page.locator('.key-card').count(), 0);
    assert.equal(await p.page.locator('#btn-new').isDisabled(), true);
  });

  pageTest('policy PIN rules count characters and UTF-8 bytes', {
    replies: { list_keys: { value: [keyInfo({ id: 'k1', name: 'work' })] } },
  }, async (p) => {
    await p.ready();
    const emoji = (n) => '🔑'.repeat(n);
    await FLOWS.delete.run(p);
    await p.page.locator('#policy-unlock-modal:not([hidden])').waitFor();
    for (const bad of [emoji(7), emoji(33), 'a'.repeat(129)]) {
      await p.page.locator('#policy-unlock-pin').fill(bad);
      await p.page.locator('#policy-unlock-pin').press('Enter');
      assert.equal(await p.text('#policy-unlock-error'), 'Policy PIN must be at least 8 characters and at most 128 UTF-8 bytes.');
      assert.equal(await p.isHidden('#policy-unlock-modal'), false);
    }
    assert.equal((await p.calls('delete_key')).length, 0);
    await answerPolicyPin(p, emoji(32));
    const [first] = await p.waitForCalls('delete_key');
    assert.equal(first.args.policyPin, emoji(32));
    assert.equal(await p.page.locator('#policy-unlock-pin').inputValue(), '', 'the field is emptied');

    await FLOWS.delete.run(p);
    await answerPolicyPin(p, emoji(8));
    const calls = await p.waitForCalls('delete_key', 2);
    assert.equal(calls[1].args.policyPin, emoji(8));
  });

  pageTest('cancelling the policy PIN dialog sends nothing', {
    replies: { list_keys: { value: [keyInfo({ id: 'k1', name: 'work' })] } },
  }, async (p) => {
    await p.ready();
    await FLOWS.delete.run(p);
    await p.page.locator('#policy-unlock-modal:not([hidden])').waitFor();
    await p.page.locator('#policy-unlock-pin').fill('something-long');
    await p.page.locator('#policy-unlock-pin').press('Escape');
    await p.waitForToast('Delete failed: Error: Operation cancelled.');
    assert.equal(await p.isHidden('#policy-unlock-modal'), true);
    assert.equal((await p.calls('delete_key')).length, 0);
    // The backdrop is no way out.
    await FLOWS.delete.run(p);
    await p.page.locator('#policy-unlock-modal').click({ position: { x: 5, y: 5 } });
    assert.equal(await p.isHidden('#policy-unlock-modal'), false);
  });

  pageTest('answering no to the delete question sends nothing and shows nothing', {
    replies: { list_keys: { value: [keyInfo({ id: 'k1', name: 'work' })] } },
  }, async (p) => {
    await p.ready();
    const seq = await lastSeq(p);
    await p.page.locator('#key-detail button', { hasText: 'Delete' }).click();
    assert.equal(await p.text('#confirm-text'), 'Delete "work" permanently?\n\nThe key is destroyed inside the TPM and cannot be recovered. Servers using this key will stop accepting you.');
    await p.page.locator('#confirm-no').click();
    await p.settle();
    assert.deepEqual(await callsSince(p, seq), []);
    assert.deepEqual(await p.toasts(), [], 'no toast');
  });
});
