'use strict';
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

const { policyState, keyInfo } = fixtures;
const CREATE_KEYS = ['name', 'requireHello', 'requirePin', 'pin', 'algorithm', 'hosts', 'strictDestination', 'policyPin'];

// The dialog moves the focus to the name field a moment after it opens; the
// tests wait for that before they type, so typing never races with it.
const nameFocused = (p) => p.page.waitForFunction(() => document.activeElement && document.activeElement.id === 'new-name');
async function openDialog(p) {
  await p.ready();
  await p.page.locator('#btn-new').click();
  await p.page.locator('#modal:not([hidden])').waitFor();
  await nameFocused(p);
}
const tile = (p, dest) => p.page.locator(`.dest-tile[data-dest="${dest}"]`);
async function fillPins(p, a, b = a) {
  await p.page.locator('#new-pin').fill(a);
  await p.page.locator('#new-pin2').fill(b);
}
async function pressedTiles(p) {
  return p.page.locator('.dest-tile').evaluateAll((ts) => ts.filter((t) => t.getAttribute('aria-pressed') === 'true').map((t) => t.dataset.dest));
}

pageSuite('new-key dialog', () => {
  pageTest('GitHub plus two custom hosts: automatic name, argument order and hosts', {
    replies: {
      policy_state: { value: policyState('verified', 'not-required') },
      create_key: { value: keyInfo({ id: 'new-id', name: 'github-build' }) },
    },
  }, async (p) => {
    await openDialog(p);
    assert.equal(await p.text('#modal-blurb'), 'Generated inside the TPM. The private key never leaves the chip.');
    assert.equal(await p.text('#btn-create'), 'Create in TPM');
    await tile(p, 'default').click();
    await tile(p, 'github').click();
    assert.equal(await p.page.locator('#new-name').inputValue(), 'github');
    await tile(p, 'custom').click();
    assert.equal(await p.isHidden('#custom-host-wrap'), false);
    await p.page.locator('#new-host').fill('  build.lan, ci.lan ');
    assert.equal(await p.page.locator('#new-name').inputValue(), 'github-build');
    assert.deepEqual(await pressedTiles(p), ['github', 'custom']);
    assert.equal(await p.page.locator('#strict-destination').isEnabled(), true);
    await p.page.locator('#strict-destination').check();
    await fillPins(p, '🔑🔑🔑🔑');
    const seq = (await p.calls()).length;
    await p.page.locator('#btn-create').click();
    await p.page.locator('#modal').waitFor({ state: 'hidden' });
    const sent = (await p.calls()).slice(seq).map((c) => c.cmd).filter((c) => !c.startsWith('plugin:'));
    assert.deepEqual(sent.slice(0, 2), ['policy_state', 'create_key']);
    const [create] = await p.calls('create_key');
    assert.deepEqual(create.keys, CREATE_KEYS);
    assert.deepEqual(create.args, {
      name: 'github-build', requireHello: true, requirePin: true, pin: '🔑🔑🔑🔑', algorithm: null,
      hosts: ['github.com', 'build.lan', 'ci.lan'], strictDestination: true, policyPin: null,
    });
    await p.waitForToast('Key created in TPM');
    assert.equal((await p.calls('list_keys')).length, 2, 'the list is reloaded');
  });

  // A name is never cut short in its field: one longer than 64 characters is
  // refused in the program's words and nothing is sent (the PINs stay), and
  // 64 characters outside the basic plane (128 UTF-16 units) go whole.
  pageTest('a name is counted in characters and never cut', {
    replies: {
      policy_state: { value: policyState('verified', 'not-required') },
      create_key: { value: keyInfo({ id: 'new-id', name: 'keys' }) },
    },
  }, async (p) => {
    await openDialog(p);
    const name = p.page.locator('#new-name');
    const long = 'n'.repeat(70);
    await name.fill('');
    await name.focus();
    await p.page.keyboard.insertText(long);
    assert.equal(await name.inputValue(), long);
    await fillPins(p, '1234');
    await p.page.locator('#btn-create').click();
    await p.page.locator('#modal-error').getByText('key name must be at most 64 characters').waitFor();
    assert.equal((await p.calls('create_key')).length, 0);
    assert.equal(await p.page.locator('#new-pin').inputValue(), '1234');
    const keys = '🔑'.repeat(64);
    await name.fill(keys);
    assert.equal(await name.inputValue(), keys);
    await p.page.locator('#btn-create').click();
    const [create] = await p.waitForCalls('create_key');
    assert.equal(create.args.name, keys);
  });

  // The page never shortens what the user typed: a list of hosts longer than
  // one host name may be reaches the command whole, which checks each host.
  const LONG_HOSTS = Array.from({ length: 9 }, (_, i) => `build-agent-${i}.eu-central.example.com`);
  for (const [how, enter] of [
    ['typed', (field, text) => field.pressSequentially(text)],
    ['pasted', (field, text) => field.focus().then(() => field.page().keyboard.insertText(text))],
  ]) {
    pageTest(`nine hosts of 36 characters ${how} into Host all reach create_key`, {
      replies: {
        policy_state: { value: policyState('verified', 'not-required') },
        create_key: { value: keyInfo({ id: 'new-id', name: 'long' }) },
      },
    }, async (p) => {
      assert.ok(LONG_HOSTS.every((h) => h.length === 36));
      await openDialog(p);
      await tile(p, 'default').click();
      await tile(p, 'custom').click();
      const field = p.page.locator('#new-host');
      await enter(field, LONG_HOSTS.join(' '));
      assert.equal(await field.inputValue(), LONG_HOSTS.join(' '));
      await p.page.locator('#strict-destination').check();
      await fillPins(p, '1234');
      await p.page.locator('#btn-create').click();
      const [create] = await p.waitForCalls('create_key');
      assert.deepEqual(create.args.hosts, LONG_HOSTS);
      assert.equal(create.args.strictDestination, true);
    });
  }

  pageTest('the created key becomes the selected one', {
    replies: {
      policy_state: { value: policyState('verified', 'not-required') },
      list_keys: [{ value: [keyInfo({ id: 'old', name: 'old' })] }, { value: [keyInfo({ id: 'old', name: 'old' }), keyInfo({ id: 'new-id', name: 'fresh' })] }],
      create_key: { value: keyInfo({ id: 'new-id', name: 'fresh' }) },
    },
  }, async (p) => {
    await openDialog(p);
    await fillPins(p, '1234');
    await p.page.locator('#btn-create').click();
    await p.waitForToast('Key created in TPM');
    assert.equal(await p.page.locator('.key-card.selected .key-name').textContent(), 'fresh');
  });

  pageTest('Default with GitHub keeps the name default and strict off', async (p) => {
    await openDialog(p);
    assert.deepEqual(await pressedTiles(p), ['default']);
    assert.equal(await p.page.locator('#strict-destination').isDisabled(), true);
    assert.equal(await p.page.locator('#new-name').inputValue(), 'default');
    await tile(p, 'github').click();
    assert.deepEqual(await pressedTiles(p), ['default', 'github']);
    assert.equal(await p.page.locator('#new-name').inputValue(), 'default');
    assert.equal(await p.page.locator('#strict-destination').isDisabled(), true);
    assert.equal(await p.page.locator('#strict-destination').isChecked(), false);
    await fillPins(p, 'abcd');
    await p.page.locator('#btn-create').click();
    await p.page.locator('#policy-unlock-pin').fill('policy-pin-1');
    await p.page.locator('#policy-unlock-confirm').click();
    const [create] = await p.waitForCalls('create_key');
    assert.deepEqual(create.args.hosts, ['github.com']);
    assert.equal(create.args.name, 'default');
    assert.equal(create.args.strictDestination, false);
    assert.equal(create.args.policyPin, 'policy-pin-1');
  });

  // What a screen reader says of the Strict switch: its role, state and
  // description, read from the browser's accessibility tree.
  async function strictSwitchAsRead(p) {
    const cdp = await p.page.context().newCDPSession(p.page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    await cdp.detach();
    const node = nodes.find((n) => n.role && n.role.value === 'checkbox' && n.name && /Strictly enforce host keys/.test(n.name.value));
    assert.ok(node, 'the Strict switch is in the accessibility tree');
    const property = (name) => (node.properties || []).find((q) => q.name === name);
    return {
      disabled: property('disabled') ? property('disabled').value.value === true : false,
      description: node.description ? node.description.value : '',
    };
  }

  const STRICT_HINT_CASES = [
    { name: 'Default alone', tiles: [], disabled: true, description: 'Strict mode needs named hosts only: unselect Default to turn it on.' },
    { name: 'Custom while Default stays selected', tiles: ['custom'], disabled: true, description: 'Strict mode needs named hosts only: unselect Default to turn it on.' },
    { name: 'nothing selected', tiles: ['default'], disabled: true, description: 'Strict mode needs named hosts: choose one above.' },
    { name: 'Custom alone', tiles: ['custom', 'default'], disabled: false, description: '' },
  ];
  for (const c of STRICT_HINT_CASES) {
    pageTest(`the greyed Strict switch says why: ${c.name}`, async (p) => {
      await openDialog(p);
      for (const dest of c.tiles) await tile(p, dest).click();
      assert.deepEqual(await strictSwitchAsRead(p), { disabled: c.disabled, description: c.description });
      assert.equal(await p.isHidden('#strict-hint'), c.description === '');
      if (c.description) assert.equal(await p.text('#strict-hint'), c.description);
    });
  }

  pageTest('a typed name stays; a blank one follows the tiles', async (p) => {
    await openDialog(p);
    await p.page.locator('#new-name').fill('mine');
    await tile(p, 'default').click();
    await tile(p, 'gitlab').click();
    assert.equal(await p.page.locator('#new-name').inputValue(), 'mine');
    await p.page.locator('#new-name').fill('  ');
    await tile(p, 'bitbucket').click();
    assert.equal(await p.page.locator('#new-name').inputValue(), 'gitlab-bitbucket');
    await tile(p, 'gitlab').click();
    await tile(p, 'bitbucket').click();
    assert.deepEqual(await pressedTiles(p), []);
    assert.equal(await p.page.locator('#new-name').inputValue(), 'default');
    assert.equal(await p.page.locator('#strict-destination').isDisabled(), true);
  });

  const REFUSALS = [
    ['empty name', { name: '   ', pin: '1234' }, 'name required', false],
    ['Custom without a host', { custom: '', pin: '1234' }, 'enter a host, like git.example.com', false],
    ['3-emoji PIN', { pin: '🔑🔑🔑' }, 'PIN must be at least 4 characters', true],
    ['129-byte PIN', { pin: 'a'.repeat(129) }, 'PIN must be at most 128 UTF-8 bytes', true],
    ['unconfirmed PIN', { pin: '12345', pin2: '12346' }, 'PINs do not match', true],
  ];
  for (const [name, input, message, emptied] of REFUSALS) {
    pageTest(`refused before sending: ${name}`, async (p) => {
      await openDialog(p);
      if (input.custom !== undefined) {
        await tile(p, 'custom').click();
        await p.page.locator('#new-host').fill(input.custom);
      }
      if (input.name !== undefined) await p.page.locator('#new-name').fill(input.name);
      await fillPins(p, input.pin, input.pin2 ?? input.pin);
      const before = (await p.calls()).length;
      await p.page.locator('#btn-create').click();
      await p.settle();
      assert.equal(await p.text('#modal-error'), message);
      assert.equal((await p.calls()).length, before, 'nothing is sent');
      const pins = [await p.page.locator('#new-pin').inputValue(), await p.page.locator('#new-pin2').inputValue()];
      if (emptied) assert.deepEqual(pins, ['', '']);
      else assert.equal(pins[0], input.pin);
      assert.equal(await p.isHidden('#modal'), false);
    });
  }

  pageTest('a locked policy asks above the dialog; Cancel reports and re-enables', async (p) => {
    await openDialog(p);
    await fillPins(p, '2468');
    await p.page.locator('#btn-create').click();
    await p.page.locator('#policy-unlock-modal:not([hidden])').waitFor();
    assert.equal(await p.text('#policy-unlock-reason'), 'Creating a key changes the signed policy metadata.');
    assert.equal(await p.text('#btn-create'), 'Generating in TPM…');
    assert.equal(await p.page.locator('#btn-create').isDisabled(), true);
    const onTop = await p.page.evaluate(() => {
      const el = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
      return el.closest('.modal-backdrop').id;
    });
    assert.equal(onTop, 'policy-unlock-modal');
    await p.page.locator('#policy-unlock-cancel').click();
    await p.page.locator('#modal-error:not([hidden])').waitFor();
    assert.equal(await p.text('#modal-error'), 'Error: Operation cancelled.');
    assert.equal(await p.page.locator('#btn-create').isEnabled(), true);
    assert.equal(await p.text('#btn-create'), 'Create in TPM');
    assert.equal(await p.page.locator('#new-pin').inputValue(), '');
    assert.equal((await p.calls('create_key')).length, 0);
  });

  pageTest('a failing create_key shows the command text and keeps the dialog', {
    replies: { policy_state: { value: policyState('verified', 'provider-managed') }, create_key: { error: 'key named "x" already exists' } },
  }, async (p) => {
    await openDialog(p);
    await p.page.locator('#new-name').fill('x');
    await fillPins(p, '1234');
    await p.page.locator('#btn-create').click();
    await p.page.locator('#modal-error:not([hidden])').waitFor();
    assert.equal(await p.text('#modal-error'), 'key named "x" already exists');
    assert.equal(await p.page.locator('#new-name').inputValue(), 'x');
    assert.equal(await p.page.locator('#new-pin').inputValue(), '');
  });

  pageTest('Cancel and the backdrop close without sending; the empty-state button opens the same dialog', async (p) => {
    await p.ready();
    await p.page.locator('#btn-empty-new').click();
    await p.page.locator('#modal:not([hidden])').waitFor();
    await nameFocused(p);
    await fillPins(p, '1234');
    await p.page.locator('#btn-cancel').click();
    assert.equal(await p.isHidden('#modal'), true);
    await p.page.locator('#btn-new').click();
    await nameFocused(p);
    assert.equal(await p.page.locator('#new-pin').inputValue(), '', 'the PIN fields were emptied');
    await p.page.locator('#new-name').press('Enter');
    assert.equal(await p.isHidden('#modal'), false, 'Enter submits nothing');
    await p.page.locator('#modal').click({ position: { x: 5, y: 5 } });
    assert.equal(await p.isHidden('#modal'), true);
    assert.deepEqual(await p.commands(), ['platform_info', 'policy_state', 'list_keys', 'agent_status']);
  });

  pageTest('while the policy is not ready neither button opens the dialog', {
    replies: { policy_state: { value: policyState({ status: 'unavailable', detail: 'x' }, 'locked') } },
  }, async (p) => {
    await p.ready();
    assert.equal(await p.page.locator('#btn-new').isDisabled(), true);
    assert.equal(await p.page.locator('#btn-empty-new').isDisabled(), true);
    await p.page.evaluate(() => { document.getElementById('btn-new').click(); document.getElementById('btn-empty-new').click(); });
    assert.equal(await p.isHidden('#modal'), true);
  });
});
