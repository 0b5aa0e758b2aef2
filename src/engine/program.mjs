// Runs one of the desktop's programs (gdbus, systemctl, secret-tool) without
// a shell: its output gathered, its time bounded (killed after `timeoutMs`).
// Resolves { status, code?, stdout (a Buffer), stderr }: `status` null when it
// could not be started (`code` the error's name, e.g. "ENOENT") or was
// killed; it never rejects. With `input` its standard input gets that text,
// else none.
import { spawn } from 'node:child_process';

/**
 * @param {string} program @param {string[]} args
 * @param {{ env?: NodeJS.ProcessEnv, timeoutMs: number, input?: string }} options
 * @returns {Promise<{ status: number | null, code?: string, stdout: Buffer, stderr: string }>}
 */
export function runProgram(program, args, { env = process.env, timeoutMs, input }) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(program, args, { env, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    } catch (err) {
      resolve({
        status: null,
        code: /** @type {NodeJS.ErrnoException} */ (err).code,
        stdout: Buffer.alloc(0),
        stderr: err.message,
      });
      return;
    }
    const out = [];
    let stderr = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (/** @type {NodeJS.ErrnoException} */ err) => {
      clearTimeout(timer);
      resolve({ status: null, code: err.code, stdout: Buffer.concat(out), stderr: err.message });
    });
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout: Buffer.concat(out), stderr });
    });
    if (input !== undefined) {
      // A program that ends without reading its input is no failure here.
      child.stdin.on('error', () => {});
      child.stdin.end(input);
    }
  });
}
