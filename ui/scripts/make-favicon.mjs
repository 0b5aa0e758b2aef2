// Writes static/favicon.png: 128×128, 8-bit grey with alpha, not interlaced.
// The mark is a light grey disc (grey 221) with a white bird's eye and beak,
// edges anti-aliased by 4×4 supersampling. Run: node scripts/make-favicon.mjs
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const size = 128;
const sub = 4;

// Which part of the mark covers point (x, y): 'grey', 'white' or null.
function shade(x, y) {
	const c = size / 2;
	const eye = Math.hypot(x - 50, y - 52) <= 9;
	// Beak: a triangle pointing right from the disc's middle.
	const beak = x >= 72 && x <= 120 && Math.abs(y - 66) <= (120 - x) * 0.3;
	if (eye || beak) return 'white';
	if (Math.hypot(x - c, y - c) <= 60) return 'grey';
	return null;
}

const rows = [];
for (let y = 0; y < size; y++) {
	const row = Buffer.alloc(1 + size * 2); // filter byte 0, then grey/alpha pairs
	for (let x = 0; x < size; x++) {
		let grey = 0;
		let cover = 0;
		for (let sy = 0; sy < sub; sy++) {
			for (let sx = 0; sx < sub; sx++) {
				const s = shade(x + (sx + 0.5) / sub, y + (sy + 0.5) / sub);
				if (!s) continue;
				cover++;
				grey += s === 'white' ? 255 : 221;
			}
		}
		row[1 + x * 2] = cover ? Math.round(grey / cover) : 0;
		row[2 + x * 2] = Math.round((cover * 255) / (sub * sub));
	}
	rows.push(row);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
	let c = n;
	for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
	return c >>> 0;
});
function crc32(buf) {
	let c = 0xffffffff;
	for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
	return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
	const head = Buffer.alloc(8);
	head.writeUInt32BE(data.length, 0);
	head.write(type, 4, 'ascii');
	const crc = Buffer.alloc(4);
	crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
	return Buffer.concat([head, data, crc]);
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(size, 0);
ihdr.writeUInt32BE(size, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 4; // grey + alpha
ihdr[10] = 0; // deflate
ihdr[11] = 0; // adaptive filtering
ihdr[12] = 0; // not interlaced

const png = Buffer.concat([
	Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
	chunk('IHDR', ihdr),
	chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
	chunk('IEND', Buffer.alloc(0))
]);
writeFileSync(new URL('../static/favicon.png', import.meta.url), png);
console.log(`favicon.png: ${png.length} bytes`);
