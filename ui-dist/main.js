'use strict';
// The page is a thin view over the program: every datum comes from a command
// or an event. No inline script or style is allowed by the page's policy, so all
// markup is built from escaped text and every style change goes through the
// style object model.
(function () {
  const $ = (id) => document.getElementById(id);

  // ---------------------------------------------------------------------------
  // Bridge: the only two ways the page reaches the program.

  function invoke(cmd, args) {
    try {
      const ipc = window.__vorlindIpc;
      if (!ipc || typeof ipc.invoke !== 'function') return Promise.reject('IPC bridge unavailable');
      return Promise.resolve(ipc.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function listen(event, handler) {
    const ipc = window.__vorlindIpc;
    if (!ipc || typeof ipc.transformCallback !== 'function') return Promise.reject('IPC bridge unavailable');
    const id = ipc.transformCallback((message) => handler(message ? message.payload : undefined), false);
    return invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
  }

  // ---------------------------------------------------------------------------
  // Text helpers.

  // An error the page raises itself; shown as "Error: " + message.
  class PageError extends Error {}
  const refuse = (message) => new PageError(message);

  function errorText(e) {
    if (typeof e === 'string') return e;
    if (e instanceof Error) return 'Error: ' + e.message;
    if (e === undefined || e === null) return 'unknown error';
    try { return typeof e === 'object' ? JSON.stringify(e) : String(e); } catch (_) { return String(e); }
  }

  const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function esc(value) {
    if (value === undefined || value === null) return '';
    return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
  }

  // PIN rules count Unicode code points and UTF-8 bytes, never UTF-16 units.
  // The bytes are counted, not encoded: an encoder's output would be one more
  // copy of a PIN left behind. A lone surrogate counts as the replacement
  // character it is encoded as.
  const codePoints = (s) => Array.from(s).length;
  const utf8Bytes = (s) => {
    let bytes = 0;
    for (const c of s) {
      const code = c.codePointAt(0);
      bytes += code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    }
    return bytes;
  };
  const capitalised = (s) => s.charAt(0).toUpperCase() + s.slice(1);

  const icon = (name, extra) => `<svg class="icon${extra ? ' ' + extra : ''}"><use href="#${name}"/></svg>`;

  const SERVICE_HOSTS = { github: 'github.com', gitlab: 'gitlab.com', bitbucket: 'bitbucket.org' };
  const SERVICE_NAMES = { github: 'GitHub', gitlab: 'GitLab', bitbucket: 'Bitbucket' };
  const EXAMPLE_HOST = 'git.example.com';

  function serviceOfHost(host) {
    const h = String(host || '').toLowerCase();
    for (const s of Object.keys(SERVICE_HOSTS)) if (SERVICE_HOSTS[s] === h) return s;
    return null;
  }

  // Timestamps in the webview's locale and zone. Fractions beyond milliseconds
  // are cut first: the logs carry up to 7 digits, key records up to 9.
  const timeFormat = new Intl.DateTimeFormat(undefined, {
    year: '2-digit', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
  });
  function formatTime(ts) {
    if (typeof ts !== 'string') return '';
    const normal = ts.replace(/(\.\d{3})\d+/, '$1');
    const d = new Date(normal);
    return Number.isNaN(d.getTime()) ? ts : timeFormat.format(d);
  }

  // ---------------------------------------------------------------------------
  // Page state.

  function platformDefaults() {
    return {
      os: 'unknown', backend: 'unknown', hardware_backed: false, endpoint: '',
      presence_label: 'confirmation', presence_fixed_at_creation: false, pin_supported: false,
      algorithms: [], policy_rollback_protection: 'unsupported',
      policy_authentication: { status: 'not-required' },
    };
  }
  let platform = platformDefaults();
  let policyReady = false;
  let keys = [];
  let selectedKeyId = null;
  let currentView = 'keys';
  let cachedPolicyState = null;
  let pendingPolicyPin = null;
  let currentPinPrompt = null;
  let lastAutoKeyName = 'default';
  let activityGeneration = 0;
  let toastTimer = null;

  // What the page says about where keys live. The hardware texts stand only
  // where the platform says its keys are hardware-backed; a simulated TPM, or
  // a platform that could not be read, gets plain texts that say the keys are
  // software keys for testing.
  const hardwareBacked = () => platform.hardware_backed === true;
  const KEY_CLAIMS = {
    tagline: ['Hardware-backed keys. No private key files.', 'Software keys, for testing only.'],
    emptyLead: ['Create one and it is generated in secure hardware.', 'Create one and it is generated in software, for testing only.'],
    emptyNote: ['The private key cannot be exported.', 'No hardware protects the private key.'],
    protectionTag: ['hardware-enforced', 'software-enforced'],
    trusted: ['The reviewed policy is now trusted and hardware-sealed.', 'The reviewed policy is now trusted and sealed.'],
    liveKeys: ['live hardware keys', 'live keys'],
    liveKeyCount: ['live hardware key(s)', 'live key(s)'],
  };
  const claim = (name) => KEY_CLAIMS[name][hardwareBacked() ? 0 : 1];
  const storageLabel = () => (platform.backend === 'tpm' ? 'TPM' : hardwareBacked() ? 'secure hardware' : 'key store');
  const newKeyBlurb = () => (hardwareBacked()
    ? 'Generated inside the ' + storageLabel() + '. The private key never leaves the chip.'
    : 'Generated in software, for testing only. No hardware protects the private key.');
  const storageNote = (algorithms) => (hardwareBacked()
    ? algorithms + ' in the ' + storageLabel() + '. The private key cannot be exported.'
    : algorithms + ' keys in software, for testing only. No hardware protects the private key.');
  const storageChip = () => (platform.backend === 'tpm' ? 'TPM' : 'Software');
  const ALGORITHM_LABELS = { 'ecdsa-p256': 'ECDSA P-256', ed25519: 'Ed25519', 'rsa-2048': 'RSA 2048' };
  const ALGORITHM_CHIPS = { 'ecdsa-sha2-nistp256': 'P-256', 'ssh-ed25519': 'Ed25519', 'ssh-rsa': 'RSA-2048' };
  // Own keys only: a program text such as "constructor" must not reach Object.prototype.
  const own = (table, key) => (Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined);
  const algorithmLabel = (a) => own(ALGORITHM_LABELS, a) || String(a);
  const algorithmChip = (a) => own(ALGORITHM_CHIPS, a) || String(a ?? '');

  // ---------------------------------------------------------------------------
  // Shell: banners, toast, pills.

  // text is markup whose program parts the caller has escaped.
  function showPlatformError(lead, text) {
    const el = $('platform-error');
    el.innerHTML = `<strong>${esc(lead)}</strong> ${text}`;
    el.hidden = false;
  }

  function showToast(text) {
    const el = $('toast');
    el.textContent = text;
    el.hidden = false;
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.hidden = true; toastTimer = null; }, 2200);
  }

  // Messages about PINs and the TPM's lockout stay until the user dismisses
  // them (a toast is gone after 2.2 s, and a warning such as "one more wrong
  // PIN locks every key" must not be missed). Each is an alert with its own
  // Dismiss button; the newest is on top, and a text already on show moves
  // up instead of showing twice.
  const aboutPins = (text) => /\bPINs?\b/.test(text) || /every key on this TPM/.test(text);
  // The TPM counts every wrong PIN against all its keys, whichever PIN it was.
  const PINS_COUNT_ALIKE = 'Wrong key PINs and wrong policy PINs count alike toward locking every key on this TPM.';
  const isWrongPin = (text) => /^wrong (policy )?PIN\b/.test(text);
  function withPinNote(text) {
    return /\bwrong (policy )?PINs?\b/.test(text) && !/count alike/.test(text) ? text + ' ' + PINS_COUNT_ALIKE : text;
  }

  let noticeCount = 0;
  function showNotice(text) {
    const list = $('notices');
    for (const old of list.querySelectorAll('.notice')) {
      if (old.querySelector('.notice-text').textContent === text) old.remove();
    }
    noticeCount += 1;
    const notice = document.createElement('div');
    notice.className = 'banner banner-error notice';
    notice.setAttribute('role', 'alert');
    const body = document.createElement('span');
    body.className = 'notice-text';
    body.id = 'notice-text-' + noticeCount;
    body.textContent = text;
    const dismiss = document.createElement('button');
    dismiss.type = 'button';
    dismiss.className = 'btn-link notice-dismiss';
    dismiss.textContent = 'Dismiss';
    dismiss.setAttribute('aria-describedby', body.id);
    dismiss.addEventListener('click', () => dismissNotice(notice));
    notice.append(body, ' ', dismiss);
    list.prepend(notice);
  }
  function dismissNotice(notice) {
    const hadFocus = notice.contains(document.activeElement);
    const next = notice.nextElementSibling || notice.previousElementSibling;
    notice.remove();
    if (!hadFocus) return;
    const target = next ? next.querySelector('.notice-dismiss') : document.querySelector('.nav-item.active');
    if (target) target.focus({ preventScroll: true });
  }
  // A message that may be about PINs: kept until dismissed when it is.
  function showMessage(text) {
    if (aboutPins(text)) showNotice(withPinNote(text));
    else showToast(text);
  }

  const PIPE_BUSY_HTML =
    '<strong>Agent pipe busy.</strong> The built-in "OpenSSH Authentication Agent" service owns ' +
    '<code>\\\\.\\pipe\\openssh-ssh-agent</code>. Disable it and Oru_Vorlind takes over automatically:' +
    '<pre>Stop-Service ssh-agent\nSet-Service ssh-agent -StartupType Disabled</pre>' +
    '<small class="muted">Run in an elevated PowerShell.</small>';

  // The busy text of the platform the program runs on: on Linux another
  // program serves the agent socket; elsewhere the Windows service owns the pipe.
  const isLinux = () => platform.os === 'linux';
  // Nothing configures ssh on Linux: there a key's hosts only label it, and
  // strict mode is what limits where a login is signed.
  const destinationHint = () => (isLinux()
    ? 'Named hosts only label this key. Strict mode signs logins only for servers whose host key is pinned from ~/.ssh/known_hosts.'
    : 'Named hosts route this key through OpenSSH. Strict mode additionally verifies the server host key.');
  const busyHtml = () => (isLinux()
    ? `<strong>Agent socket busy.</strong> Another program is serving <code>${esc(platform.endpoint)}</code>. Stop it and Oru_Vorlind takes over automatically.`
    : PIPE_BUSY_HTML);

  // Writes markup only when it differs from what is shown, so a redraw with
  // the same content keeps the user's text selection and focus.
  const shownHtml = new WeakMap();
  function setHtml(el, html) {
    if (shownHtml.get(el) === html) return;
    el.innerHTML = html;
    shownHtml.set(el, html);
  }

  function setPill(dotId, textId, tone, text) {
    const dot = $(dotId);
    const className = 'dot' + (tone ? ' ' + tone : '');
    if (dot.className !== className) dot.className = className;
    const label = $(textId);
    if (label.textContent !== text) label.textContent = text;
  }

  // The last status shown; the program repeats its status, and a repeat that
  // changes nothing must not redraw (a redraw clears the user's selection).
  let shownAgentStatus = null;
  let agentStatusKind;

  function showAgentStatus(status) {
    let key;
    try { key = JSON.stringify(status === undefined ? null : status); } catch (_) { key = null; }
    if (key !== null && key === shownAgentStatus) return;
    shownAgentStatus = key;
    setPill('agent-dot', 'agent-text', '', '');
    const kind = status && typeof status === 'object' && !Array.isArray(status) ? Object.keys(status)[0] : undefined;
    agentStatusKind = kind;
    const banner = $('banner');
    if (kind === 'Running') {
      setPill('agent-dot', 'agent-text', 'ok halo', 'Agent running');
      banner.hidden = true;
      setHtml(banner, busyHtml());
    } else if (kind === 'PipeBusy') {
      setPill('agent-dot', 'agent-text', 'warn halo', 'Agent: pipe busy');
      setHtml(banner, busyHtml());
      banner.hidden = false;
    } else if (kind === 'Error') {
      const body = status.Error;
      const detail = body && typeof body === 'object' && body.detail ? body.detail : 'unknown error';
      setPill('agent-dot', 'agent-text', 'err halo', 'Agent error');
      setHtml(banner, `<strong>Agent error.</strong> ${esc(detail)}`);
      banner.hidden = false;
    } else {
      setPill('agent-dot', 'agent-text', 'grey', 'Agent starting…');
    }
    renderSetup();
  }

  function applyPlatformInfo() {
    const backendPill = $('backend-pill');
    if (platform.hardware_backed === true) {
      setPill('backend-dot', 'backend-text', 'ok', 'TPM 2.0, hardware-backed');
      $('keys-subtitle').textContent = 'Stored in the ' + storageLabel() + '. Hardware prevents export.';
    } else {
      setPill('backend-dot', 'backend-text', 'warn', 'Software keys, testing only');
      $('keys-subtitle').textContent = 'Software-backed keys, for development and testing';
    }
    backendPill.hidden = false;
    // Where PINs are typed, a window whose process other programs of the
    // user can read says so (nothing is said before the program answers).
    for (const id of ['new-pin-exposed', 'pin-exposed']) $(id).hidden = platform.page_process_closed !== false;
    $('tagline').textContent = claim('tagline');
    $('empty-lead').textContent = claim('emptyLead');
    $('empty-note').textContent = claim('emptyNote');
    prepareNewKeyDialog();
    // An agent status may already be on show (events run before this): an
    // error keeps its text; a busy banner takes this platform's busy text.
    const banner = $('banner');
    if (banner.hidden || agentStatusKind === 'PipeBusy') setHtml(banner, busyHtml());
    renderSetup();
  }

  // ---------------------------------------------------------------------------
  // Setup view.

  function renderSetup() {
    const algorithms = Array.isArray(platform.algorithms) && platform.algorithms.length
      ? platform.algorithms.map(algorithmLabel).join(' or ')
      : 'ECDSA P-256';
    const fixed = platform.presence_fixed_at_creation === true;
    const summary = policySecuritySummary({
      rollback_protection: platform.policy_rollback_protection,
      authentication: platform.policy_authentication,
    });
    const useIt = `<pre>ssh-add -L\nssh git@${SERVICE_HOSTS.github}</pre>`;
    const firstSteps = isLinux()
      ? '<h3>1. Point SSH at the agent <small class="muted">one time</small></h3>' +
        '<p>Add this line to your shell profile (<code>~/.profile</code>), then log in again:</p>' +
        `<pre>export SSH_AUTH_SOCK=${esc(platform.endpoint)}</pre>` +
        '<h3>2. Use it</h3>' +
        '<p><code>ssh</code> and <code>git</code> find the agent through <code>SSH_AUTH_SOCK</code>:</p>' + useIt
      : '<h3>1. Free the agent pipe <small class="muted">one time</small></h3>' +
        '<p>Windows already has an OpenSSH agent on this pipe. Disable it in an <strong>elevated PowerShell</strong>:</p>' +
        '<pre>Stop-Service ssh-agent\nSet-Service ssh-agent -StartupType Disabled</pre>' +
        '<h3>2. Use it</h3>' +
        '<p><code>ssh</code> and <code>git</code> find the pipe on their own:</p>' + useIt;
    setHtml($('setup-card'), firstSteps +
      '<h3>Install your public key</h3>' +
      '<p>Copy a key\'s public line from <em>Keys</em> into GitHub, GitLab, or <code>~/.ssh/authorized_keys</code>.</p>' +
      '<h3>Good to know</h3><ul>' +
      `<li>${esc(storageNote(algorithms))}</li>` +
      `<li>${esc('Protection is chosen when you create the key' + (fixed ? ' and cannot be changed later.' : '.'))}</li>` +
      `<li>${esc(summary + '.')}</li>` +
      `<li>${esc(trayNote())}</li></ul>`);
  }

  // Where the window goes when it is closed, and how it comes back: without
  // a tray on the desktop, only a new start of the program brings it back.
  function trayNote() {
    if (platform.tray_shown === false) {
      return 'This desktop shows no tray: closing the window hides it, and starting Vorlind again ' +
        '(scripts/run) brings it back. Ctrl-C in the terminal that started it stops the agent.';
    }
    return 'Close the window to hide to the tray. Quit from the tray to stop the agent.';
  }

  // ---------------------------------------------------------------------------
  // Keys view.

  async function reloadKeys() {
    if (!policyReady) {
      keys = [];
      renderKeyList();
      return;
    }
    try {
      const reply = await invoke('list_keys', {});
      keys = Array.isArray(reply) ? reply : [];
    } catch (e) {
      showToast('Failed to load keys: ' + errorText(e));
      keys = [];
    }
    renderKeyList();
  }

  function keyGlyph(key) {
    const kinds = [];
    const hosts = Array.isArray(key.hosts) ? key.hosts : [];
    if (hosts.length) {
      for (const h of hosts) {
        const kind = serviceOfHost(h) || 'globe';
        if (!kinds.includes(kind)) kinds.push(kind);
      }
    } else {
      const name = String(key.name || '').toLowerCase();
      kinds.push(own(SERVICE_HOSTS, name) ? name : 'key');
    }
    const icons = kinds.map((k) => (k === 'globe' ? icon('i-globe') : k === 'key' ? icon('i-key') : icon('m-' + k, 'mark')));
    return `<div class="key-glyph${kinds.length > 1 ? ' wide' : ''}">${icons.join('')}</div>`;
  }

  const chip = (text, tone) => `<span class="chip${tone ? ' chip-' + tone : ''}">${esc(text)}</span>`;

  // The key whose card or detail control has the keyboard focus, so that a
  // redraw can put the focus back on the same control.
  function focusedKeyControl() {
    const active = document.activeElement;
    if (!active || active === document.body) return null;
    const card = active.closest('#key-list .key-card');
    if (card) {
      const key = keys[Number(card.dataset.index)];
      return key ? { card: key.id } : null;
    }
    if (active.id && $('key-detail').contains(active)) return { detail: selectedKeyId, id: active.id };
    return null;
  }

  function restoreKeyFocus(focus) {
    if (!focus) return;
    if (focus.card !== undefined) {
      const index = keys.findIndex((k) => k.id === focus.card);
      const card = index < 0 ? null : $('key-list').querySelector(`.key-card[data-index="${index}"]`);
      if (card) card.focus({ preventScroll: true });
    } else if (focus.detail === selectedKeyId) {
      const control = $(focus.id);
      if (control && $('key-detail').contains(control)) control.focus({ preventScroll: true });
    }
  }

  function renderKeyList() {
    const focus = focusedKeyControl();
    const list = $('key-list');
    list.innerHTML = '';
    $('empty-state').hidden = keys.length !== 0;
    if (!keys.some((k) => k.id === selectedKeyId)) selectedKeyId = keys.length ? keys[0].id : null;
    let html = '';
    keys.forEach((k, index) => {
      const chips = [];
      if (k.require_pin) chips.push(chip('PIN', 'ok'));
      if (k.require_hello) chips.push(chip(platform.presence_label, 'ok'));
      chips.push(chip(storageChip(), 'accent'));
      chips.push(chip(algorithmChip(k.algorithm)));
      html += `<button type="button" class="key-card${k.id === selectedKeyId ? ' selected' : ''}" data-index="${index}">` +
        keyGlyph(k) +
        `<span class="key-card-body"><span class="key-name">${esc(k.name)}</span>` +
        `<span class="key-fp mono">${esc(k.fingerprint)}</span>` +
        `<span class="chips">${chips.join('')}</span></span></button>`;
    });
    list.innerHTML = html;
    renderKeyDetail();
    restoreKeyFocus(focus);
  }

  const PROTECTION = [
    { pin: true, hello: true, icon: 'i-shield-check', text: (p) => 'TPM PIN + ' + p, tag: true },
    { pin: true, hello: false, icon: 'i-lock', text: () => 'PIN required', tag: true },
    { pin: false, hello: true, icon: 'i-fingerprint', text: (p) => p + ' required', tag: false },
    { pin: false, hello: false, icon: 'i-lock-open', text: (p) => p + ' not required', tag: false },
  ];

  function renderKeyDetail() {
    const detail = $('key-detail');
    const key = keys.find((k) => k.id === selectedKeyId);
    if (!key) {
      detail.hidden = true;
      detail.innerHTML = '';
      return;
    }
    const hosts = Array.isArray(key.hosts) ? key.hosts : [];
    const chips = [];
    if (platform.hardware_backed === true) {
      chips.push(chip(storageLabel(), 'accent'));
      chips.push(chip('Non-exportable', 'ok'));
    }
    if (!hosts.length) chips.push(chip('all hosts'));
    for (const h of hosts) chips.push(chip(SERVICE_NAMES[serviceOfHost(h)] || h));
    const row = PROTECTION.find((p) => p.pin === !!key.require_pin && p.hello === !!key.require_hello);
    const fixed = platform.presence_fixed_at_creation === true;
    let html = '<div class="detail-head">' + keyGlyph(key) +
      `<div class="detail-title"><h2>${esc(key.name)}</h2>` +
      `<div class="muted">${esc(key.algorithm)}, created <span class="mono">${esc(formatTime(key.created_at))}</span></div>` +
      `<div class="chips">${chips.join('')}</div></div></div>`;
    if (key.destination_mode === 'strict') {
      const pins = Array.isArray(key.pinned_host_keys) ? key.pinned_host_keys : [];
      html += `<div class="muted small">${esc('Strict host-key enforcement: ' + pins.join(', '))}</div>`;
    }
    if (platform.backend === 'tpm' && !key.require_pin) {
      html += '<div class="error-block">Signing disabled: this older key has no TPM signing PIN. Create a replacement, install its public key on your servers, then revoke and delete this key. Other programs may still use it until it is revoked.</div>';
    }
    if (key.legacy_pin_kdf === true) {
      html += '<div class="error-block">Legacy TPM PIN derivation. Re-create this key to use per-key salted PIN protection.</div>';
    }
    html += `<div class="field-label">Fingerprint</div><div class="mono-box selectable">${esc(key.fingerprint)}</div>`;
    html += `<div class="field-label">Public key</div><div class="mono-box selectable wrap-any">${esc(key.public_key)}</div>`;
    html += '<div class="field-label">Protection</div>' +
      `<div class="protection-row"${fixed ? ' title="Fixed at creation"' : ''}>${icon(row.icon)}` +
      `<span>${esc(row.text(platform.presence_label) + (fixed ? ', fixed at creation' : ''))}</span>` +
      (row.tag ? `<span class="tag ${hardwareBacked() ? 'tag-ok' : 'tag-plain'}">${esc(claim('protectionTag'))}</span>` : '') + '</div>';
    html += '<div class="detail-actions">' +
      `<button type="button" class="btn btn-primary" id="btn-copy-key">${icon('i-copy')}Copy public key</button>` +
      `<button type="button" class="btn btn-danger-text" id="btn-delete-key">${icon('i-trash')}Delete</button></div>`;
    detail.innerHTML = html;
    detail.hidden = false;
    $('btn-copy-key').addEventListener('click', () => copyToClipboard(key.public_key, 'public key'));
    $('btn-delete-key').addEventListener('click', () => deleteFlow(key));
  }

  async function copyToClipboard(text, what) {
    try {
      await invoke('plugin:clipboard-manager|write_text', { text: String(text ?? '') });
      showToast(what + ' copied');
    } catch (e) {
      showToast('Copy failed: ' + errorText(e));
    }
  }

  // ---------------------------------------------------------------------------
  // Navigation.

  const VIEWS = ['keys', 'activity', 'setup'];

  // The view is kept in the address's fragment: when the program loads the
  // page again (its process ended), the same view opens.
  function selectView(view) {
    currentView = view;
    for (const btn of document.querySelectorAll('.nav-item')) btn.classList.toggle('active', btn.dataset.view === view);
    for (const v of VIEWS) $('view-' + v).hidden = v !== view;
    try { history.replaceState(history.state, '', '#' + view); } catch (_) { /* the view still shows */ }
  }

  function showView(view) {
    selectView(view);
    if (view === 'activity') refreshActivity();
    else forgetActivityEvents();
  }

  // At start: the view the address names (Keys when none), and a note when
  // the program had to load the page again. The mark goes from the address,
  // so only that load shows the note.
  function restoreView() {
    const named = location.hash.slice(1);
    if (VIEWS.includes(named)) selectView(named);
    if (new URLSearchParams(location.search).has('reloaded')) {
      show('reload-note');
      try { history.replaceState(history.state, '', location.pathname + location.hash); } catch (_) { /* ignored */ }
    }
  }

  // ---------------------------------------------------------------------------
  // Dialog helpers.

  const show = (id) => { $(id).hidden = false; };
  const hide = (id) => { $(id).hidden = true; };
  function setError(id, text) {
    const el = $(id);
    el.textContent = text;
    el.hidden = false;
  }

  // ---------------------------------------------------------------------------
  // Modal frame shared by every dialog: a backdrop holding one box. While any
  // dialog is open the page behind it and every lower dialog are inert, Tab
  // and Shift+Tab stay inside the top dialog, and closing gives the focus back
  // to the element that had it when the dialog opened.

  const openers = new Map(); // backdrop id -> element focused before it opened
  const backdrops = () => Array.from(document.querySelectorAll('.modal-backdrop'));
  const boxOf = (backdrop) => backdrop.querySelector('.modal');
  function topDialog() {
    const open = backdrops().filter((b) => !b.hidden);
    return open.length ? open[open.length - 1] : null;
  }

  function syncModality() {
    const top = topDialog();
    document.querySelector('.app').inert = top !== null;
    for (const b of backdrops()) b.inert = !b.hidden && b !== top;
  }

  function openDialog(id) {
    const backdrop = $(id);
    if (!backdrop.hidden) return;
    const active = document.activeElement;
    openers.set(id, active && active !== document.body ? active : null);
    backdrop.hidden = false;
    syncModality();
    // A dialog that opens under another one (page order decides) leaves the
    // focus where it is.
    if (topDialog() === backdrop) boxOf(backdrop).focus({ preventScroll: true });
  }

  function closeDialog(id) {
    const backdrop = $(id);
    if (backdrop.hidden) return;
    const active = document.activeElement;
    const hadFocus = !active || active === document.body || backdrop.contains(active);
    backdrop.hidden = true;
    syncModality();
    const opener = openers.get(id);
    openers.delete(id);
    if (!hadFocus) return;
    if (opener && opener.isConnected && !opener.closest('[inert]')) opener.focus({ preventScroll: true });
    if (opener && document.activeElement === opener) return;
    const top = topDialog();
    if (top) boxOf(top).focus({ preventScroll: true });
  }

  function focusableIn(root) {
    const candidates = root.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])');
    return Array.from(candidates).filter((el) => !el.disabled && el.getClientRects().length > 0);
  }

  function trapTab(e) {
    if (e.key !== 'Tab') return;
    const top = topDialog();
    if (!top) return;
    const items = focusableIn(top);
    const active = document.activeElement;
    if (!items.length) {
      e.preventDefault();
      boxOf(top).focus({ preventScroll: true });
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const outside = !top.contains(active) || active === boxOf(top);
    if (outside) {
      e.preventDefault();
      (e.shiftKey ? last : first).focus();
    } else if (e.shiftKey && active === first) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && active === last) {
      e.preventDefault();
      first.focus();
    }
  }

  // The backdrop closes its dialog only for a press and a release both on the
  // backdrop itself: a selection dragged out of a field ends on the backdrop
  // too, and must not close the dialog and wipe what was typed.
  function closeOnBackdrop(id, close) {
    const backdrop = $(id);
    let pressed = false;
    let released = false;
    backdrop.addEventListener('pointerdown', (e) => { pressed = e.target === backdrop; released = false; });
    backdrop.addEventListener('pointerup', (e) => { released = e.target === backdrop; });
    backdrop.addEventListener('click', (e) => {
      const both = pressed && released && e.target === backdrop;
      pressed = false;
      released = false;
      if (both) close();
    });
  }

  // Moves the focus to a field of an open dialog a moment later, unless the
  // user has meanwhile put the focus somewhere else inside that dialog.
  function focusSoon(id) {
    const el = $(id);
    const backdrop = el.closest('.modal-backdrop');
    const before = document.activeElement;
    setTimeout(() => {
      if (!backdrop || backdrop.hidden || backdrop.inert) return;
      const now = document.activeElement;
      if (now !== before && backdrop.contains(now) && now !== boxOf(backdrop)) return;
      el.focus();
    }, 50);
  }

  // A yes/no question drawn in the page; resolves true only for yes.
  let confirmResolve = null;
  function askYesNo(title, text, yesLabel) {
    if (confirmResolve) confirmResolve(false);
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    $('confirm-yes').textContent = yesLabel;
    openDialog('confirm-modal');
    focusSoon('confirm-no');
    return new Promise((resolve) => { confirmResolve = resolve; });
  }
  function answerYesNo(yes) {
    const resolve = confirmResolve;
    confirmResolve = null;
    closeDialog('confirm-modal');
    if (resolve) resolve(yes);
  }

  // ---------------------------------------------------------------------------
  // Policy state.

  const authStatus = (state) => {
    const a = state && state.authentication;
    return a && typeof a === 'object' && a.status !== undefined && a.status !== null ? a.status : 'not-required';
  };
  const policyStatus = (state) => (state && state.state && typeof state.state === 'object' ? state.state.status : undefined);

  function setPolicyReady(ready) {
    policyReady = ready;
    $('btn-new').disabled = !ready;
    $('btn-empty-new').disabled = !ready;
  }

  // Key files that loading moved aside because the trusted list names them in
  // no record. The program keeps them for as long as it runs, so a page
  // loaded at any time names them; Dismiss hides them until the list changes.
  let dismissedSetAside = null;
  const setAsideList = (state) => (state && Array.isArray(state.set_aside) ? state.set_aside : []);
  function renderSetAside(state) {
    const files = setAsideList(state);
    const notice = $('set-aside-notice');
    if (!files.length || JSON.stringify(files) === dismissedSetAside) {
      notice.hidden = true;
      return;
    }
    const line = (f) => (typeof f.path === 'string'
      ? `<li><code>${esc(f.id)}</code> was moved to <code>${esc(f.path)}</code></li>`
      : `<li><code>${esc(f.id)}</code> could not be moved (${esc(f.error)}): it stays in place, and the next start tries again</li>`);
    $('set-aside-text').innerHTML =
      '<strong>Keys set aside.</strong> The trusted key list has no record of ' +
      (files.length === 1 ? 'this TPM key file' : 'these TPM key files') +
      '. Vorlind moves such a file aside and never deletes it; a key set aside is not listed and not offered to SSH clients.' +
      `<ul class="set-aside-files">${files.map(line).join('')}</ul>` +
      // The program cannot tell why a list lacks a key (an older list put
      // back, a change interrupted, a key list begun afresh): no cause is named.
      'SECURITY-MIGRATION.md in the project source ("Keys set aside") says when this happens and how to return one.';
    notice.hidden = false;
  }
  function dismissSetAside() {
    dismissedSetAside = JSON.stringify(setAsideList(cachedPolicyState));
    hide('set-aside-notice');
  }

  function applyPolicyState(state) {
    cachedPolicyState = state;
    renderSetAside(state);
    platform.policy_rollback_protection = state ? state.rollback_protection : undefined;
    platform.policy_authentication = state ? state.authentication : undefined;
    renderSetup();
    const status = policyStatus(state);
    const auth = authStatus(state);
    if (status === 'verified' && auth === 'unavailable') {
      setPolicyReady(false);
      const detail = state.authentication.detail || 'Policy authentication is unavailable.';
      openRecovery(Object.assign({}, state, { state: { status: 'unavailable', detail } }));
      return false;
    }
    if (status === 'verified') {
      setPolicyReady(true);
      closeDialog('policy-modal');
      closeDialog('policy-recovery-modal');
      return true;
    }
    setPolicyReady(false);
    keys = [];
    renderKeyList();
    if (status === 'migration-required') {
      fillTrustDialog(state);
      openDialog('policy-modal');
      closeDialog('policy-recovery-modal');
    } else if (status === 'quarantined' || status === 'unavailable') {
      closeDialog('policy-modal');
      openRecovery(state);
    } else {
      showPlatformError('Unknown policy state.', esc(status === undefined || status === null || status === '' ? 'missing' : status));
    }
    return false;
  }

  async function refreshPolicyState() {
    let state;
    try {
      state = await invoke('policy_state', {});
    } catch (e) {
      setPolicyReady(false);
      showPlatformError('Policy verification unavailable.', esc(errorText(e)));
      return false;
    }
    return applyPolicyState(state);
  }

  const ROLLBACK_SENTENCES = {
    supported: 'Rollback detection: hardware monotonic counter',
    'best-effort': 'Rollback detection: OS-protected high-water mark',
    unsupported: 'Rollback detection: not guaranteed by this platform',
  };
  // The state folder is the one the program uses (XDG_STATE_HOME), as
  // platform_info names it; a program that cannot say leaves it unnamed.
  const linuxBestEffortRollback = () => {
    const folder = typeof platform.state_folder === 'string' && platform.state_folder !== '' ? platform.state_folder : null;
    return 'Rollback detection: best effort, by a high-water mark file in your state folder' +
      (folder === null ? '' : ' (' + folder + ')') +
      '; putting back a backup of both the data and the state folder goes undetected';
  };
  const AUTH_SENTENCES = {
    'provider-managed': 'Policy authorization: managed by the platform provider',
    'setup-required': 'Policy authorization: global policy PIN must be set',
    'reenrollment-required': 'Policy authorization: fresh enrollment required',
    locked: 'Policy authorization: global policy PIN is locked',
    unlocked: 'Policy authorization: operation in progress',
    'not-required': 'Policy authorization: no separate policy credential',
  };
  function policySecuritySummary(record) {
    const rollback = record ? record.rollback_protection : undefined;
    const auth = authStatus(record);
    let first = Object.prototype.hasOwnProperty.call(ROLLBACK_SENTENCES, rollback) ? ROLLBACK_SENTENCES[rollback] : 'Rollback detection: unavailable';
    // On Linux nothing of the system protects the mark: it is a file beside
    // the others, and a backup that puts back both folders goes unnoticed.
    if (rollback === 'best-effort' && isLinux()) first = linuxBestEffortRollback();
    const second = Object.prototype.hasOwnProperty.call(AUTH_SENTENCES, auth) ? AUTH_SENTENCES[auth] : 'Policy authorization: unavailable';
    return first + '. ' + second;
  }

  // The page's side of the policy guard: re-read the state, ask for the policy
  // PIN where the program will demand it, and send the command with policyPin last.
  async function runGuarded(reason, command, args, recovery = false) {
    if (!policyReady && !recovery) throw refuse('Key policy is unavailable.');
    const state = await invoke('policy_state', {});
    cachedPolicyState = state;
    const status = policyStatus(state);
    const accepted = status === 'verified' || (recovery && (status === 'quarantined' || status === 'migration-required'));
    if (!accepted) {
      applyPolicyState(state);
      throw refuse('Key policy is unavailable.');
    }
    const auth = authStatus(state);
    let policyPin = null;
    if (auth === 'locked' || auth === 'unlocked') {
      policyPin = await askPolicyPin(reason);
      if (policyPin === null) throw refuse('Operation cancelled.');
    } else if (auth === 'setup-required') {
      if (!(command === 'discard_quarantined_policy' && status === 'quarantined')) {
        throw refuse('Set up policy authentication before continuing.');
      }
    } else if (auth !== 'provider-managed' && auth !== 'not-required') {
      throw refuse('Set up policy authentication before continuing.');
    }
    const full = Object.assign({}, args);
    delete full.policyPin;
    full.policyPin = policyPin;
    policyPin = null;
    return await sendForgettingPins(command, full, args);
  }

  // The arguments that carry PINs. The bridge seals a message that holds
  // one as soon as it is sent; the page keeps no reference to the PIN after
  // that (page strings cannot be wiped, but unreferenced ones are freed).
  const PIN_ARGUMENTS = ['pin', 'policyPin'];
  function forgetPins(args) {
    for (const name of PIN_ARGUMENTS) if (args && typeof args[name] === 'string') args[name] = null;
  }
  // Sends the command, then empties the PIN members of its arguments and of
  // the other objects given (copies they were taken from).
  function sendForgettingPins(command, args, ...copies) {
    const reply = invoke(command, args);
    forgetPins(args);
    for (const copy of copies) forgetPins(copy);
    return reply;
  }

  const POLICY_PIN_RULE = 'Policy PIN must be at least 8 characters and at most 128 UTF-8 bytes.';
  const policyPinValid = (pin) => codePoints(pin) >= 8 && utf8Bytes(pin) <= 128;

  function askPolicyPin(reason) {
    if (pendingPolicyPin) return Promise.reject(refuse('Another policy confirmation is already open.'));
    return new Promise((resolve) => {
      pendingPolicyPin = { resolve };
      $('policy-unlock-reason').textContent = reason;
      hide('policy-unlock-error');
      $('policy-unlock-pin').value = '';
      openDialog('policy-unlock-modal');
      focusSoon('policy-unlock-pin');
    });
  }

  function answerPolicyPin(pin) {
    const request = pendingPolicyPin;
    if (!request) return;
    pendingPolicyPin = null;
    $('policy-unlock-pin').value = '';
    closeDialog('policy-unlock-modal');
    request.resolve(pin);
  }

  function confirmPolicyPin() {
    const pin = $('policy-unlock-pin').value;
    if (!policyPinValid(pin)) {
      setError('policy-unlock-error', POLICY_PIN_RULE);
      return;
    }
    answerPolicyPin(pin);
  }

  // ---------------------------------------------------------------------------
  // Policy trust dialog.

  function pinKdfLabel(entry) {
    if (!entry.require_pin) return 'not applicable';
    return entry.legacy_pin_kdf ? 'legacy unsalted derivation' : 'current salted derivation';
  }

  function fillTrustDialog(state) {
    const setup = authStatus(state) === 'setup-required';
    $('policy-security-summary').textContent = policySecuritySummary(state);
    const entries = Array.isArray(state.keys) ? state.keys : [];
    const list = $('policy-key-list');
    if (!entries.length) {
      list.innerHTML = '<p class="muted">No existing keys. Trusting initializes an empty signed policy.</p>';
    } else {
      list.innerHTML = entries.map((k) => {
        const hosts = Array.isArray(k.hosts) ? k.hosts : [];
        const pins = Array.isArray(k.pinned_host_keys) ? k.pinned_host_keys : [];
        const rows = [
          ['Algorithm', k.algorithm],
          ['Fingerprint', k.fingerprint],
          ['Presence', k.require_hello ? 'required' : 'not required'],
          ['Signing PIN', k.require_pin ? 'required' : 'not required'],
          ['PIN KDF', pinKdfLabel(k)],
          ['Hosts', hosts.length ? hosts.join(', ') : 'all hosts'],
          ['Destination', k.destination_mode],
          ['Pinned host keys', pins.length ? pins.join(', ') : 'none'],
        ];
        return `<div class="policy-key"><h3>${esc(k.name)}</h3><dl>` +
          rows.map(([label, value]) => `<dt>${esc(label)}</dt><dd>${esc(value)}</dd>`).join('') + '</dl></div>';
      }).join('');
    }
    $('policy-pin-fields').hidden = !setup;
    $('policy-confirm').textContent = setup ? 'Set policy PIN, trust, and seal' : 'Trust and seal current policy';
  }

  // Checks the new policy PIN, sends it and empties both fields, whatever
  // the check says. The PIN is read here only, so nothing holds it once the
  // command is on its way.
  function sendPolicyPinSetup() {
    const first = $('policy-new-pin');
    const second = $('policy-new-pin2');
    try {
      if (!policyPinValid(first.value)) throw refuse(POLICY_PIN_RULE);
      if (second.value !== first.value) throw refuse('Policy PINs do not match.');
      return sendForgettingPins('set_policy_pin', { pin: first.value });
    } finally {
      first.value = '';
      second.value = '';
    }
  }

  async function confirmTrust() {
    const button = $('policy-confirm');
    button.disabled = true;
    hide('policy-error');
    try {
      if (authStatus(cachedPolicyState) === 'setup-required') {
        await sendPolicyPinSetup();
      } else {
        await runGuarded('Finishing policy migration requires the global policy PIN.', 'seal_legacy_policy', {}, true);
      }
      closeDialog('policy-modal');
      // A set-up that sealed the list and then failed to record its epoch
      // answers success and leaves the policy unavailable: the state says
      // so, and the list is called trusted only once it is verified.
      const verified = await refreshPolicyState();
      await reloadKeys();
      if (verified) showToast(claim('trusted'));
    } catch (e) {
      setError('policy-error', withPinNote(errorText(e)));
    } finally {
      $('policy-new-pin').value = '';
      $('policy-new-pin2').value = '';
      button.disabled = false;
    }
  }

  // ---------------------------------------------------------------------------
  // Policy recovery dialog.

  // What a discard does with each key: a record that still reads whole keeps
  // everything it holds (a strict key stays strict); a key without one cannot
  // sign, and nothing in this window can give it a record again.
  const DISCARD_KEEPS = 'Each key whose record can still be read keeps its name, PIN, destinations and pinned host keys. ' +
    'A key whose record cannot be read comes back as an Advisory "recovered-…" key that cannot sign.';
  const DISCARD_KEPT = 'Keys whose records could be read kept their names, PINs, destinations and pinned host keys; ' +
    'check their destinations, since they come from the discarded policy.';
  // The words after a discard, from its reply alone: the policy state read
  // afterwards may be unavailable (a step after the reseal failed) and list
  // no key although the discard resealed them.
  function discardResultText(outcome) {
    const count = Number(outcome && outcome.resealed) || 0;
    const lost = Number(outcome && outcome.without_record) || 0;
    let text = count !== 0
      ? 'Vorlind resealed the policy for ' + count + ' ' + claim('liveKeyCount') + '. ' + DISCARD_KEPT
      : 'Vorlind resealed an empty trusted policy. No ' + claim('liveKeys') + ' were found to re-list.';
    if (lost !== 0) {
      text += ' ' + (lost === 1 ? '1 key' : lost + ' keys') + ' lost ' + (lost === 1 ? 'its record and comes' : 'their records and come') +
        ' back as "recovered-…", which cannot sign: make a new key in place of each and delete the recovered one.';
    }
    if (outcome && outcome.new_policy_pin === true) {
      text += ' A new policy key was made: the policy PIN you gave is the global policy PIN from now on.';
    }
    if (outcome && typeof outcome.failure_after === 'string') {
      text += ' The discard is done, but a step after the reseal failed: ' + outcome.failure_after +
        '. Until the policy is verified again (Retry verification), no key is listed or offered to SSH clients.';
    }
    return text;
  }

  function openRecovery(state) {
    const reenroll = authStatus(state) === 'reenrollment-required';
    const unavailable = policyStatus(state) === 'unavailable';
    $('policy-recovery-title').textContent = reenroll
      ? 'Fresh policy enrollment required'
      : unavailable ? 'Policy verification unavailable' : 'Key policy quarantined';
    const detail = state && state.state ? state.state.detail : '';
    $('policy-recovery-detail').textContent = detail ? String(detail) : 'Policy verification failed.';
    $('policy-recovery-warning').textContent = reenroll
      ? 'This older policy key cannot be safely upgraded by adding a PIN. Signing stays blocked. Follow SECURITY-MIGRATION.md in the project source to enroll a new policy key; your SSH keys have not been changed.'
      : unavailable
        ? 'This may be a transient hardware or keychain error. Retry verification; discard is not available for a retryable state.'
        : 'The signed metadata cannot be trusted. Discarding creates a private backup and seals the ' + claim('liveKeys') + ' again. ' + DISCARD_KEEPS;
    $('policy-recovery-warning').hidden = false;
    $('policy-recovery-note').hidden = false;
    $('policy-discard').hidden = reenroll || unavailable;
    show('policy-retry');
    hide('policy-recovery-close');
    hide('policy-backup-result');
    hide('policy-recovery-error');
    openDialog('policy-recovery-modal');
  }

  async function retryPolicy() {
    const button = $('policy-retry');
    button.disabled = true;
    hide('policy-recovery-error');
    try {
      const state = await invoke('retry_policy_state', {});
      if (applyPolicyState(state)) {
        await reloadKeys();
        showToast('Policy verification succeeded.');
      }
    } catch (e) {
      setError('policy-recovery-error', withPinNote(errorText(e)));
    } finally {
      button.disabled = false;
    }
  }

  async function discardPolicy() {
    const yes = await askYesNo('Discard quarantined policy?',
      'Permanently discard the quarantined key policy?\n\nA private audit backup of the policy metadata will be written. ' +
      capitalised(claim('liveKeys')) + ' are sealed again. ' + DISCARD_KEEPS,
      'Discard');
    if (!yes) return;
    const button = $('policy-discard');
    button.disabled = true;
    hide('policy-recovery-error');
    try {
      const outcome = await runGuarded('Discarding quarantined policy metadata requires the global policy PIN.', 'discard_quarantined_policy', {}, true);
      // The discard has happened: what it did is told below whether or not
      // the state can be read again now (Continue reads it then).
      let state = null;
      try {
        state = await invoke('policy_state', {});
      } catch (_) {
        state = null;
      }
      cachedPolicyState = state;
      platform.policy_rollback_protection = state ? state.rollback_protection : undefined;
      platform.policy_authentication = state ? state.authentication : undefined;
      const status = policyStatus(state);
      // Ready only for a state that is really usable; Continue applies it fully.
      setPolicyReady(status === 'verified' && authStatus(state) !== 'unavailable');
      keys = [];
      renderKeyList();
      $('policy-recovery-title').textContent = 'Quarantined policy discarded';
      $('policy-recovery-detail').textContent = discardResultText(outcome);
      const backup = $('policy-backup-result');
      backup.innerHTML = `Private recovery backup: <code>${esc(outcome && outcome.backup)}</code>`;
      backup.hidden = false;
      hide('policy-recovery-warning');
      hide('policy-recovery-note');
      hide('policy-discard');
      hide('policy-retry');
      show('policy-recovery-close');
    } catch (e) {
      setError('policy-recovery-error', withPinNote(errorText(e)));
    } finally {
      button.disabled = false;
    }
  }

  async function continueRecovery() {
    closeDialog('policy-recovery-modal');
    const applied = cachedPolicyState ? applyPolicyState(cachedPolicyState) : await refreshPolicyState();
    if (applied) await reloadKeys();
  }

  // After a create or delete that reached the program, whatever it answered.
  // A change can leave the policy unusable (its mark could not be written):
  // the state read again shows why at once, instead of a Keys view that only
  // turns empty. Refusals of the page itself sent nothing and changed nothing.
  async function afterKeyChange() {
    await refreshPolicyState();
    await reloadKeys();
  }

  // ---------------------------------------------------------------------------
  // New-key dialog.

  const DEST_ORDER = ['default', 'github', 'gitlab', 'bitbucket', 'custom'];
  const destSelection = new Set(['default']);

  function hostEntries() {
    return $('new-host').value.trim().split(/[\s,]+/).filter((p) => p !== '');
  }

  function autoKeyName() {
    const selected = DEST_ORDER.filter((d) => destSelection.has(d));
    if (!selected.length || destSelection.has('default')) return 'default';
    const parts = selected.map((d) => {
      if (d !== 'custom') return d;
      const first = hostEntries()[0];
      return first === undefined ? 'custom' : first.split('.')[0];
    });
    return parts.join('-') || 'default';
  }

  function hostList() {
    const hosts = [];
    for (const d of DEST_ORDER) {
      if (!destSelection.has(d) || d === 'default') continue;
      if (d === 'custom') hosts.push(...hostEntries());
      else hosts.push(SERVICE_HOSTS[d]);
    }
    return hosts;
  }

  function refreshDestinations() {
    for (const tile of document.querySelectorAll('.dest-tile')) {
      tile.setAttribute('aria-pressed', destSelection.has(tile.dataset.dest) ? 'true' : 'false');
    }
    $('custom-host-wrap').hidden = !destSelection.has('custom');
    const strict = $('strict-destination');
    const strictHint = $('strict-hint');
    if (destSelection.has('default') || destSelection.size === 0) {
      strict.checked = false;
      strict.disabled = true;
      // Say why the switch cannot be turned on: a key for any host has no
      // host to pin, and Default stays selected beside the others.
      strictHint.textContent = destSelection.has('default')
        ? 'Strict mode needs named hosts only: unselect Default to turn it on.'
        : 'Strict mode needs named hosts: choose one above.';
      strictHint.hidden = false;
    } else {
      strict.disabled = false;
      strictHint.textContent = '';
      strictHint.hidden = true;
    }
    const auto = autoKeyName();
    const name = $('new-name');
    if (name.value.trim() === '' || name.value === lastAutoKeyName) {
      name.value = auto;
      lastAutoKeyName = auto;
    }
  }

  function prepareNewKeyDialog() {
    $('modal-blurb').textContent = newKeyBlurb();
    $('dest-hint').textContent = destinationHint();
    $('btn-create').textContent = 'Create in ' + storageLabel();
    $('option-pin-hello-title').textContent = 'TPM PIN + ' + platform.presence_label;
    $('option-pin-hello-desc').textContent = 'The TPM refuses to sign without the PIN, and ' + platform.presence_label + ' confirms you are present.';
  }

  // Numbers the openings of the new-key dialog: a creation started in an
  // earlier opening must not close, empty or re-enable the dialog of a later one.
  let newKeyOpening = 0;

  function openNewKey() {
    newKeyOpening += 1;
    hide('modal-error');
    destSelection.clear();
    destSelection.add('default');
    $('new-host').value = '';
    $('strict-destination').checked = false;
    lastAutoKeyName = 'default';
    $('new-name').value = 'default';
    refreshDestinations();
    $('new-pin').value = '';
    $('new-pin2').value = '';
    const option = document.querySelector('input[name="protection"][value="pin-hello"]');
    option.checked = true;
    $('option-pin-hello').classList.add('selected');
    show('pin-fields');
    const button = $('btn-create');
    button.disabled = false;
    button.textContent = 'Create in ' + storageLabel();
    openDialog('modal');
    focusSoon('new-name');
  }

  function closeNewKey() {
    $('new-pin').value = '';
    $('new-pin2').value = '';
    closeDialog('modal');
  }

  function keyPinProblem(pin) {
    if (codePoints(pin) < 4) return 'PIN must be at least 4 characters';
    if (utf8Bytes(pin) > 128) return 'PIN must be at most 128 UTF-8 bytes';
    return null;
  }

  async function createKey() {
    const name = $('new-name').value.trim();
    if (!name) return setError('modal-error', 'name required');
    // Counted in characters, as the program counts them; a longer name is
    // refused with the program's words, never cut short in the field.
    if ([...name].length > 64) return setError('modal-error', 'key name must be at most 64 characters');
    const hosts = hostList();
    if (destSelection.has('custom') && hostEntries().length === 0) {
      return setError('modal-error', 'enter a host, like ' + EXAMPLE_HOST);
    }
    // The PIN leaves the fields at once, sent or not; until the command is
    // sent (after the policy PIN, when one is asked for) only `args` holds it.
    const pinField = $('new-pin');
    const confirmField = $('new-pin2');
    const problem = keyPinProblem(pinField.value) || (confirmField.value !== pinField.value ? 'PINs do not match' : null);
    const args = {
      name, requireHello: true, requirePin: true, pin: problem ? null : pinField.value, algorithm: null, hosts,
      strictDestination: $('strict-destination').checked,
    };
    pinField.value = '';
    confirmField.value = '';
    if (problem) return setError('modal-error', problem);
    const opening = newKeyOpening;
    const current = () => opening === newKeyOpening;
    const button = $('btn-create');
    button.disabled = true;
    button.textContent = 'Generating in ' + storageLabel() + '…';
    try {
      const reply = await runGuarded('Creating a key changes the signed policy metadata.', 'create_key', args, false);
      if (current()) closeNewKey();
      if (reply && typeof reply === 'object') selectedKeyId = reply.id;
      await afterKeyChange();
      showToast('Key created in ' + storageLabel());
    } catch (e) {
      if (current()) setError('modal-error', withPinNote(errorText(e)));
      if (!(e instanceof PageError)) await afterKeyChange();
    } finally {
      args.pin = null;
      if (current()) {
        button.disabled = false;
        button.textContent = 'Create in ' + storageLabel();
      }
    }
  }

  // ---------------------------------------------------------------------------
  // Delete flow.

  async function deleteFlow(key) {
    const quoted = '"' + key.name + '"';
    const yes = await askYesNo('Delete key?',
      'Delete ' + quoted + ' permanently?\n\nThe key is destroyed inside the ' + storageLabel() +
      ' and cannot be recovered. Servers using this key will stop accepting you.', 'Delete');
    if (!yes) return;
    try {
      await runGuarded('Deleting ' + quoted + ' requires the global policy PIN.', 'delete_key', { id: key.id }, false);
      await afterKeyChange();
      showToast('Key deleted');
    } catch (e) {
      showMessage('Delete failed: ' + errorText(e));
      if (!(e instanceof PageError)) await afterKeyChange();
    }
  }

  // ---------------------------------------------------------------------------
  // PIN dialog of the approval prompt.

  function onPinPrompt(prompt) {
    if (!prompt || typeof prompt !== 'object') return;
    currentPinPrompt = prompt;
    hide('pin-error');
    $('pin-input').value = '';
    $('pin-prompt-text').textContent =
      String(prompt.client ?? '') + ' wants to sign with "' + String(prompt.key_name ?? '') + '". ' + String(prompt.request ?? '');
    openDialog('pin-modal');
    focusSoon('pin-input');
  }

  function onPinDismiss(dismiss) {
    if (!currentPinPrompt || !dismiss || dismiss.id !== currentPinPrompt.id) return;
    currentPinPrompt = null;
    $('pin-input').value = '';
    closeDialog('pin-modal');
    if (dismiss.timed_out === true) showNotice('PIN request timed out and was denied.');
  }

  function unlockAndSign() {
    const pin = $('pin-input').value;
    const problem = keyPinProblem(pin);
    if (problem) return setError('pin-error', problem);
    sendPinAnswer(pin);
  }

  // Sends the answer (a PIN, or null to deny) and empties the field: nothing
  // holds the PIN once it is on its way.
  function sendPinAnswer(answer) {
    const ok = $('pin-ok');
    const deny = $('pin-deny');
    if (!currentPinPrompt || ok.disabled || deny.disabled) return;
    const prompt = currentPinPrompt;
    ok.disabled = true;
    deny.disabled = true;
    const reply = sendForgettingPins('submit_pin', { id: prompt.id, pin: answer });
    $('pin-input').value = '';
    settlePinAnswer(prompt, reply);
  }

  async function settlePinAnswer(prompt, reply) {
    const ok = $('pin-ok');
    const deny = $('pin-deny');
    try {
      await reply;
      if (currentPinPrompt === prompt) {
        currentPinPrompt = null;
        closeDialog('pin-modal');
      }
    } catch (e) {
      const text = errorText(e);
      if (/expired/i.test(text)) {
        if (currentPinPrompt === prompt) currentPinPrompt = null;
        // A newer prompt that arrived meanwhile stays on show.
        if (!currentPinPrompt) closeDialog('pin-modal');
        showNotice('PIN request expired and was denied.');
      } else if (currentPinPrompt === prompt) {
        setError('pin-error', 'PIN submission failed: ' + text);
      }
    } finally {
      ok.disabled = false;
      deny.disabled = false;
      $('pin-input').value = '';
    }
  }

  // ---------------------------------------------------------------------------
  // Activity view.

  const RESULT_DETAILS = {
    requested: 'Signature request received. This entry was recorded before approval; the outcome is logged separately.',
    denied: 'Signature was denied.',
    'unknown-key': 'The agent does not have this key.',
    'approval-busy': 'Another approval prompt is still open.',
    'approval-cooldown': 'This key was requested again too quickly.',
    'unidentified-client': 'The client process could not be identified.',
    'rejected-client-identity': 'The connection was rejected because its process identity was not trusted.',
  };

  function describeResult(result) {
    const r = typeof result === 'string' ? result : '';
    if (r === 'ok') return { tone: 'ok', label: 'Successful', details: null };
    if (r === 'requested') return { tone: 'requested', label: 'Requested', details: RESULT_DETAILS.requested };
    if (Object.prototype.hasOwnProperty.call(RESULT_DETAILS, r)) return { tone: 'fail', label: 'Failed', details: RESULT_DETAILS[r] };
    if (/^error:/i.test(r)) {
      const details = r.slice(6).replace(/^\s+/, '');
      return { tone: 'fail', label: 'Failed', details, note: isWrongPin(details) ? PINS_COUNT_ALIKE : null };
    }
    return { tone: 'fail', label: 'Failed', details: r === '' ? null : r };
  }

  function processLine(entry) {
    const exe = typeof entry.client_executable === 'string' ? entry.client_executable : '';
    const base = exe.split(/[\\/]/).filter((p) => p !== '').pop() || '';
    const pid = entry.client_pid;
    const parts = [];
    if (base) parts.push(base);
    if (Number.isInteger(pid) && pid > 0) parts.push('PID ' + pid);
    return parts.join(' · ');
  }

  // Under a flood the program folds routine requests into one entry that
  // says how many it stands for, and from how many processes when several.
  function foldedCount(entry) {
    const count = entry.count;
    if (!Number.isSafeInteger(count) || count < 2) return '';
    const text = count.toLocaleString('en-US');
    const processes = entry.processes;
    if (Number.isSafeInteger(processes) && processes >= 2) {
      const from = processes.toLocaleString('en-US') + ' processes';
      return `<span class="act-count several mono" title="${text} requests alike from ${from}">× ${text} from ${from}</span>`;
    }
    return `<span class="act-count mono" title="${text} requests alike from this process">× ${text}</span>`;
  }

  function activitySection(entries, emptyHtml) {
    if (!entries.length) return `<div class="activity-empty">${emptyHtml}</div>`;
    let html = '<div class="act-grid act-header"><span>Time</span><span>Action</span><span>Key</span><span>Client</span><span class="right">Status</span></div>';
    entries.forEach((entry, index) => {
      const result = describeResult(entry.result);
      const line = processLine(entry);
      const expandable = result.details !== null;
      html += `<div class="act-card tone-${result.tone}${expandable ? ' expandable' : ''}">` +
        `<div class="act-grid act-row" data-row="${index}"${expandable ? ' role="button" tabindex="0" aria-expanded="false"' : ''}>` +
        `<span class="act-time mono">${esc(formatTime(entry.ts))}</span>` +
        `<span class="act-kind">${esc(entry.kind)}</span>` +
        `<span class="act-key">${esc(entry.key_name === null || entry.key_name === undefined ? '-' : entry.key_name)}</span>` +
        '<span class="act-client"><img class="client-icon" alt="" hidden>' +
        `<span class="act-client-text"><span class="act-client-name">${esc(entry.client)}</span>` +
        (line ? `<span class="act-process mono" title="${esc(entry.client_executable)}">${esc(line)}</span>` : '') +
        '</span></span>' +
        '<span class="act-status right">' + foldedCount(entry) +
        `<span class="badge badge-${result.tone}">${esc(result.label)}` +
        (expandable ? icon('i-chevron', 'chevron') : '') + '</span></span></div>' +
        (expandable ? '<div class="act-details" hidden><div class="act-details-label">Details</div>' +
          `<div class="act-details-text mono selectable">${esc(result.details)}</div>` +
          (result.note ? `<div class="act-details-note">${esc(result.note)}</div>` : '') + '</div>' : '') +
        '</div>';
    });
    return html;
  }

  // "activity" events come in floods (every request of a busy client, sent
  // in batches), so they never each redraw the view: an event of a kind the
  // view shows marks the view stale, and a stale view is read again at most
  // once a second, never while a read of it is still under way, and only
  // while it is shown. A read always starts after the event that made the
  // view stale, so the last event of a burst is always reflected.
  const ACTIVITY_REFRESH_GAP_MS = 1000;
  let activityStale = false;
  let activityReads = 0; // refreshes whose log reads are under way
  let activityReadStartedAt = -Infinity;
  let activityTimer = null;

  // A signature refused for a wrong PIN, or because the TPM locks every key,
  // is told where the user is, whatever the view, until dismissed.
  function noticePinRefusal(entry) {
    const result = typeof entry.result === 'string' ? entry.result : '';
    if (entry.kind !== 'sign' || !/^error:/i.test(result)) return;
    const details = result.slice(6).replace(/^\s+/, '');
    if (!isWrongPin(details) && !/^every key on this TPM is locked/.test(details)) return;
    const key = entry.key_name === null || entry.key_name === undefined ? '' : ' with "' + String(entry.key_name) + '"';
    showNotice(withPinNote('Signature' + key + ' for ' + String(entry.client ?? '') + ' refused: ' + details));
  }

  function onActivityEvent(entry) {
    // get_activity leaves list requests out, so the view has nothing new to show.
    if (entry && typeof entry === 'object' && entry.kind === 'list') return;
    if (entry && typeof entry === 'object') noticePinRefusal(entry);
    if (currentView !== 'activity') return;
    activityStale = true;
    pumpActivity();
  }

  function pumpActivity() {
    if (!activityStale || activityTimer !== null || activityReads > 0 || currentView !== 'activity') return;
    const wait = activityReadStartedAt + ACTIVITY_REFRESH_GAP_MS - performance.now();
    if (wait > 0) {
      activityTimer = setTimeout(() => { activityTimer = null; pumpActivity(); }, wait);
      return;
    }
    refreshActivity();
  }

  // The Keys or Setup view takes over: nothing is read for events that came
  // before; opening Activity again reads the logs anew.
  function forgetActivityEvents() {
    activityStale = false;
    if (activityTimer !== null) clearTimeout(activityTimer);
    activityTimer = null;
  }

  // Reads both logs and redraws the view; also what opening the view and
  // Clear log do, at once. It covers every event that came before it.
  async function refreshActivity() {
    forgetActivityEvents();
    activityReadStartedAt = performance.now();
    activityReads += 1;
    const generation = ++activityGeneration;
    let signatures = [];
    let connections = [];
    try {
      try {
        const reply = await invoke('get_activity', { limit: 200 });
        if (Array.isArray(reply)) signatures = reply;
      } catch (_) { /* shown as an empty log */ }
      try {
        const reply = await invoke('get_connections', { limit: 200 });
        if (Array.isArray(reply)) connections = reply;
      } catch (_) { /* shown as an empty log */ }
    } finally {
      activityReads -= 1;
    }
    if (generation === activityGeneration) drawActivity(signatures, connections);
    pumpActivity();
  }

  function drawActivity(signatures, connections) {
    const list = $('activity-list');
    list.innerHTML =
      '<h2 class="section-title">Signatures</h2>' +
      `<div class="act-section" data-section="signatures">${activitySection(signatures,
        `No signature activity yet. Try <code>ssh -T git@${SERVICE_HOSTS.github}</code>`)}</div>` +
      '<h2 class="section-title">Connection security</h2>' +
      `<div class="act-section" data-section="connections">${activitySection(connections, 'No connection warnings.')}</div>`;
    const rows = [];
    const sections = list.querySelectorAll('.act-section');
    [signatures, connections].forEach((entries, s) => {
      const cards = sections[s].querySelectorAll('.act-card');
      cards.forEach((card, i) => rows.push({ entry: entries[i], card }));
    });
    for (const { card } of rows) {
      if (!card.classList.contains('expandable')) continue;
      const row = card.querySelector('.act-row');
      const toggle = () => {
        const panel = card.querySelector('.act-details');
        panel.hidden = !panel.hidden;
        card.classList.toggle('open', !panel.hidden);
        row.setAttribute('aria-expanded', panel.hidden ? 'false' : 'true');
      };
      row.addEventListener('click', toggle);
      row.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); toggle(); } });
    }
    loadClientIcons(rows);
  }

  function loadClientIcons(rows) {
    const groups = new Map();
    for (const { entry, card } of rows) {
      const path = typeof entry.client_path === 'string' ? entry.client_path : '';
      const name = typeof entry.client === 'string' ? entry.client : String(entry.client ?? '');
      const key = JSON.stringify([path, name]);
      if (!groups.has(key)) groups.set(key, { path, name, images: [] });
      groups.get(key).images.push(card.querySelector('.client-icon'));
    }
    for (const group of groups.values()) {
      invoke('get_client_icon', { path: group.path === '' ? null : group.path, name: group.name }).then((url) => {
        if (typeof url !== 'string' || url === '') return;
        for (const img of group.images) {
          img.src = url;
          img.hidden = false;
        }
      }, () => { /* the icon stays hidden */ });
    }
  }

  async function clearActivity() {
    try {
      await invoke('clear_activity', {});
    } catch (_) {
      return;
    }
    await refreshActivity();
  }

  // ---------------------------------------------------------------------------
  // Themes and colour editor.

  const THEMES = {
    soft: { name: 'Soft Light', colors: { canvas: '#e9edf4', ink: '#1b2534', accent: '#3b6df6', action: '#3b6df6' } },
    Oru: { name: 'Oru', colors: { canvas: '#f3f4f3', ink: '#262e35', accent: '#46d45a', action: '#262e35' } },
    neon: { name: 'Neon', colors: { canvas: '#16191f', ink: '#eceef2', accent: '#d4b06a', action: '#d4b06a' } },
  };
  const SLOTS = ['canvas', 'ink', 'accent', 'action'];
  let currentTheme = 'soft';
  let selectedSlot = null;
  const hsv = { h: 210, s: 0.5, v: 1 };

  function storageGet(key) {
    try { return window.localStorage.getItem(key); } catch (_) { return null; }
  }
  function storageSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (_) { /* the change still shows */ }
  }
  function storageRemove(key) {
    try { window.localStorage.removeItem(key); } catch (_) { /* ignored */ }
  }

  function themeId(id) {
    if (id === 'matrix') return 'neon';
    return Object.prototype.hasOwnProperty.call(THEMES, id) ? id : 'soft';
  }

  // Without a fallback this answers null for an invalid colour.
  function normaliseColour(value, fallback = null) {
    const text = value === undefined || value === null ? '' : String(value).trim();
    const m = /^#?([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.exec(text);
    if (!m) return fallback;
    let hex = m[1];
    if (hex.length === 3) hex = hex.split('').map((c) => c + c).join('');
    return '#' + hex.toLowerCase();
  }

  function themeColors(id) {
    const defaults = Object.assign({}, THEMES[id].colors);
    let stored;
    try {
      const raw = window.localStorage.getItem('vorlind-colors-' + id);
      if (raw === null) return defaults;
      stored = JSON.parse(raw);
    } catch (_) {
      return defaults;
    }
    if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return defaults;
    const colours = {};
    for (const slot of SLOTS) colours[slot] = normaliseColour(stored[slot], defaults[slot]);
    return colours;
  }

  const differsFromDefaults = (id, colours) => SLOTS.some((s) => colours[s] !== THEMES[id].colors[s]);

  function hexToRgb(hex) {
    return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  }
  function rgbToHex(rgb) {
    return '#' + rgb.map((c) => {
      const v = Math.floor(Math.min(255, Math.max(0, c)) + 0.5);
      return v.toString(16).padStart(2, '0');
    }).join('');
  }
  function luminance(hex) {
    const [r, g, b] = hexToRgb(hex).map((c) => {
      const x = c / 255;
      return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }
  function contrast(a, b) {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  }
  // The fill moved away from the text colour in small steps until the text
  // reads at 4.5:1 (WCAG AA for normal text).
  function readableFill(fill, text) {
    const away = luminance(text) > 0.5 ? '#000000' : '#ffffff';
    let result = fill;
    for (let step = 1; step <= 20 && contrast(result, text) < 4.5; step += 1) result = mix(fill, away, step * 0.05);
    return result;
  }
  function mix(a, b, t) {
    const x = hexToRgb(a);
    const y = hexToRgb(b);
    return rgbToHex(x.map((c, i) => c + (y[i] - c) * t));
  }
  function hexToHsv(hex) {
    const [r, g, b] = hexToRgb(hex).map((c) => c / 255);
    const max = Math.max(r, g, b);
    const min = Math.min(r, g, b);
    const d = max - min;
    let h = 0;
    if (d !== 0) {
      if (max === r) h = 60 * (((g - b) / d) % 6);
      else if (max === g) h = 60 * ((b - r) / d + 2);
      else h = 60 * ((r - g) / d + 4);
    }
    if (h < 0) h += 360;
    return { h, s: max === 0 ? 0 : d / max, v: max };
  }
  function hsvToHex(h, s, v) {
    const hh = ((h % 360) + 360) % 360;
    const c = v * s;
    const x = c * (1 - Math.abs(((hh / 60) % 2) - 1));
    const m = v - c;
    const sector = Math.floor(hh / 60);
    const table = [[c, x, 0], [x, c, 0], [0, c, x], [0, x, c], [x, 0, c], [c, 0, x]];
    const [r, g, b] = table[Math.min(sector, 5)];
    return rgbToHex([(r + m) * 255, (g + m) * 255, (b + m) * 255]);
  }

  function paintSwatches() {
    for (const swatch of document.querySelectorAll('.swatch')) {
      const id = swatch.dataset.themeId;
      const colours = themeColors(id);
      for (const slot of SLOTS) swatch.querySelector('.q-' + slot).style.backgroundColor = colours[slot];
      swatch.querySelector('.swatch-dot').hidden = !differsFromDefaults(id, colours);
      swatch.classList.toggle('current', id === currentTheme);
    }
  }

  function applyThemeColors(id, colours) {
    const root = document.documentElement.style;
    for (const slot of SLOTS) root.setProperty('--' + slot, colours[slot]);
    root.setProperty('--on-action', luminance(colours.action) > 0.45 ? '#1a1d24' : '#f4f5f6');
    root.setProperty('--accent-2', luminance(colours.canvas) > 0.5
      ? mix(colours.accent, '#0a0c0e', 0.45)
      : mix(colours.accent, '#ffffff', 0.28));
    // Text on filled colours must meet WCAG AA (4.5:1): the primary buttons
    // keep their text colour and deepen or lighten their fill where needed;
    // tags take white or near-black, whichever reads better on this theme's
    // green (the stylesheet derives that green per theme), on a fill adjusted
    // the same way.
    root.setProperty('--action-fill', readableFill(colours.action, luminance(colours.action) > 0.45 ? '#1a1d24' : '#f4f5f6'));
    const ok = normaliseColour(getComputedStyle(document.documentElement).getPropertyValue('--ok'));
    if (ok) {
      const onOk = contrast(ok, '#ffffff') >= contrast(ok, '#1a1d24') ? '#ffffff' : '#1a1d24';
      root.setProperty('--on-ok', onOk);
      root.setProperty('--ok-fill', readableFill(ok, onOk));
    }
    for (const slot of SLOTS) {
      document.querySelector(`.slot[data-slot="${slot}"] .slot-well`).style.backgroundColor = colours[slot];
    }
    const hex = $('color-hex');
    if (selectedSlot && document.activeElement !== hex) {
      hex.value = colours[selectedSlot];
      hex.classList.remove('invalid');
    }
    $('theme-editor-name').textContent = THEMES[id].name;
    $('theme-reset').hidden = !differsFromDefaults(id, colours);
    paintSwatches();
  }

  function applyTheme(requested) {
    const id = themeId(requested);
    currentTheme = id;
    document.documentElement.setAttribute('data-theme', id);
    applyThemeColors(id, themeColors(id));
    if (selectedSlot) selectSlot(selectedSlot);
    storageSet('vorlind-theme', id);
  }

  function applyStoredTheme() {
    try {
      const storage = window.localStorage;
      if (storage.getItem('vorlind-theme') === 'matrix') storage.setItem('vorlind-theme', 'neon');
      if (storage.getItem('vorlind-theme-rev') === null) storage.setItem('vorlind-theme-rev', '3');
      applyTheme(storage.getItem('vorlind-theme') || 'soft');
    } catch (_) {
      applyTheme('soft');
    }
  }

  function drawPicker() {
    $('color-area').style.backgroundColor = hsvToHex(hsv.h, 1, 1);
    const thumb = $('color-thumb');
    thumb.style.left = (hsv.s * 100) + '%';
    thumb.style.top = ((1 - hsv.v) * 100) + '%';
    $('color-hue').value = String(Math.round(hsv.h));
    const hex = $('color-hex');
    if (document.activeElement !== hex) {
      hex.value = hsvToHex(hsv.h, hsv.s, hsv.v);
      hex.classList.remove('invalid');
    }
  }

  function selectSlot(slot) {
    selectedSlot = slot;
    for (const row of document.querySelectorAll('.slot')) row.classList.toggle('selected', row.dataset.slot === slot);
    show('color-picker');
    Object.assign(hsv, hexToHsv(themeColors(currentTheme)[slot]));
    drawPicker();
  }

  function setSlotColour(colour) {
    if (!Object.prototype.hasOwnProperty.call(THEMES, currentTheme) || !selectedSlot) return;
    const colours = themeColors(currentTheme);
    colours[selectedSlot] = colour;
    storageSet('vorlind-colors-' + currentTheme, JSON.stringify({
      canvas: colours.canvas, ink: colours.ink, accent: colours.accent, action: colours.action,
    }));
    applyThemeColors(currentTheme, colours);
  }

  const editorOpen = () => !$('theme-editor').hidden;
  function openEditor() {
    show('theme-editor');
    $('theme-editor-toggle').setAttribute('aria-expanded', 'true');
  }
  function closeEditor() {
    hide('theme-editor');
    $('theme-editor-toggle').setAttribute('aria-expanded', 'false');
    selectedSlot = null;
    for (const row of document.querySelectorAll('.slot')) row.classList.remove('selected');
    hide('color-picker');
  }

  function attachThemeHandlers() {
    for (const swatch of document.querySelectorAll('.swatch')) {
      swatch.addEventListener('click', () => applyTheme(swatch.dataset.themeId));
    }
    $('theme-editor-toggle').addEventListener('click', (e) => {
      e.stopPropagation();
      if (editorOpen()) closeEditor(); else openEditor();
    });
    for (const row of document.querySelectorAll('.slot')) {
      row.addEventListener('click', () => selectSlot(row.dataset.slot));
    }
    $('theme-reset').addEventListener('click', () => {
      storageRemove('vorlind-colors-' + currentTheme);
      applyThemeColors(currentTheme, Object.assign({}, THEMES[currentTheme].colors));
      if (selectedSlot) selectSlot(selectedSlot);
    });
    const area = $('color-area');
    const pick = (e) => {
      const rect = area.getBoundingClientRect();
      const clamp = (x) => Math.min(1, Math.max(0, x));
      hsv.s = clamp(rect.width ? (e.clientX - rect.left) / rect.width : 0);
      hsv.v = 1 - clamp(rect.height ? (e.clientY - rect.top) / rect.height : 0);
      drawPicker();
      setSlotColour(hsvToHex(hsv.h, hsv.s, hsv.v));
    };
    area.addEventListener('pointerdown', (e) => {
      try { area.setPointerCapture(e.pointerId); } catch (_) { /* synthetic pointer */ }
      pick(e);
    });
    area.addEventListener('pointermove', (e) => { if (e.buttons) pick(e); });
    $('color-hue').addEventListener('input', (e) => {
      hsv.h = Number(e.target.value);
      drawPicker();
      setSlotColour(hsvToHex(hsv.h, hsv.s, hsv.v));
    });
    const hex = $('color-hex');
    hex.addEventListener('focus', () => hex.select());
    hex.addEventListener('input', () => {
      const colour = normaliseColour(hex.value);
      if (colour === null) {
        hex.classList.toggle('invalid', hex.value.trim() !== '');
        return;
      }
      hex.classList.remove('invalid');
      Object.assign(hsv, hexToHsv(colour));
      drawPicker();
      setSlotColour(colour);
    });
    hex.addEventListener('blur', () => {
      if (selectedSlot) hex.value = themeColors(currentTheme)[selectedSlot];
      hex.classList.remove('invalid');
    });
    // Runs at the document before the focused element's own handlers.
    document.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || !editorOpen() || e.target === hex) return;
      e.preventDefault();
      closeEditor();
    }, true);
    document.addEventListener('pointerdown', (e) => {
      if (!editorOpen()) return;
      if ($('theme-picker').contains(e.target)) return;
      closeEditor();
    });
  }

  // ---------------------------------------------------------------------------
  // Wiring and start-up.

  function attachHandlers() {
    for (const btn of document.querySelectorAll('.nav-item')) {
      btn.addEventListener('click', () => showView(btn.dataset.view));
    }
    $('key-list').addEventListener('click', (e) => {
      const card = e.target.closest('.key-card');
      if (!card) return;
      const key = keys[Number(card.dataset.index)];
      if (!key) return;
      selectedKeyId = key.id;
      renderKeyList();
    });
    $('btn-new').addEventListener('click', openNewKey);
    $('btn-empty-new').addEventListener('click', () => $('btn-new').click());
    $('btn-clear-activity').addEventListener('click', clearActivity);
    $('reload-note-close').addEventListener('click', () => hide('reload-note'));

    // New-key dialog.
    for (const tile of document.querySelectorAll('.dest-tile')) {
      tile.addEventListener('click', () => {
        const dest = tile.dataset.dest;
        const selecting = !destSelection.has(dest);
        if (selecting) destSelection.add(dest); else destSelection.delete(dest);
        refreshDestinations();
        if (selecting && dest === 'custom') focusSoon('new-host');
      });
    }
    $('new-host').addEventListener('input', refreshDestinations);
    $('btn-create').addEventListener('click', createKey);
    $('btn-cancel').addEventListener('click', closeNewKey);
    closeOnBackdrop('modal', closeNewKey);

    // Policy dialogs.
    $('policy-confirm').addEventListener('click', confirmTrust);
    $('policy-retry').addEventListener('click', retryPolicy);
    $('policy-discard').addEventListener('click', discardPolicy);
    $('set-aside-dismiss').addEventListener('click', dismissSetAside);
    $('policy-recovery-close').addEventListener('click', continueRecovery);
    $('policy-unlock-confirm').addEventListener('click', confirmPolicyPin);
    $('policy-unlock-cancel').addEventListener('click', () => answerPolicyPin(null));
    $('policy-unlock-pin').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); confirmPolicyPin(); }
      if (e.key === 'Escape') { e.preventDefault(); answerPolicyPin(null); }
    });

    // Yes/no question.
    $('confirm-yes').addEventListener('click', () => answerYesNo(true));
    $('confirm-no').addEventListener('click', () => answerYesNo(false));
    closeOnBackdrop('confirm-modal', () => answerYesNo(false));
    $('confirm-modal').addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); answerYesNo(false); } });

    // PIN dialog.
    $('pin-ok').addEventListener('click', unlockAndSign);
    $('pin-deny').addEventListener('click', () => sendPinAnswer(null));
    $('pin-input').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); unlockAndSign(); }
      if (e.key === 'Escape') { e.preventDefault(); sendPinAnswer(null); }
    });

    attachThemeHandlers();
  }

  async function startup() {
    try {
      await Promise.all([
        listen('pin-prompt', onPinPrompt),
        listen('pin-dismiss', onPinDismiss),
        listen('agent-status', showAgentStatus),
        listen('audit-error', () => showPlatformError('Audit unavailable.', 'Security activity cannot be written to disk.')),
        listen('activity', onActivityEvent),
      ]);
      try {
        const info = await invoke('platform_info', {});
        platform = Object.assign(platformDefaults(), info && typeof info === 'object' ? info : {});
      } catch (e) {
        showPlatformError('Backend unavailable.',
          `Could not read platform info: <code>${esc(errorText(e))}</code>. Key operations will not work.`);
      }
      applyPlatformInfo();
      if (await refreshPolicyState()) await reloadKeys();
      try {
        showAgentStatus(await invoke('agent_status', {}));
      } catch (_) {
        // The pill keeps its text until an "agent-status" event comes.
      }
      // A view opened before start-up is read once the events reach the page.
      if (currentView === 'activity') refreshActivity();
    } catch (e) {
      showPlatformError('Application initialization failed.', esc(errorText(e)));
    }
  }

  document.addEventListener('contextmenu', (e) => e.preventDefault());
  document.addEventListener('keydown', trapTab);
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && (e.key === 'r' || e.key === 'R')) e.preventDefault();
  });
  attachHandlers();
  applyStoredTheme();
  restoreView();
  startup();
})();
