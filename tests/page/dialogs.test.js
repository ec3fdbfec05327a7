'use strict';
// The modal frame every dialog shares: focus moves in on opening, Tab and
// Shift+Tab stay inside, the page behind is inert, the focus goes back to the
// opener on closing, and only a press and a release both on the backdrop close
// a dialog that closes there at all.
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

const { keyInfo, policyState } = fixtures;

const activeId = (p) => p.page.evaluate(() => {
  const el = document.activeElement;
  return el === document.body || !el ? 'body' : el.id || el.className;
});
const activeInside = (p, id) => p.page.evaluate((i) => document.getElementById(i).contains(document.activeElement) && document.activeElement !== document.body, id);
const emitPrompt = (p, id = 1) => p.emit('pin-prompt', { id, key_name: 'work', client: 'ssh', request: 'SSH login to build.lan' });

// Each dialog: how it opens (from which focused element), how it closes.
const DIALOGS = [
  {
    name: 'new-key dialog', id: 'modal', opener: 'btn-new', first: 'new-name',
    open: (p) => p.page.locator('#btn-new').click(),
    close: (p) => p.page.locator('#btn-cancel').click(),
  },
  {
    name: 'delete question', id: 'confirm-modal', opener: 'btn-delete-key', first: 'confirm-no',
    replies: { list_keys: { value: [keyInfo({ name: 'work' })] } },
    open: (p) => p.page.locator('#btn-delete-key').click(),
    close: (p) => p.page.locator('#confirm-no').click(),
  },
  {
    name: 'PIN dialog', id: 'pin-modal', opener: 'nav-setup', first: 'pin-input',
    open: async (p) => { await p.page.locator('#nav-setup').focus(); await emitPrompt(p); },
    close: (p) => p.page.locator('#pin-deny').click(),
  },
  {
    name: 'policy PIN dialog over the new-key dialog', id: 'policy-unlock-modal', opener: null, first: 'policy-unlock-pin',
    open: async (p) => {
      await p.page.locator('#btn-new').click();
      await p.page.locator('#new-pin').fill('1234');
      await p.page.locator('#new-pin2').fill('1234');
      await p.page.locator('#btn-create').click();
    },
    close: (p) => p.page.locator('#policy-unlock-cancel').click(),
    // The create button is disabled while its creation waits: the focus falls
    // back to the dialog below.
    after: 'modal',
  },
];

async function tabCycle(p, id, key) {
  const seen = new Set();
  for (let i = 0; i < 14; i++) {
    await p.page.keyboard.press(key);
    assert.equal(await activeInside(p, id), true, `${key} #${i + 1} left the dialog for ${await activeId(p)}`);
    seen.add(await activeId(p));
  }
  return seen;
}

pageSuite('modal frame', () => {
  for (const d of DIALOGS) {
    pageTest(`${d.name}: focus in, Tab trapped, page inert, focus back`, { replies: d.replies || {} }, async (p) => {
      await p.ready();
      await d.open(p);
      await p.page.locator(`#${d.id}:not([hidden])`).waitFor();
      assert.equal(await activeInside(p, d.id), true, 'the focus moved into the dialog on opening');
      await p.page.waitForFunction((f) => document.activeElement && document.activeElement.id === f, d.first);

      const inert = await p.page.evaluate((id) => ({
        app: document.querySelector('.app').inert,
        others: [...document.querySelectorAll('.modal-backdrop')].filter((b) => !b.hidden && b.id !== id).map((b) => b.inert),
      }), d.id);
      assert.equal(inert.app, true, 'the page behind is inert');
      assert.ok(inert.others.every((x) => x === true), 'a dialog below is inert');
      await p.page.evaluate(() => document.getElementById('nav-activity').focus());
      assert.equal(await activeInside(p, d.id), true, 'the page behind cannot take the focus');

      const forward = await tabCycle(p, d.id, 'Tab');
      const backward = await tabCycle(p, d.id, 'Shift+Tab');
      assert.ok(forward.size >= 2 && backward.size >= 2, 'Tab moves between the controls');

      await d.close(p);
      await p.page.locator(`#${d.id}`).waitFor({ state: 'hidden' });
      if (d.opener) {
        assert.equal(await activeId(p), d.opener, 'the focus went back to the opener');
        assert.equal(await p.page.evaluate(() => document.querySelector('.app').inert), false);
      } else {
        assert.equal(await activeInside(p, d.after), true, 'the focus went back into the dialog below');
      }
    });
  }

  pageTest('the deferred focus never takes focus the user already moved inside the dialog', { clock: true }, async (p) => {
    await p.ready();
    await p.page.clock.pauseAt(await p.page.evaluate(() => Date.now() + 60000));
    // Clicked from the page itself: Playwright's own waits would run on the fake clock.
    await p.page.evaluate(() => {
      document.getElementById('btn-new').click();
      document.getElementById('new-pin').focus();
    });
    await p.page.clock.runFor(200);
    assert.equal(await activeId(p), 'new-pin');

    await p.page.evaluate(() => { document.getElementById('btn-cancel').click(); document.getElementById('btn-new').click(); });
    assert.equal(await activeInside(p, 'modal'), true);
    await p.page.clock.runFor(200);
    assert.equal(await activeId(p), 'new-name', 'untouched, the name field gets the focus');

    await emitPrompt(p);
    await p.page.evaluate(() => document.getElementById('pin-deny').focus());
    await p.page.clock.runFor(200);
    assert.equal(await activeId(p), 'pin-deny');
  });

  const BACKDROPS = [
    { name: 'new-key dialog', id: 'modal', open: (p) => p.page.locator('#btn-new').click(), field: '#new-pin', closes: true },
    {
      name: 'delete question', id: 'confirm-modal', replies: { list_keys: { value: [keyInfo()] } },
      open: (p) => p.page.locator('#btn-delete-key').click(), field: '#confirm-text', closes: true,
    },
    { name: 'PIN dialog', id: 'pin-modal', open: (p) => emitPrompt(p), field: '#pin-input', closes: false },
  ];
  for (const b of BACKDROPS) {
    pageTest(`${b.name}: the backdrop closes only for a press and a release on it`, { replies: b.replies || {} }, async (p) => {
      await p.ready();
      await b.open(p);
      await p.page.locator(`#${b.id}:not([hidden])`).waitFor();
      const field = p.page.locator(b.field);
      const isInput = await field.evaluate((el) => el.tagName === 'INPUT');
      if (isInput) await field.fill('secret-pin');
      const box = await field.boundingBox();
      const mouse = p.page.mouse;

      // A selection dragged out of the field ends on the backdrop.
      await mouse.move(box.x + 4, box.y + box.height / 2);
      await mouse.down();
      await mouse.move(6, 6, { steps: 4 });
      await mouse.up();
      assert.equal(await p.isHidden(`#${b.id}`), false, 'a drag out of the dialog keeps it');
      if (isInput) assert.equal(await field.inputValue(), 'secret-pin', 'and keeps what was typed');

      // Pressed on the backdrop, released inside the dialog.
      await mouse.move(6, 6);
      await mouse.down();
      await mouse.move(box.x + 4, box.y + box.height / 2, { steps: 4 });
      await mouse.up();
      assert.equal(await p.isHidden(`#${b.id}`), false, 'a drag into the dialog keeps it');

      await mouse.click(6, 6);
      assert.equal(await p.isHidden(`#${b.id}`), b.closes, b.closes ? 'a click on the backdrop closes' : 'this dialog ignores the backdrop');
    });
  }

  pageTest('the new-key dialog keeps its buttons in view at 1080x720', async (p) => {
    await p.ready();
    await p.page.locator('#btn-new').click();
    await p.page.locator('.dest-tile[data-dest="custom"]').click();
    for (const id of ['btn-create', 'btn-cancel']) {
      const visible = await p.page.evaluate((i) => {
        const r = document.getElementById(i).getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return r.top >= 0 && r.bottom <= innerHeight && hit !== null && hit.closest('button') && hit.closest('button').id === i;
      }, id);
      assert.equal(visible, true, `${id} is visible without scrolling`);
    }
  });
});

