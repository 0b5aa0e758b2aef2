// A real mail server for the mailbox tests: Debian's Dovecot, started on
// 127.0.0.1 with a configuration of its own in a temporary folder, a
// throw-away certificate (an engine trusts it through NODE_EXTRA_CA_CERTS),
// one user and a Maildir the test fills.
//
// Dovecot runs without root: its internal and login processes run as the
// test's own user, and so does the mail. Started by root (a container), it
// may not use root for either, so they run as "nobody", who then owns the
// folder.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { makeCertificate } from './local-https.mjs';

export const DOVECOT = '/usr/sbin/dovecot';
export const USER = 'rechnungen@example.test';
export const PASSWORD = 'Postfach-Passwort 7!';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function dovecotInstalled() {
  return fs.existsSync(DOVECOT);
}

// Who the server's processes and the mail run as.
function runAs() {
  if (process.getuid() !== 0) {
    const { username } = os.userInfo();
    const group = execFileSync('id', ['-gn'], { encoding: 'utf8' }).trim();
    return { user: username, group, uid: process.getuid(), gid: process.getgid() };
  }
  const uid = Number(execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' }));
  const gid = Number(execFileSync('id', ['-g', 'nobody'], { encoding: 'utf8' }));
  const group = execFileSync('id', ['-gn', 'nobody'], { encoding: 'utf8' }).trim();
  return { user: 'nobody', group, uid, gid };
}

// Two ports nobody listens on now (another test may take one before Dovecot
// does: start() then tries again).
async function freePorts(n) {
  const servers = [];
  for (let i = 0; i < n; i += 1) {
    const server = net.createServer();
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    servers.push(server);
  }
  const ports = servers.map((s) => /** @type {net.AddressInfo} */ (s.address()).port);
  await Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve))));
  return ports;
}

function config({ dir, owner, ssl, imapPort, imapsPort, cert }) {
  const tls =
    ssl === 'no'
      ? ['ssl = no', 'disable_plaintext_auth = no']
      : ['ssl = required', `ssl_cert = <${cert.certFile}`, `ssl_key = <${cert.keyFile}`, 'ssl_min_protocol = TLSv1.2'];
  return [
    'protocols = imap',
    'listen = 127.0.0.1',
    `base_dir = ${dir}/run`,
    `state_dir = ${dir}/state`,
    `instance_name = quillaro-test-${path.basename(dir)}`,
    `default_internal_user = ${owner.user}`,
    `default_internal_group = ${owner.group}`,
    `default_login_user = ${owner.user}`,
    `log_path = ${dir}/dovecot.log`,
    ...tls,
    'auth_mechanisms = plain login',
    // A wrong password is answered at once, not after the usual pause.
    'auth_failure_delay = 0',
    'passdb {',
    '  driver = passwd-file',
    `  args = scheme=PLAIN ${dir}/passwd`,
    '}',
    'userdb {',
    '  driver = static',
    `  args = uid=${owner.uid} gid=${owner.gid} home=${dir}/home`,
    '}',
    'mail_location = maildir:~/Maildir',
    `first_valid_uid = ${Math.min(owner.uid, 500)}`,
    `first_valid_gid = ${Math.min(owner.gid, 500)}`,
    // No growing pause for logins from an address after a failed one:
    // the tests log in wrongly on purpose.
    'service anvil {',
    '  chroot =',
    '  unix_listener anvil-auth-penalty {',
    '    mode = 0',
    '  }',
    '}',
    'service imap-login {',
    '  chroot =',
    '  inet_listener imap {',
    '    address = 127.0.0.1',
    `    port = ${imapPort}`,
    '  }',
    '  inet_listener imaps {',
    '    address = 127.0.0.1',
    `    port = ${ssl === 'no' ? 0 : imapsPort}`,
    '    ssl = yes',
    '  }',
    '}',
    '',
  ].join('\n');
}

const connects = (port) =>
  new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });

/**
 * Starts a Dovecot. `ssl`: "required" (TLS on the imaps port, STARTTLS on the
 * imap port, no login without either) or "no" (plain text only, no TLS at
 * all). Resolves with the server's handle; `stop()` ends it and removes its
 * folder.
 * @param {{ ssl?: 'required' | 'no' }} [options]
 */
