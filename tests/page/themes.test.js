'use strict';
const { useBrowser, pageSuite, pageTest, assert } = require('./lib/harness');

useBrowser();

const TOKENS = ['--canvas', '--ink', '--accent', '--action', '--on-action', '--accent-2'];
const tokens = (p) => p.page.evaluate((names) => {
  const style = getComputedStyle(document.documentElement);
  return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
}, TOKENS);
const stored = (p) => p.page.evaluate(() => Object.fromEntries(Object.keys(localStorage).sort().map((k) => [k, localStorage.getItem(k)])));
const theme = (p) => p.page.evaluate(() => document.documentElement.dataset.theme);

const DEFAULTS = {
  soft: { '--canvas': '#e9edf4', '--ink': '#1b2534', '--accent': '#3b6df6', '--action': '#3b6df6', '--on-action': '#f4f5f6', '--accent-2': '#25418e' },
  Oru: { '--canvas': '#f3f4f3', '--ink': '#262e35', '--accent': '#46d45a', '--action': '#262e35', '--on-action': '#f4f5f6', '--accent-2': '#2b7a38' },
  neon: { '--canvas': '#16191f', '--ink': '#eceef2', '--accent': '#d4b06a', '--action': '#d4b06a', '--on-action': '#1a1d24', '--accent-2': '#e0c694' },
};

async function openEditorOnSlot(p, slot) {
  await p.page.locator('#theme-editor-toggle').click();
  await p.page.locator(`.slot[data-slot="${slot}"]`).click();
  await p.page.locator('#color-picker:not([hidden])').waitFor();
}