pageSuite('new-key dialog across openings', () => {
  const verified = { policy_state: { value: policyState('verified', 'not-required') } };

  for (const outcome of ['succeeds', 'fails']) {
    pageTest(`a creation of an earlier opening that ${outcome} leaves the reopened dialog alone`, {
      holds: ['create_key'],
      replies: {
        ...verified,
        create_key: outcome === 'succeeds' ? { value: keyInfo({ id: 'first', name: 'first' }) } : { error: 'TPM failure' },
        list_keys: [{ value: [] }, { value: [keyInfo({ id: 'first', name: 'first' })] }],
      },
    }, async (p) => {
      await p.ready();
      await p.page.locator('#btn-new').click();
      await p.page.locator('#new-name').fill('first');
      await p.page.locator('#new-pin').fill('1111');
      await p.page.locator('#new-pin2').fill('1111');
      await p.page.locator('#btn-create').click();
      await p.waitForHeld('create_key');
      await p.page.locator('#btn-cancel').click();

      await p.page.locator('#btn-new').click();
      assert.equal(await p.page.locator('#btn-create').isEnabled(), true, 'the new opening starts ready');
      assert.equal(await p.text('#btn-create'), 'Create in TPM');
      await p.page.locator('#new-name').fill('second');
      await p.page.locator('#new-pin').fill('2222');
      await p.page.locator('#new-pin2').fill('2222');

      await p.release('create_key');
      if (outcome === 'succeeds') {
        await p.waitForToast('Key created in TPM');
        assert.equal(await p.page.locator('.key-card.selected .key-name').textContent(), 'first');
      } else {
        await p.settle();
      }
      await p.settle();
      assert.equal(await p.isHidden('#modal'), false, 'the new dialog stays open');
      assert.equal(await p.isHidden('#modal-error'), true, 'and shows no error of the earlier creation');
      assert.equal(await p.page.locator('#new-name').inputValue(), 'second');
      assert.equal(await p.page.locator('#new-pin').inputValue(), '2222');
      assert.equal(await p.page.locator('#new-pin2').inputValue(), '2222');
      assert.equal(await p.page.locator('#btn-create').isEnabled(), true);
    });
  }

  pageTest('a creation of the reopened dialog is not re-enabled by the earlier one', {
    holds: ['create_key'],
    replies: { ...verified, create_key: { value: keyInfo({ id: 'k', name: 'k' }) } },
  }, async (p) => {
    await p.ready();
    for (const name of ['first', 'second']) {
      await p.page.locator('#btn-new').click();
      await p.page.locator('#new-name').fill(name);
      await p.page.locator('#new-pin').fill('1111');
      await p.page.locator('#new-pin2').fill('1111');
      await p.page.locator('#btn-create').click();
      await p.waitForHeld('create_key', name === 'first' ? 1 : 2);
      if (name === 'first') await p.page.locator('#btn-cancel').click();
    }
    await p.release('create_key');
    await p.waitForToast('Key created in TPM');
    assert.equal(await p.isHidden('#modal'), false);
    assert.equal(await p.page.locator('#btn-create').isDisabled(), true, 'the second creation still runs');
    assert.equal(await p.text('#btn-create'), 'Generating in TPM…');
    await p.release('create_key');
    await p.page.locator('#modal').waitFor({ state: 'hidden' });
  });
});
