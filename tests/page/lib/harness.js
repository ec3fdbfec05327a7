'use strict';
// Page test harness: one headless Chromium per test file, a fresh browser
// context per test, the page served with the production policy and the IPC
// double installed before the page's script runs. Every test fails when the
// page breaks the policy, the contract or throws an uncaught error.
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { before, after, test, describe } = require('node:test');
let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  throw new Error(`playwright-core is missing: run "npm ci" in ${path.join(__dirname, '..')} (${e.message})`);
}
const { startServer } = require('./server');
const { installIpcDouble } = require('./ipc-double');
const fixtures = require('./fixtures');

const CONTRACT = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'contract', 'ipc-contract.json'), 'utf8'));

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--disable-quic', '--no-first-run',
];

let browser = null;
let server = null;

// Tests of one file share its browser and run a few at a time, each in a
// fresh context.
const CONCURRENCY = Number(process.env.VORLIND_PAGE_CONCURRENCY || 4);
function pageSuite(name, fn) {
  describe(name, { concurrency: CONCURRENCY }, fn);
}

// Call once at the top of a test file. Playwright gives each launch a fresh
// temporary profile folder of its own and removes it on close.
function useBrowser() {
  before(async () => {
    server = await startServer();
    browser = await chromium.launch({
      executablePath: process.env.VORLIND_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
    });
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });
}

// Runs in the page before its script: notes the text of every toast shown.
function recordToasts() {
  window.__toastsShown = [];
  document.addEventListener('DOMContentLoaded', () => {
    const toast = document.getElementById('toast');
    if (!toast) return;
    new MutationObserver(() => {
      if (!toast.hidden) window.__toastsShown.push(toast.textContent);
    }).observe(toast, { attributes: true, attributeFilter: ['hidden'], childList: true, characterData: true, subtree: true });
  });
}

class PageUnderTest {
  constructor(context, page, problems) {
    this.context = context;
    this.page = page;
    this.problems = problems;
  }

  // ---- the double
  calls(cmd) {
    return this.page.evaluate(() => window.__ipcDouble.calls()).then((all) => (cmd ? all.filter((c) => c.cmd === cmd) : all));
  }
  async commands() {
    return (await this.calls()).filter((c) => !c.cmd.startsWith('plugin:event|')).map((c) => c.cmd);
  }
  setReply(cmd, response) { return this.page.evaluate(([c, r]) => window.__ipcDouble.setReply(c, r), [cmd, response]); }
  hold(cmd) { return this.page.evaluate((c) => window.__ipcDouble.hold(c), cmd); }
  unhold(cmd) { return this.page.evaluate((c) => window.__ipcDouble.unhold(c), cmd); }
  release(cmd, response) { return this.page.evaluate(([c, r]) => window.__ipcDouble.release(c, r), [cmd, response]); }
  heldCount(cmd) { return this.page.evaluate((c) => window.__ipcDouble.heldCount(c), cmd); }
  emit(event, payload) { return this.page.evaluate(([e, p]) => window.__ipcDouble.emit(e, p), [event, payload]); }
  // The program's side of agent events: each entry is logged, then sent as
  // "activity", all in one turn of the page (as the desktop layer delivers a batch).
  record(entries) { return this.page.evaluate((es) => { for (const e of es) window.__ipcDouble.record(e); }, entries); }
  async waitForCalls(cmd, count = 1) {
    await this.page.waitForFunction(([c, n]) => window.__ipcDouble.calls().filter((x) => x.cmd === c).length >= n, [cmd, count]);
    return this.calls(cmd);
  }
  async waitForHeld(cmd, count = 1) {
    await this.page.waitForFunction(([c, n]) => window.__ipcDouble.heldCount(c) >= n, [cmd, count]);
  }
  // Start-up has finished once agent_status has been answered or refused.
  async ready() {
    await this.page.waitForFunction(() => window.__ipcDouble.calls().some((c) => c.cmd === 'agent_status'));
    await this.settle();
  }
  // Lets pending replies and the page's follow-up work run.
  async settle() {
    await this.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
  }

