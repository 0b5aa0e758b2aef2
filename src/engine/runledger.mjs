// A run's view of the run ledger: reads and changes in memory, written to
// the file only by `flush()`, which the runner calls once at the end of each
// account (and once at the run's end), and a provider before it tells the
// outside what it kept (a bank's receipt for a filed statement).
//
// Each change is kept as its function and carried out again under the
// ledger's lock at the flush, on the entry as the file has it then: a change
// another window or engine made meanwhile (a rename, a list opened, another
// key of the entry) stays, just as with one write per change. A flush that
// fails keeps its changes for the next one; what a flush resolved is on disk.
//
// The view reads and changes as ledger.mjs's handle does (get, all,
// update); flush() and pending are its own.
export class RunLedger {
  #ledger;
  #onWarning;
  // id → the entry with every change of this run applied (undefined: none).
  #entries = new Map();
  // [id, fn] in the order they were made, not yet written.
  #pending = [];
  #flushing = Promise.resolve();

  /** @param {object} ledger an open ledger handle (ledger.mjs) @param {{ onWarning?: (text: string) => void }} [options] */
  constructor(ledger, { onWarning } = {}) {
    this.#ledger = ledger;
    this.#onWarning = onWarning;
  }

  /** How many changes wait for the next flush. */
  get pending() {
    return this.#pending.length;
  }

  async #entry(id) {
    if (!this.#entries.has(id)) this.#entries.set(id, await this.#ledger.get(id));
    return this.#entries.get(id);
  }

  async get(id) {
    return structuredClone(await this.#entry(id));
  }

  // The file's entries with this run's changes over them.
  async all() {
    const all = await this.#ledger.all();
    for (const [id, entry] of this.#entries) {
      if (entry === undefined) delete all[id];
      else all[id] = structuredClone(entry);
    }
    return all;
  }

  // Changes account `id`'s entry in memory as ledger.update() would on disk:
  // `fn` runs on a copy, a throw or a non-object changes nothing and rejects.
  async update(id, fn) {
    const current = await this.#entry(id);
    const next = fn(structuredClone(current));
    if (next !== undefined && (next === null || typeof next !== 'object' || Array.isArray(next))) {
      throw new Error('Ein Eintrag im Abrufprotokoll muss ein JSON-Objekt sein.');
    }
    const kept = next === undefined ? undefined : JSON.parse(JSON.stringify(next));
    this.#entries.set(id, kept);
    this.#pending.push([id, fn]);
    return structuredClone(kept);
  }

  // Writes every change made so far in one read-modify-write of the file.
  // Nothing pending writes nothing.
  flush() {
    const result = this.#flushing.then(() => this.#write());
    this.#flushing = result.catch(() => {});
    return result;
  }

  async #write() {
    if (this.#pending.length === 0) return;
    const changes = this.#pending.splice(0);
    let written;
    try {
      written = await this.#ledger.updateMany(changes);
    } catch (err) {
      // Kept, ahead of anything made meanwhile, for the next flush.
      this.#pending.unshift(...changes);
      throw err;
    }
    // What the file holds now, unless a change was made while it was written.
    const later = new Set(this.#pending.map(([id]) => id));
    for (const [id, entry] of written.entries) if (!later.has(id)) this.#entries.set(id, entry);
    for (const err of written.refused) this.#onWarning?.(`Abrufprotokoll: Änderung nicht übernommen (${err.message}).`);
  }
}
