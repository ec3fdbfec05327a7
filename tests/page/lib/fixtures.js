'use strict';
// Replies of a healthy program on this platform, and builders for the records
// the page reads. Tests override single replies.

const PIPE = '/run/user/1000/vorlind/agent.sock';

const platformInfo = () => ({
  os: 'windows',
  backend: 'tpm',
  endpoint: PIPE,
  presence_label: 'Windows Hello',
  presence_fixed_at_creation: true,
  hardware_backed: true,
  pin_supported: true,
  algorithms: ['ecdsa-p256'],
  policy_rollback_protection: 'best-effort',
  policy_authentication: { status: 'locked' },
});

function policyState(status = 'verified', auth = 'locked', extra = {}) {
  const state = typeof status === 'string' ? { status } : status;
  const authentication = typeof auth === 'string' ? { status: auth } : auth;
  return { state, rollback_protection: 'best-effort', authentication, keys: [], ...extra };
}

// The same program on Linux: it names the socket it serves and the system's
// own authentication.
const SOCKET = '/run/user/1000/vorlind/agent.sock';
const STATE_FOLDER = '/home/alice/.local/state';
const platformInfoLinux = (overrides = {}) => ({
  ...platformInfo(),
  os: 'linux',
  endpoint: SOCKET,
  presence_label: 'system authentication',
  page_process_closed: true,
  tray_shown: true,
  state_folder: STATE_FOLDER,
  ...overrides,
});

let keySeq = 0;
function keyInfo(overrides = {}) {
  keySeq += 1;
  const name = overrides.name || `key-${keySeq}`;
  return {
    id: overrides.id || `k${String(keySeq).padStart(31, '0')}`,
    name,
    algorithm: 'ecdsa-sha2-nistp256',
    created_at: '2024-03-05T22:07:09.123+00:00',
    require_hello: true,
    require_pin: true,
    legacy_pin_kdf: false,
    fingerprint: 'SHA256:' + 'A'.repeat(43),
    public_key: `ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTY= ${name}@vorlind`,
    hosts: [],
    destination_mode: 'advisory',
    pinned_host_keys: [],
    ...overrides,
  };
}

const running = () => ({ Running: { pipe: PIPE, client_identity_policy: { mode: 'not-applicable' } } });

function activityEntry(overrides = {}) {
  return {
    ts: '2024-03-05T22:07:09.1234567Z',
    kind: 'sign',
    key_id: 'k1',
    key_name: 'work',
    client: 'ssh',
    client_path: '/usr/bin/ssh',
    client_pid: 4242,
    client_executable: '/usr/bin/ssh',
    result: 'ok',
    ...overrides,
  };
}

function defaultReplies() {
  return {
    platform_info: { value: platformInfo() },
    policy_state: { value: policyState() },
    list_keys: { value: [] },
    agent_status: { value: running() },
    get_activity: { value: [] },
    get_connections: { value: [] },
    get_client_icon: { value: null },
    clear_activity: { value: null },
    create_key: { value: keyInfo({ id: 'created-key', name: 'created' }) },
    delete_key: { value: null },
    submit_pin: { value: null },
    seal_legacy_policy: { value: null },
    set_policy_pin: { value: null },
    retry_policy_state: { value: policyState() },
    discard_quarantined_policy: { value: discardOutcome() },
  };
}

// The reply of discard_quarantined_policy: the backup's path and what was
// resealed.
function discardOutcome(overrides = {}) {
  return {
    backup: 'C:\\Users\\me\\AppData\\Roaming\\Vorlind\\keys.json.quarantine-1',
    resealed: 0,
    without_record: 0,
    new_policy_pin: false,
    failure_after: null,
    ...overrides,
  };
}

// A tiny valid PNG (1x1, red) for client icons.
const PNG_DATA_URL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

module.exports = { PIPE, SOCKET, STATE_FOLDER, platformInfo, platformInfoLinux, policyState, keyInfo, running, activityEntry, defaultReplies, discardOutcome, PNG_DATA_URL };
