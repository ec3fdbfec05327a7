'use strict';
const { useBrowser, pageSuite, pageTest, fixtures, CONTRACT, assert } = require('./lib/harness');

useBrowser();

const prompt = (id, over = {}) => ({ id, key_name: 'work', client: 'ssh', request: 'SSH login to build.lan', ...over });

async function showPrompt(p, id, over) {
  await p.emit('pin-prompt', prompt(id, over));
  await p.page.locator('#pin-modal:not([hidden])').waitFor();
}

pageSuite('PIN dialog', () => {
  pageTest('the newest prompt wins; a stale dismiss does nothing; Deny sends null', async (p) => {
    await p.ready();
    await showPrompt(p, 1);
    assert.equal(await p.text('#pin-prompt-text'), 'ssh wants to sign with "work". SSH login to build.lan');
    await p.page.locator('#pin-input').fill('typed');
    await showPrompt(p, 2, { key_name: '<b>other</b>', client: 'git' });
    assert.equal(await p.page.locator('#pin-prompt-text').textContent(), 'git wants to sign with "<b>other</b>". SSH login to build.lan');
    assert.equal(await p.page.locator('#pin-input').inputValue(), '', 'the field is emptied for the new prompt');
    await p.emit('pin-dismiss', { id: 1, timed_out: true });
    assert.equal(await p.isHidden('#pin-modal'), false);
    assert.deepEqual(await p.toasts(), [], 'no toast');
    await p.page.locator('#pin-deny').click();
    const [submit] = await p.waitForCalls('submit_pin');
    assert.deepEqual(submit.keys, ['id', 'pin']);
    assert.deepEqual(submit.args, { id: 2, pin: null });
    await p.page.locator('#pin-modal').waitFor({ state: 'hidden' });
  });

  pageTest('Unlock sends the PIN; Enter and Escape work in the field', async (p) => {
    await p.ready();
    await showPrompt(p, 5);
    await p.page.locator('#pin-input').fill('🔑🔑🔑🔑');
    await p.page.locator('#pin-input').press('Enter');
    await p.page.locator('#pin-modal').waitFor({ state: 'hidden' });
    await showPrompt(p, 6);
    await p.page.locator('#pin-input').press('Escape');
    await p.page.locator('#pin-modal').waitFor({ state: 'hidden' });
    const calls = await p.calls('submit_pin');
    assert.deepEqual(calls.map((c) => c.args), [{ id: 5, pin: '🔑🔑🔑🔑' }, { id: 6, pin: null }]);
  });

  pageTest('a PIN outside the rules is not sent and stays in the field', async (p) => {
    await p.ready();
    await showPrompt(p, 1);
    for (const [pin, message] of [['🔑🔑🔑', 'PIN must be at least 4 characters'], ['a'.repeat(129), 'PIN must be at most 128 UTF-8 bytes']]) {
      await p.page.locator('#pin-input').fill(pin);
      await p.page.locator('#pin-ok').click();
      assert.equal(await p.text('#pin-error'), message);
      assert.equal(await p.page.locator('#pin-input').inputValue(), pin);
    }
    assert.equal((await p.calls('submit_pin')).length, 0);
  });

  pageTest('"expired" in any case closes with a notice', { replies: { submit_pin: { error: 'PIN Request Has EXPIRED' } } }, async (p) => {
    await p.ready();
    await showPrompt(p, 3);
    await p.page.locator('#pin-input').fill('1234');
    await p.page.locator('#pin-ok').click();
    await p.waitForNotice('PIN request expired and was denied.');
    assert.equal(await p.isHidden('#pin-modal'), true);
  });

  pageTest('an expired answer for an older prompt leaves a newer prompt on show', {
    holds: ['submit_pin'], replies: { submit_pin: { error: 'PIN request has expired' } },
  }, async (p) => {
    await p.ready();
    await showPrompt(p, 1);
    await p.page.locator('#pin-deny').click();
    await p.waitForHeld('submit_pin');
    await showPrompt(p, 2);
    await p.release('submit_pin');
    await p.waitForNotice('PIN request expired and was denied.');
    assert.equal(await p.isHidden('#pin-modal'), false);
    await p.page.locator('#pin-deny').click();
    await p.waitForHeld('submit_pin');
    assert.deepEqual((await p.calls('submit_pin')).map((c) => c.args.id), [1, 2], 'the newer prompt can still be answered');
    await p.release('submit_pin');
  });

  pageTest('another failure keeps the prompt open for another try', { replies: { submit_pin: { error: 'channel closed' } } }, async (p) => {
    await p.ready();
    await showPrompt(p, 3);
    await p.page.locator('#pin-input').fill('1234');
    await p.page.locator('#pin-ok').click();
    await p.page.locator('#pin-error:not([hidden])').waitFor();
    assert.equal(await p.text('#pin-error'), 'PIN submission failed: channel closed');
    assert.equal(await p.isHidden('#pin-modal'), false);
    assert.equal(await p.page.locator('#pin-input').inputValue(), '');
    assert.equal(await p.page.locator('#pin-ok').isEnabled(), true);
    assert.equal(await p.page.locator('#pin-deny').isEnabled(), true);
  });

  pageTest('dismissals: timed out shows a notice, answered closes silently', async (p) => {
    await p.ready();
    await showPrompt(p, 7);
    await p.emit('pin-dismiss', { id: 7, timed_out: true });
    await p.waitForNotice('PIN request timed out and was denied.');
    assert.equal(await p.isHidden('#pin-modal'), true);
    await showPrompt(p, 8);
    await p.emit('pin-dismiss', { id: 8, timed_out: false });
    assert.equal(await p.isHidden('#pin-modal'), true);
    await p.settle();
    assert.deepEqual(await p.notices(), ['PIN request timed out and was denied.'], 'no second notice');
    assert.deepEqual(await p.toasts(), [], 'no toast');
  });

  pageTest('the buttons are disabled while an answer is on its way', { holds: ['submit_pin'] }, async (p) => {
    await p.ready();
    await showPrompt(p, 9);
    await p.page.locator('#pin-input').fill('1234');
    await p.page.locator('#pin-ok').click();
    await p.waitForHeld('submit_pin');
    assert.equal(await p.page.locator('#pin-ok').isDisabled(), true);
    assert.equal(await p.page.locator('#pin-deny').isDisabled(), true);
    await p.page.locator('#pin-input').fill('1234');
    await p.page.locator('#pin-input').press('Enter');
    await p.page.locator('#pin-input').press('Escape');
    await p.settle();
    assert.equal((await p.calls('submit_pin')).length, 1, 'no second answer');
    // The program's dismissal may come first; the reply then finds nothing to do.
    await p.emit('pin-dismiss', { id: 9, timed_out: false });
    assert.equal(await p.isHidden('#pin-modal'), true);
    await p.release('submit_pin');
    await p.settle();
    assert.equal(await p.page.locator('#pin-ok').isEnabled(), true);
    assert.equal(await p.page.locator('#pin-deny').isEnabled(), true);
    assert.deepEqual(await p.toasts(), [], 'no toast');
  });

  pageTest('the PIN dialog covers the new-key and policy PIN dialogs', async (p) => {
    await p.ready();
    await p.page.locator('#btn-new').click();
    await p.page.locator('#new-pin').fill('1234');
    await p.page.locator('#new-pin2').fill('1234');
    await p.page.locator('#btn-create').click();
    await p.page.locator('#policy-unlock-modal:not([hidden])').waitFor();
    await showPrompt(p, 11);
    const onTop = await p.page.evaluate(() => document.elementFromPoint(innerWidth / 2, innerHeight / 2).closest('.modal-backdrop').id);
    assert.equal(onTop, 'pin-modal');
    await p.page.locator('#pin-deny').click();
    await p.page.locator('#pin-modal').waitFor({ state: 'hidden' });
    assert.equal(await p.isHidden('#policy-unlock-modal'), false, 'the policy PIN request stays as it was');
    assert.equal(await p.isHidden('#modal'), false);
  });

  // Where PINs are typed (a signature's prompt, a new key's PIN fields) the
  // window says when its process is open to the user's other programs; it
  // says nothing when the program says the process is closed, or says
  // nothing about it, or cannot be read.
  const EXPOSED = 'Other programs you run can read what is typed in this window, PINs included: its guard library was not loaded, and the program\'s standard error says why.';
  const ANSWERS = [
    { name: 'closed', reply: { value: fixtures.platformInfoLinux({ page_process_closed: true }) }, shown: false },
    { name: 'open', reply: { value: fixtures.platformInfoLinux({ page_process_closed: false }) }, shown: true },
    { name: 'not said', reply: { value: fixtures.platformInfo() }, shown: false },
    { name: 'unreadable', reply: { error: 'no backend' }, shown: false },
  ];
  assert.deepEqual(Object.keys(fixtures.platformInfoLinux()).sort(), CONTRACT.replies.PlatformInfo.keys.slice().sort(),
    'the Linux platform record of these tests has the keys the program sends');
  for (const answer of ANSWERS) {
    pageTest(`page process ${answer.name}: the PIN prompt and the new key's PIN fields ${answer.shown ? 'say so' : 'say nothing'}`, {
      replies: { platform_info: answer.reply, policy_state: { value: fixtures.policyState('verified', 'not-required') } },
    }, async (p) => {
      await p.ready();
      await p.page.locator('#btn-new').click();
      await p.page.locator('#modal:not([hidden])').waitFor();
      assert.equal(await p.isHidden('#new-pin-exposed'), !answer.shown);
      if (answer.shown) assert.equal(await p.text('#new-pin-exposed'), EXPOSED);
      await p.page.locator('#btn-cancel').click();
      await p.page.locator('#modal').waitFor({ state: 'hidden' });
      await showPrompt(p, 1);
      assert.equal(await p.isHidden('#pin-exposed'), !answer.shown);
      if (answer.shown) assert.equal(await p.text('#pin-exposed'), EXPOSED);
    });
  }
});

