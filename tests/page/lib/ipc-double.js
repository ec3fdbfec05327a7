'use strict';
// The double of window.__vorlindIpc, installed before the page's own script
// runs (Playwright addInitScript). It has the real bridge's shape and checks
// every call against the shared contract file. This function is serialised
// into the page, so it must not use anything from the module around it.
function installIpcDouble({ contract, replies, holds, forgetPins }) {
  const state = {
    seq: 0,
    calls: [],           // {seq, cmd, args, keys, at (the page's Date.now())}
    held: [],            // {seq, cmd, settle}
    holds: new Set(holds || []),
    replies: Object.assign({}, replies || {}), // cmd -> response or array of responses (the last repeats)
    violations: [],      // contract breaches by the page
    csp: [],             // securitypolicyviolation events
    callbacks: new Map(),
    listeners: [],       // {eventId, event, handler}
    nextCallback: 1,
    nextEventId: 1,
    clipboard: [],
    logs: null,          // once record() is used: {activity, connections}, newest first
  };

  document.addEventListener('securitypolicyviolation', (e) => {
    state.csp.push(`${e.violatedDirective} blocked ${e.blockedURI || '(inline)'} at ${e.sourceFile}:${e.lineNumber}`);
  });

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  // What a call's record keeps of its arguments. With forgetPins the double
  // keeps no PIN either (tests that look for PINs left in the page): a PIN
  // argument is recorded as its length.
  const PIN_ARGUMENTS = ['pin', 'policyPin'];
  const recorded = (args) => {
    const copy = clone(args);
    if (!forgetPins || !copy || typeof copy !== 'object') return copy;
    for (const key of PIN_ARGUMENTS) {
      if (typeof copy[key] === 'string') copy[key] = `<PIN of ${copy[key].length} characters>`;
    }
    return copy;
  };

  function typeOk(type, value) {
    switch (type) {
      case 'string': return typeof value === 'string';
      case 'boolean': return typeof value === 'boolean';
      case 'u64': case 'usize': case 'u32': return Number.isInteger(value) && value >= 0;
      case 'string[]': return Array.isArray(value) && value.every((x) => typeof x === 'string');
      case 'object': return value !== null && typeof value === 'object' && !Array.isArray(value);
      default: return false;
    }
  }

  // Same texts as the real dispatcher's argument errors.
  function checkArgs(cmd, spec, args) {
    if (args === null || typeof args !== 'object' || Array.isArray(args)) {
      state.violations.push(`${cmd}: arguments are not an object`);
      return `invalid args for command \`${cmd}\``;
    }
    const known = new Set(spec.map((a) => a.key));
    for (const key of Object.keys(args)) {
      if (!known.has(key)) state.violations.push(`${cmd}: unexpected argument key ${key}`);
    }
    for (const a of spec) {
      const v = args[a.key];
      if (v === undefined || (v === null && a.optional)) {
        if (a.optional) continue;
        state.violations.push(`${cmd}: missing required key ${a.key}`);
        return `invalid args \`${a.key}\` for command \`${cmd}\`: command ${cmd} missing required key ${a.key}`;
      }
      if (!typeOk(a.type, v)) {
        state.violations.push(`${cmd}: ${a.key} is not ${a.type}: ${JSON.stringify(v)}`);
        return `invalid args \`${a.key}\` for command \`${cmd}\`: invalid type, expected ${a.type}`;
      }
    }
    return null;
  }

  function nextResponse(cmd) {
    const r = state.replies[cmd];
    if (Array.isArray(r)) return r.length > 1 ? r.shift() : r[0];
    return r;
  }

  // A response is {value} or {error}; a missing one answers null.
  function settleWith(response, resolve, reject) {
    if (response && Object.prototype.hasOwnProperty.call(response, 'error')) reject(response.error);
    else resolve(clone(response ? response.value : null));
  }

  function invoke(cmd, args) {
    const seq = ++state.seq;
    state.calls.push({ seq, cmd, args: recorded(args), keys: args && typeof args === 'object' ? Object.keys(args) : [], at: Date.now() });
    return new Promise((resolve, reject) => {
      let immediate = null;
      // The recorded logs are read as they stand when the command runs, as
      // the program reads its files; the reply still comes later.
      let snapshot = null;
      if (state.logs && (cmd === 'get_activity' || cmd === 'get_connections') && args && Number.isInteger(args.limit)) {
        snapshot = { value: clone(state.logs[cmd === 'get_activity' ? 'activity' : 'connections'].slice(0, args.limit)) };
      }
      let handle = null;
      if (typeof cmd !== 'string') {
        immediate = { error: 'invalid command name' };
      } else if (cmd.startsWith('plugin:')) {
        const spec = contract.pluginCommands[cmd];
        if (!spec) {
          immediate = { error: `Command ${cmd} not allowed by ACL` };
        } else {
          const bad = checkArgs(cmd, spec.args, args);
          if (bad) immediate = { error: bad };
          else handle = () => pluginCommand(cmd, args);
        }
      } else {
        const spec = contract.commands[cmd];
        if (!spec) {
          state.violations.push(`unknown command ${cmd}`);
          immediate = { error: `Command ${cmd} not found` };
        } else {
          const bad = checkArgs(cmd, spec.args, args);
          if (bad) immediate = { error: bad };
        }
      }
      const settle = (override) => {
        let response = override;
        if (response === undefined) response = immediate || snapshot || nextResponse(cmd);
        if (response === undefined && handle) response = handle();
        settleWith(response, resolve, reject);
      };
      // Always answer asynchronously, as the real bridge does.
      if (!immediate && state.holds.has(cmd)) state.held.push({ seq, cmd, settle });
      else setTimeout(() => settle(), 0);
    });
  }

  function emit(event, payload) {
    const spec = contract.events[event];
    if (!spec) throw new Error(`the program sends no event ${event}`);
    const keys = payload && typeof payload === 'object' ? JSON.stringify(Object.keys(payload)) : null;
    const shapes = [spec.keys, spec.foldedKeys, spec.severalProcessesKeys].map((k) => JSON.stringify(k));
    if (spec.keys && keys !== null && !shapes.includes(keys)) {
      throw new Error(`${event} payload keys ${Object.keys(payload)} are not ${spec.keys}`);
    }
    const targets = state.listeners.filter((l) => l.event === event);
    for (const l of targets) {
      const cb = state.callbacks.get(l.handler);
      if (!cb) continue;
      if (cb.once) state.callbacks.delete(l.handler);
      cb.fn({ event, id: l.eventId, payload: clone(payload) });
    }
    return targets.length;
  }

  function pluginCommand(cmd, args) {
    if (cmd === 'plugin:event|listen') {
      const eventId = state.nextEventId++;
      state.listeners.push({ eventId, event: args.event, handler: args.handler });
      return { value: eventId };
    }
    if (cmd === 'plugin:event|unlisten') {
      state.listeners = state.listeners.filter((l) => l.eventId !== args.eventId);
      return { value: null };
    }
    state.clipboard.push(args.text);
    return { value: null };
  }

  window.__vorlindIpc = {
    invoke,
    transformCallback(fn, once) {
      const id = state.nextCallback++;
      state.callbacks.set(id, { fn, once: !!once });
      return id;
    },
  };

  // Test-side controls, reached through page.evaluate.
  window.__ipcDouble = {
    state,
    setReply(cmd, response) { state.replies[cmd] = response; },
    hold(cmd) { state.holds.add(cmd); },
    unhold(cmd) { state.holds.delete(cmd); },
    heldCount(cmd) { return state.held.filter((h) => h.cmd === cmd).length; },
    // Releases the oldest held call of cmd, with its configured response or the given one.
    release(cmd, response) {
      const i = state.held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      const [h] = state.held.splice(i, 1);
      h.settle(response);
    },
    // Record payloads must have the program's keys in its order, so the tests
    // cannot drift from what the page really receives.
    emit,
    // What the program does for each agent event: the entry goes to its log,
    // then "activity" is sent with it. From the first record on, get_activity
    // and get_connections answer these logs (list requests are logged but
    // get_activity leaves them out, so here they are kept nowhere).
    record(entry) {
      if (!state.logs) state.logs = { activity: [], connections: [] };
      if (entry.kind === 'connection') state.logs.connections.unshift(clone(entry));
      else if (entry.kind !== 'list') state.logs.activity.unshift(clone(entry));
      return emit('activity', entry);
    },
    calls() { return state.calls.map((c) => ({ seq: c.seq, cmd: c.cmd, args: c.args, keys: c.keys, at: c.at })); },
    report() { return { violations: state.violations.slice(), csp: state.csp.slice() }; },
    clearCsp() { state.csp.length = 0; },
  };
}

module.exports = { installIpcDouble };
