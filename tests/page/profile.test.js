'use strict';
// The page describes the platform the program runs on: Linux gets its own
// Setup steps, busy banner and destination hint, Windows keeps its texts, and
// keys that are not hardware-backed are never called hardware.
const { useBrowser, pageSuite, pageTest, fixtures, assert } = require('./lib/harness');

useBrowser();

const { platformInfo, platformInfoLinux, policyState, SOCKET, keyInfo, discardOutcome } = fixtures;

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

  // What the page says about keys follows hardware_backed, and what it says
  // about ssh follows os, independently of each other.
  const HARDWARE_TEXTS = {
    backend: 'TPM 2.0, hardware-backed',
    subtitle: 'Stored in the TPM. Hardware prevents export.',
    tagline: 'Hardware-backed keys. No private key files.',
    empty: ['Create one and it is generated in secure hardware.', 'The private key cannot be exported.'],
    setupNote: 'ECDSA P-256 in the TPM. The private key cannot be exported.',
    blurb: 'Generated inside the TPM. The private key never leaves the chip.',
    tag: 'hardware-enforced',
    detailChips: ['TPM', 'Non-exportable', 'all hosts'],
  };
  const SOFTWARE_TEXTS = {
    backend: 'Software keys, testing only',
    subtitle: 'Software-backed keys, for development and testing',
    tagline: 'Software keys, for testing only.',
    empty: ['Create one and it is generated in software, for testing only.', 'No hardware protects the private key.'],
    setupNote: 'ECDSA P-256 keys in software, for testing only. No hardware protects the private key.',
    blurb: 'Generated in software, for testing only. No hardware protects the private key.',
    tag: 'software-enforced',
    detailChips: ['all hosts'],
  };
  const LINUX_HINT = 'Named hosts only label this key. Strict mode signs logins only for servers whose host key is pinned from ~/.ssh/known_hosts.';
  const WINDOWS_HINT = 'Named hosts route this key through OpenSSH. Strict mode additionally verifies the server host key.';
  const CLAIM_PROFILES = [
    { name: 'linux, hardware TPM', info: platformInfoLinux(), texts: HARDWARE_TEXTS, hint: LINUX_HINT },
    { name: 'linux, simulated TPM', info: platformInfoLinux({ hardware_backed: false }), texts: SOFTWARE_TEXTS, hint: LINUX_HINT },
    { name: 'windows, hardware TPM', info: platformInfo(), texts: HARDWARE_TEXTS, hint: WINDOWS_HINT },
    { name: 'windows, not hardware-backed', info: { ...platformInfo(), hardware_backed: false }, texts: SOFTWARE_TEXTS, hint: WINDOWS_HINT },
  ];
  // Every text of the page that says where keys live or what ssh does with them.
  const claimTexts = (p) => p.page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      tagline: text('tagline'),
      empty: [text('empty-lead'), text('empty-note')],
      setupNote: document.querySelector('#setup-card li').textContent,
      blurb: text('modal-blurb'),
      hint: text('dest-hint'),
    };
  });

  for (const profile of CLAIM_PROFILES) {
    pageTest(`${profile.name}: the page claims hardware only for hardware-backed keys`, {
      replies: {
        platform_info: { value: profile.info },
        policy_state: { value: policyState('verified', 'not-required') },
        list_keys: [{ value: [] }, { value: [keyInfo({ id: 'made', name: 'made' })] }],
        create_key: { value: keyInfo({ id: 'made', name: 'made' }) },
      },
    }, async (p) => {
      const t = profile.texts;
      await p.ready();
      assert.equal(await p.text('#backend-text'), t.backend);
      assert.match(await p.page.locator('#backend-dot').getAttribute('class'), t === HARDWARE_TEXTS ? /\bok\b/ : /\bwarn\b/);
      assert.equal(await p.text('#keys-subtitle'), t.subtitle);
      assert.deepEqual(await claimTexts(p), {
        tagline: t.tagline, empty: t.empty, setupNote: t.setupNote, blurb: t.blurb, hint: profile.hint,
      });
      assert.equal(await p.isHidden('#empty-state'), false);

      // The first key: its protection tag and detail chips.
      await p.page.locator('#btn-new').click();
      assert.equal(await p.text('#dest-hint'), profile.hint);
      await p.page.locator('#new-pin').fill('1234');
      await p.page.locator('#new-pin2').fill('1234');
      await p.page.locator('#btn-create').click();
      await p.page.locator('#key-detail:not([hidden])').waitFor();
      const tag = p.page.locator('#key-detail .protection-row .tag');
      assert.equal(await tag.textContent(), t.tag);
      assert.equal(await tag.evaluate((el) => el.classList.contains('tag-ok')), t === HARDWARE_TEXTS, 'only a hardware claim is drawn as one');
      assert.deepEqual(await p.page.locator('#key-detail .chip').allTextContents(), t.detailChips);
    });
  }

  pageTest('an unreadable platform claims no hardware: storage is the key store', {
    replies: { platform_info: { error: 'no backend' }, list_keys: { value: [keyInfo({ name: 'work' })] } },
  }, async (p) => {
    await p.ready();
    assert.equal(await p.text('#tagline'), SOFTWARE_TEXTS.tagline);
    assert.equal(await p.text('#btn-create'), 'Create in key store');
    await p.page.locator('#btn-delete-key').click();
    assert.match(await p.text('#confirm-text'), /The key is destroyed inside the key store and cannot be recovered\./);
    assert.equal(await p.page.locator('#key-detail .protection-row .tag').textContent(), SOFTWARE_TEXTS.tag);
  });

  // Until platform_info answers (at start, and again after every reload) the
  // page claims nothing about where keys live, either way; the texts that
  // arrive then move nothing, so a click aimed at what the window showed a
  // moment before still lands where it was aimed. Only a platform that could
  // not be read moves the Keys view down, under the error it shows.
  const FIRST_ANSWERS = [
    { name: 'hardware TPM', reply: { value: platformInfoLinux() }, texts: HARDWARE_TEXTS, error: false },
    { name: 'simulated TPM', reply: { value: platformInfoLinux({ hardware_backed: false }) }, texts: SOFTWARE_TEXTS, error: false },
    { name: 'unreadable platform', reply: { error: 'no backend' }, texts: SOFTWARE_TEXTS, error: true },
  ];
  const placement = (p) => p.page.evaluate(() => {
    const box = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { top: r.top, height: r.height };
    };
    return {
      sidebar: { tagline: box('tagline'), keys: box('nav-keys'), activity: box('nav-activity') },
      view: { subtitle: box('keys-subtitle'), newKey: box('btn-new') },
    };
  });
  for (const answer of FIRST_ANSWERS) {
    pageTest(`${answer.name}: nothing is claimed before platform_info answers, and nothing moves when it does`, {
      holds: ['platform_info'],
      replies: { platform_info: answer.reply },
    }, async (p) => {
      await p.waitForHeld('platform_info');
      const shown = await p.page.evaluate(() => document.body.innerText);
      assert.doesNotMatch(shown, /hardware|software/i);
      assert.equal(await p.text('#tagline'), '');
      assert.equal(await p.text('#keys-subtitle'), '');
      const before = await placement(p);

      await p.release('platform_info');
      await p.ready();
      assert.equal(await p.text('#tagline'), answer.texts.tagline);
      assert.equal(await p.text('#keys-subtitle'), answer.texts.subtitle);
      const after = await placement(p);
      assert.deepEqual(after.sidebar, before.sidebar);
      assert.equal(await p.isHidden('#platform-error'), !answer.error);
      if (!answer.error) assert.deepEqual(after.view, before.view);
    });
  }

  // The policy flows: discard a quarantined policy, then trust what it left.
  // A discard keeps every record that reads whole, restrictions included, so
  // no text sends the user to set destinations or pins again (nothing in the
  // window can).
  const KEEPS = 'Each key whose record can still be read keeps its name, PIN, destinations and pinned host keys. ' +
    'A key whose record cannot be read comes back as an Advisory "recovered-…" key that cannot sign.';
  const KEPT = 'Keys whose records could be read kept their names, PINs, destinations and pinned host keys; ' +
    'check their destinations, since they come from the discarded policy.';
  const POLICY_TEXTS = [
    { name: 'hardware TPM', info: platformInfoLinux(), live: 'live hardware keys', count: 'live hardware key(s)', trusted: 'The reviewed policy is now trusted and hardware-sealed.' },
    { name: 'simulated TPM', info: platformInfoLinux({ hardware_backed: false }), live: 'live keys', count: 'live key(s)', trusted: 'The reviewed policy is now trusted and sealed.' },
  ];
  for (const v of POLICY_TEXTS) {
    const migration = policyState('migration-required', 'locked', { keys: [keyInfo(), keyInfo()] });
    pageTest(`${v.name}: the policy dialogs name keys as they are`, {
      replies: {
        platform_info: { value: v.info },
        policy_state: [
          { value: policyState({ status: 'quarantined', detail: 'bad' }, 'locked') },
          { value: policyState({ status: 'quarantined', detail: 'bad' }, 'locked') },
          { value: migration },
          { value: migration },
          { value: policyState('verified', 'locked') },
        ],
        discard_quarantined_policy: { value: discardOutcome({ resealed: 2 }) },
      },
    }, async (p) => {
      const Live = v.live[0].toUpperCase() + v.live.slice(1);
      const answerPolicyPin = async () => {
        await p.page.locator('#policy-unlock-pin').fill('policy-pin-1');
        await p.page.locator('#policy-unlock-confirm').click();
      };
      await p.ready();
      assert.equal(await p.text('#policy-recovery-warning'),
        `The signed metadata cannot be trusted. Discarding creates a private backup and seals the ${v.live} again. ${KEEPS}`);
      await p.page.locator('#policy-discard').click();
      assert.equal(await p.text('#confirm-text'),
        `Permanently discard the quarantined key policy?\n\nA private audit backup of the policy metadata will be written. ${Live} are sealed again. ${KEEPS}`);
      await p.page.locator('#confirm-yes').click();
      await answerPolicyPin();
      await p.page.locator('#policy-recovery-title', { hasText: 'Quarantined policy discarded' }).waitFor();
      assert.equal(await p.text('#policy-recovery-detail'), `Vorlind resealed the policy for 2 ${v.count}. ${KEPT}`);

      await p.page.locator('#policy-recovery-close').click();
      await p.page.locator('#policy-confirm').click();
      await answerPolicyPin();
      assert.equal(await p.waitForToast(v.trusted), v.trusted);
    });
  }

  pageTest('simulated TPM: a discard that finds no keys says so without hardware', {
    replies: {
      platform_info: { value: platformInfoLinux({ hardware_backed: false }) },
      policy_state: [
        { value: policyState({ status: 'quarantined', detail: 'bad' }, 'setup-required') },
        { value: policyState({ status: 'quarantined', detail: 'bad' }, 'setup-required') },
        { value: policyState('verified', 'setup-required') },
      ],
      list_keys: { value: [] },
    },
  }, async (p) => {
    await p.ready();
    await p.page.locator('#policy-discard').click();
    await p.page.locator('#confirm-yes').click();
    await p.page.locator('#policy-recovery-title', { hasText: 'Quarantined policy discarded' }).waitFor();
    assert.equal(await p.text('#policy-recovery-detail'), 'Vorlind resealed an empty trusted policy. No live keys were found to re-list.');
  });
});

