'use strict';
// The page describes the platform the program runs on: Linux gets its own
// Setup steps and busy banner, Windows keeps its texts, and keys that are not
// hardware-backed are never called hardware.
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

const { platformInfo, platformInfoLinux, SOCKET, keyInfo } = fixtures;

const LINUX_STEPS = [
  '1. Point SSH at the agent one time',
  'Add this line to your shell profile (~/.profile), then log in again:',
  `export SSH_AUTH_SOCK=${SOCKET}`,
  '2. Use it',
  'ssh and git find the agent through SSH_AUTH_SOCK:',
  'ssh-add -L\nssh git@github.com',
  'Install your public key',
];
const WINDOWS_STEPS = [
  '1. Free the agent pipe one time',
  'Windows already has an OpenSSH agent on this pipe. Disable it in an elevated PowerShell:',
  'Stop-Service ssh-agent\nSet-Service ssh-agent -StartupType Disabled',
  '2. Use it',
  'ssh and git find the pipe on their own:',
  'ssh-add -L\nssh git@github.com',
  'Install your public key',
];

const setupBlocks = (p) => p.page.locator('#setup-card').evaluate((card) =>
  [...card.children].slice(0, 7).map((el) => el.textContent));
const codeTexts = (p, selector) => p.page.locator(`${selector} code`).allTextContents();

pageSuite('platform profile', () => {
  const PROFILES = [
    {
      os: 'linux', info: platformInfoLinux(), steps: LINUX_STEPS,
      codes: ['~/.profile', 'ssh', 'git', 'SSH_AUTH_SOCK'],
      busy: `Agent socket busy. Another program is serving ${SOCKET}. Stop it and Oru_Vorlind takes over automatically.`,
      busyCode: [SOCKET],
      presence: 'system authentication',
    },
    {
      os: 'windows', info: platformInfo(), steps: WINDOWS_STEPS,
      codes: ['ssh', 'git'],
      busy: 'Agent pipe busy. The built-in "OpenSSH Authentication Agent" service owns \\\\.\\pipe\\openssh-ssh-agent. Disable it and Oru_Vorlind takes over automatically:Stop-Service ssh-agent\nSet-Service ssh-agent -StartupType DisabledRun in an elevated PowerShell.',
      busyCode: ['\\\\.\\pipe\\openssh-ssh-agent'],
      presence: 'Windows Hello',
    },
  ];
  for (const profile of PROFILES) {
    pageTest(`${profile.os}: Setup steps, busy banner and presence label`, {
      replies: {
        platform_info: { value: profile.info },
        list_keys: { value: [keyInfo({ name: 'work' })] },
        agent_status: { value: { PipeBusy: { pipe: profile.info.endpoint } } },
      },
    }, async (p) => {
      await p.ready();
      assert.equal(await p.text('#agent-text'), 'Agent: pipe busy');
      assert.equal(await p.page.locator('#banner').textContent(), profile.busy);
      assert.equal(await p.page.locator('#banner strong').textContent(), profile.busy.split('. ')[0] + '.');
      assert.deepEqual(await codeTexts(p, '#banner'), profile.busyCode);

      await p.page.locator('#nav-setup').click();
      assert.deepEqual(await setupBlocks(p), profile.steps);
      assert.equal(await p.page.locator('#setup-card h3 small.muted').first().textContent(), 'one time');
      assert.deepEqual((await codeTexts(p, '#setup-card')).slice(0, profile.codes.length), profile.codes);
      assert.match(await p.page.locator('#setup-card').textContent(), /Close the window to hide to the tray\. Quit from the tray to stop the agent\./);

      await p.page.locator('#nav-keys').click();
      const chips = await p.page.locator('.key-card .chip').allTextContents();
      assert.ok(chips.includes(profile.presence), `presence chip: ${chips}`);
      assert.equal(await p.text('#backend-text'), 'TPM 2.0, hardware-backed');
    });
  }

  pageTest('linux: an agent already on show gets the socket text once the platform is known', {
    holds: ['platform_info'],
    replies: { platform_info: { value: platformInfoLinux() } },
  }, async (p) => {
    await p.waitForHeld('platform_info');
    await p.emit('agent-status', { PipeBusy: { pipe: SOCKET } });
    assert.match(await p.page.locator('#banner').textContent(), /^Agent pipe busy\./, 'the platform is not known yet');
    await p.release('platform_info');
    await p.ready();
    assert.match(await p.page.locator('#banner').textContent(), /^Agent socket busy\. Another program is serving /);
  });

  for (const info of [platformInfoLinux({ hardware_backed: false }), { ...platformInfo(), hardware_backed: false }]) {
    pageTest(`${info.os}: keys that are not hardware-backed are called software keys`, {
      replies: { platform_info: { value: info }, list_keys: { value: [keyInfo()] } },
    }, async (p) => {
      await p.ready();
      assert.equal(await p.text('#backend-text'), 'Software keys, testing only');
      assert.match(await p.page.locator('#backend-dot').getAttribute('class'), /\bwarn\b/);
      assert.equal(await p.text('#keys-subtitle'), 'Software-backed keys, for development and testing');
      const detailChips = await p.page.locator('#key-detail .chip').allTextContents();
      assert.ok(!detailChips.includes('Non-exportable'), `no hardware claim in the detail: ${detailChips}`);
    });
  }
});