  // ---- toasts
  // A toast hides itself after 2.2 s; on a busy machine a test may look too
  // late, so the page records every toast it shows (see recordToasts) and the
  // tests read that record.
  toasts() { return this.page.evaluate(() => window.__toastsShown.slice()); }
  async waitForToast(text) {
    const handle = await this.page.waitForFunction((t) => {
      const shown = window.__toastsShown;
      if (t === undefined) return shown.length ? shown[shown.length - 1] : false;
      return shown.includes(t) ? t : false;
    }, text);
    return handle.jsonValue();
  }

  // ---- notices: messages about PINs, which stay until dismissed
  notices() { return this.page.locator('#notices .notice-text').allTextContents(); }
  async waitForNotice(text) {
    await this.page.locator('#notices .notice-text').filter({ hasText: text }).first().waitFor();
    const shown = await this.notices();
    assert.ok(shown.includes(text), `notice ${JSON.stringify(text)} among ${JSON.stringify(shown)}`);
  }

  // ---- DOM helpers
  text(selector) { return this.page.locator(selector).innerText(); }
  isHidden(selector) { return this.page.locator(selector).evaluate((el) => el.hidden || getComputedStyle(el).display === 'none'); }
  display(selector) { return this.page.locator(selector).evaluate((el) => getComputedStyle(el).display); }

  async finish() {
    let report = { violations: [], csp: [] };
    try {
      report = await this.page.evaluate(() => window.__ipcDouble.report());
    } catch (_) { /* page gone: only the node-side problems count */ }
    await this.context.close();
    const problems = [...this.problems, ...report.csp.map((c) => `policy violation: ${c}`), ...report.violations.map((v) => `contract: ${v}`)];
    assert.deepEqual(problems, [], 'the page caused policy, contract or script errors');
  }
}

// Opens the page with the double. options:
//   replies: {cmd: {value}|{error}|[...]} merged over the defaults of fixtures.js
//   holds: [cmd...] calls held until released
//   init: extra init script (function) run before the double, e.g. to break localStorage
//   storage: {key: value} put into localStorage before the page loads
//   clock: install Playwright's fake clock before the page loads
//   forgetPins: the double records PIN arguments by their length only
//   at: what follows the page's path in its address ("?reloaded#setup")
//   locale, timezoneId, viewport
async function openPage(options = {}) {
  const context = await browser.newContext({
    locale: options.locale || 'de-DE',
    timezoneId: options.timezoneId || 'Asia/Tokyo',
    viewport: options.viewport || { width: 1080, height: 720 },
    // Without motion no click waits for a dialog to finish rising, which on a
    // starved machine can take longer than any timeout.
    reducedMotion: options.reducedMotion || 'reduce',
  });
  // Waits end a test only when something hangs, never because the machine is slow.
  context.setDefaultTimeout(120000);
  const problems = [];
  const page = await context.newPage();
  page.on('pageerror', (e) => problems.push(`uncaught: ${e.message}`));
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/i.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  if (options.storage) {
    await context.addInitScript((entries) => {
      if (window.top === window && !sessionStorage.getItem('__seeded')) {
        sessionStorage.setItem('__seeded', '1');
        for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
      }
    }, options.storage);
  }
  await context.addInitScript(recordToasts);
  if (options.init) await context.addInitScript(options.init);
  await context.addInitScript(installIpcDouble, {
    contract: CONTRACT,
    replies: { ...fixtures.defaultReplies(), ...(options.replies || {}) },
    holds: options.holds || [],
    forgetPins: options.forgetPins === true,
  });
  if (options.clock) await page.clock.install();
  await page.goto(server.url + (options.at || ''));
  return new PageUnderTest(context, page, problems);
}

// A test with its own page; fails on any policy, contract or script problem.
function pageTest(name, options, fn) {
  if (typeof options === 'function') { fn = options; options = {}; }
  test(name, async () => {
    const p = await openPage(options);
    try {
      await fn(p);
    } catch (e) {
      await p.context.close().catch(() => {});
      throw e;
    }
    await p.finish();
  });
}

module.exports = { useBrowser, pageSuite, openPage, pageTest, fixtures, CONTRACT, assert };