pageSuite('what the page says protects the key list against rollback', () => {
  // Linux keeps the mark as a file beside the others, so a backup of both
  // folders put back is not caught: the page must not call it OS-protected,
  // and it names the state folder the program really uses.
  const linux = (folder) => 'Rollback detection: best effort, by a high-water mark file in your state folder' +
    (folder === null ? '' : ` (${folder})`) + '; putting back a backup of both the data and the state folder goes undetected';
  const WINDOWS = 'Rollback detection: OS-protected high-water mark';
  const PROFILES = [
    { name: 'linux', info: platformInfoLinux(), sentence: linux(fixtures.STATE_FOLDER) },
    { name: 'linux with XDG_STATE_HOME set', info: platformInfoLinux({ state_folder: '/srv/state/<alice>' }), sentence: linux('/srv/state/<alice>') },
    { name: 'linux without a state folder', info: platformInfoLinux({ state_folder: null }), sentence: linux(null) },
    { name: 'windows', info: platformInfo(), sentence: WINDOWS },
  ];
  for (const profile of PROFILES) {
    pageTest(`${profile.name}: the trust dialog and the Setup card name the rollback mark it has`, {
      replies: {
        platform_info: { value: profile.info },
        policy_state: { value: policyState('migration-required', 'setup-required') },
      },
    }, async (p) => {
      await p.ready();
      assert.equal(await p.text('#policy-security-summary'),
        profile.sentence + '. Policy authorization: global policy PIN must be set');
      const setup = await p.page.locator('#setup-card').textContent();
      assert.ok(setup.includes(profile.sentence + '. Policy authorization:'), setup);
      assert.ok(profile.name === 'windows' || !/OS-protected|~\/\.local\/state/.test(setup), setup);
    });
  }
});