pageSuite('themes and colour editor', () => {
  for (const id of Object.keys(DEFAULTS)) {
    pageTest(`default tokens of ${id}`, { storage: { 'vorlind-theme': id } }, async (p) => {
      await p.ready();
      assert.equal(await theme(p), id);
      assert.deepEqual(await tokens(p), DEFAULTS[id]);
      assert.match(await p.page.locator(`.swatch[data-theme-id="${id}"]`).getAttribute('class'), /\bcurrent\b/);
    });
  }

  pageTest('stored Oru colours are normalised slot by slot', {
    storage: { 'vorlind-theme': 'Oru', 'vorlind-colors-Oru': JSON.stringify({ canvas: '#ABC', ink: 'zz', accent: ' 46d45a ', action: 5 }) },
  }, async (p) => {
    await p.ready();
    assert.deepEqual(await tokens(p), {
      '--canvas': '#aabbcc', '--ink': '#262e35', '--accent': '#46d45a', '--action': '#262e35',
      // canvas luminance 0.48 is not above 0.5: the accent is lightened 28% toward white.
      '--on-action': '#f4f5f6', '--accent-2': '#7ae088',
    });
    assert.equal(await p.isHidden('.swatch[data-theme-id="Oru"] .swatch-dot'), false, 'changed colours are marked');
    assert.equal(await p.isHidden('.swatch[data-theme-id="soft"] .swatch-dot'), true);
  });

  pageTest('"matrix" becomes "neon"; the revision key is set once', { storage: { 'vorlind-theme': 'matrix' } }, async (p) => {
    await p.ready();
    assert.equal(await theme(p), 'neon');
    assert.deepEqual(await stored(p), { 'vorlind-theme': 'neon', 'vorlind-theme-rev': '3' });
  });

  pageTest('an unknown theme becomes "soft"; another revision stays', { storage: { 'vorlind-theme': 'bogus', 'vorlind-theme-rev': '2' } }, async (p) => {
    await p.ready();
    assert.equal(await theme(p), 'soft');
    assert.deepEqual(await stored(p), { 'vorlind-theme': 'soft', 'vorlind-theme-rev': '2' });
  });

  pageTest('invalid stored colours give the defaults', { storage: { 'vorlind-theme': 'neon', 'vorlind-colors-neon': '{not json' } }, async (p) => {
    await p.ready();
    assert.deepEqual(await tokens(p), DEFAULTS.neon);
  });

  pageTest('a throwing storage still renders "soft" without an uncaught error', {
    init: () => {
      const deny = { configurable: true, get() { throw new DOMException('storage denied', 'SecurityError'); } };
      Object.defineProperty(window, 'localStorage', deny);
    },
  }, async (p) => {
    await p.ready();
    assert.equal(await p.page.evaluate(() => { try { return typeof window.localStorage; } catch (_) { return 'throws'; } }), 'throws');
    assert.equal(await theme(p), 'soft');
    assert.deepEqual(await tokens(p), DEFAULTS.soft);
    // Editing still works for the life of the page.
    await openEditorOnSlot(p, 'accent');
    await p.page.locator('#color-hex').fill('#112233');
    assert.equal((await tokens(p))['--accent'], '#112233');
    await p.page.locator('.swatch[data-theme-id="neon"]').click();
    assert.equal(await theme(p), 'neon');
  });

  pageTest('the hex field: a short text marks and changes nothing, blank marks nothing, blur restores', async (p) => {
    await p.ready();
    await openEditorOnSlot(p, 'canvas');
    const hex = p.page.locator('#color-hex');
    assert.equal(await hex.inputValue(), '#e9edf4');
    await hex.fill('#12');
    assert.match(await hex.getAttribute('class'), /\binvalid\b/);
    assert.equal((await stored(p))['vorlind-colors-soft'], undefined, 'nothing stored');
    assert.equal((await tokens(p))['--canvas'], '#e9edf4');
    await hex.fill('');
    assert.doesNotMatch(await hex.getAttribute('class') || '', /\binvalid\b/);
    await hex.fill('#123');
    assert.equal((await tokens(p))['--canvas'], '#112233');
    assert.equal((await stored(p))['vorlind-colors-soft'], JSON.stringify({ canvas: '#112233', ink: '#1b2534', accent: '#3b6df6', action: '#3b6df6' }));
    assert.equal(await p.isHidden('#theme-reset'), false);
    await hex.fill('#9');
    await p.page.locator('.slot[data-slot="ink"] .slot-name').click();
    await p.page.locator('.slot[data-slot="canvas"]').click();
    assert.equal(await hex.inputValue(), '#112233', 'leaving the field shows the stored colour');
  });

  pageTest('setting a slot back by hand hides Reset and the dot, as Reset does', async (p) => {
    await p.ready();
    await openEditorOnSlot(p, 'ink');
    const hex = p.page.locator('#color-hex');
    await hex.fill('#000000');
    assert.equal(await p.isHidden('#theme-reset'), false);
    assert.equal(await p.isHidden('.swatch[data-theme-id="soft"] .swatch-dot'), false);
    await hex.fill('#1B2534');
    assert.equal(await p.isHidden('#theme-reset'), true);
    assert.equal(await p.isHidden('.swatch[data-theme-id="soft"] .swatch-dot'), true);
    await hex.fill('#ff0000');
    await p.page.locator('#theme-reset').click();
    assert.deepEqual(await tokens(p), DEFAULTS.soft);
    assert.equal((await stored(p))['vorlind-colors-soft'], undefined);
    assert.equal(await hex.inputValue(), '#1b2534');
  });

  pageTest('the area and the hue slider set the colour', async (p) => {
    await p.ready();
    await openEditorOnSlot(p, 'accent');
    await p.page.locator('#color-hue').fill('120');
    const area = await p.page.locator('#color-area').boundingBox();
    // The middle of the area: saturation 0.5 and value 0.5 of hue 120.
    await p.page.mouse.click(area.x + area.width / 2, area.y + area.height / 2);
    const accent = (await tokens(p))['--accent'];
    assert.equal(accent, '#408040');
    assert.equal(await p.page.locator('#color-hex').inputValue(), '#408040');
    assert.equal(JSON.parse((await stored(p))['vorlind-colors-soft']).accent, accent);
  });

  pageTest('Escape and outside presses close the editor; Escape in the hex field does not', async (p) => {
    await p.ready();
    await openEditorOnSlot(p, 'accent');
    await p.page.locator('#color-hex').press('Escape');
    assert.equal(await p.isHidden('#theme-editor'), false);
    await p.page.locator('.slot[data-slot="ink"]').focus();
    await p.page.keyboard.press('Escape');
    assert.equal(await p.isHidden('#theme-editor'), true);
    assert.equal(await p.isHidden('#color-picker'), true, 'closing deselects the slot');

    await p.page.locator('#theme-editor-toggle').click();
    assert.equal(await p.isHidden('#color-picker'), true, 'opening selects no slot');
    await p.page.locator('.swatch[data-theme-id="Oru"]').click();
    assert.equal(await p.isHidden('#theme-editor'), false, 'a swatch keeps the editor open');
    assert.equal(await p.text('#theme-editor-name'), 'Oru');
    await p.page.locator('#keys-subtitle').click();
    assert.equal(await p.isHidden('#theme-editor'), true);
    await p.page.locator('#theme-editor-toggle').click();
    await p.page.locator('#theme-editor-toggle').click();
    assert.equal(await p.isHidden('#theme-editor'), true, 'the toggle closes it again');
  });

  pageTest('switching themes with a slot selected reloads the picker', async (p) => {
    await p.ready();
    await openEditorOnSlot(p, 'canvas');
    await p.page.locator('.swatch[data-theme-id="neon"]').click();
    assert.equal(await p.page.locator('#color-hex').inputValue(), '#16191f');
    assert.equal((await stored(p))['vorlind-theme'], 'neon');
    await p.page.locator('#color-hex').fill('#202020');
    assert.equal(JSON.parse((await stored(p))['vorlind-colors-neon']).canvas, '#202020');
    assert.equal((await stored(p))['vorlind-colors-soft'], undefined, 'the editor edits the current theme');
  });
});
