// Keeps the engine's secrets (the configuration key, credentials, the
// master password while it is being used) out of core dumps.
//
// Node offers neither setrlimit() nor prctl(PR_SET_DUMPABLE). The engine
// therefore sets its own core size limit to 0 (soft and hard, so nothing it
// starts can raise it again) through util-linux prlimit(1), which changes
// another process's limits with the prlimit() system call. With a limit of
// 0 the kernel writes no core file, and the usual crash collectors that
// receive cores through a pipe (systemd-coredump, apport) honour the limit
// and store none. The window's host sets the same limit for itself before it
// starts the engine, and the terminal command does so before it runs node,
// so the limit holds from the first instruction on; this call covers an
// engine started any other way.
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const PRLIMIT = ['/usr/bin/prlimit', '/bin/prlimit'].find((p) => fs.existsSync(p)) ?? 'prlimit';

// Resolves once the limit is set; true on success. Never rejects: an engine
// that cannot lower its limit (no prlimit(1)) still works.
export function disableCoreDumps(pid = process.pid) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(PRLIMIT, ['--pid', String(pid), '--core=0:0'], { stdio: 'ignore' });
    } catch {
      resolve(false);
      return;
    }
    child.on('error', () => resolve(false));
    child.on('close', (status) => resolve(status === 0));
  });
}