export async function startDovecot({ ssl = 'required' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-dovecot-'));
  const owner = runAs();
  for (const sub of ['run', 'state', 'home/Maildir/cur', 'home/Maildir/new', 'home/Maildir/tmp']) {
    fs.mkdirSync(path.join(dir, sub), { recursive: true });
  }
  const cert = makeCertificate(dir);
  fs.writeFileSync(path.join(dir, 'passwd'), `${USER}:{PLAIN}${PASSWORD}\n`, { mode: 0o600 });
  const conf = path.join(dir, 'dovecot.conf');
  const server = new Dovecot(dir, conf, owner, cert.certFile);
  for (let attempt = 0; ; attempt += 1) {
    const [imapPort, imapsPort] = await freePorts(2);
    fs.writeFileSync(conf, config({ dir, owner, ssl, imapPort, imapsPort, cert }));
    server.chown();
    server.imapPort = imapPort;
    server.imapsPort = ssl === 'no' ? undefined : imapsPort;
    if (await server.start()) return server;
    if (attempt >= 3) {
      const log = fs.existsSync(path.join(dir, 'dovecot.log'))
        ? fs.readFileSync(path.join(dir, 'dovecot.log'), 'utf8')
        : '';
      server.remove();
      throw new Error(`Dovecot did not start: ${server.stderr}${log}`);
    }
  }
}

class Dovecot {
  constructor(dir, conf, owner, caFile) {
    this.dir = dir;
    this.conf = conf;
    this.owner = owner;
    this.caFile = caFile;
    this.host = '127.0.0.1';
    /** @type {number} */
    this.imapPort = 0;
    /** @type {number | undefined} */
    this.imapsPort = undefined;
    this.child = null;
    /** @type {Promise<unknown>} */
    this.exited = Promise.resolve();
    this.stderr = '';
    this.serial = 0;
  }

  maildir(box = 'INBOX') {
    const root = path.join(this.dir, 'home', 'Maildir');
    return box === 'INBOX' ? root : path.join(root, `.${box}`);
  }

  // The folder (before the server starts), or the paths of one delivery,
  // belong to whoever the mail runs as. Never the whole folder while the
  // server runs: its own files come and go meanwhile.
  chown(paths) {
    if (process.getuid() !== 0) return;
    const owner = `${this.owner.uid}:${this.owner.gid}`;
    execFileSync('chown', paths === undefined ? ['-R', owner, this.dir] : [owner, ...paths]);
  }

  // Resolves true once both ports take connections, false when Dovecot ended
  // first (a port taken meanwhile).
  async start() {
    this.stderr = '';
    // Its own process group: stop() and kill() reach every process of it.
    // Should the test process die without stopping it, the kernel ends the
    // server too (its children follow their master).
    this.child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', DOVECOT, '-F', '-c', this.conf], {
      detached: true,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    const ended = this.exited.then(() => false);
    const ready = (async () => {
      for (let i = 0; i < 200; i += 1) {
        if (this.child.exitCode !== null || this.child.signalCode !== null) return false;
        const ports = [this.imapPort, this.imapsPort].filter((p) => p !== undefined);
        if ((await Promise.all(ports.map(connects))).every(Boolean)) return true;
        await sleep(25);
      }
      return false;
    })();
    const up = await Promise.race([ready, ended]);
    if (!up) await this.halt();
    return up;
  }

  signal(sig) {
    try {
      process.kill(-this.child.pid, sig);
    } catch (err) {
      // The whole group has gone already.
      if (err.code !== 'ESRCH') throw err;
    }
  }

  // Freezes the server (every process of it): a connection stays open and
  // nothing more arrives on it.
  pause() {
    this.signal('SIGSTOP');
  }

  resume() {
    this.signal('SIGCONT');
  }

  // The server goes away at once, mid-answer if it was answering.
  async kill() {
    if (this.child === null) return;
    this.signal('SIGKILL');
    await this.exited;
  }

  async halt() {
    if (this.child === null) return;
    this.resume();
    await this.kill();
    // Its children, should one outlive the master.
    this.signal('SIGKILL');
    this.child = null;
  }

  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  async stop() {
    await this.halt();
    this.remove();
  }

  doveadm(...args) {
    return execFileSync('doveadm', ['-c', this.conf, ...args], { encoding: 'utf8' });
  }

  /**
   * Puts a message into `box` as a mail program would have delivered it:
   * the file's time is its arrival (IMAP's internal date). With `fresh` it
   * lies in new/, as a mail server leaves what no client has seen yet (a
   * client that opens the folder for writing moves it to cur/); else in
   * cur/ with Maildir's flag letters `flags` ("S" seen, "F" flagged).
   * @param {string | Buffer | Buffer[]} raw
   * @param {{ box?: string, flags?: string, fresh?: boolean, arrived?: Date }} [options]
   */
  deliver(raw, { box = 'INBOX', flags = '', fresh = false, arrived = new Date() } = {}) {
    const dir = this.maildir(box);
    for (const sub of ['cur', 'new', 'tmp']) fs.mkdirSync(path.join(dir, sub), { recursive: true });
    this.serial += 1;
    const base = `${Math.floor(arrived.getTime() / 1000)}.M${this.serial}.fixture`;
    const file = fresh ? path.join(dir, 'new', base) : path.join(dir, 'cur', `${base}:2,${flags}`);
    if (Array.isArray(raw)) {
      const fd = fs.openSync(file, 'w');
      for (const chunk of raw) fs.writeSync(fd, chunk);
      fs.closeSync(fd);
    } else {
      fs.writeFileSync(file, raw);
    }
    fs.utimesSync(file, arrived, arrived);
    this.chown([dir, ...['cur', 'new', 'tmp'].map((sub) => path.join(dir, sub)), file]);
    return file;
  }

  createMailbox(box) {
    this.doveadm('mailbox', 'create', '-u', USER, box);
  }

  uidValidity(box = 'INBOX') {
    return Number(/uidvalidity=(\d+)/.exec(this.doveadm('mailbox', 'status', '-u', USER, 'uidvalidity', box))[1]);
  }

  // Gives the mailbox a new UIDVALIDITY, as a server does after rebuilding
  // its index: every UID seen before means nothing now.
  renumber(box = 'INBOX') {
    this.doveadm('mailbox', 'update', '-u', USER, '--uid-validity', String(this.uidValidity(box) + 1000), box);
  }

  // The folder's messages as Maildir keeps them: one file each, in new/
  // while no client has opened the folder for writing, with the flags in
  // the name in cur/. Read from the disk, so looking changes nothing.
  snapshot(box = 'INBOX') {
    const dir = this.maildir(box);
    return ['new', 'cur'].flatMap((sub) => fs.readdirSync(path.join(dir, sub)).map((n) => `${sub}/${n}`)).sort();
  }
}