// Messages about PINs and the TPM's lockout stay until the user dismisses
// them: a warning such as "one more wrong PIN locks every key" in a toast
// that goes after 2.2 s is easily missed.
pageSuite('messages about PINs stay until dismissed', () => {
  const PROVIDER = ' (TPM / crypto provider error: sign: tpm:session(1):the authorization HMAC check failed and DA counter incremented (0x0000098E))';
  const ALIKE = 'Wrong key PINs and wrong policy PINs count alike toward locking every key on this TPM.';
  const WRONG_POLICY = 'wrong policy PIN; one more wrong PIN locks every key on this TPM' + PROVIDER;
  const WRONG_KEY = 'wrong PIN; 31 more wrong PINs lock every key on this TPM' + PROVIDER;
  const LOCKED = 'every key on this TPM is locked after too many wrong PINs (key and policy PINs count alike); one failure is forgiven every 10 minutes';

  async function policyPin(p) {
    await p.page.locator('#policy-unlock-modal:not([hidden])').waitFor();
    await p.page.locator('#policy-unlock-pin').fill('policy-pin-1');
    await p.page.locator('#policy-unlock-confirm').click();
  }

  pageTest('a wrong policy PIN at a delete stays, says both PINs count alike, and is dismissed from the keyboard', {
    clock: true,
    replies: {
      list_keys: { value: [fixtures.keyInfo({ name: 'work' })] },
      delete_key: { error: WRONG_POLICY },
    },
  }, async (p) => {
    await p.ready();
    await p.page.locator('#key-detail button', { hasText: 'Delete' }).click();
    await p.page.locator('#confirm-yes').click();
    await policyPin(p);
    const text = 'Delete failed: ' + WRONG_POLICY + ' ' + ALIKE;
    await p.waitForNotice(text);
    // A minute later on the page's clock, far past any toast's time.
    await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now() + 1000));
    await p.page.clock.runFor(60000);
    await p.page.clock.resume();
    const alert = p.page.getByRole('alert').filter({ hasText: 'one more wrong PIN locks every key' });
    assert.equal(await alert.isVisible(), true, 'the warning is still on show');
    assert.deepEqual(await p.toasts(), [], 'not a toast');
    // Its Dismiss button is a real button, described by the message, and
    // works from the keyboard.
    const dismiss = alert.getByRole('button', { name: 'Dismiss' });
    assert.equal(await dismiss.getAttribute('aria-describedby'), await alert.locator('.notice-text').getAttribute('id'));
    await dismiss.press('Enter');
    await alert.waitFor({ state: 'detached' });
    assert.deepEqual(await p.notices(), []);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'nav-keys', 'the focus goes back to the view');
  });

  pageTest('a wrong policy PIN in a dialog says both PINs count alike', {
    replies: { create_key: { error: WRONG_POLICY } },
  }, async (p) => {
    await p.ready();
    await p.page.locator('#btn-new').click();
    await p.page.locator('#new-pin').fill('1234');
    await p.page.locator('#new-pin2').fill('1234');
    await p.page.locator('#btn-create').click();
    await policyPin(p);
    await p.page.locator('#modal-error:not([hidden])').waitFor();
    assert.equal(await p.text('#modal-error'), WRONG_POLICY + ' ' + ALIKE);
  });

  pageTest('a signature refused for a wrong PIN or a locked TPM is told on any view until dismissed', {
    replies: { list_keys: { value: [fixtures.keyInfo({ name: 'work' })] } },
  }, async (p) => {
    await p.ready();
    const entry = (result) => fixtures.activityEntry({ ts: '2024-03-05T22:07:10Z', result });
    await p.record([entry('requested'), entry('error: ' + WRONG_KEY), entry('denied')]);
    const wrong = 'Signature with "work" for ssh refused: ' + WRONG_KEY + ' ' + ALIKE;
    await p.waitForNotice(wrong);
    // A locked TPM, refused again and again, is one notice; the newest is on top.
    await p.record([entry('requested'), entry('error: ' + LOCKED), entry('requested'), entry('error: ' + LOCKED)]);
    const locked = 'Signature with "work" for ssh refused: ' + LOCKED;
    await p.waitForNotice(locked);
    assert.deepEqual(await p.notices(), [locked, wrong]);
    // They stay on other views, and the Activity row says the same of both PINs.
    await p.page.locator('#nav-activity').click();
    const row = p.page.locator('.act-section[data-section="signatures"] .act-card')
      .filter({ has: p.page.locator('.act-details-text', { hasText: '31 more' }) });
    await row.locator('.act-row').click();
    assert.equal(await row.locator('.act-details-text').textContent(), WRONG_KEY);
    assert.equal(await row.locator('.act-details-note').textContent(), ALIKE);
    assert.deepEqual(await p.notices(), [locked, wrong]);
    await p.page.getByRole('alert').filter({ hasText: 'is locked' }).getByRole('button', { name: 'Dismiss' }).click();
    assert.deepEqual(await p.notices(), [wrong]);
    assert.equal(await p.page.evaluate(() => document.activeElement.closest('.notice').textContent.includes('31 more')), true,
      'the focus moves to the next message');
  });

  pageTest('other failures and other results stay toasts and plain rows', {
    replies: {
      list_keys: { value: [fixtures.keyInfo({ name: 'work' })] },
      delete_key: { error: 'io error: No space left on device' },
    },
  }, async (p) => {
    await p.ready();
    await p.record([fixtures.activityEntry({ result: 'error: TPM / crypto provider error: sign: out of memory' })]);
    await p.page.locator('#key-detail button', { hasText: 'Delete' }).click();
    await p.page.locator('#confirm-yes').click();
    await policyPin(p);
    await p.waitForToast('Delete failed: io error: No space left on device');
    assert.deepEqual(await p.notices(), []);
    await p.page.locator('#nav-activity').click();
    await p.page.locator('.act-row').first().click();
    assert.equal(await p.page.locator('.act-details-note').count(), 0);
  });
});
