// Test helper: reads the engine's configuration file with a key the test
// already holds (no key derivation), so stress tests can check the file
// after every round.
import crypto from 'node:crypto';
import fs from 'node:fs';

const HEADER_LEN = 4 + 1 + 16 + 12 + 12;

// Returns { data, digest } of the configuration in `file` under `key`.
export function readConfigWithKey(file, key) {
  const buf = fs.readFileSync(file);
  const nonce = buf.subarray(HEADER_LEN - 12, HEADER_LEN);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
  decipher.setAAD(buf.subarray(0, HEADER_LEN));
  decipher.setAuthTag(buf.subarray(buf.length - 16));
  const plain = Buffer.concat([decipher.update(buf.subarray(HEADER_LEN, buf.length - 16)), decipher.final()]);
  return {
    data: JSON.parse(plain.toString('utf8')),
    digest: crypto.createHash('sha256').update(buf).digest('hex'),
  };
}
