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

// Writes a configuration file with the given scrypt parameters, as an older
// version would have. Returns the key and salt it was sealed with.
export function writeConfigWithParams(file, { N, r, p }, data, password) {
  const salt = crypto.randomBytes(16);
  const nonce = crypto.randomBytes(12);
  const header = Buffer.alloc(HEADER_LEN);
  header.write('QLRC', 0, 'ascii');
  header.writeUInt8(1, 4);
  salt.copy(header, 5);
  header.writeUInt32BE(N, 21);
  header.writeUInt32BE(r, 25);
  header.writeUInt32BE(p, 29);
  nonce.copy(header, 33);
  const key = crypto.scryptSync(password, salt, 32, { N, r, p, maxmem: 256 * N * r * p + 32 * 1024 * 1024 });
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(header);
  const body = Buffer.concat([cipher.update(JSON.stringify(data), 'utf8'), cipher.final()]);
  fs.writeFileSync(file, Buffer.concat([header, body, cipher.getAuthTag()]), { mode: 0o600 });
  return { key, salt };
}

// The key and salt of the configuration in `file` under `password`.
export function keyOfConfig(file, password) {
  const buf = fs.readFileSync(file);
  const salt = Buffer.from(buf.subarray(5, 21));
  const [N, r, p] = [buf.readUInt32BE(21), buf.readUInt32BE(25), buf.readUInt32BE(29)];
  return { key: crypto.scryptSync(password, salt, 32, { N, r, p, maxmem: 256 * N * r * p + 32 * 1024 * 1024 }), salt };
}
