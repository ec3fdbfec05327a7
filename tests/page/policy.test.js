'use strict';
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

pageSuite('policy state and dialogs', () => {

  const { policyState, keyInfo, discardOutcome } = fixtures;
  const POLICY_PIN = 'policy-pin-1';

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

  pageTest('trust dialog: set the policy PIN, then seal', {
    replies: {
      policy_state: [
        { value: policyState('migration-required', 'setup-required') },
        { value: policyState('migration-required', 'locked', { keys: [keyInfo({ name: '<legacy>', require_hello: false, legacy_pin_kdf: true, hosts: [], pinned_host_keys: [] })] }) },
        { value: policyState('migration-required', 'locked') },
        { value: policyState('verified', 'locked') },
      ],
      list_keys: { value: [keyInfo({ name: 'sealed' })] },
    },
  }, async (p) => {
    await p.ready();
    assert.deepEqual(await p.commands(), ['platform_info', 'policy_state', 'agent_status']);
    assert.equal(await p.isHidden('#policy-modal'), false);
    assert.equal(await p.isHidden('#policy-pin-fields'), false);
    assert.equal(await p.text('#policy-confirm'), 'Set policy PIN, trust, and seal');
    assert.equal(await p.text('#policy-key-list'), 'No existing keys. Trusting initializes an empty signed policy.');
    assert.equal(await p.text('#policy-security-summary'), 'Rollback detection: OS-protected high-water mark. Policy authorization: global policy PIN must be set');
    assert.equal(await p.page.locator('#btn-new').isDisabled(), true);
    assert.equal(await p.isHidden('#empty-state'), false);

    const fill = async (a, b) => {
      await p.page.locator('#policy-new-pin').fill(a);
      await p.page.locator('#policy-new-pin2').fill(b);
      await p.page.locator('#policy-confirm').click();
    };
    await fill('short', 'short');
    assert.equal(await p.text('#policy-error'), 'Error: Policy PIN must be at least 8 characters and at most 128 UTF-8 bytes.');
    await fill('long-enough-1', 'long-enough-2');
    assert.equal(await p.text('#policy-error'), 'Error: Policy PINs do not match.');
    assert.equal(await p.page.locator('#policy-new-pin').inputValue(), '');
    assert.equal(await p.page.locator('#policy-new-pin2').inputValue(), '');
    assert.equal((await p.calls('set_policy_pin')).length, 0);

    await fill('long-enough-1', 'long-enough-1');
    const [setPin] = await p.waitForCalls('set_policy_pin');
    assert.deepEqual(setPin.args, { pin: 'long-enough-1' });
    // The state read again is still a migration, now without the PIN block.
    await p.page.locator('#policy-key-list .policy-key').waitFor();
    assert.equal(await p.isHidden('#policy-pin-fields'), true);
    assert.equal(await p.text('#policy-confirm'), 'Trust and seal current policy');
    assert.equal(await p.page.locator('#policy-key-list h3').textContent(), '<legacy>');
    const rows = await p.page.locator('#policy-key-list dd').allTextContents();
    assert.deepEqual(rows, ['ecdsa-sha2-nistp256', 'SHA256:' + 'A'.repeat(43), 'not required', 'required', 'legacy unsalted derivation', 'all hosts', 'advisory', 'none']);

    await p.page.locator('#policy-confirm').click();
    await answerPolicyPin(p);
    const [seal] = await p.waitForCalls('seal_legacy_policy');
    assert.deepEqual(seal.args, { policyPin: POLICY_PIN });
    await p.page.locator('#policy-modal').waitFor({ state: 'hidden' });
    await p.page.locator('.key-card').waitFor();
    assert.equal((await p.toasts()).at(-1), 'The reviewed policy is now trusted and hardware-sealed.');
    assert.equal(await p.page.locator('.key-card .key-name').textContent(), 'sealed');
    assert.equal(await p.page.locator('#btn-new').isEnabled(), true);
  });

  // A set-up that sealed keys.json and then failed to record its epoch has
  // happened (the command answers success), and the policy is unavailable
  // until it is verified again: the page shows that state with its detail,
  // and does not call the list trusted.
  pageTest('trust dialog: a set-up whose epoch could not be recorded shows the unavailable state', {
    replies: {
      policy_state: [
        { value: policyState('migration-required', 'setup-required') },
        { value: policyState({ status: 'unavailable', detail: 'policy epoch retirement failed: io error: <mark>' }, 'locked') },
      ],
    },
  }, async (p) => {
    await p.ready();
    await p.page.locator('#policy-new-pin').fill('long-enough-1');
    await p.page.locator('#policy-new-pin2').fill('long-enough-1');
    await p.page.locator('#policy-confirm').click();
    await p.page.locator('#policy-recovery-title', { hasText: 'Policy verification unavailable' }).waitFor();
    assert.equal(await p.text('#policy-recovery-detail'), 'policy epoch retirement failed: io error: <mark>');
    assert.equal(await p.isHidden('#policy-discard'), true);
    assert.equal(await p.isHidden('#policy-retry'), false);
    await p.settle();
    assert.deepEqual(await p.toasts(), []);
    assert.equal(await p.page.locator('#btn-new').isDisabled(), true);
  });

  pageTest('trust dialog: a failing seal keeps the dialog with the command text', {
    replies: {
      policy_state: { value: policyState('migration-required', 'not-required') },
      seal_legacy_policy: { error: 'refused migration' },
    },
  }, async (p) => {
    await p.ready();
    await p.page.locator('#policy-confirm').click();
    await p.page.locator('#policy-error:not([hidden])').waitFor();
    assert.equal(await p.text('#policy-error'), 'refused migration');
    assert.equal(await p.isHidden('#policy-modal'), false);
    assert.equal(await p.page.locator('#policy-confirm').isEnabled(), true);
  });

  const RECOVERY_VARIANTS = [
    { name: 'quarantined', state: policyState({ status: 'quarantined', detail: 'bad <sig>' }, 'locked'), title: 'Key policy quarantined', detail: 'bad <sig>', discard: true, warning: /^The signed metadata cannot be trusted\./ },
    { name: 'quarantined, empty detail', state: policyState({ status: 'quarantined', detail: '' }, 'locked'), title: 'Key policy quarantined', detail: 'Policy verification failed.', discard: true, warning: /^The signed metadata/ },
    { name: 'unavailable', state: policyState({ status: 'unavailable', detail: 'TPM busy' }, 'locked'), title: 'Policy verification unavailable', detail: 'TPM busy', discard: false, warning: /^This may be a transient hardware or keychain error\./ },
    { name: 'reenrollment', state: policyState({ status: 'quarantined', detail: 'old anchor' }, 'reenrollment-required'), title: 'Fresh policy enrollment required', detail: 'old anchor', discard: false, warning: /SECURITY-MIGRATION\.md/ },
    { name: 'verified, authentication unavailable', state: policyState('verified', { status: 'unavailable', detail: 'no anchor key' }), title: 'Policy verification unavailable', detail: 'no anchor key', discard: false, warning: /^This may be a transient/ },
    { name: 'verified, authentication unavailable without detail', state: policyState('verified', { status: 'unavailable' }), title: 'Policy verification unavailable', detail: 'Policy authentication is unavailable.', discard: false, warning: /^This may be a transient/ },
  ];

  for (const v of RECOVERY_VARIANTS) {
    pageTest(`recovery dialog: ${v.name}`, { replies: { policy_state: { value: v.state } } }, async (p) => {
      await p.ready();
      assert.equal(await p.isHidden('#policy-recovery-modal'), false);
      assert.equal(await p.text('#policy-recovery-title'), v.title);
      assert.equal(await p.page.locator('#policy-recovery-detail').textContent(), v.detail);
      assert.match(await p.text('#policy-recovery-warning'), v.warning);
      assert.equal(await p.isHidden('#policy-discard'), !v.discard);
      assert.equal(await p.isHidden('#policy-retry'), false);
      assert.equal(await p.isHidden('#policy-recovery-close'), true);
      assert.equal(await p.isHidden('#policy-backup-result'), true);
      assert.equal(await p.page.locator('#btn-new').isDisabled(), true);
      assert.equal((await p.calls('list_keys')).length, 0);
    });
  }

  pageTest('recovery: Retry that still fails redraws, then succeeds with a toast', {
    replies: {
      policy_state: { value: policyState({ status: 'quarantined', detail: 'first' }, 'locked') },
      retry_policy_state: [
        { value: policyState({ status: 'quarantined', detail: 'second' }, 'locked') },
        { error: 'TPM <timeout>' },
        { value: policyState('verified', 'locked') },
      ],
      list_keys: { value: [keyInfo({ name: 'back' })] },
    },
  }, async (p) => {
    await p.ready();
    await p.page.locator('#policy-retry').click();
    await p.page.locator('#policy-recovery-detail', { hasText: 'second' }).waitFor();
    assert.deepEqual(await p.toasts(), [], 'no toast');
    await p.page.locator('#policy-retry').click();
    await p.page.locator('#policy-recovery-error:not([hidden])').waitFor();
    assert.equal(await p.text('#policy-recovery-error'), 'TPM <timeout>');
    assert.equal(await p.page.locator('#policy-retry').isEnabled(), true);
    await p.page.locator('#policy-retry').click();
    await p.waitForToast('Policy verification succeeded.');
    assert.equal(await p.isHidden('#policy-recovery-modal'), true);
    assert.equal(await p.page.locator('.key-card .key-name').textContent(), 'back');
  });

  pageTest('recovery: discard without a PIN during set-up, result form and Continue', {
    replies: {
      policy_state: [
        { value: policyState({ status: 'quarantined', detail: 'bad' }, 'setup-required') },
        { value: policyState({ status: 'quarantined', detail: 'bad' }, 'setup-required') },
        { value: policyState('verified', 'setup-required') },
      ],
      discard_quarantined_policy: { value: discardOutcome({ backup: '/home/u/.local/share/Vorlind/keys.json.<quarantine>&1' }) },
      list_keys: { value: [] },
    },
  }, async (p) => {
    await p.ready();
    const seq = await lastSeq(p);
    await p.page.locator('#policy-discard').click();
    assert.match(await p.text('#confirm-text'), /^Permanently discard the quarantined key policy\?\n\nA private audit backup/);
    await p.page.locator('#confirm-yes').click();
    await p.page.locator('#policy-recovery-title', { hasText: 'Quarantined policy discarded' }).waitFor();
    const sent = await callsSince(p, seq);
    assert.deepEqual(sent.map((c) => c.cmd), ['policy_state', 'discard_quarantined_policy', 'policy_state']);
    assert.deepEqual(sent[1].args, { policyPin: null });
    assert.equal(await p.text('#policy-recovery-detail'), 'Vorlind resealed an empty trusted policy. No live hardware keys were found to re-list.');
    assert.equal(await p.page.locator('#policy-backup-result code').textContent(), '/home/u/.local/share/Vorlind/keys.json.<quarantine>&1');
    assert.equal(await p.isHidden('#policy-discard'), true);
    assert.equal(await p.isHidden('#policy-retry'), true);
    assert.equal(await p.isHidden('#policy-recovery-close'), false);

    await p.setReply('list_keys', { value: [keyInfo({ name: 'relisted' })] });
    await p.page.locator('#policy-recovery-close').click();
    await p.page.locator('.key-card').waitFor();
    assert.equal(await p.isHidden('#policy-recovery-modal'), true);
  });

  pageTest('recovery: discard counts re-listed keys; answering no sends nothing', {
    replies: {
      policy_state: [
        { value: policyState({ status: 'quarantined', detail: 'bad' }, 'locked') },
        { value: policyState({ status: 'quarantined', detail: 'bad' }, 'locked') },
        { value: policyState('verified', 'locked') },
      ],
      discard_quarantined_policy: { value: discardOutcome({ resealed: 2 }) },
      list_keys: { value: [keyInfo(), keyInfo()] },
    },
  }, async (p) => {
    await p.ready();
    const seq = await lastSeq(p);
    await p.page.locator('#policy-discard').click();
    await p.page.locator('#confirm-no').click();
    await p.settle();
    assert.deepEqual(await callsSince(p, seq), []);
    await p.page.locator('#policy-discard').click();
    await p.page.locator('#confirm-yes').click();
    await answerPolicyPin(p);
    await p.page.locator('#policy-recovery-title', { hasText: 'Quarantined policy discarded' }).waitFor();
    assert.match(await p.text('#policy-recovery-detail'), /^Vorlind resealed the policy for 2 live hardware key\(s\)\. Keys whose records could be read kept/);
  });

  // After a discard the page is ready only for a state it could use: the same
  // rule as for every applied state, so New Key never looks usable for a
  // policy the program refuses.
  const AFTER_DISCARD = [
    { state: policyState('verified', 'locked'), ready: true },
    { state: policyState('verified', { status: 'unavailable', detail: 'no anchor' }), ready: false },
    { state: policyState({ status: 'quarantined', detail: 'still bad' }, 'locked'), ready: false },
    { state: policyState({ status: 'unavailable', detail: 'TPM busy' }, 'locked'), ready: false },
    { state: policyState('migration-required', 'locked'), ready: false },
  ];
  for (const { state, ready } of AFTER_DISCARD) {
    pageTest(`recovery: after a discard that leaves ${state.state.status}/${state.authentication.status} the page is ${ready ? '' : 'not '}ready`, {
      replies: {
        policy_state: [
          { value: policyState({ status: 'quarantined', detail: 'bad' }, 'setup-required') },
          { value: policyState({ status: 'quarantined', detail: 'bad' }, 'setup-required') },
          { value: state },
        ],
        list_keys: { value: [] },
      },
    }, async (p) => {
      await p.ready();
      await p.page.locator('#policy-discard').click();
      await p.page.locator('#confirm-yes').click();
      await p.page.locator('#policy-recovery-title', { hasText: 'Quarantined policy discarded' }).waitFor();
      assert.equal(await p.page.locator('#btn-new').isEnabled(), ready);
      assert.equal(await p.page.locator('#btn-empty-new').isEnabled(), ready);
    });
  }

  // The words after a discard come from its reply, not from the state read
  // after it: a discard whose mark or marker write failed after the reseal
  // leaves the policy unavailable with no key listed, and has still resealed
  // every key. The failure is shown as itself, and Continue then shows the
  // unavailable state with its detail.
  const MARKER_FAILED = 'io error: /home/u/.local/share/Vorlind/keys.json.enrolled: Input/output error (os error 5)';
  const KEPT = 'Keys whose records could be read kept their names, PINs, destinations and pinned host keys; ' +
    'check their destinations, since they come from the discarded policy.';
  const DISCARD_REPLIES = [
    {
      name: 'three keys resealed, then the marker write failed',
      outcome: { resealed: 3, failure_after: MARKER_FAILED },
      after: policyState({ status: 'unavailable', detail: 'policy enrollment marker write failed: ' + MARKER_FAILED }, 'locked'),
      text: `Vorlind resealed the policy for 3 live hardware key(s). ${KEPT} The discard is done, but a step after the ` +
        `reseal failed: ${MARKER_FAILED}. Until the policy is verified again (Retry verification), no key is listed or ` +
        'offered to SSH clients.',
      continued: 'Policy verification unavailable',
    },
    {
      name: 'a new policy key made',
      outcome: { resealed: 2, new_policy_pin: true },
      after: policyState('verified', 'locked'),
      text: `Vorlind resealed the policy for 2 live hardware key(s). ${KEPT} A new policy key was made: the policy PIN ` +
        'you gave is the global policy PIN from now on.',
    },
    {
      name: 'one key without its record',
      outcome: { resealed: 2, without_record: 1 },
      after: policyState('verified', 'locked'),
      text: `Vorlind resealed the policy for 2 live hardware key(s). ${KEPT} 1 key lost its record and comes back as ` +
        '"recovered-…", which cannot sign: make a new key in place of each and delete the recovered one.',
    },
  ];
  DISCARD_REPLIES.push({
    name: 'the state cannot be read again at once',
    outcome: { resealed: 2 },
    after: { error: 'policy state <unreadable>' },
    text: `Vorlind resealed the policy for 2 live hardware key(s). ${KEPT}`,
    continued: 'Policy verification unavailable.',
  });
  for (const c of DISCARD_REPLIES) {
    pageTest(`recovery: the words after a discard come from its reply: ${c.name}`, {
      replies: {
        policy_state: [
          { value: policyState({ status: 'quarantined', detail: 'bad' }, 'locked') },
          { value: policyState({ status: 'quarantined', detail: 'bad' }, 'locked') },
          c.after.error ? c.after : { value: c.after },
        ],
        discard_quarantined_policy: { value: discardOutcome(c.outcome) },
        list_keys: { value: [] },
      },
    }, async (p) => {
      await p.ready();
      await p.page.locator('#policy-discard').click();
      await p.page.locator('#confirm-yes').click();
      await answerPolicyPin(p);
      await p.page.locator('#policy-recovery-title', { hasText: 'Quarantined policy discarded' }).waitFor();
      assert.equal(await p.text('#policy-recovery-detail'), c.text);
      await p.page.locator('#policy-recovery-close').click();
      if (c.after.error) {
        // Continue reads the state again; still unreadable, the page says so.
        await p.page.locator('#platform-error:not([hidden])').waitFor();
        assert.equal(await p.text('#platform-error'), c.continued + ' ' + c.after.error);
      } else if (c.continued) {
        await p.page.locator('#policy-recovery-title', { hasText: c.continued }).waitFor();
        assert.equal(await p.text('#policy-recovery-detail'), c.after.state.detail);
      } else {
        await p.page.locator('#policy-recovery-modal').waitFor({ state: 'hidden' });
      }
    });
  }

  // A key change whose mark could not be written leaves the policy
  // unavailable, whatever the command answered: the page reads the state
  // again, so the status and its detail show at once instead of a Keys view
  // that only turns empty.
  const MARK_FAILED = 'write policy epoch /home/u/.local/state/io.vorlind.agent/mark: No space left on device';
  const KEY_CHANGES = [
    {
      name: 'a create that succeeds', command: 'create_key', reply: { value: keyInfo({ id: 'made', name: 'made' }) },
      start: async (p) => {
        await p.page.locator('#btn-new').click();
        await p.page.locator('#new-pin').fill('1234');
        await p.page.locator('#new-pin2').fill('1234');
        await p.page.locator('#btn-create').click();
      },
    },
    {
      name: 'a create that fails', command: 'create_key', reply: { error: 'io error: ' + MARK_FAILED },
      start: async (p) => {
        await p.page.locator('#btn-new').click();
        await p.page.locator('#new-pin').fill('1234');
        await p.page.locator('#new-pin2').fill('1234');
        await p.page.locator('#btn-create').click();
      },
    },
    {
      name: 'a delete that succeeds', command: 'delete_key', reply: { value: null },
      start: async (p) => {
        await p.page.locator('#key-detail button', { hasText: 'Delete' }).click();
        await p.page.locator('#confirm-yes').click();
      },
    },
    {
      name: 'a delete that fails', command: 'delete_key', reply: { error: 'io error: ' + MARK_FAILED },
      start: async (p) => {
        await p.page.locator('#key-detail button', { hasText: 'Delete' }).click();
        await p.page.locator('#confirm-yes').click();
      },
    },
  ];
  for (const change of KEY_CHANGES) {
    pageTest(`${change.name} and leaves the policy unavailable shows why at once`, {
      replies: {
        policy_state: [
          { value: policyState('verified', 'not-required') },
          { value: policyState('verified', 'not-required') },
          { value: policyState({ status: 'unavailable', detail: MARK_FAILED }, 'not-required') },
        ],
        list_keys: { value: [keyInfo({ name: 'kept' })] },
        [change.command]: change.reply,
      },
    }, async (p) => {
      await p.ready();
      await p.page.locator('.key-card').waitFor();
      const seq = await lastSeq(p);
      await change.start(p);
      await p.page.locator('#policy-recovery-modal:not([hidden])').waitFor();
      assert.equal(await p.text('#policy-recovery-title'), 'Policy verification unavailable');
      assert.equal(await p.text('#policy-recovery-detail'), MARK_FAILED);
      const sent = (await callsSince(p, seq)).map((c) => c.cmd);
      assert.deepEqual(sent, ['policy_state', change.command, 'policy_state']);
      assert.equal(await p.page.locator('#btn-new').isDisabled(), true);
    });
  }

  // Key files that start-up moved aside are named in the window, with where
  // each went (or why it stayed), and the document that says how to return one.
  // The program cannot tell why the list lacks them, so no cause is named.
  const ASIDE_ID = 'vorlind-0123456789abcdef0123456789abcdef';
  const ASIDE_PATH = '/home/u/.local/share/io.vorlind.agent/tpm-keys/set-aside/' + ASIDE_ID;
  const ASIDE_TAIL = 'SECURITY-MIGRATION.md in the project source ("Keys set aside") says when this happens and how to return one.';
  const SET_ASIDE = [
    { name: 'none', files: undefined, shown: null },
    { name: 'an empty list', files: [], shown: null },
    {
      name: 'one file moved', files: [{ id: ASIDE_ID, path: ASIDE_PATH }],
      shown: 'Keys set aside. The trusted key list has no record of this TPM key file. Vorlind moves such a file aside and never ' +
        `deletes it; a key set aside is not listed and not offered to SSH clients.${ASIDE_ID} was moved to ${ASIDE_PATH}` + ASIDE_TAIL,
    },
    {
      name: 'one moved, one that could not be', files: [{ id: ASIDE_ID, path: ASIDE_PATH }, { id: '<b>x</b>', error: 'Permission <denied>' }],
      shown: 'Keys set aside. The trusted key list has no record of these TPM key files. Vorlind moves such a file aside and never ' +
        `deletes it; a key set aside is not listed and not offered to SSH clients.${ASIDE_ID} was moved to ${ASIDE_PATH}` +
        '<b>x</b> could not be moved (Permission <denied>): it stays in place, and the next start tries again' + ASIDE_TAIL,
    },
  ];
  for (const c of SET_ASIDE) {
    pageTest(`key files set aside at start: ${c.name}`, {
      replies: {
        policy_state: { value: policyState('verified', 'locked', c.files === undefined ? {} : { set_aside: c.files }) },
        list_keys: { value: [keyInfo({ name: 'kept' })] },
      },
    }, async (p) => {
      await p.ready();
      if (c.shown === null) {
        assert.equal(await p.isHidden('#set-aside-notice'), true);
        return;
      }
      assert.equal(await p.isHidden('#set-aside-notice'), false);
      assert.equal(await p.page.locator('#set-aside-text').textContent(), c.shown);
      assert.equal(await p.page.locator('#set-aside-text b').count(), 0, 'program texts are never markup');
      // Dismissed, it stays away while the list is the same and comes back
      // when the state read again (here after a failed delete) names more.
      await p.page.locator('#set-aside-dismiss').click();
      assert.equal(await p.isHidden('#set-aside-notice'), true);
      const more = [...c.files, { id: 'vorlind-ffffffffffffffffffffffffffffffff', path: '/elsewhere' }];
      await p.setReply('policy_state', [
        { value: policyState('verified', 'not-required', { set_aside: c.files }) },
        { value: policyState('verified', 'not-required', { set_aside: more }) },
      ]);
      await p.setReply('delete_key', { error: 'key not found' });
      await p.page.locator('#key-detail button', { hasText: 'Delete' }).click();
      await p.page.locator('#confirm-yes').click();
      await p.page.locator('#set-aside-notice:not([hidden])').waitFor();
      assert.match(await p.page.locator('#set-aside-text').textContent(),
        /these TPM key files.*vorlind-ffffffffffffffffffffffffffffffff was moved to \/elsewhere/);
    });
  }

  pageTest('an unknown policy status shows on the page-error banner', {
    replies: { policy_state: { value: { state: { status: '<odd>' }, rollback_protection: 'best-effort', authentication: { status: 'locked' }, keys: [] } } },
  }, async (p) => {
    await p.ready();
    assert.equal(await p.text('#platform-error'), 'Unknown policy state. <odd>');
    assert.equal(await p.page.locator('#btn-new').isDisabled(), true);
  });

  pageTest('a policy state without a status reads as missing', {
    replies: { policy_state: { value: { rollback_protection: 'best-effort', authentication: {}, keys: [] } } },
  }, async (p) => {
    await p.ready();
    assert.equal(await p.text('#platform-error'), 'Unknown policy state. missing');
  });
});
