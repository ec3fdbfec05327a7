'use strict';
const { useBrowser, pageSuite, pageTest, assert } = require('./lib/harness');

useBrowser();

// The program loads the page again when its process ended, with the address
// the page had (its view in the fragment) marked "reloaded".
pageSuite('loaded again', () => {

  async function shownView(p) {
    const shown = [];
    for (const view of ['keys', 'activity', 'setup']) {
      if (!(await p.isHidden('#view-' + view))) shown.push(view);
    }
    const active = await p.page.locator('.nav-item.active').evaluateAll((els) => els.map((el) => el.dataset.view));
    assert.deepEqual(active, shown, 'the navigation marks the view that shows');
    return shown;
  }

  const CASES = [
    { at: '', view: 'keys', note: false },
    { at: '#activity', view: 'activity', note: false },
    { at: '#setup', view: 'setup', note: false },
    { at: '#nowhere', view: 'keys', note: false },
    { at: '?reloaded', view: 'keys', note: true },
    { at: '?reloaded#activity', view: 'activity', note: true },
    { at: '?reloaded#setup', view: 'setup', note: true },
  ];
  for (const c of CASES) {
    pageTest(`"${c.at}" opens ${c.view}${c.note ? ' with the note' : ''}`, { at: c.at }, async (p) => {
      await p.ready();
      await p.page.waitForFunction(() => window.__ipcDouble.calls().length > 0);
      if (c.view === 'activity') await p.waitForCalls('get_connections');
      await p.settle();
      assert.deepEqual(await shownView(p), [c.view]);
      // Start-up reads first; the Activity view reads its logs after it.
      const reads = c.view === 'activity' ? ['get_activity', 'get_connections'] : [];
      assert.deepEqual(await p.commands(), ['platform_info', 'policy_state', 'list_keys', 'agent_status', ...reads]);
      assert.equal(await p.isHidden('#reload-note'), !c.note);
      if (c.note) assert.equal(await p.text('#reload-note-text'), 'This window was reloaded because its page stopped unexpectedly.');
      // The mark is gone from the address, so the note shows once.
      assert.equal(await p.page.evaluate(() => location.search), '');
    });
  }

  pageTest('the view the user opened is the one a reload opens, without the note', { at: '?reloaded' }, async (p) => {
    await p.ready();
    await p.page.locator('#reload-note-close').click();
    assert.equal(await p.isHidden('#reload-note'), true);
    for (const view of ['setup', 'activity', 'keys', 'activity']) {
      await p.page.locator('#nav-' + view).click();
      assert.equal(await p.page.evaluate(() => location.hash), '#' + view);
      await p.page.reload();
      await p.ready();
      assert.deepEqual(await shownView(p), [view]);
      assert.equal(await p.isHidden('#reload-note'), true);
    }
  });
});
