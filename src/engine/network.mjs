// Whether the computer is on a network: a default route (IPv4 or IPv6) in
// the kernel's routing tables. A scheduled run started right after waking
// up waits for it a while, as the desktop's own network-online target is
// not visible to a user's timer.
import fsp from 'node:fs/promises';

const POLL_MS = 2000;

export async function hasDefaultRoute() {
  const v4 = await fsp.readFile('/proc/net/route', 'utf8').catch(() => '');
  // Destination 00000000 with a mask 00000000: the default route.
  if (v4.split('\n').some((l) => /^\S+\s+00000000\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+00000000\b/.test(l))) return true;
  const v6 = await fsp.readFile('/proc/net/ipv6_route', 'utf8').catch(() => '');
  // ::/0 via a device other than the loopback.
  return v6.split('\n').some((l) => /^0{32} 00 /.test(l) && !/\slo$/.test(l.trim()));
}

// Resolves true once there is a default route, false after `ms`.
export async function waitForNetwork(ms, { probe = hasDefaultRoute } = {}) {
  const until = Date.now() + ms;
  for (;;) {
    if (await probe()) return true;
    if (Date.now() >= until) return false;
    await new Promise((resolve) => setTimeout(resolve, Math.min(POLL_MS, Math.max(0, until - Date.now()))));
  }
}
