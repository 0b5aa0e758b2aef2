// The page side of the host bridge, injected into the top frame before any of
// the page's own scripts. The host replaces the key placeholder at launch.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__HOST_INTERNALS__')) return;

  const KEY = '__QUILLARO_LAUNCH_KEY__';
  const CHANNEL = 'quillaroBridge';
  const RETRY_MS = 50;
  const GAP_WAIT_MS = 1000;
  const SLICE_MS = 8;
  const RESUME_MS = 100;

  const callbacks = new Map(); // id -> { fn, once }
  const listeners = new Map(); // event name -> Map(event id -> { target, handler })
  const outgoing = []; // serialised calls not yet handed to the host
  let retry = null;

  // Ids from the page's cryptographic random source, drawn 64 at a time: one
  // call into the source per 32 calls instead of two per call.
  const pool = new Uint32Array(64);
  let pooled = 0;
  const randomId = () => {
    let id;
    do {
      if (pooled === 0) {
        crypto.getRandomValues(pool);
        pooled = pool.length;
      }
      id = pool[--pooled];
    } while (callbacks.has(id));
    return id;
  };

  // Reports an exception of page code without stopping the caller's loop.
  const report = (e) =>
    setTimeout(() => {
      throw e;
    });

  function transformCallback(callback, once = false) {
    const id = randomId();
    callbacks.set(id, { fn: callback, once: Boolean(once) });
    return id;
  }

  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) {
      console.warn(`[host bridge] no callback registered under id ${id}`);
      return;
    }
    if (entry.once) callbacks.delete(id);
    if (typeof entry.fn === 'function') entry.fn(data);
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  const channel = () => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers ? handlers[CHANNEL] : undefined;
  };

  // The host answers a call through the message's own reply: a batch as
  // JSON text, or null when it has nothing to run.
  const runReply = (batch) => {
    if (typeof batch === 'string') hostSide.run(batch);
  };

  // Batches run in the host's order. Each is [document, sequence, records];
  // a reply can arrive after a script the host sent later, so a batch that
  // comes early waits for those before it. Batches meant for an earlier
  // document (sent while this one loaded) are dropped.
  let currentDocument = -1;
  let expected = 0;
  const early = new Map(); // sequence -> records
  let gapTimer = null;

  // Records run in arrival order, at most SLICE_MS of them between two
  // animation frames, over as many batches as come meanwhile: the rest waits
  // for the next frame, so a burst of thousands of events (a flood of log
  // lines) lets the page draw in between (batches and plain timers alone
  // would not: the web process runs them all before it draws). A page that
  // draws no frames (hidden) goes on after RESUME_MS. Batches that arrive
  // while records wait queue behind them.
  const waiting = []; // records not yet run, from `head` on
  let head = 0;
  let slicing = false;
  let sliceStart = 0; // when the records since the last frame began to run; 0: none since
  const frames = typeof requestAnimationFrame === 'function';

  const nextSlice = () => {
    sliceStart = 0;
  };
  const resume = () => {
    let done = false;
    const once = () => {
      if (done) return;
      done = true;
      sliceStart = 0;
      runSlice();
    };
    if (frames) requestAnimationFrame(once);
    setTimeout(once, RESUME_MS);
  };

  function runRecords(records) {
    for (const record of records) waiting.push(record);
    if (!slicing) runSlice();
  }

  function runSlice() {
    slicing = true;
    if (sliceStart === 0) {
      sliceStart = Date.now();
      // The next frame starts a new slice.
      if (frames) requestAnimationFrame(nextSlice);
      else setTimeout(nextSlice, RESUME_MS);
    }
    const until = sliceStart + SLICE_MS;
    while (head < waiting.length) {
      const [kind, ...args] = waiting[head++];
      try {
        actions[kind](...args);
      } catch (e) {
        report(e);
      }
      if ((head & 31) === 0 && Date.now() > until && head < waiting.length) {
        waiting.splice(0, head);
        head = 0;
        resume();
        return;
      }
    }
    waiting.length = 0;
    head = 0;
    slicing = false;
  }

  function runReady() {
    while (early.has(expected)) {
      const records = early.get(expected);
      early.delete(expected);
      expected++;
      runRecords(records);
    }
  }

  // A missing batch is a reply still on its way, which takes well under a
  // second. Should one never come, the batches behind it run anyway rather
  // than wait for ever.
  function skipGap() {
    gapTimer = null;
    if (early.size === 0) return;
    console.warn(`[host bridge] batch ${expected} never arrived; going on without it`);
    expected = Math.min(...early.keys());
    runReady();
    if (early.size > 0) gapTimer = setTimeout(skipGap, GAP_WAIT_MS);
  }

  function accept([doc, seq, records]) {
    if (doc < currentDocument || (doc === currentDocument && seq < expected)) return;
    if (doc > currentDocument) {
      currentDocument = doc;
      expected = 0;
      early.clear();
    }
    if (seq === expected && early.size === 0) {
      expected++;
      runRecords(records);
      return;
    }
    early.set(seq, records);
    runReady();
    if (early.size > 0 && gapTimer === null) gapTimer = setTimeout(skipGap, GAP_WAIT_MS);
  }

  // Sends queued calls in order; retries every 50 ms while the channel is missing.
  function flush() {
    const target = channel();
    if (!target) {
      if (retry === null)
        retry = setTimeout(() => {
          retry = null;
          flush();
        }, RETRY_MS);
      return;
    }
    while (outgoing.length > 0) {
      const reply = target.postMessage(outgoing.shift());
      if (reply && typeof reply.then === 'function') reply.then(runReply, report);
    }
  }

  function invoke(cmd, args = {}, options) {
    return new Promise((resolve, reject) => {
      let error = 0;
      const callback = transformCallback((value) => {
        unregisterCallback(error);
        resolve(value);
      }, true);
      error = transformCallback((reason) => {
        unregisterCallback(callback);
        reject(reason);
      }, true);
      try {
        // Key and callbacks first: the host can read them, and answer, even
        // when it cannot read the rest.
        outgoing.push(JSON.stringify({ key: KEY, callback, error, cmd, args, options }));
      } catch (e) {
        unregisterCallback(callback);
        unregisterCallback(error);
        reject(e);
        return;
      }
      flush();
    });
  }

  function unregisterListener(event, eventId) {
    const records = listeners.get(event);
    const record = records && records.get(eventId);
    if (!record) return;
    records.delete(eventId);
    if (records.size === 0) listeners.delete(event);
    unregisterCallback(record.handler);
  }

  // What the host runs in the page: answers, listener records, event deliveries.
  const hostSide = Object.freeze({
    answer(id, data) {
      try {
        runCallback(id, data);
      } catch (e) {
        report(e);
      }
    },
    listen(event, eventId, target, handler) {
      let records = listeners.get(event);
      if (!records) listeners.set(event, (records = new Map()));
      records.set(eventId, { target, handler });
    },
    deliver(event, payload, ids) {
      for (const id of ids) {
        // Looked up per listener: a handler may unsubscribe another one.
        const record = listeners.get(event)?.get(id);
        if (!record) continue;
        try {
          runCallback(record.handler, { event, payload, id });
        } catch (e) {
          report(e);
        }
      }
    },
    // A batch from the host: JSON text of [document, sequence, records],
    // each record [kind, ...args]. The host sends data rather than script so
    // the page parses JSON instead of compiling a new script for every batch.
    run(batch) {
      accept(JSON.parse(batch));
    },
  });
  const actions = { answer: hostSide.answer, listen: hostSide.listen, deliver: hostSide.deliver };

  const readOnly = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, configurable: false, enumerable: false });
  readOnly('__HOST_INTERNALS__', Object.freeze({ invoke, transformCallback, runCallback, unregisterCallback }));
  readOnly('__HOST_EVENT_INTERNALS__', Object.freeze({ unregisterListener }));
  readOnly(Symbol.for('quillaro.host'), hostSide);
})();
